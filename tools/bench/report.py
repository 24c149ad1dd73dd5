#!/usr/bin/python3
"""Fills tools/bench/performance.md.in from scripts/bench's results.

    report.py --results DIR --facts FILE --work DIR --doc FILE
              --plot-data FILE --plot-limits FILE [--template FILE]

The results directory holds one JSON file per paired measurement (see
pairs.py) and the tab-separated tables memory.tsv, binary.tsv, requests.tsv,
signatures.tsv and the receive counts. The facts file (JSON) holds what
scripts/bench measured about the machine and the programs under test. This
computes the values and verdicts; all prose lives in the template. Paths
inside the run's temporary directory are shown as $W, the server's port as
$PORT, so that the commands read as they were run.
"""

from __future__ import annotations

import argparse
import csv
import json
import statistics
import string
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from plan import sizes, size_bytes, size_mib, size_name

# Limits the bootstrap is held to.
RATIO_LIMIT = 1.05
SIGNED_RATIO_LIMIT = 1.10
SMALL_OVERHEAD_LIMIT_MS = 15.0
REVALIDATION_LIMIT_MS = 20.0
PEAK_LIMIT_KIB = 16 * 1024
PEAK_SPREAD_LIMIT_KIB = 1024
# How far a size's median difference may stray from the fixed cost measured
# at the smallest size and still count as that cost.
FIXED_COST_TOLERANCE_MS = 10.0
# A child whose peak passes the bootstrap's own by more than this shows up
# in GNU time's number instead.
CHILD_PEAK_MARGIN_KIB = 256

MACHINE_ROWS = [
    ("CPU", "cpu"), ("Cores", "cores"), ("Memory", "memory"), ("OS", "os"),
    ("Kernel", "kernel"), ("Virtualisation", "virtualisation"),
    ("File system of /tmp", "fs_tmp"), ("File system of $W, the work directory", "fs_work"),
    ("Bootstrap under test", "tested"), ("Its libcurl and OpenSSL", "tested_libraries"),
    ("libcurl (system, dynamic build)", "system_libcurl"), ("curl CLI", "curl"),
    ("unzip", "unzip"), ("zip", "zip"), ("/bin/sh", "sh"), ("nginx", "nginx"),
    ("minisign", "minisign"), ("Compiler", "compiler"), ("CMake", "cmake"),
    ("GNU time", "time"), ("strace", "strace"), ("gnuplot", "gnuplot"),
    ("Python (the timer)", "python"),
]
MEMORY_LABELS = {
    "carried": "agent carried, bundle of",
    "carried-dynamic": "dynamic build, agent carried, bundle of",
    "hungry-agent": "agent that needs 200 MiB, bundle of",
    "first-run": "first download, agent archive of",
    "revalidation": "revalidation, agent archive of",
    "carried-agent": "agent carried, agent archive of",
}
SPREAD_KINDS = {
    "carried": "bundle size, agent carried",
    "first-run": "agent archive size, first download",
    "revalidation": "agent archive size, revalidation",
    "carried-agent": "agent archive size, agent carried",
}
DOWNLOAD_CASES = ("first-run", "revalidation")
CARRIED_CASES = ("carried", "carried-agent")


@dataclass
class Verdict:
    target: str
    limit: str
    measured: str
    met: bool | None  # None: not measured in this run

    def row(self) -> list[str]:
        cell = "not measured" if self.met is None else "**met**" if self.met else "**missed**"
        return [self.target, self.limit, self.measured, cell]


# ---------------------------------------------------------------- formatting

