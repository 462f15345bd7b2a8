#!/bin/sh
# One bounded fuzz run of a target, as a CTest test:
#
#   bounded-run.sh FUZZER NAME FUZZ_SOURCE_DIR WORK_DIR SECONDS [DICTIONARY]
#
# Copies the target's committed inputs (FUZZ_SOURCE_DIR/corpus/NAME and
# FUZZ_SOURCE_DIR/regressions/NAME) into a fresh scratch corpus under
# WORK_DIR/NAME, fuzzes from it for SECONDS, and fails when the target
# crashes, leaks, times out or runs out of memory. New inputs and crash inputs
# go to WORK_DIR/NAME only, so the source tree is never written.
set -u
fuzzer=$1
name=$2
source=$3
work=$4/$2
seconds=$5
dict=${6:-}

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp" || exit 1
for dir in "$source/corpus/$name" "$source/regressions/$name"; do
  [ -d "$dir" ] || continue
  for f in "$dir"/*; do
    [ -f "$f" ] && cp "$f" "$work/corpus/"
  done
done

set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/"
[ -n "$dict" ] && set -- "$@" -dict="$dict"

# The whole-run target's private folders go to the scratch folder too.
TMPDIR="$work/tmp" "$fuzzer" "$@" "$work/corpus" >"$work/log.txt" 2>&1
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
echo "fuzz_$name: no failure in $seconds s"
