#!/bin/sh
# ExpectOptions.sh PROGRAM: --help exits 0 with the usage; every malformed option exits 2
# with one line on stderr, before any run is made.
program=$1
fail=0
"$program" --help | grep -q '^Usage: vantrel-explore' || { echo "--help: no usage" >&2; fail=1; }
for args in "--shard" "--shard 0/3" "--shard 4/3" "--shard 1/0" "--shard 2" "--shard a/b" "--shard 1/3x" \
            "--pass" "--pass 3" "--only" "--only tick" "--jobs 0" "--jobs x" "--timeout 0" "--timeout" "--image" \
            "--image /nonexistent/Vantrel.efi" "--mutant" "--mutant no-such-mutant" \
            "--ecam-base 0x12345" "--ecam-base 0x100000000" "--points --quiet" "--frobnicate" "extra"; do
  # shellcheck disable=SC2086
  "$program" $args > /dev/null 2> "${TMPDIR:-/tmp}/explore-options.$$"
  status=$?
  lines=$(wc -l < "${TMPDIR:-/tmp}/explore-options.$$")
  if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ]; then
    echo "'$args': exit $status with $lines lines on stderr, expected 2 with one" >&2
    fail=1
  fi
done
rm -f "${TMPDIR:-/tmp}/explore-options.$$"
# A mutant belongs to the host-linked driver: refused with an image.
"$program" --image "$program" --mutant unguarded-set-timer-period > /dev/null 2>&1
[ $? -eq 2 ] || { echo "--image with --mutant: not refused" >&2; fail=1; }
exit $fail
