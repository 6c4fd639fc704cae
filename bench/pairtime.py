#!/usr/bin/env python3
# Whole-process timing of command lines taken in turn (the reporter's and curl's, as
# `report_bench --serve DIR` prints them; a second build of the reporter beside the first for a
# before and after): one warm-up each, then N rounds that run each command once, in the order
# given. A run's wall time is taken around its spawn and reap, its CPU (user + system) from the
# kernel's accounting of the finished process (wait4, microseconds; /usr/bin/time shows it only
# to 10 ms). Prints the medians, and for each command the median over the rounds of its ratio to
# the last command of the same round, with the load average before and after. Every run must
# exit with status 0; a failed run stops the timing.
#
#   pairtime.py [--runs N] [--names A,B,...] 'COMMAND A' 'COMMAND B' ...
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv):
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.monotonic() - start) * 1000
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{shlex.join(argv)}: exit status {code}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--names", default="")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    commands = [shlex.split(c) for c in args.commands]
    names = args.names.split(",") if args.names else [c[0] for c in commands]
    for argv in commands:
        run_once(argv)
    samples = [[] for _ in commands]
    load_before = os.getloadavg()[0]
    for _ in range(args.runs):
        for i, argv in enumerate(commands):
            samples[i].append(run_once(argv))
    load_after = os.getloadavg()[0]
    print(f"{args.runs} rounds, load average (1 min) {load_before:.2f} before, {load_after:.2f} after")
    reference = samples[-1]
    for name, s in zip(names, samples):
        line = (f"  {name:16} wall {statistics.median(x[0] for x in s):6.1f} ms  "
                f"CPU {statistics.median(x[1] for x in s):6.1f} ms  peak memory {max(x[2] for x in s):5.1f} MiB")
        if s is not reference:
            wall = statistics.median(x[0] / y[0] for x, y in zip(s, reference))
            cpu = statistics.median(x[1] / y[1] for x, y in zip(s, reference) if y[1] > 0)
            line += f"  ratio to {names[-1]}: wall {wall:.2f} CPU {cpu:.2f}"
        print(line)


if __name__ == "__main__":
    main()
