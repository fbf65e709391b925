#!/usr/bin/env bash
# Installs both components into a scratch root and checks that every file lands where the
# manual page says, with the right modes, that the example configuration loads and holds no
# secret, that the manual pages document every option their programs have (the agent's page also
# every series of the README's metrics table), and that each package has the copyright file and
# changelog Debian asks for, at the project's version.
# usage: install_tree_test.sh BUILD_DIR SCRATCH BINDIR MAN1_DIR CONFIG_DIR UNIT_DIR DOC_DIR VERSION
set -euo pipefail
build=$1 root=$2 bindir=$3 man1=$4 confdir=$5 unitdir=$6 docdir=$7 version=$8

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
mode_of() { stat -c %a "$1"; }

rm -rf "$root"
for component in agent simulators; do
  DESTDIR="$root" cmake --install "$build" --component "$component" >/dev/null
done

agent="$root$bindir/rfid-agent"
page="$root$man1/rfid-agent.1.gz"
config="$root$confdir/agent.yaml"
envfile="$root$confdir/rfid-agent.env"
unit="$root$unitdir/rfid-agent.service"

for program in rfid-agent rfid-reader-check reader-sim gateway-sim; do
  [ -x "$root$bindir/$program" ] || fail "$bindir/$program is not installed"
done
gzip -t "$page" 2>/dev/null || fail "$man1/rfid-agent.1.gz is not a gzip'd file"
[ -f "$config" ] && [ "$(mode_of "$config")" = 644 ] || fail "$confdir/agent.yaml: missing or not 0644"
[ -f "$envfile" ] && [ "$(mode_of "$envfile")" = 600 ] || fail "$confdir/rfid-agent.env: missing or not 0600"
[ -f "$unit" ] || fail "$unitdir/rfid-agent.service is not installed"
[ $failures -eq 0 ] || exit 1

# Every path of the page's FILES section exists, and the section names all of the above.
files_section=$(zcat "$page" | sed -n '/^\.SH FILES/,/^\.SH /p' | sed -n 's/^\.B \(\/[^ ]*\)$/\1/p')
for path in $files_section; do
  [ -e "$root$path" ] || fail "FILES names $path, which is not installed"
done
for path in "$bindir/rfid-agent" "$confdir/agent.yaml" "$confdir/rfid-agent.env" \
  "$unitdir/rfid-agent.service"; do
  grep -qxF "$path" <<<"$files_section" || fail "FILES does not name $path"
done

grep -qxF "ExecStart=$bindir/rfid-agent --config-file $confdir/agent.yaml" "$unit" ||
  fail "the unit does not start $bindir/rfid-agent with $confdir/agent.yaml"
grep -qxF "EnvironmentFile=-$confdir/rfid-agent.env" "$unit" ||
  fail "the unit does not read $confdir/rfid-agent.env"

# No secret ships: the token and the controller secret have no value in either file.
if grep -Eiq '^[[:space:]]*(token|controller-secret)[[:space:]]*:[[:space:]]*[^[:space:]#]' "$config"; then
  fail "agent.yaml holds a token or a controller secret"
fi
if grep -Eq '^[[:space:]]*(export[[:space:]]+)?RFID_[A-Z_-]+=.' "$envfile"; then
  fail "rfid-agent.env holds a value"
fi

# The example configuration loads: with nothing else given, only the id is missing; with an
# id, only the token.
run_agent() { env -i PATH="$PATH" "$@" "$agent" --config-file "$config" 2>&1 >/dev/null; }
status=0
output=$(run_agent) || status=$?
[ $status -eq 1 ] && grep -q "agent configuration error: missing agent id" <<<"$output" ||
  fail "the example configuration: status $status, '$output' (expected the missing id)"
status=0
output=$(run_agent RFID_ID=agent-1) || status=$?
[ $status -eq 1 ] && grep -q "agent configuration error: missing agent token" <<<"$output" ||
  fail "the example configuration with an id: status $status, '$output' (expected the missing token)"

# Each package's copyright file (machine-readable) and changelog, whose latest entry is the
# project's version.
for package in rfid-agent rfid-agent-simulators; do
  doc="$root$docdir/$package"
  head -n1 "$doc/copyright" 2>/dev/null |
    grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "$docdir/$package/copyright: missing or not in the machine-readable format"
  entry=$(zcat "$doc/changelog.Debian.gz" 2>/dev/null | head -n1 || true)
  [[ "$entry" == "rfid-agent ($version-"*") unstable; urgency=medium" ]] ||
    fail "$docdir/$package/changelog.Debian.gz: latest entry '$entry', not version $version"
done
# The agent's reference on the box: the README, the TLS recipe's commands. (Read whole first:
# under pipefail a grep -q that stops early fails the pipe when its writer gets SIGPIPE.)
readme=$(zcat "$root$docdir/rfid-agent/README.md.gz" 2>/dev/null || true)
grep -q "^##### The TLS recipe" <<<"$readme" ||
  fail "$docdir/rfid-agent/README.md.gz: missing or without the TLS recipe"
[ -s "$root$docdir/rfid-agent/examples/gateway-tls-certificates.sh" ] ||
  fail "$docdir/rfid-agent/examples/gateway-tls-certificates.sh is not installed"
# The page's METRICS section names every series of the README's metrics table, so the box
# without a Markdown viewer still tells what the endpoint serves.
metrics_section=$(zcat "$page" | sed -n '/^\.SH METRICS/,/^\.SH /p')
series=$(sed -n '/^### Metrics and health/,/^### /p' <<<"$readme" | grep '^| `' | cut -d'|' -f2 |
  grep -o '`[a-z_]*`' | tr -d '`')
[ -n "$series" ] || fail "the README's metrics table names no series"
for name in $series; do
  grep -qw -- "$name" <<<"$metrics_section" || fail "the page's METRICS section lacks $name"
done
examples="$root$docdir/rfid-agent-simulators/examples"
[ -s "$examples/README.md" ] || fail "the simulators' examples have no README.md"
jq -e '.steps | length > 0' "$examples/scenario.json" >/dev/null 2>&1 ||
  fail "the simulators' examples have no scenario.json with steps"

# Each page carries the project's version, documents each option of its program's --help (the
# agent's with its help text) and renders without warnings.
if command -v man >/dev/null; then
  for program in rfid-agent rfid-reader-check reader-sim gateway-sim; do
    program_page="$root$man1/$program.1.gz"
    grep -q "^\.TH .* \"rfid-agent $version\"" <<<"$(zcat "$program_page" 2>/dev/null || true)" ||
      fail "$man1/$program.1.gz: missing or not at version $version"
    rendered=$(MANWIDTH=200 LC_ALL=C.UTF-8 man --warnings -l "$program_page" 2>"$root/man-warnings" |
      col -b)
    [ ! -s "$root/man-warnings" ] || fail "man reports on $program.1: $(cat "$root/man-warnings")"
    help=$("$root$bindir/$program" --help 2>&1 || true)
    while read -r option text; do
      [ -n "$option" ] || continue
      grep -qF -- "$option" <<<"$rendered" || fail "the $program page lacks $option"
      [ "$program" != rfid-agent ] || [ -z "$text" ] || grep -qF -- "$text" <<<"$rendered" ||
        fail "the page lacks the help text '$text'"
    done < <(sed -n 's/^ *\(--[a-z0-9-]*\)\( string\)\? *\(.*\)$/\1 \3/p' <<<"$help")
  done
else
  echo "man is not installed: the pages' rendering and options are not checked" >&2
fi
[ $failures -eq 0 ] || exit 1
echo "install tree: every file in place"
