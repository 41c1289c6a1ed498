#!/bin/sh
# Where a block's time goes: programs a small Application image through quillon-cli into
# quillon-sim while perf records the two programs' reads, writes and polls, then prints each
# step of the block cycle (block_cycle.py). Needs perf (Debian: linux-perf) and the right to
# trace the whole system (root, or kernel.perf_event_paranoid <= -1).
#
#   bench/cli/block_cycle.sh [RATE [SIZE]]      default: 230400 256K
set -eu
rate=${1:-230400}
size=${2:-256K}
block=281  # a program packet: 256 bytes of data and 25 of frame
here=$(cd "$(dirname "$0")" && pwd)
bin=${QUILLON_BIN:-$here/../../build/bin}
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin/quillon-mkfirmware" --app-size "$size" "$work" >/dev/null
"$bin/quillon-sim" --link "$work/link" --start app --baud "$rate" --latency-ms 0 \
    >"$work/sim.log" 2>&1 &
sim=$!
while [ ! -e "$work/link" ]; do sleep 0.1; done
events=syscalls:sys_enter_write,syscalls:sys_exit_read
events=$events,syscalls:sys_exit_poll,syscalls:sys_exit_ppoll
perf record -q -a -o "$work/perf.data" -e "$events" \
    --exclude-perf -- "$bin/quillon-cli" program --port "$work/link" --baud "$rate" \
    --no-auto-baud --json "$work/application.bin" >"$work/cli.jsonl"
perf script -i "$work/perf.data" -F comm,pid,tid,time,event,trace 2>/dev/null \
    | grep quillon >"$work/trace.txt" || true
echo "$rate baud, $size, line time of one block and its reply:" \
    "$(python3 -c "print(f'{($block + 17) * 10 / $rate * 1e6:.1f} µs')")"
python3 "$here/block_cycle.py" "$work/trace.txt" "$block"
