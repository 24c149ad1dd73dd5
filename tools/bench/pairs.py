#!/usr/bin/python3
"""Times two commands in paired, alternating runs and writes the result as JSON.

    pairs.py --pairs N --out FILE --a CMD --b CMD
             [--prepare-a CMD] [--prepare-b CMD] [--env NAME=VALUE ...]
             [--status-a CODE]

One warm-up run of each command comes first (so both read their inputs from
the page cache), then N pairs: A, B, A, B, ... The median of the N ratios
A/B and of the N differences A-B is what gets reported: each pair ran under
the same conditions, so slow drift of the machine (writeback, other load)
cancels out of the ratio instead of landing on one side.

A command without shell syntax is started directly (the installer is an
executable and needs no shell); anything else runs under /bin/sh -c, since
doing the work by hand means doing it in a shell. A prepare command runs
before each run of its side, untimed. Every run must exit 0 (A: CODE, where
--status-a names the status that A is measured failing with, such as a bare
bootstrap that finds no payload), or the whole measurement fails with that
run's standard error.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

SHELL_SYNTAX = set("|&;<>()$`\\\"'*?[]#~=%{}\n")


def argv_for(command: str) -> list[str]:
    if SHELL_SYNTAX.isdisjoint(command):
        return shlex.split(command)
    return ["/bin/sh", "-c", command]


def run_untimed(command: str, env: dict[str, str]) -> None:
    subprocess.run(["/bin/sh", "-c", command], env=env, check=True)


def run_timed(argv: list[str], env: dict[str, str], expected: int = 0) -> dict[str, float]:
    """Wall time, and the CPU time of the command and everything it waited for."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter_ns()
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        wall = (time.perf_counter_ns() - start) / 1e9
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != expected:
            errors.seek(0)
            sys.stderr.write(errors.read().decode(errors="replace"))
            raise SystemExit(f"pairs: {shlex.join(argv)} exited with {process.returncode}")
    return {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime}


def summary(runs: list[dict[str, float]]) -> dict[str, Any]:
    walls = [run["wall"] for run in runs]
    return {
        "wall": walls,
        "median": statistics.median(walls),
        "min": min(walls),
        "max": max(walls),
        "cpu_median": statistics.median(run["user"] + run["sys"] for run in runs),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pairs", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--a", required=True)
    parser.add_argument("--b", required=True)
    parser.add_argument("--prepare-a")
    parser.add_argument("--prepare-b")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--label", default="")
    parser.add_argument("--status-a", type=int, default=0)
    args = parser.parse_args()

    env = dict(os.environ)
    for assignment in args.env:
        name, _, value = assignment.partition("=")
        env[name] = value
    sides = (("a", args.a, args.prepare_a, args.status_a), ("b", args.b, args.prepare_b, 0))

    def one_run(command: str, prepare: str | None, expected: int) -> dict[str, float]:
        if prepare:
            run_untimed(prepare, env)
        return run_timed(argv_for(command), env, expected)

    for _, command, prepare, expected in sides:
        one_run(command, prepare, expected)
    runs: dict[str, list[dict[str, float]]] = {"a": [], "b": []}
    for number in range(args.pairs):
        for side, command, prepare, expected in sides:
            runs[side].append(one_run(command, prepare, expected))
        a, b = runs["a"][-1]["wall"], runs["b"][-1]["wall"]
        print(f"bench:   {args.label} pair {number + 1}/{args.pairs}: "
              f"A {a * 1000:.1f} ms, B {b * 1000:.1f} ms", file=sys.stderr)

    ratios = [a["wall"] / b["wall"] for a, b in zip(runs["a"], runs["b"])]
    differences = [a["wall"] - b["wall"] for a, b in zip(runs["a"], runs["b"])]
    result = {
        "label": args.label,
        "pairs": args.pairs,
        "a": {"command": args.a, "prepare": args.prepare_a, "status": args.status_a,
              **summary(runs["a"])},
        "b": {"command": args.b, "prepare": args.prepare_b, **summary(runs["b"])},
        "ratios": ratios,
        "median_ratio": statistics.median(ratios),
        "differences": differences,
        "median_difference": statistics.median(differences),
    }
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(result, out, indent=1)


if __name__ == "__main__":
    main()
