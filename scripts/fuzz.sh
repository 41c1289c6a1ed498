#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each for a while over a scratch copy of its
# seed corpus (fuzz/corpus/<target>/, which stays as committed).
#   scripts/fuzz.sh                       every target, 60 s each
#   scripts/fuzz.sh 300 fuzz_framer       one target, 300 s
#   scripts/fuzz.sh --runs 10000000 fuzz_image   until that many executions, however long
# Targets run one after the other. Whatever a target finds (crash, failed check, leak, time-out)
# is kept in build-fuzz/fuzz-runs/<target>/ with the log; the script then exits non-zero.
# QUILLON_FUZZ_BUILD names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds=60
runs_wanted=
if [ "${1:-}" = --runs ]; then
  runs_wanted=${2:?--runs needs a count}
  shift 2
elif [ $# -gt 0 ]; then
  seconds=$1
  shift
fi
limit=(-max_total_time="$seconds")
[ -n "$runs_wanted" ] && limit=(-runs="$runs_wanted")
all=(fuzz_framer fuzz_dsp_reader fuzz_image fuzz_cli_args fuzz_settings fuzz_sim_receive fuzz_schedule)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# Longest input per target: enough for its structures, short enough to keep the rate up. The
# simulator's target builds a packet from a few bytes (a full in-application block from about a
# dozen), so 2048 bytes hold a whole programming session; its time per input grows with length.
declare -A max_len=(
  [fuzz_framer]=512 [fuzz_dsp_reader]=1024 [fuzz_image]=1024
  [fuzz_cli_args]=512 [fuzz_settings]=512 [fuzz_sim_receive]=2048 [fuzz_schedule]=256
)
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "unknown target $t (known: ${all[*]})" >&2; exit 2; }
done

build=${QUILLON_FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUILLON_BUILD_FUZZ=ON \
  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Less time in the allocator: no fill of new blocks, a smaller quarantine kept mapped. Use-after-
# free is still caught within 32 MiB of frees; set ASAN_OPTIONS to choose otherwise.
asan_options=${ASAN_OPTIONS:-max_malloc_fill_size=0:quarantine_size_mb=32:allocator_release_to_os_interval_ms=-1}
# Debian's Qt is built without frame pointers: ASan's fast unwinder reads junk beyond the first
# frames inside it, every junk stack is a new entry in its stack store, and a target that
# allocates mostly inside Qt grew by ~0.6 KB per input (2 GB, libFuzzer's limit, after ~2.5 M).
# Two frames still name the allocation's place; the slow unwinder would cost 5 times the time.
# Qt's reader of "@Variant(...)" values reserves a list for the count the file gives before it
# reads an element (up to 128 GB, never touched). A real malloc fails or maps it lazily and Qt
# reads on; ASan aborts on the failure or poisons shadow for all of it (seconds per input). Any
# allocation over 64 MB fails with a null here, as on a machine that does not overcommit; the
# target's own code needs less than a megabyte.
declare -A asan_extra=(
  [fuzz_settings]=malloc_context_size=2:max_allocation_size_mb=64:allocator_may_return_null=1)

failed=0
summary=()
for t in "${targets[@]}"; do
  run="$build/fuzz-runs/$t"
  rm -rf "$run"
  mkdir -p "$run"
  cp -r "fuzz/corpus/$t" "$run/corpus"
  echo "== $t: ${limit[*]}, -max_len=${max_len[$t]}" >&2
  start=$(date +%s)
  status=0
  ASAN_OPTIONS="$asan_options${asan_extra[$t]:+:${asan_extra[$t]}}" \
    "$build/fuzz/$t" "${limit[@]}" -max_len="${max_len[$t]}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/log" | tail -1)
  found=$(find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | head -1)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    result="FOUND ${found:-something (exit $status)}; see $run/log"
    grep -E 'check failed|ERROR:|SUMMARY:' "$run/log" | head -5 >&2 || true
  else
    result=ok
  fi
  summary+=("$(printf '%-18s %12s executions %8s exec/s %6ss  %s' "$t" "${runs:-?}" "${rate:-?}" \
    "$elapsed" "$result")")
done

echo
printf '%s\n' "${summary[@]}"
exit $failed
