#!/usr/bin/env bash
# Runs the agent package's postinst against a scratch root (DPKG_ROOT, which deb-systemd-helper
# honours) holding the installed unit: a fresh install leaves the unit disabled and says how to
# enable it; an upgrade keeps the unit enabled or disabled as the admin left it.
# usage: postinst_test.sh BUILD_DIR SCRATCH UNIT_DIR POSTINST
set -euo pipefail
build=$1 root=$2 unitdir=$3 postinst=$4

if ! command -v deb-systemd-helper >/dev/null; then
  echo "SKIP: deb-systemd-helper is not installed (Debian package init-system-helpers)" >&2
  exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --component agent >/dev/null
[ -f "$root$unitdir/rfid-agent.service" ] || { echo "FAIL: no unit in $unitdir" >&2; exit 1; }

# As dpkg runs it: deb-systemd-helper refuses to run without DPKG_MAINTSCRIPT_PACKAGE.
export DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=rfid-agent
link="$root/etc/systemd/system/multi-user.target.wants/rfid-agent.service"
configure() { sh "$postinst" configure "$@"; }
helper() { deb-systemd-helper "$@" rfid-agent.service >/dev/null; }

output=$(configure)
[ ! -e "$link" ] && [ ! -L "$link" ] || fail "a fresh install enabled the unit"
grep -q "systemctl enable --now rfid-agent" <<<"$output" ||
  fail "a fresh install does not say how to enable the unit: '$output'"
[ "$(wc -l <<<"$output")" -eq 1 ] || fail "a fresh install says more than one line: '$output'"
helper --quiet debian-installed || fail "a fresh install left no state for a purge to clean up"

# Reinstalling the same version (configure with the old version) after the admin enabled it.
helper enable
output=$(configure 1.0.0-1)
[ -L "$link" ] || fail "an upgrade disabled the unit the admin had enabled"
[ -z "$output" ] || fail "an upgrade printed '$output'"

helper disable
configure 1.0.0-1 >/dev/null
[ ! -L "$link" ] || fail "an upgrade enabled the unit the admin had disabled"

[ $failures -eq 0 ] || exit 1
echo "postinst: a fresh install leaves the unit disabled, an upgrade keeps the admin's choice"
