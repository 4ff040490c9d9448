#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz/ and runs them side by side for
# SECONDS each (60 unless given), starting from the seed corpora in
# fuzz/corpus/. Inputs that find new paths collect in build-fuzz/corpus/, so a
# later run goes on from there. Any finding fails the run; the input that
# caused it is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target list_ops_fuzzer history_file_fuzzer \
  secrets_fuzzer context_fuzzer journal_fuzzer

fuzz() {
  local name=$1 seeds=$2
  shift 2
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name/" "$@" \
    "$build/corpus/$name" "fuzz/corpus/$seeds" > "$build/$name.log" 2>&1
}

fuzz list_ops_fuzzer list_ops & list_ops=$!
# Lines past the 2047-byte mark matter to the history file.
fuzz history_file_fuzzer history_file -max_len=8192 & history_file=$!
fuzz secrets_fuzzer secrets -max_len=4096 & secrets=$!
fuzz context_fuzzer context -max_len=8192 & context=$!
fuzz journal_fuzzer journal -max_len=8192 & journal=$!

status=0
for name in list_ops history_file secrets context journal; do
  pid=${!name}
  log="$build/${name}_fuzzer.log"
  if wait "$pid"; then
    echo "${name}_fuzzer: $(grep -h 'stat::number_of_executed_units' "$log" | awk '{print $2}') executions, no finding"
  else
    status=1
    echo "${name}_fuzzer: FINDING" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$status"
