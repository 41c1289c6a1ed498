# shellcheck shell=bash
# Shared by the acceptance tables (sourced, not run): arguments, a work folder with its own copy
# of the programs, the file to program, and starting and stopping a simulator.
#   table_setup NAME DEFAULT_RUNS "$@"   sets runs, file, size, guard, work, bin
# After it, `keep=1` keeps the work folder (the runs that went wrong are in it); `sim` and `cli`
# hold the process ids of the current run's programs, which the exit trap stops.

# shellcheck disable=SC2034  # the variables it sets are for the table that sources this
table_setup() {
    local name=$1
    runs=${3:-$2}
    file=${4:-}
    local here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    bin=${QUILLON_BIN:-$here/../../build/bin}
    if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
        echo "usage: $0 [RUNS [FILE]]  (RUNS: a positive number)" >&2
        exit 2
    fi

    work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
    sim=
    cli=
    keep=0
    trap table_cleanup EXIT
    trap 'exit 130' INT TERM

    # A copy of the programs, so that a rebuild while the table runs does not mix two builds.
    mkdir "$work/bin"
    cp "$bin/quillon-cli" "$bin/quillon-sim" "$bin/quillon-mkfirmware" "$work/bin/"
    bin=$work/bin

    if [[ -z $file ]]; then
        "$bin/quillon-mkfirmware" --app-size 16K "$work/firmware" >/dev/null
        file=$work/firmware/application.bin
    elif [[ ! -r $file ]]; then
        echo "$0: cannot read $file" >&2
        exit 2
    fi
    file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
    size=$(stat -c %s "$file")
    # Far beyond any run that still makes progress (19200 baud, program and verify, two reply
    # time-outs): a CLI still running then is stuck and is stopped, exit code 124.
    guard=$((120 + size / 300))
}

table_cleanup() {
    if [[ -n $cli ]]; then kill -TERM "$cli" 2>/dev/null || true; fi
    if [[ -n $sim ]]; then
        kill -TERM "$sim" 2>/dev/null || true
        kill -CONT "$sim" 2>/dev/null || true  # in case it was frozen
    fi
    wait 2>/dev/null || true
    if ((keep)); then echo "run folders of the runs that went wrong: $work" >&2; else rm -rf "$work"; fi
}

# The moment the CLI is gone the simulator must stop taking bytes: frozen first, then ended,
# which writes its flash files as they were.
stop_sim() {
    kill -STOP "$sim" 2>/dev/null || true
    kill -TERM "$sim" 2>/dev/null || true
    kill -CONT "$sim" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$sim" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    sim=
}

wait_for_link() {
    for _ in $(seq 500); do
        [[ -e $1 ]] && return 0
        sleep 0.01
    done
    return 1
}
