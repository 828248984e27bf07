#!/usr/bin/env bash
# Builds the engine's libFuzzer target with clang and runs it.
#
#   scripts/fuzz.sh [--temp-corpus] [SECONDS [WORKERS]]
#
# SECONDS defaults to 600, WORKERS to 1; with more than one worker libFuzzer runs that
# many jobs side by side (-jobs=N -workers=N), each for SECONDS, logging to
# build/fuzz/logs/fuzz-<n>.log. New corpus entries go to build/fuzz/corpus, which grows
# from run to run, or with --temp-corpus to a temporary directory removed afterwards;
# the committed seeds in tests/fuzz/corpus are read, never written. Crash, leak and
# timeout inputs land in build/fuzz/artifacts/. Exits non-zero on any finding.
#
# A saved input is replayed with
#   PHASEMERGE_FUZZ_DUMP=1 build/fuzz/tests/fuzz/phasemerge_fuzz FILE
# and shrunk with
#   build/fuzz/tests/fuzz/phasemerge_fuzz -minimize_crash=1 -runs=10000 FILE
set -euo pipefail

temp_corpus=0
if [[ "${1:-}" == "--temp-corpus" ]]; then
  temp_corpus=1
  shift
fi
seconds="${1:-600}"
workers="${2:-1}"
if ! [[ "$seconds" =~ ^[0-9]+$ && "$workers" =~ ^[0-9]+$ && "$workers" -ge 1 ]]; then
  echo "usage: $0 [--temp-corpus] [SECONDS [WORKERS]]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
seeds="$root/tests/fuzz/corpus"
artifacts="$build/artifacts"
logs="$build/logs"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"  # make passes its JOBS

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHASEMERGE_BUILD_FUZZER=ON >/dev/null
cmake --build "$build" --target phasemerge_fuzz -j "$jobs"
fuzzer="$build/tests/fuzz/phasemerge_fuzz"

if [[ "$temp_corpus" == 1 ]]; then
  corpus="$(mktemp -d "${TMPDIR:-/tmp}/phasemerge-fuzz.XXXXXX")"
  trap 'rm -rf "$corpus"' EXIT
else
  corpus="$build/corpus"
  mkdir -p "$corpus"
fi
mkdir -p "$artifacts" "$logs"
rm -f "$logs"/fuzz-*.log

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# 64 x 64 raw float bits plus the header fit in 17000 bytes; an input that runs for 20 s
# is reported as a hang.
args=(-max_total_time="$seconds" -max_len=17000 -timeout=20 -print_final_stats=1
      -artifact_prefix="$artifacts/")

status=0
start=$(date +%s)
if [[ "$workers" -gt 1 ]]; then
  (cd "$logs" && "$fuzzer" "${args[@]}" -jobs="$workers" -workers="$workers" "$corpus" "$seeds") || status=$?
  run_logs=("$logs"/fuzz-*.log)
else
  "$fuzzer" "${args[@]}" "$corpus" "$seeds" >"$logs/fuzz-0.log" 2>&1 || status=$?
  run_logs=("$logs/fuzz-0.log")
fi
elapsed=$(( $(date +%s) - start ))

executions=0
for log in "${run_logs[@]}"; do
  n=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)
  executions=$(( executions + ${n:-0} ))
  last=$(grep -hE '^#[0-9]+' "$log" | tail -1 || true)
  echo "$(basename "$log"): ${last}"
done
echo "fuzzing: ${elapsed}s, ${workers} worker(s), ${executions} executions, corpus $(ls "$corpus" | wc -l) entries in $corpus"

if [[ "$status" -ne 0 ]]; then
  echo "fuzzer finding (exit $status); inputs in $artifacts:" >&2
  ls -t "$artifacts" | head -5 >&2
  for log in "${run_logs[@]}"; do
    grep -hE -A12 'check failed|ERROR: |runtime error' "$log" >&2 || true
  done
fi
exit "$status"
