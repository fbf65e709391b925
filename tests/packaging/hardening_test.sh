#!/usr/bin/env bash
# Checks that the programs are built with Debian's hardening flags, from what they carry:
# position-independent (ELF type DYN), relocations read-only after start-up (GNU_RELRO with
# BIND_NOW), the stack protector (__stack_chk_fail), and fortified libc calls (__*_chk) in at
# least one of them (a program whose calls the compiler proves safe has none).
# usage: hardening_test.sh PROGRAM...
set -euo pipefail

if ! command -v readelf >/dev/null; then
  echo "SKIP: readelf is not installed (Debian package binutils)" >&2
  exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
fortified=0

for program in "$@"; do
  name=${program##*/}
  readelf -hW "$program" | grep -Eq '^ *Type: +DYN ' || fail "$name is not position-independent"
  readelf -lW "$program" | grep -q '^ *GNU_RELRO ' || fail "$name has no RELRO segment"
  readelf -dW "$program" | grep -Eq '\((FLAGS|FLAGS_1)\) +.*\b(BIND_NOW|NOW)\b' ||
    fail "$name does not bind its symbols at start-up (no BIND_NOW)"
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q ' __stack_chk_fail\b' <<<"$symbols" || fail "$name is built without the stack protector"
  if grep -Eq ' __[a-z0-9_]+_chk\b' <<<"$(grep -v __stack_chk_fail <<<"$symbols")"; then
    fortified=$((fortified + 1))
  fi
  echo "$name: $(grep -Eo ' __[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | tr -d ' ' | tr '\n' ' ')"
done
[ $fortified -gt 0 ] || fail "none of the programs calls a fortified libc function (__*_chk)"

[ $failures -eq 0 ] || exit 1
echo "hardening: every program position-independent, full RELRO, stack protector; fortified calls"
