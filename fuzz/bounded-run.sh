#!/bin/sh
# One bounded fuzz run of a target, as a CTest test:
#
#   bounded-run.sh FUZZER NAME FUZZ_SOURCE_DIR WORK_DIR SEED RUNS [OPTION...]
#
# Copies the target's committed inputs (FUZZ_SOURCE_DIR/corpus/NAME and
# FUZZ_SOURCE_DIR/regressions/NAME) into a fresh scratch corpus under
# WORK_DIR/NAME, runs RUNS inputs from it with libFuzzer's random seed SEED
# (and the libFuzzer OPTIONs, such as -dict=FILE), and fails when the target
# crashes, leaks, times out or runs out of memory.
#
# Every run of the test suite does the same work: the same seed, runs and
# committed inputs give the same inputs, as long as nothing that guides
# libFuzzer depends on time or addresses. So the comparisons' operands
# (-use_cmp, addresses among them) and the entropic schedule (which weighs
# inputs by their run time) are left out here; a target with threads adds
# -use_counters=0, since its threads race on the hit counters. Longer random
# fuzzing with all of libFuzzer's guidance is tools/run-fuzz's.
#
# New inputs and crash inputs go to WORK_DIR/NAME only, so the source tree is
# never written.
set -u
fuzzer=$1
name=$2
source=$3
work=$4/$2
seed=$5
runs=$6
shift 6

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" || exit 1
for dir in "$source/corpus/$name" "$source/regressions/$name"; do
  [ -d "$dir" ] || continue
  for f in "$dir"/*; do
    [ -f "$f" ] && cp "$f" "$work/corpus/"
  done
done

set -- -seed="$seed" -runs="$runs" -use_cmp=0 -entropic=0 -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@"

"$fuzzer" "$@" "$work/corpus" >"$work/log.txt" 2>&1
status=$?

if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log.txt"
  for a in "$work/artifacts"/*; do
    [ -f "$a" ] || continue
    echo "fuzz_$name: input that failed: $a"
    echo "  reproduce: $fuzzer $a"
    echo "  keep it as a regression input: tools/run-fuzz --keep $name $a"
  done
  echo "fuzz_$name: FAILED (exit status $status); the whole log is $work/log.txt"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
  "$work/log.txt"
echo "fuzz_$name: no failure in $runs runs from seed $seed"
