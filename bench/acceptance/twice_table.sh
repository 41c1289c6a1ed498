#!/usr/bin/env bash
# Duplicate replies table: when the receiver sends program (or verify) replies twice, does
# quillon-cli exit 0 only when the receiver's flash holds the file at the moment it exits? For
# each case, RUNS runs of `quillon-cli program [--verify] FILE` into a quillon-sim of their own
# (started in its application, so the run begins as usual with a reboot into the loader). The
# moment the CLI exits the simulator is frozen (SIGSTOP), then ended (SIGTERM, SIGCONT) so that
# it writes its flash as it was, and application.bin is compared with FILE. Each run is one of:
#   exit 0, flash equal     good
#   non-zero exit           acceptable: the CLI owned up to the failure
#   exit 0, flash differs   wrong: success reported on a flash that does not hold the file
# Prints a table per case; exits 1 when any run lands in the last row (the folders of those
# runs are kept, with the CLI's output and the simulator's log).
#
#   bench/acceptance/twice_table.sh [RUNS [FILE]]   default: 5 runs, a 16K Application image
#
# FILE must be an Application image. QUILLON_BIN points at the programs (default build/bin);
# they are copied first, so a rebuild meanwhile does not mix two builds in one table.
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/acceptance/common.sh
source "$(dirname "$0")/common.sh"
table_setup twice_table 5 "$@"
blocks=$(((size + 16 + 255) / 256))  # 256-byte blocks of the 16-byte header and the image

every10=()
for ((b = 9; b < blocks; b += 10)); do every10+=("--fault-extra=program@block:$b"); done

# name | simulator options | quillon-cli options (space-separated)
cases=(
    "every program reply twice|--fault-twice=program|"
    "one extra program reply after block 5|--fault-extra=program@block:5|"
    "an extra program reply after every tenth block (${#every10[@]})|${every10[*]}|"
    "every program and verify reply twice, --verify|--fault-twice=program,verify|--verify"
)

# One run: sets rc (the CLI's exit code), flash (equal, or how it differs) and last (the CLI's
# last line).
run_once() {
    local dir=$1 simopts clioptions
    IFS=' ' read -ra simopts <<<"$2"
    IFS=' ' read -ra clioptions <<<"$3"
    mkdir -p "$dir/config"
    "$bin/quillon-sim" --start=app --flash-dir="$dir/flash" --link="$dir/link" \
        --exit-with-parent -v "${simopts[@]}" >"$dir/sim-out.txt" 2>"$dir/sim-log.txt" &
    sim=$!
    rc=0
    if wait_for_link "$dir/link"; then
        XDG_CONFIG_HOME=$dir/config timeout --kill-after=10 "$guard" \
            "$bin/quillon-cli" program --port "$dir/link" --reply-timeout 30 \
            "${clioptions[@]}" "$file" </dev/null >"$dir/cli.txt" 2>&1 &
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
        flash="$(stat -c %s "$dir/flash/application.bin") bytes, $( (cmp \
            "$dir/flash/application.bin" "$file" 2>&1 || true) |
            sed -e 's/^cmp: //' -e "s|$dir/flash/||" -e "s|$file|file|")"
    fi
    last=$(grep -v '^[[:space:]]*$' "$dir/cli.txt" | tail -n 1 || true)
}

started=${EPOCHREALTIME/./}
wrong_total=0
n=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name simopts clioptions <<<"$entry"
    good=0 nonzero=0 wrong=0
    details=()
    for ((run = 1; run <= runs; run++)); do
        n=$((n + 1))
        dir=$work/run-$n
        run_once "$dir" "$simopts" "$clioptions"
        if [[ $rc != 0 ]]; then
            nonzero=$((nonzero + 1))
            verdict="non-zero exit"
            details+=("  run $run: exit $rc, flash ${flash}; $last")
            rm -rf "$dir"
        elif [[ $flash == equal ]]; then
            good=$((good + 1))
            verdict="exit 0, flash equal"
            rm -rf "$dir"
        else
            wrong=$((wrong + 1))
            keep=1
            verdict="EXIT 0, FLASH DIFFERS"
            details+=("  run $run: EXIT 0 WITH THE FLASH WRONG: $flash; $last  [$dir]")
        fi
        echo "[$n] $name, run $run: $verdict (exit $rc)" >&2
    done
    wrong_total=$((wrong_total + wrong))
    echo
    echo "$name"
    echo "  quillon-sim $simopts"
    echo "  quillon-cli program${clioptions:+ $clioptions} FILE"
    printf '  %-24s %3d/%d\n' "exit 0, flash equal" "$good" "$runs" \
        "non-zero exit" "$nonzero" "$runs" "exit 0, flash differs" "$wrong" "$runs"
    if ((${#details[@]})); then printf '%s\n' "${details[@]}"; fi
done
echo
echo "random duplicates: skipped (quillon-sim has no option to send replies twice at random)"
echo "$n runs of $(basename "$file") ($size bytes, $blocks blocks) in" \
    "$(((${EPOCHREALTIME/./} - started) / 1000000)) s"
if ((wrong_total)); then exit 1; fi
