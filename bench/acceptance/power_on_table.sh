#!/usr/bin/env bash
# Power-on table: does a receiver switched on at any moment around the start of a run get
# programmed? For each power-on delay D (seconds after quillon-cli starts; negative: that long
# before) and each boot loader kind (obey: restarts on "$JBOOT", ignore: ignores all text),
# RUNS runs of `quillon-cli program --verify FILE` into a quillon-sim of their own. A run passes
# when the CLI exits 0 and the simulator's flash holds FILE. Prints passed/runs per delay and
# loader kind, then every failure with its exit code and the CLI's last line; exits 1 when any
# run failed (the folders of failed runs are kept, with the CLI's output and the simulator's log).
#
#   bench/acceptance/power_on_table.sh [RUNS [FILE]]   default: 20 runs, a 16K Application image
#
# FILE must be an Application image. DELAYS and LOADERS (space-separated) narrow the table,
# e.g. DELAYS="-0.2 0" LOADERS=ignore. QUILLON_BIN points at the programs (default build/bin);
# they are copied first, so a rebuild meanwhile does not mix two builds in one table.
set -euo pipefail
export LC_ALL=C

read -ra delays <<<"${DELAYS:--1.0 -0.5 -0.2 0 0.2 0.5 1.0 1.5 2.0 3.0 4.0}"
read -ra loaders <<<"${LOADERS:-obey ignore}"
# shellcheck source=bench/acceptance/common.sh
source "$(dirname "$0")/common.sh"
table_setup power_on_table 20 "$@"

now_us() { echo "${EPOCHREALTIME/./}"; }

# One run: sets rc (the CLI's exit code), flash (equal, differs or missing) and last (the CLI's
# last line).
run_once() {
    local delay=$1 loader=$2 dir=$3 ms
    ms=$(awk -v d="$delay" 'BEGIN { printf "%d", d * 1000 + (d < 0 ? -0.5 : 0.5) }')
    mkdir -p "$dir/config"
    local simargs=(--start=power-on --loader-text="$loader" --flash-dir="$dir/flash"
                   --link="$dir/link" --exit-with-parent -v)
    # D < 0: the receiver is switched on |D| before the CLI starts; D >= 0: both start together
    # and the receiver stays off for D.
    if ((ms >= 0)); then simargs+=(--power-on-ms="$ms"); fi
    "$bin/quillon-sim" "${simargs[@]}" >"$dir/sim-out.txt" 2>"$dir/sim-log.txt" &
    sim=$!
    if ((ms < 0)); then sleep "${delay#-}"; fi
    rc=0
    if wait_for_link "$dir/link"; then
        XDG_CONFIG_HOME=$dir/config timeout --kill-after=10 "$guard" \
            "$bin/quillon-cli" program --port "$dir/link" --verify --reply-timeout 30 "$file" \
            </dev/null >"$dir/cli.txt" 2>&1 &
        cli=$!
        wait "$cli" || rc=$?
        cli=
    else
        rc=nolink
        echo "the simulator made no link: $(tail -n 1 "$dir/sim-log.txt")" >"$dir/cli.txt"
    fi
    stop_sim
    if [[ ! -e $dir/flash/application.bin ]]; then
        flash=missing
    elif cmp -s "$dir/flash/application.bin" "$file"; then
        flash=equal
    else
        flash="differs ($(stat -c %s "$dir/flash/application.bin") bytes)"
    fi
    last=$(grep -v '^[[:space:]]*$' "$dir/cli.txt" | tail -n 1 || true)
}

declare -A passed
failures=()
total=$((${#delays[@]} * ${#loaders[@]} * runs))
n=0
started=$(now_us)
for delay in "${delays[@]}"; do
    for loader in "${loaders[@]}"; do
        passed[$delay/$loader]=0
        for ((run = 1; run <= runs; run++)); do
            n=$((n + 1))
            dir=$work/run-$n
            t0=$(now_us)
            run_once "$delay" "$loader" "$dir"
            took=$(awk -v a="$t0" -v b="$(now_us)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
            if [[ $rc == 0 && $flash == equal ]]; then
                passed[$delay/$loader]=$((passed[$delay/$loader] + 1))
                rm -rf "$dir"
                verdict=pass
            else
                keep=1
                verdict=FAIL
                failures+=("$(printf '%5s %-6s run %-3d exit %-3s flash %s %s  [%s]' \
                    "$delay" "$loader" "$run" "$rc" "$flash," "$last" "$dir")")
            fi
            printf '[%d/%d] D=%s %s run %d: %s (exit %s, flash %s, %s s)\n' "$n" "$total" \
                "$delay" "$loader" "$run" "$verdict" "$rc" "$flash" "$took" >&2
        done
    done
done
elapsed=$(awk -v a="$started" -v b="$(now_us)" 'BEGIN { printf "%.0f", (b - a) / 1e6 }')

echo
echo "Power-on delay against the start of quillon-cli program --verify ($(basename "$file"),"
echo "$size bytes): runs that exited 0 with the flash equal to the file"
printf '%8s' "D (s)"
for loader in "${loaders[@]}"; do printf '%10s' "$loader"; done
echo
for delay in "${delays[@]}"; do
    printf '%8s' "$delay"
    for loader in "${loaders[@]}"; do printf '%10s' "${passed[$delay/$loader]}/$runs"; done
    echo
done
echo "$n runs in $elapsed s"
if ((${#failures[@]})); then
    echo
    echo "Failures (delay, loader, run, exit code, flash, the CLI's last line, run folder):"
    printf '%s\n' "${failures[@]}"
    exit 1
fi
