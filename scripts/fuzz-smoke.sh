#!/usr/bin/env bash
# Runs every libFuzzer target found in BUILD_DIR for SECONDS each, starting from its seed
# corpus (Fuzz/<Area>/corpus/<target>/, when there is one). Builds nothing. The corpus is
# merged into a temporary directory first, so the fuzzer never writes into the source tree.
# Fails on any crash, leak, timeout or sanitizer report, and leaves the reproducer behind:
#
#   scripts/fuzz-smoke.sh build-fuzz 30
#   ...
#   fuzz_boot_script     FAILED  reproducer: /tmp/vantrel-fuzz.XXXX/fuzz_boot_script/crash-...
set -uo pipefail

if [[ $# -ne 2 || ! -d "$1" || ! "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t targets < <(find "$build/Fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz-smoke: no fuzz targets under $build/Fuzz (configure with -DVANTREL_FUZZ=ON)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fuzz.XXXXXX")
failed=0
printf '%-24s %-8s %12s  %s\n' target result executions corpus
for binary in "${targets[@]}"; do
  name=$(basename "$binary")
  dir="$work/$name"
  mkdir -p "$dir/corpus"
  seeds=$(find "$root/Fuzz" -type d -path "*/corpus/$name" | head -n 1)
  log="$dir/log.txt"
  # Seeds first, each run once (a seed that fails is a finding too), merged into the
  # temporary corpus; then the timed run from there.
  if [[ -n "$seeds" ]]; then
    (cd "$dir" && "$binary" -merge=1 -artifact_prefix="$dir/" "$dir/corpus" "$seeds") >"$dir/merge.txt" 2>&1
    status=$?
  else
    status=0
  fi
  if [[ $status -eq 0 ]]; then
    (cd "$dir" && "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/" "$dir/corpus") >"$log" 2>&1
    status=$?
  else
    cp "$dir/merge.txt" "$log"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  units=$(find "$dir/corpus" -type f | wc -l)
  if [[ $status -eq 0 ]]; then
    printf '%-24s %-8s %12s  %s files\n' "$name" ok "${runs:-0}" "$units"
  else
    failed=1
    artifact=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 1)
    printf '%-24s %-8s %12s  reproducer: %s\n' "$name" FAILED "${runs:-?}" "${artifact:-(none; see $log)}"
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -n 5 | sed 's/^/    /'
  fi
done

if [[ $failed -ne 0 ]]; then
  echo "fuzz-smoke: failures; logs and reproducers kept in $work" >&2
  exit 1
fi
rm -rf "$work"
exit 0
