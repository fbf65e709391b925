#!/usr/bin/env bash
# Installs the agent component into a scratch root and checks its example alerting rules with
# promtool: they load (check rules) and fire as alerts_test.yml says (test rules).
# usage: alerts_test.sh BUILD_DIR SCRATCH DOC_DIR RULE_TESTS
# Exits 77 (skipped) when promtool is not installed.
set -euo pipefail
build=$1 root=$2 docdir=$3 tests=$4

rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --component agent >/dev/null
rules="$root$docdir/rfid-agent/examples/alerts.yml"
[ -f "$rules" ] || { echo "FAIL: $docdir/rfid-agent/examples/alerts.yml is not installed" >&2; exit 1; }

if ! command -v promtool >/dev/null; then
  echo "promtool not installed (Debian: prometheus): the rules are not checked"
  exit 77
fi
# The rule tests name the rules file beside them.
cp "$tests" "$root/alerts_test.yml"
cp "$rules" "$root/alerts.yml"
promtool check rules "$root/alerts.yml"
(cd "$root" && promtool test rules alerts_test.yml)
