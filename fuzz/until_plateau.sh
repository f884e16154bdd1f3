#!/usr/bin/env bash
# Fuzzes in rounds of a few seconds on one growing corpus and stops after the first round that
# adds no coverage: for this small target that is a matter of seconds. A crash fails the run,
# showing the fuzzer's report and the input that crashed it, which stays in CRASHES.
# For a long run: cmake --build --preset fuzz --target fuzz_long
# usage: fuzz/until_plateau.sh FUZZER CORPUS SEEDS CRASHES
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: fuzz/until_plateau.sh FUZZER CORPUS SEEDS CRASHES" >&2
  exit 2
fi
fuzzer=$1 corpus=$2 seeds=$3 crashes=$4
mkdir -p "$corpus" "$crashes" || exit 1
round_log="$crashes/round.log"
previous=""
for round in $(seq 1 30); do
  # The fuzzer writes what crashed it where it is told, not into the current folder.
  if ! "$fuzzer" -max_total_time=2 -artifact_prefix="$crashes/" "$corpus" "$seeds" \
    >"$round_log" 2>&1; then
    echo "round $round: the fuzzer failed; its report:"
    report='^==[0-9]+== ?ERROR|deadly signal|^SUMMARY: '
    if grep -Eq "$report" "$round_log"; then
      awk -v report="$report" '$0 ~ report { shown = 1 } shown' "$round_log"
    else
      tail -n 40 "$round_log"
    fi
    for input in "$crashes"/crash-* "$crashes"/leak-* "$crashes"/timeout-* "$crashes"/oom-*; do
      [ -e "$input" ] || continue
      echo "the input, kept in $input:"
      od -A d -c "$input"
    done
    exit 1
  fi
  coverage=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$round_log" | tail -n 1)
  if [ -z "$coverage" ]; then
    echo "round $round: the fuzzer told of no coverage, so nothing was fuzzed; what it said:"
    tail -n 20 "$round_log"
    exit 1
  fi
  echo "round $round: $coverage edges covered"
  [ "$coverage" = "$previous" ] && exit 0
  previous=$coverage
done
echo "coverage still grew after 30 rounds"
