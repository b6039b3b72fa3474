#!/bin/sh
# ShardUnion.sh N SWEEP ARGS...: the sweep whole, then in N shards; passes if the shards'
# run lines, joined, are the whole run's, line for line (each line keyed by its platform).
# Every run line carries the run's number on its platform, its fault, entry result, ticks,
# outcome and reports, so equal lines mean equal outcomes.
n=$1
shift
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
runs() {
  awk '/^Fault sweep of / { platform = $0; sub(/.* on platform /, "", platform); sub(/ .*/, "", platform); next }
       /^  run  call/ { table = 1; next }
       /^$/ { table = 0 }
       table && /^  [0-9]+ / { print platform "|" $0 }' "$1" | sort
}
"$@" > "$tmp/whole.txt" 2>&1
whole=$?
runs "$tmp/whole.txt" > "$tmp/whole.runs"
: > "$tmp/shards.txt"
k=1
while [ "$k" -le "$n" ]; do
  "$@" --shard "$k/$n" > "$tmp/shard$k.txt" 2>&1
  status=$?
  if [ "$status" -ne "$whole" ]; then
    tail -n 20 "$tmp/shard$k.txt"
    echo "ShardUnion: shard $k/$n exited with $status, the whole sweep with $whole"
    exit 1
  fi
  runs "$tmp/shard$k.txt" >> "$tmp/shards.txt"
  k=$((k + 1))
done
sort "$tmp/shards.txt" > "$tmp/shards.runs"
count=$(wc -l < "$tmp/whole.runs")
if [ "$count" -eq 0 ]; then
  echo "ShardUnion: the whole sweep printed no run line"
  exit 1
fi
if ! diff "$tmp/whole.runs" "$tmp/shards.runs" > "$tmp/diff.txt"; then
  head -n 40 "$tmp/diff.txt"
  echo "ShardUnion: the $n shards' runs differ from the whole sweep's"
  exit 1
fi
echo "ShardUnion: $count runs, the same in $n shards as whole"
