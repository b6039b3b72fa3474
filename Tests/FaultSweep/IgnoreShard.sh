#!/bin/sh
# IgnoreShard.sh COMMAND... --shard K/N: runs COMMAND without its --shard option, so every
# "shard" makes every run: the wrong partition ShardUnion.sh must refuse.
command=""
skip=0
for arg in "$@"; do
  if [ "$skip" -eq 1 ]; then skip=0; continue; fi
  if [ "$arg" = "--shard" ]; then skip=1; continue; fi
  command="$command '$arg'"
done
eval "exec $command"
