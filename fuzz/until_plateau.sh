#!/usr/bin/env bash
# Fuzzes in rounds of a few seconds on one growing corpus and stops after the first round that
# adds no coverage: for this small target that is a matter of seconds. A crash fails the run.
# For a long run: cmake --build --preset fuzz --target fuzz_long
# usage: fuzz/until_plateau.sh FUZZER CORPUS SEEDS
set -euo pipefail
fuzzer=$1 corpus=$2 seeds=$3
mkdir -p "$corpus"
previous=""
for round in $(seq 1 30); do
  coverage=$("$fuzzer" -max_total_time=2 "$corpus" "$seeds" 2>&1 |
    sed -n 's/.* cov: \([0-9]*\) .*/\1/p' | tail -n 1)
  echo "round $round: $coverage edges covered"
  [ "$coverage" = "$previous" ] && exit 0
  previous=$coverage
done
echo "coverage still grew after 30 rounds"
