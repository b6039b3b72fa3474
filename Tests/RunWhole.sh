#!/bin/sh
# Runs one test program whole, as a developer runs it by hand: once in its own order, then
# shuffled three times (seeds 1, 2 and 3). Every case must pass whatever ran before it in the
# same process. On a failure, prints the command that reproduces it and exits 1.
#
#   Tests/RunWhole.sh build/Tests/Timer/TimerServicesTest
set -u
program=$1
run() {
  "$program" "$@" || {
    echo "whole-program run failed: $program $*"
    exit 1
  }
}
run
run --gtest_shuffle --gtest_random_seed=1 --gtest_repeat=3
