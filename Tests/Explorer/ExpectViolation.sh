#!/bin/sh
# ExpectViolation.sh PATTERN PROGRAM ARGS...: PROGRAM must exit 1 (violations found) and
# print a line matching PATTERN (the invariant that must catch it).
pattern=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 1 ]; then
  echo "ExpectViolation: exit status $status, expected 1" >&2
  exit 1
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
  echo "ExpectViolation: no line matches '$pattern'" >&2
  exit 1
fi
exit 0
