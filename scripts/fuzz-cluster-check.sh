#!/usr/bin/env bash
# Runs Fuzz/build.sh as a fuzzing cluster would, with local values, into a temporary $OUT;
# checks that every target of the manifest is installed with its seed archive and options
# file, and runs one target over its unzipped seeds once (-runs=0). Slow (a full build):
# run by .ci/run and `make fuzz-cluster`, not by ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fuzz-out.XXXXXX")
trap 'rm -rf "$out"' EXIT
flags="-O1 -fsanitize=address,fuzzer-no-link -gline-tables-only"  # as fuzzing clusters build
CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
  OUT="$out" WORK="$out/build" JOBS="${JOBS:-$(nproc)}" "$root/Fuzz/build.sh"

missing=0
count=0
while IFS=$'\t' read -r name _ _; do
  [[ -n "$name" ]] || continue
  count=$((count + 1))
  for file in "$name" "${name}_seed_corpus.zip" "$name.options"; do
    if [[ ! -s "$out/$file" ]]; then
      echo "fuzz-cluster: $file missing from \$OUT" >&2
      missing=1
    fi
  done
  [[ -x "$out/$name" ]] || { echo "fuzz-cluster: $name is not executable" >&2; missing=1; }
  grep -q '^\[libfuzzer\]' "$out/$name.options" 2>/dev/null || { echo "fuzz-cluster: $name.options has no [libfuzzer] section" >&2; missing=1; }
done <"$out/build/fuzz-targets.txt"
[[ $count -gt 0 ]] || { echo "fuzz-cluster: no targets in the manifest" >&2; exit 1; }
[[ $missing -eq 0 ]] || exit 1

target=fuzz_boot_script_record
mkdir "$out/seeds"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$out/${target}_seed_corpus.zip" "$out/seeds"
(cd "$out" && "./$target" -runs=0 seeds) >"$out/run.txt" 2>&1 || { cat "$out/run.txt" >&2; exit 1; }
echo "fuzz-cluster: $count targets installed with seeds and options; $target ran its $(ls "$out/seeds" | wc -l) seeds"