def table(header: list[str], rows: list[list[Any]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def code(*lines: str) -> str:
    return "\n".join(["```sh", *lines, "```"])


def seconds(value: float) -> str:
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.3f} s"


def ms(value: float) -> str:
    return f"{value * 1000:.1f} ms"


def signed_ms(value: float) -> str:
    return f"{value * 1000:+.1f} ms"


def mib(kib_value: str | int) -> str:
    return f"{int(kib_value) / 1024:.2f} MiB"


def mib_amount(value: float) -> str:
    return f"{value / 1024:g} GiB" if value >= 1024 else f"{value:g} MiB"


def more(count: int, what: str) -> str:
    """"3 more shells", "1 fewer shells", "0 more shells"."""
    return f"{count} more {what}" if count >= 0 else f"{-count} fewer {what}"


def and_list(words: list[str]) -> str:
    """"a", "a and b", "a, b and c"."""
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def quartiles_ms(values: list[float]) -> tuple[float, float]:
    """First and third quartile, in milliseconds, of values in seconds."""
    if len(values) < 2:
        return values[0] * 1000, values[0] * 1000
    q1, _, q3 = statistics.quantiles(values, n=4)
    return q1 * 1000, q3 * 1000


def pair_cells(data: dict[str, Any], cpu: bool = True) -> list[str]:
    """A, B medians, ratio, difference and (optionally) CPU of one paired measurement."""
    a, b = data["a"], data["b"]
    cells = [data["pairs"], seconds(a["median"]), seconds(b["median"]),
             f"{data['median_ratio']:.3f}", signed_ms(data["median_difference"])]
    if cpu:
        cells.append(f"{seconds(a['cpu_median'])} / {seconds(b['cpu_median'])}")
    return cells


def pair_header(first: str, a: str, b: str, cpu: bool = True) -> list[str]:
    header = [first, "Pairs", f"{a}, median", f"{b}, median", "Median of A/B", "Median of A−B"]
    return header + (["CPU A / B, median"] if cpu else [])


# ---------------------------------------------------------------- the report

class Report:
    def __init__(self, results: Path, facts: dict[str, str], work: str) -> None:
        self.results = results
        self.facts = facts
        self.work = work.rstrip("/")
        self.quick = facts.get("quick") == "1"
        port = results / "port"
        self.port = port.read_text().strip() if port.exists() else ""
        self.binary = dict(self.rows("binary.tsv"))
        with open(results / "memory.tsv", encoding="utf-8") as rows:
            self.memory = list(csv.DictReader(rows, delimiter="\t"))
        self.verdicts: list[Verdict] = []
        self.values: dict[str, str] = {}

    # -------------------------------------------------------- reading

    def rows(self, name: str) -> list[list[str]]:
        path = self.results / name
        if not path.exists():
            return []
        return [line.split("\t") for line in path.read_text().splitlines() if line]

    def text(self, name: str) -> str:
        path = self.results / name
        return path.read_text().strip() if path.exists() else ""

    def load(self, name: str) -> dict[str, Any] | None:
        path = self.results / f"{name}.json"
        if not path.exists():
            return None
        with open(path, encoding="utf-8") as data:
            return json.load(data)

    def shown(self, command: str) -> str:
        text = command.replace(self.work, "$W")
        if self.port:
            text = text.replace(f"127.0.0.1:{self.port}", "127.0.0.1:$PORT")
        return text

    def commands(self, data: dict[str, Any] | None, prepare: bool = False) -> str:
        if not data:
            return "(not measured in this run)"
        lines = [f"prepare:  {self.shown(data['a']['prepare'])}"] if prepare else []
        return code(*lines, f"A:  {self.shown(data['a']['command'])}",
                    f"B:  {self.shown(data['b']['command'])}")

    def ratio_verdict(self, target: str, data: dict[str, Any] | None, limit: float) -> None:
        self.verdicts.append(Verdict(
            target, f"≤ {limit:.2f}", f"{data['median_ratio']:.3f}" if data else "—",
            data["median_ratio"] <= limit if data else None))

    # -------------------------------------------------------- sections

    def overhead(self) -> None:
        v = self.values
        v["overhead_commands"] = self.commands(self.load("overhead-1M"))
        rows = []
        for size in sizes("bundle"):
            data = self.load(f"overhead-{size}")
            if data:
                rows.append([size_name(size), *pair_cells(data)])
        v["overhead_table"] = table(pair_header("Bundle", "Installer (A)", "By hand (B)"), rows)
        dynamic = self.load("overhead-dynamic-1M")
        v["dynamic_table"] = (table(pair_header("Bundle", "Installer (A)", "By hand (B)"),
                                    [["1 MiB, dynamic build", *pair_cells(dynamic)]])
                              if dynamic else "(not measured in this run)")
        for size in ("1G", "100M"):
            self.ratio_verdict(f"Whole run ÷ same work by hand, {size_name(size)} bundle",
                               self.load(f"overhead-{size}"), RATIO_LIMIT)
        small = self.load("overhead-1M")
        self.verdicts.append(Verdict(
            "Whole run − same work by hand, 1 MiB bundle", f"≤ {SMALL_OVERHEAD_LIMIT_MS:.0f} ms",
            signed_ms(small["median_difference"]) if small else "—",
            small["median_difference"] * 1000 <= SMALL_OVERHEAD_LIMIT_MS if small else None))

    def growth(self, plot_data: Path) -> None:
        rows = []
        for size in sizes("bundle"):
            data = self.load(f"overhead-{size}")
            if data:
                a, b = data["a"], data["b"]
                rows.append((size_mib(size), a["median"], b["median"], data["median_ratio"],
                             a["min"], a["max"], b["min"], b["max"],
                             data["median_difference"] * 1000, *quartiles_ms(data["differences"])))
        with open(plot_data, "w", encoding="utf-8") as out:
            out.write("# MiB installer_s by_hand_s ratio a_min a_max b_min b_max"
                      " difference_ms difference_q1_ms difference_q3_ms\n")
            for row in rows:
                out.write(" ".join(f"{value:.6g}" for value in row) + "\n")
        first, last = rows[0], rows[-1]
        span = last[0] - first[0]
        self.values.update(
            bundle_count=str(len(rows)), ratio_limit=f"{RATIO_LIMIT:.2f}",
            growth_from=mib_amount(first[0]), growth_to=mib_amount(last[0]),
            growth_a=f"{(last[1] - first[1]) / span * 1000:.2f}" if span else "?",
            growth_b=f"{(last[2] - first[2]) / span * 1000:.2f}" if span else "?")

    def receives(self, name: str) -> dict[str, int]:
        return {call: int(count) for call, count in self.rows(name)}

    def download(self) -> None:
        v = self.values
        agent_sizes = list(sizes("agent"))
        shown_size = "100M" if self.load("first-100M") else agent_sizes[0]
        v["first_commands"] = self.commands(self.load(f"first-{shown_size}"), prepare=True)
        v["second_commands"] = self.commands(self.load(f"second-{shown_size}"))
        v["smallest_agent"] = size_name(agent_sizes[0])
        first_rows, second_rows = [], []
        worst: tuple[str, float] | None = None
        for size in agent_sizes:
            first = self.load(f"first-{size}")
            if first:
                first_rows.append([size_name(size), *pair_cells(first)])
            second = self.load(f"second-{size}")
            if second:
                second_rows.append([size_name(size), *pair_cells(second, cpu=False)])
                difference = second["median_difference"] * 1000
                if worst is None or difference > worst[1]:
                    worst = (size_name(size), difference)
        v["first_table"] = table(
            pair_header("Agent archive", "Installer (A)", "curl + unzip by hand (B)"), first_rows)
        v["second_table"] = table(
            pair_header("Agent archive", "Revalidating (A)", "Carried archive (B)", cpu=False),
            second_rows)

        receives_size = self.text("receives-size")
        installer, hand = self.receives("receives-installer.tsv"), self.receives("receives-by-hand.tsv")
        v["receives_size"] = size_name(receives_size) if receives_size else "(not measured)"
        if receives_size and installer and hand:
            total = size_bytes(receives_size)
            v["receives_table"] = table(
                ["", "`recvfrom`", "`poll`", "Bytes per `recvfrom`"],
                [[name, f"{calls.get('recvfrom', 0):,}", f"{calls.get('poll', 0):,}",
                  f"{total / max(calls.get('recvfrom', 1), 1) / 1024:.0f} KiB"]
                 for name, calls in (("Installer (libcurl in the bootstrap)", installer),
                                     ("By hand (curl CLI)", hand))])
        else:
            v["receives_table"] = "(not measured in this run)"

        get = self.load("get-buffer")
        v["get_size"] = size_name(self.text("get-buffer-size")) if get else "(not measured)"
        v["curl_default_buffer"] = self.facts.get("curl_default_buffer", "?")
        v["get_buffer"] = self.facts.get("get_buffer", "?")
        v["get_commands"] = self.commands(get)
        v["get_table"] = (table(pair_header("Archive", "Default buffer (A)", "Larger buffer (B)"),
                                [[v["get_size"], *pair_cells(get)]])
                          if get else "")

        largest = self.load("first-1G")
        self.ratio_verdict("First download run ÷ (curl CLI + unzip by hand), 1 GiB agent archive",
                           largest, RATIO_LIMIT)
        v["first_notes"] = ""
        if largest and largest["median_ratio"] > RATIO_LIMIT:
            fixed = self.load("overhead-1M")
            fixed_ms = fixed["median_difference"] * 1000 if fixed else 0.0
            gap_ms = largest["median_difference"] * 1000
            a, b = largest["a"], largest["b"]
            v["first_notes"] = (
                f"\n**The first run misses its limit at 1 GiB** by {gap_ms:.0f} ms "
                f"({(a['cpu_median'] - b['cpu_median']) * 1000:+.0f} ms of CPU time), of which about "
                f"{fixed_ms:.0f} ms is the fixed cost of every run. Its runs spread from "
                f"{seconds(a['min'])} to {seconds(a['max'])} (installer) and {seconds(b['min'])} to "
                f"{seconds(b['max'])} (by hand), so a rerun is the first check.\n")

        self.signed()

        requests = self.rows("requests.tsv")
        v["requests_section"] = ""
        if requests:
            v["requests_section"] = (
                "nginx's access log counts the GET requests for the archive in each phase "
                "(the second runs must send none, or the benchmark stops):\n\n"
                + table(["Agent archive", "GETs before the second runs (installer, curl, get.c)",
                         "GETs during the second runs", "HEADs (installer only)"],
                        [[size_name(size), before, after, heads]
                         for size, before, after, heads in requests]) + "\n")
        self.verdicts.append(Verdict(
            "Second run (revalidation) − run with a carried archive",
            f"≤ {REVALIDATION_LIMIT_MS:.0f} ms",
            f"{worst[1]:+.1f} ms (worst: {worst[0]} archive)" if worst else "—",
            worst[1] <= REVALIDATION_LIMIT_MS if worst else None))

    def signed(self) -> None:
        if self.facts.get("signing") != "yes":
            self.values["signed_section"] = (
                "**Not measured in this run:** `tools/make-installer --help` offers no "
                "`--agent-public-key`, so this tree cannot build an installer that verifies.")
            for size in sizes("signed"):
                self.verdicts.append(Verdict(
                    f"First download run, signed ÷ unsigned, {size_name(size)} agent archive",
                    f"≤ {SIGNED_RATIO_LIMIT:.2f}", "—", None))
            return
        fetched = dict(self.rows("signatures.tsv"))
        rows = []
        shown = None
        for size in sizes("signed"):
            data = self.load(f"signed-{size}")
            target = f"First download run, signed ÷ unsigned, {size_name(size)} agent archive"
            if data and fetched.get(size) == "0":
                # A run that never asked for the signature verified nothing.
                self.verdicts.append(Verdict(target, f"≤ {SIGNED_RATIO_LIMIT:.2f}",
                                             f"{data['median_ratio']:.3f}, signature never fetched", None))
            else:
                self.ratio_verdict(target, data, SIGNED_RATIO_LIMIT)
            if data:
                shown = shown or data
                rows.append([size_name(size), *pair_cells(data), fetched.get(size, "?")])
        header = pair_header("Agent archive", "Signed (A)", "Unsigned (B)") + ["GETs of the `.minisig`"]
        unfetched = [size_name(size) for size, count in fetched.items() if count == "0"]
        self.values["signed_section"] = (
            self.commands(shown, prepare=True) + "\n\n" + table(header, rows) if rows
            else "(not measured in this run)")
        if unfetched:
            self.values["signed_section"] += (
                f"\n\n**No request for the signature reached nginx at {and_list(unfetched)}:** the "
                "signed installer did not fetch it, so these times include no verification.")

    def memory_section(self) -> None:
        v = self.values

        def label(row: dict[str, str]) -> str:
            return f"{MEMORY_LABELS.get(row['case'], row['case'])} {size_name(row['size'])}"

        v["memory_table"] = table(
            ["Case", "GNU time %M", "Own peak (VmHWM)", "wait4 ru_maxrss (tree)"],
            [[label(row), mib(row["gnu_time_kib"]), mib(row["own_kib"]), mib(row["tree_kib"])]
             for row in self.memory])
        hungry = next(row for row in self.memory if row["case"] == "hungry-agent")
        v["hungry_gnu"], v["hungry_own"] = mib(hungry["gnu_time_kib"]), mib(hungry["own_kib"])
        overtaken: dict[str, list[str]] = {}
        for row in self.memory:
            child_peak = max(int(row["tree_kib"]), int(row["gnu_time_kib"]))
            if row["case"] != "hungry-agent" and child_peak - int(row["own_kib"]) > CHILD_PEAK_MARGIN_KIB:
                overtaken.setdefault(row["case"], []).append(size_name(row["size"]))
        if overtaken:
            v["memory_children"] = (
                "In the other cases GNU time's number is the bootstrap's own give or take noise, "
                "except where a child (`sh`, `unzip`, `rm`) peaked above the bootstrap: "
                + "; ".join(f"{MEMORY_LABELS[case]} {and_list(found)}" for case, found in overtaken.items())
                + ".")
        else:
            v["memory_children"] = ("In the other cases every child stayed below the bootstrap, "
                                    "so GNU time's number is the bootstrap's own give or take noise.")

        own = [(row, int(row["own_kib"])) for row in self.memory]
        highest = max(own, key=lambda item: item[1])
        self.verdicts.append(Verdict(
            "Peak RSS of the bootstrap, every case", f"≤ {PEAK_LIMIT_KIB // 1024} MiB",
            f"{mib(highest[1])} (highest: {label(highest[0])})", highest[1] <= PEAK_LIMIT_KIB))
        spreads = []
        for case, kind in SPREAD_KINDS.items():
            values = [value for row, value in own if row["case"] == case]
            if len(values) >= 2:
                spreads.append((kind, max(values) - min(values)))
        widest = max(spreads, key=lambda item: item[1])
        text = ("Spread of the own peak (largest minus smallest) across the input sizes of each kind: "
                + "; ".join(f"{kind}: {mib(spread)}" for kind, spread in spreads) + ".")
        downloads = [value for row, value in own if row["case"] in DOWNLOAD_CASES]
        carried = [value for row, value in own if row["case"] in CARRIED_CASES]
        if downloads and carried and min(downloads) > max(carried):
            text += (f" Every download case ({mib(min(downloads))} to {mib(max(downloads))}) sits above "
                     f"every carried one ({mib(min(carried))} to {mib(max(carried))}): a transfer "
                     "touches code and buffers of libcurl that a run without one never faults in, "
                     "whatever the size.")
        v["memory_spread"] = text
        self.verdicts.append(Verdict(
            "Own peak RSS, smallest vs largest input of each kind",
            f"within {PEAK_SPREAD_LIMIT_KIB // 1024} MiB", f"{mib(widest[1])} (widest: {widest[0]})",
            widest[1] <= PEAK_SPREAD_LIMIT_KIB))

    def fixed_costs(self) -> None:
        v = self.values
        start, wrapper = self.load("start-libcurl"), self.load("sh-wrapper")
        small, dynamic = self.load("overhead-1M"), self.load("overhead-dynamic-1M")
        load_ms = start["median_difference"] * 1000
        wrap_ms = wrapper["median_difference"] * 1000
        start_ms = start["b"]["median"] * 1000
        extra_ms = small["median_difference"] * 1000
        v["fixed_table"] = table(
            ["Measurement", "A, median", "B, median", "Median of A−B"],
            [["A: a program that does nothing, linked as the dynamic build is (libstdc++, libcurl); "
              "B: the same, plain C", ms(start["a"]["median"]), ms(start["b"]["median"]),
              f"{load_ms:+.1f} ms"],
             ["A: `sh -c -- /bin/true`; B: `/bin/true`", ms(wrapper["a"]["median"]),
              ms(wrapper["b"]["median"]), f"{wrap_ms:+.1f} ms"]])

        execs = {side: self.text(f"execs-{side}.txt").split() for side in ("installer", "by-hand")}
        v["execs_table"] = table(["", "Count", "Programs"], [
            [name, len(programs), ", ".join(f"`{self.shown(p)}`" for p in programs)]
            for name, programs in (("Installer", execs["installer"]), ("By hand", execs["by-hand"]))])
        shells = {side: sum(Path(p).name == "sh" for p in programs) for side, programs in execs.items()}
        others = {side: len(programs) - shells[side] for side, programs in execs.items()}
        v.update(start_plain=ms(start["b"]["median"]), wrap_ms=f"{wrap_ms:.1f}", load_ms=f"{load_ms:.1f}",
                 a_shells=str(shells["installer"]), a_others=str(others["installer"]),
                 b_shells=str(shells["by-hand"]), b_others=str(others["by-hand"]))
        dynamic_libraries = self.facts.get("dynamic_shared", "").split()
        tested_libraries = self.facts.get("tested_shared", "").split()
        v.update(dynamic_count=str(len(dynamic_libraries)), tested_count=str(len(tested_libraries)),
                 dynamic_list=", ".join(f"`{lib}`" for lib in dynamic_libraries) or "none",
                 tested_list=("the same ones" if tested_libraries == dynamic_libraries
                              else ", ".join(f"`{lib}`" for lib in tested_libraries) or "none"))

        extra_shells = shells["installer"] - shells["by-hand"]
        extra_others = others["installer"] - others["by-hand"]
        estimate = extra_shells * wrap_ms + extra_others * start_ms
        v["estimate"] = (
            f"Against the hand-run, the installer's run starts {more(extra_shells, 'shells')} and "
            f"{more(extra_others, 'other programs')}; at {wrap_ms:.1f} ms a shell and {start_ms:.1f} ms a "
            f"program that comes to about {estimate:.0f} ms, against {extra_ms:+.1f} ms measured at 1 MiB"
            + (f" ({dynamic['median_difference'] * 1000:+.1f} ms with the dynamic build)." if dynamic else "."))

        parts, beyond = [], []
        for size in sizes("bundle"):
            data = self.load(f"overhead-{size}")
            if not data:
                continue
            median = data["median_difference"] * 1000
            q1, q3 = quartiles_ms(data["differences"])
            parts.append(f"{median:+.0f} ms at {size_name(size)} (middle half {q1:+.0f} to {q3:+.0f} ms)")
            if not (q1 <= extra_ms <= q3 or abs(median - extra_ms) <= FIXED_COST_TOLERANCE_MS):
                beyond.append(f"{size_name(size)} ({median:+.0f} ms)")
        check = "Per bundle size, the median of the paired differences is " + ", ".join(parts) + ". "
        if beyond:
            check += (f"At {and_list(beyond)} the paired differences do not bracket the fixed cost of "
                      f"{extra_ms:.0f} ms: either noise landed unevenly on the two sides there, or "
                      "something the bootstrap adds changes with the bundle; the CPU column and a rerun "
                      "tell which.")
        else:
            check += (f"At every size the fixed cost measured at 1 MiB ({extra_ms:.0f} ms) lies within the "
                      f"middle half of the paired differences or within {FIXED_COST_TOLERANCE_MS:.0f} ms "
                      "of their median: nothing the bootstrap adds grows with the bundle, as far as this "
                      "benchmark resolves it.")
        middle = self.load("overhead-100M")
        if middle:
            allowed = middle["b"]["median"] * 1000 * (RATIO_LIMIT - 1)
            check += (f"\n\nAt 100 MiB the {RATIO_LIMIT:.2f} limit allows {allowed:.0f} ms "
                      f"({(RATIO_LIMIT - 1) * 100:.0f}% of the hand-run's {seconds(middle['b']['median'])}) "
                      f"against the fixed cost of about {extra_ms:.0f} ms; this run's median difference "
                      f"there was {middle['median_difference'] * 1000:+.0f} ms.")
        v["growth_check"] = check

        fixes = []
        if extra_ms > SMALL_OVERHEAD_LIMIT_MS and extra_shells > 0:
            fixes.append(
                f"**Proposed fix.** The 1 MiB limit is missed, and the {extra_shells} extra shells cost "
                f"about {extra_shells * wrap_ms:.0f} ms: starting the fixed commands without a shell "
                "(`posix_spawnp`) and removing the scratch directory in process (`nftw`) would bring "
                f"the difference to about {max(extra_ms - extra_shells * wrap_ms, 0):.0f} ms.")
        if dynamic and dynamic["median_difference"] * 1000 > SMALL_OVERHEAD_LIMIT_MS:
            fixes.append(
                "The dynamic build, used for development and the tests, misses the 1 MiB limit by the "
                f"libraries it loads; loading libcurl with `dlopen()` only when a download is needed "
                f"would save about {load_ms:.0f} ms. No installer ships that build.")
        v["fixes"] = "\n".join(f"{fix}\n" for fix in fixes)

    def binary_section(self) -> None:
        b = self.binary
        self.values["binary_table"] = table(
            ["Bytes", "`build-bench/bootstrap` (Release, system libcurl)",
             f"`{self.facts.get('tested', '?')}` (under test)"],
            [["as built", f"{int(b['bootstrap_bytes']):,}", f"{int(b['portable_bytes']):,}"],
             ["stripped (`strip`)", f"{int(b['bootstrap_stripped_bytes']):,}",
              f"{int(b['portable_stripped_bytes']):,}"],
             ["shared libraries (`ldd`)", b.get("bootstrap_libraries", "?"),
              b.get("portable_libraries", "?")]])

    def front_matter(self) -> None:
        f, v = self.facts, self.values
        for key in ("date", "busy_before", "busy_after", "load_before", "load_after", "tested"):
            v[key] = f.get(key, "?")
        notes = []
        if self.quick:
            notes.append("**This run was made with `BENCH_QUICK=1`: the 1 GiB sizes were skipped.**")
        if f.get("tested_origin") != "portable":
            notes.append(f"**This run measured `{f.get('tested', '?')}` (`QZ_BENCH_BOOTSTRAP`), not the "
                         "portable build that installers ship.**")
        v["run_notes"] = "".join(f"\n{note}\n" for note in notes)
        machine = []
        for name, key in MACHINE_ROWS:
            value = f.get(key, "?")
            if key == "fs_work":
                value += f" ({f.get('disk_size', '?')})"
            machine.append(f"| {name} | {value} |")
        v["machine_rows"] = "\n".join(machine)
        same = "the same file system" if f.get("same_fs") == "yes" else "another file system"
        v["file_systems"] = (f"Inputs live under `/var/tmp` ({f.get('fs_work', '?')}); the bootstrap "
                             f"unpacks into `/tmp` ({f.get('fs_tmp', '?')}), {same}, and `mktemp -d` "
                             "in the hand-run does the same.")
        counts = sorted({n for kind in ("bundle", "agent", "signed") for n in sizes(kind).values()})
        v["pairs_range"] = f"{counts[-1]} for the smallest inputs, down to {counts[0]} for the largest"

    def targets(self) -> None:
        v = self.values
        v["targets_table"] = table(["Target", "Limit", "Measured", "Verdict"],
                                   [verdict.row() for verdict in self.verdicts])
        notes = []
        dynamic = self.load("overhead-dynamic-1M")
        if dynamic:
            notes.append("The bootstrap built against the system's libcurl, which installers do not ship, "
                         f"adds {signed_ms(dynamic['median_difference'])} at 1 MiB (section 1); "
                         "\"Where the fixed cost goes\" says why.")
        if any(verdict.met is False for verdict in self.verdicts):
            notes.append("Where a target is missed, the sections below say where the time goes.")
        v["targets_notes"] = "".join(f"\n{note}\n" for note in notes)

    def write(self, template: Path, doc: Path, plot_data: Path, plot_limits: Path) -> None:
        self.front_matter()
        self.overhead()
        self.growth(plot_data)
        self.download()
        self.memory_section()
        self.fixed_costs()
        self.binary_section()
        self.targets()
        plot_limits.write_text(f"ratio_limit = {RATIO_LIMIT}\nsmall_limit = {SMALL_OVERHEAD_LIMIT_MS}\n",
                               encoding="utf-8")
        text = string.Template(template.read_text(encoding="utf-8")).substitute(self.values)
        doc.write_text(text, encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--results", type=Path, required=True)
    parser.add_argument("--facts", type=Path, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--doc", type=Path, required=True)
    parser.add_argument("--plot-data", type=Path, required=True)
    parser.add_argument("--plot-limits", type=Path, required=True)
    parser.add_argument("--template", type=Path, default=Path(__file__).with_name("performance.md.in"))
    args = parser.parse_args()
    facts = json.loads(args.facts.read_text(encoding="utf-8"))
    Report(args.results, facts, args.work).write(args.template, args.doc, args.plot_data, args.plot_limits)


if __name__ == "__main__":
    main()
