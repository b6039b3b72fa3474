#!/bin/sh
# ExpectRun.sh STATUS PATTERN COMMAND...: runs COMMAND, passes if it exits with STATUS and
# its output (stdout and stderr together) has a line matching the extended regular
# expression PATTERN. For the sweep's own tests: its exit status and what it says both count.
status=$1
pattern=$2
shift 2
output=$("$@" 2>&1)
got=$?
if [ "$got" -ne "$status" ]; then
  printf '%s\n' "$output" | tail -n 40
  echo "ExpectRun: exit status $got, expected $status: $*"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
  printf '%s\n' "$output" | tail -n 40
  echo "ExpectRun: no line matches '$pattern': $*"
  exit 1
fi
exit 0
