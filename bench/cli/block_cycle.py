#!/usr/bin/env python3
"""Splits the block cycle of a programming run into its steps, from a syscall trace.

Input: `perf script -F comm,pid,tid,time,event,trace` of the tracepoints sys_enter_write,
sys_exit_read, sys_exit_poll and sys_exit_ppoll, recorded system-wide while quillon-cli programs
quillon-sim (block_cycle.sh does both). One cycle, from the simulator's write of a reply to its
write of the next one:

  reply written (sim) -> CLI's poll returns -> CLI has read the reply -> CLI writes the next
  block -> simulator's poll returns -> simulator has read the block -> next reply written

The last step holds the line time of the block and its reply; the others are what the host adds.
"""
import re
import statistics
import sys

REPLY = 17        # bytes of a reply
STEPS = [('reply', 'cli wakes'), ('cli wakes', 'cli read'), ('cli read', 'block'),
         ('block', 'sim wakes'), ('sim wakes', 'sim read')]


def events(path):
    pattern = re.compile(r'\s*(quillon-\S+)\s+\d+/\d+\s+([\d.]+):\s+syscalls:(\S+):\s*(.*)')
    with open(path) as f:
        for line in f:
            m = pattern.match(line)
            if m:
                yield float(m.group(2)), m.group(1) == 'quillon-sim', m.group(3), m.group(4).strip()


def cycles(path, block):
    """Yields the times of every step of each complete cycle."""
    order = ['reply', 'cli wakes', 'cli read', 'block', 'sim wakes', 'sim read']
    t = {}
    for time, sim, name, rest in events(path):
        wrote = name == 'sys_enter_write'
        woke = name in ('sys_exit_poll', 'sys_exit_ppoll')
        got = name == 'sys_exit_read' and rest.startswith('0x')
        size = int(rest.split('count:')[1], 16) if wrote else int(rest, 16) if got else -1
        if sim and wrote and size == REPLY:
            if len(t) == len(order):
                yield t, time
            t = {'reply': time}
            continue
        step = order[len(t)] if t and len(t) < len(order) else None
        if step == 'cli wakes' and not sim and woke:
            t[step] = time
        elif step == 'cli read' and not sim and got and size == REPLY:
            t[step] = time
        elif step == 'block' and not sim and wrote and size == block:
            t[step] = time
        elif step == 'sim wakes' and sim and woke:
            t[step] = time
        elif step == 'sim read' and sim and got and size == block:
            t[step] = time


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: block_cycle.py TRACE BLOCK_PACKET_BYTES')
    rows = {f'{a} -> {b}': [] for a, b in STEPS}
    rows['sim read -> reply'] = []
    rows['whole cycle'] = []
    for t, next_reply in cycles(sys.argv[1], int(sys.argv[2])):
        for a, b in STEPS:
            rows[f'{a} -> {b}'].append(t[b] - t[a])
        rows['sim read -> reply'].append(next_reply - t['sim read'])
        rows['whole cycle'].append(next_reply - t['reply'])
    if not rows['whole cycle']:
        sys.exit('no complete block cycle in the trace')
    print(f"{'step (µs)':22} {'mean':>9} {'p50':>9} {'p90':>9} {'p99':>9} {'max':>9}")
    for name, values in rows.items():
        v = sorted(x * 1e6 for x in values)
        n = len(v)
        print(f'{name:22} {statistics.mean(v):9.1f} {v[n // 2]:9.1f} {v[int(n * .9)]:9.1f} '
              f'{v[int(n * .99)]:9.1f} {v[-1]:9.1f}')
    print(f'{n} cycles')


if __name__ == '__main__':
    main()
