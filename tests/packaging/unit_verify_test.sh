#!/usr/bin/env bash
# Has systemd check the service unit: systemd-analyze verify on a copy whose ExecStart runs the
# agent of a scratch install, with that install's manual page for Documentation=. Also checks
# the directives the service's behaviour rests on: reload sends SIGHUP, every end but a stop
# through systemd and a configuration error is restarted, the watchdog, the open-file limit.
# usage: unit_verify_test.sh BUILD_DIR SCRATCH BINDIR MAN1_DIR UNIT_DIR
set -euo pipefail
build=$1 root=$2 bindir=$3 man1=$4 unitdir=$5

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)" >&2
  exit 77
fi

rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --component agent >/dev/null

for directive in "Type=notify" 'ExecReload=/bin/kill -HUP $MAINPID' "Restart=always" \
  "RestartPreventExitStatus=1 2" "WatchdogSec=30s" "LimitNOFILE=65536"; do
  if ! grep -qxF "$directive" "$root$unitdir/rfid-agent.service"; then
    echo "FAIL: the unit lacks $directive" >&2
    exit 1
  fi
done
mkdir -p "$root/verify"
unit="$root/verify/rfid-agent.service"
sed "s|^ExecStart=$bindir/|ExecStart=$root$bindir/|" "$root$unitdir/rfid-agent.service" >"$unit"
grep -q "^ExecStart=$root$bindir/rfid-agent " "$unit"

man_option=--man=yes
command -v man >/dev/null || man_option=--man=no
status=0
output=$(MANPATH="$root${man1%/man1}" systemd-analyze verify "$man_option" "$unit" 2>&1) ||
  status=$?
# Other units of the machine may draw remarks of their own; ours must draw none.
ours=$(grep -F "rfid-agent" <<<"$output" || true)
if [ $status -ne 0 ] || [ -n "$ours" ]; then
  echo "systemd-analyze verify: status $status" >&2
  echo "$output" >&2
  exit 1
fi
echo "systemd-analyze verify: rfid-agent.service is accepted"
