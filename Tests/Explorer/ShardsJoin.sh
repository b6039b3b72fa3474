#!/bin/sh
# ShardsJoin.sh N PROGRAM ARGS...: the points PROGRAM --points tries in its N shards, joined,
# are exactly those of one whole run (no point lost, none tried twice), with the same outcomes.
n=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$@" --points > "$dir/whole.txt"
whole=$?
grep '^  pass ' "$dir/whole.txt" | sort > "$dir/whole.sorted"
: > "$dir/joined"
k=1
while [ "$k" -le "$n" ]; do
  "$@" --points --shard "$k/$n" > "$dir/shard$k.txt"
  status=$?
  if [ "$status" -ne "$whole" ]; then
    echo "ShardsJoin: shard $k/$n exited $status, the whole run $whole" >&2
    exit 1
  fi
  grep '^  pass ' "$dir/shard$k.txt" >> "$dir/joined"
  k=$((k + 1))
done
sort "$dir/joined" > "$dir/joined.sorted"
count=$(wc -l < "$dir/whole.sorted")
if [ "$count" -eq 0 ]; then
  echo "ShardsJoin: the whole run tried no point" >&2
  exit 1
fi
if ! cmp -s "$dir/whole.sorted" "$dir/joined.sorted"; then
  echo "ShardsJoin: the joined shards differ from the whole run:" >&2
  diff "$dir/whole.sorted" "$dir/joined.sorted" >&2
  exit 1
fi
echo "ShardsJoin: $n shards join to the whole run's $count points"
