#!/usr/bin/env bash
# reader-sim and gateway-sim answer --version with the agent's version block, status 0.
# usage: simulators_version_test.sh VERSION AGENT READER_SIM GATEWAY_SIM
set -euo pipefail
version=$1 agent=$2
shift 2

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expected=$("$agent" --version)
grep -qx "Version : $version" <<<"$expected" || fail "the agent's block is not at $version: '$expected'"
for program in "$@"; do
  status=0
  output=$("$program" --version 2>&1) || status=$?
  [ $status -eq 0 ] || fail "${program##*/} --version: status $status"
  [ "$output" = "$expected" ] || fail "${program##*/} --version: '$output', not '$expected'"
done
[ $failures -eq 0 ] || exit 1
echo "simulators: --version prints the agent's version block"
