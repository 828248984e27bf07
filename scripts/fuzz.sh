#!/usr/bin/env bash
# Builds one of the engine's libFuzzer targets with clang and runs it.
#
#   scripts/fuzz.sh [--temp-corpus] [--target unwrap|noise] [SECONDS [WORKERS]]
#
# The targets: unwrap (tests/fuzz/fuzz_unwrap.cpp, the default) and noise
# (tests/fuzz/fuzz_noise.cpp: quality weights, the guide and the residues).
# SECONDS defaults to 600, WORKERS to 1; with more than one worker libFuzzer runs that
# many jobs side by side (-jobs=N -workers=N), each for SECONDS, logging to
# build/fuzz/logs/fuzz-<n>.log (build/fuzz/logs-noise/ for noise). New corpus entries
# go to build/fuzz/corpus (corpus-noise), which grows from run to run, or with
# --temp-corpus to a temporary directory removed afterwards; the committed seeds of the
# unwrap target in tests/fuzz/corpus are read, never written (the noise target starts
# from nothing). Crash, leak and timeout inputs land in build/fuzz/artifacts/ (named
# noise-* for noise). Exits non-zero on any finding.
#
# A saved input is replayed with
#   PHASEMERGE_FUZZ_DUMP=1 build/fuzz/tests/fuzz/phasemerge_fuzz FILE
# (build/fuzz/tests/fuzz/phasemerge_fuzz_noise FILE for noise) and shrunk with
#   build/fuzz/tests/fuzz/phasemerge_fuzz -minimize_crash=1 -runs=10000 FILE
set -euo pipefail

usage="usage: $0 [--temp-corpus] [--target unwrap|noise] [SECONDS [WORKERS]]"
temp_corpus=0
target=unwrap
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --temp-corpus) temp_corpus=1; shift ;;
    --target) target="${2:-}"; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
seconds="${1:-600}"
workers="${2:-1}"
if ! [[ "$seconds" =~ ^[0-9]+$ && "$workers" =~ ^[0-9]+$ && "$workers" -ge 1 ]]; then
  echo "$usage" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
artifacts="$build/artifacts"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"  # make passes its JOBS
case "$target" in
  unwrap)
    program=phasemerge_fuzz
    seeds=("$root/tests/fuzz/corpus")
    suffix=""
    # 64 x 64 raw float bits plus the header fit in 17000 bytes.
    max_len=17000
    length=() ;;
  noise)
    program=phasemerge_fuzz_noise
    seeds=()
    suffix="-noise"
    # 24 x 24 pixels of three bytes plus the four header bytes fit in 2000. Without seeds,
    # libFuzzer's slowly growing length limit would keep a short run on the header bytes
    # alone, every pixel masked.
    max_len=2000
    length=(-len_control=0) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
logs="$build/logs$suffix"

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHASEMERGE_BUILD_FUZZER=ON >/dev/null
cmake --build "$build" --target "$program" -j "$jobs"
fuzzer="$build/tests/fuzz/$program"

if [[ "$temp_corpus" == 1 ]]; then
  corpus="$(mktemp -d "${TMPDIR:-/tmp}/phasemerge-fuzz.XXXXXX")"
  trap 'rm -rf "$corpus"' EXIT
else
  corpus="$build/corpus$suffix"
  mkdir -p "$corpus"
fi
mkdir -p "$artifacts" "$logs"
rm -f "$logs"/fuzz-*.log

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# An input that runs for 20 s is reported as a hang.
args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=20 -print_final_stats=1
      -artifact_prefix="$artifacts/${suffix#-}${suffix:+-}" ${length[@]+"${length[@]}"})

status=0
start=$(date +%s)
if [[ "$workers" -gt 1 ]]; then
  (cd "$logs" && "$fuzzer" "${args[@]}" -jobs="$workers" -workers="$workers" "$corpus" ${seeds[@]+"${seeds[@]}"}) || status=$?
  run_logs=("$logs"/fuzz-*.log)
else
  "$fuzzer" "${args[@]}" "$corpus" ${seeds[@]+"${seeds[@]}"} >"$logs/fuzz-0.log" 2>&1 || status=$?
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
echo "fuzzing $target: ${elapsed}s, ${workers} worker(s), ${executions} executions, corpus $(ls "$corpus" | wc -l) entries in $corpus"

if [[ "$status" -ne 0 ]]; then
  echo "fuzzer finding (exit $status); inputs in $artifacts:" >&2
  ls -t "$artifacts" | head -5 >&2
  for log in "${run_logs[@]}"; do
    grep -hE -A12 'check failed|ERROR: |runtime error' "$log" >&2 || true
  done
fi
exit "$status"
