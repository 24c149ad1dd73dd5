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
import re
import statistics
import string
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from plan import sizes, size_bytes, size_mib, size_name

# Targets the bootstrap is held to. A ratio is the median of the paired
# ratios installer ÷ the other side (pairs.py).
# A carried-agent run with a 1 MiB bundle: well under a shell doing the same
# work, which starts unzip twice where the installer unpacks in process.
SMALL_RATIO_LIMIT = 0.70
# The same at these bundle sizes, where unpacking dominates.
RATIO_LIMIT = 0.50
RATIO_LIMIT_SIZES = ("100M", "1G")
# A signed first download against an unsigned one.
SIGNED_RATIO_LIMIT = 1.03
# A first download against curl + unzip by hand: no slower at every archive
# size, and well under it where unpacking the archive counts.
FIRST_RATIO_LIMIT = 1.00
FIRST_RATIO_LIMITS = {"100M": 0.70, "1G": 0.70}
# The programs that the installer itself starts (by file name, in order): the
# agent's sh alone, since the payload and the agent archive are unpacked in
# process.
CARRIED_PROGRAMS = ["sh"]
CACHE_PROGRAMS = ["sh"]
# "Flat" peak RSS: per kind of growing input, the bootstrap process's own
# peak at the largest size lies within the larger of these two bounds of its
# peak at the smallest. A buffer that grew with the input would pass it by
# orders of magnitude at 1 GiB; page-level noise of VmHWM stays far below it.
FLAT_SHARE = 0.10
FLAT_FLOOR_KIB = 1024
# Kept from before: a revalidation against a carried archive, and a ceiling
# on the own peak of every case.
REVALIDATION_LIMIT_MS = 20.0
PEAK_LIMIT_KIB = 16 * 1024
# Files whose opening (or attempt) means TLS is being set up: OpenSSL's
# configuration and CA certificates.
TLS_MARKERS = ("openssl", "/ssl/", "cert", ".pem", ".crt", "ca-bundle")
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
    order: int = 50  # place in the table: the targets first, in their usual order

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


def program_name(path: str) -> str:
    return Path(path).name


def decode_arguments(text: str) -> list[str]:
    """strace's rendering of argv ("a", "b\\"c") back to its strings."""
    return [re.sub(r'\\(.)', r'\1', arg) for arg in re.findall(r'"((?:[^"\\]|\\.)*)"', text)]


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

    def ratio_verdict(self, target: str, data: dict[str, Any] | None, limit: float,
                      order: int) -> None:
        self.verdicts.append(Verdict(
            target, f"≤ {limit:.2f}", f"{data['median_ratio']:.3f}" if data else "—",
            data["median_ratio"] <= limit if data else None, order))

    def execs(self, name: str) -> list[tuple[str, list[str]]]:
        """The programs of execs-NAME.txt, the measured command itself first."""
        return [(path, decode_arguments(arguments[0]) if arguments else [])
                for path, *arguments in self.rows(f"execs-{name}.txt")]

    def shown_program(self, path: str, arguments: list[str]) -> str:
        words = [program_name(path), *arguments[1:]]
        text = self.shown(" ".join(words)).replace("|", "\\|").replace("`", "'")
        return f"`{text}`"

    # -------------------------------------------------------- sections

    def overhead(self) -> None:
        v = self.values
        v["overhead_commands"] = self.commands(self.load("overhead-1M"))
        rows = []
        for size in sizes("bundle"):
            data = self.load(f"overhead-{size}")
            if data:
                copy = self.facts.get(f"copy_ms_{size}")
                rows.append([size_name(size), *pair_cells(data),
                             seconds(float(copy) / 1000) if copy else "—"])
        v["overhead_table"] = table(
            pair_header("Bundle", "Installer (A)", "By hand (B)") + ["`cp` of the bundle, median"],
            rows)
        dynamic = self.load("overhead-dynamic-1M")
        v["dynamic_table"] = (table(pair_header("Bundle", "Installer (A)", "By hand (B)"),
                                    [["1 MiB, dynamic build", *pair_cells(dynamic)]])
                              if dynamic else "(not measured in this run)")
        self.ratio_verdict("Carried-agent run ÷ same work by hand, 1 MiB bundle",
                           self.load("overhead-1M"), SMALL_RATIO_LIMIT, 20)
        for size in RATIO_LIMIT_SIZES:
            self.ratio_verdict(f"Carried-agent run ÷ same work by hand, {size_name(size)} bundle",
                               self.load(f"overhead-{size}"), RATIO_LIMIT, 21)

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
            small_ratio_limit=f"{SMALL_RATIO_LIMIT:.2f}",
            ratio_limit_sizes=and_list([size_name(size) for size in RATIO_LIMIT_SIZES]),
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

        notes = []
        # At the smallest archive the transfer is negligible: its difference
        # is the fixed cost of a download run against curl + unzip by hand.
        smallest = self.load(f"first-{agent_sizes[0]}")
        for size in agent_sizes:
            first = self.load(f"first-{size}")
            limit = FIRST_RATIO_LIMITS.get(size, FIRST_RATIO_LIMIT)
            self.ratio_verdict(
                f"First download run ÷ (curl CLI + unzip by hand), {size_name(size)} agent archive",
                first, limit, 40)
            if first and first["median_ratio"] > limit:
                a, b = first["a"], first["b"]
                difference_ms = first["median_difference"] * 1000
                note = (f"**The first run misses its target at {size_name(size)}**: "
                        f"{difference_ms:+.1f} ms against the hand-run, "
                        f"{(a['cpu_median'] - b['cpu_median']) * 1000:+.0f} ms of it CPU time. ")
                if size == agent_sizes[0]:
                    note += ("With so small an archive the gap is fixed cost: the bootstrap's own "
                             "start-up and the programs it starts beyond its target (\"Where the fixed "
                             "cost goes\"), against the start of curl on the other side. ")
                elif smallest:
                    fixed_ms = smallest["median_difference"] * 1000
                    note += (f"About {fixed_ms:+.0f} ms of it is the fixed cost seen at "
                             f"{size_name(agent_sizes[0])}; the rest, {difference_ms - fixed_ms:+.0f} ms, "
                             "comes with the archive's size: the transfer and the unpacking into the "
                             "cache (the receive calls and the buffer measurement below compare the "
                             "two transfers). ")
                note += (f"The runs spread from {seconds(a['min'])} to {seconds(a['max'])} (installer) "
                         f"and {seconds(b['min'])} to {seconds(b['max'])} (by hand).")
                notes.append(note)
        v["first_notes"] = "".join(f"\n{note}\n" for note in notes)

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
            worst[1] <= REVALIDATION_LIMIT_MS if worst else None, 90))

    def signed(self) -> None:
        if self.facts.get("signing") != "yes":
            self.values["signed_section"] = (
                "**Not measured in this run:** `tools/make-installer --help` offers no "
                "`--agent-public-key`, so this tree cannot build an installer that verifies.")
            for size in sizes("signed"):
                self.verdicts.append(Verdict(
                    f"First download run, signed ÷ unsigned, {size_name(size)} agent archive",
                    f"≤ {SIGNED_RATIO_LIMIT:.2f}", "—", None, 30))
            return
        fetched = dict(self.rows("signatures.tsv"))
        rows = []
        missed: list[str] = []
        shown = None
        for size in sizes("signed"):
            data = self.load(f"signed-{size}")
            target = f"First download run, signed ÷ unsigned, {size_name(size)} agent archive"
            if data and fetched.get(size) == "0":
                # A run that never asked for the signature verified nothing.
                self.verdicts.append(Verdict(target, f"≤ {SIGNED_RATIO_LIMIT:.2f}",
                                             f"{data['median_ratio']:.3f}, signature never fetched",
                                             None, 30))
            else:
                self.ratio_verdict(target, data, SIGNED_RATIO_LIMIT, 30)
            if data:
                shown = shown or data
                rows.append([size_name(size), *pair_cells(data), fetched.get(size, "?")])
                if data["median_ratio"] > SIGNED_RATIO_LIMIT and fetched.get(size) != "0":
                    extra_ms = data["median_difference"] * 1000
                    cpu_ms = (data["a"]["cpu_median"] - data["b"]["cpu_median"]) * 1000
                    missed.append(
                        f"at {size_name(size)} the signed run takes {extra_ms:+.0f} ms "
                        f"({cpu_ms:+.0f} ms of it CPU time), {extra_ms / size_mib(size):.2f} ms per MiB "
                        f"of archive, about {size_mib(size) / max(extra_ms, 1e-9) * 1000:.0f} MiB/s")
        header = pair_header("Agent archive", "Signed (A)", "Unsigned (B)") + ["GETs of the `.minisig`"]
        unfetched = [size_name(size) for size, count in fetched.items() if count == "0"]
        self.values["signed_section"] = (
            self.commands(shown, prepare=True) + "\n\n" + table(header, rows) if rows
            else "(not measured in this run)")
        if unfetched:
            self.values["signed_section"] += (
                f"\n\n**No request for the signature reached nginx at {and_list(unfetched)}:** the "
                "signed installer did not fetch it, so these times include no verification.")
        if missed:
            self.values["signed_section"] += (
                f"\n\n**The signed run misses its target of {SIGNED_RATIO_LIMIT:.2f}**: "
                + "; ".join(missed) + ". Where that time goes: a pre-hashed signature covers the "
                "BLAKE2b-512 digest of the whole archive, which the unsigned run does not compute. "
                "The installer hashes each block on a second thread as it arrives, so the hash "
                "costs no time only while a second core is free for it." + self.hash_rate_text()
                + self.transfer_against_hash_text())

    def transfer_against_hash_text(self) -> str:
        """The GET alone against the hash alone, per signed size: the least time that a
        hash beside the transfer can still add."""
        one = self.facts.get("hash_one_ms")
        parts = []
        for size in sizes("signed"):
            get_ms, data = self.facts.get(f"get_alone_ms_{size}"), self.load(f"signed-{size}")
            if not one or not get_ms or not data:
                continue
            hash_ms = float(one) * size_mib(size) / 100
            least_ms = max(0.0, hash_ms - float(get_ms))
            unsigned_ms = data["b"]["median"] * 1000
            parts.append(
                f"at {size_name(size)} the GET alone takes {float(get_ms):.0f} ms and the hash "
                f"about {hash_ms:.0f} ms, so a hash that kept pace from the first byte to the last "
                + (f"would still end {least_ms:.0f} ms after the transfer: at least "
                   f"{(unsigned_ms + least_ms) / unsigned_ms:.3f} times the unsigned run"
                   if least_ms > 0 else "would end with the transfer")
                )
        if not parts:
            return ""
        return (" Against the transfer itself (`tools/bench/get.c` with the installer's receive "
                "buffer, the median of 5 GETs, beside the hashing rate above): " + "; ".join(parts)
                + ".")

    def hash_rate_text(self) -> str:
        """What hashing costs on this machine, and how far two threads run at once here."""
        one, two = self.facts.get("hash_one_ms"), self.facts.get("hash_two_ms")
        if not one or not two:
            return ""
        one_ms, two_ms = float(one), float(two)
        return (f" Measured alone (`tools/bench/hash_rate.c`, libsodium as the installer uses it): "
                f"hashing 100 MiB takes {one_ms:.0f} ms on one thread, and two threads that each "
                f"hash 100 MiB at the same time take {two_ms:.0f} ms, {two_ms / one_ms:.2f} times as "
                "long as one (1.00 on two free cores, 2.00 where both share one): the further above "
                "1.00, the less of the hash a second thread can hide on this machine.")

    def memory_section(self) -> None:
        v = self.values

        def label(row: dict[str, str]) -> str:
            return f"{MEMORY_LABELS.get(row['case'], row['case'])} {size_name(row['size'])}"

        def beyond_files(row: dict[str, str]) -> int:
            """The own peak less the file-backed pages resident at exit (code and
            libraries, which the kernel maps in more or fewer at a time from run to
            run): what buffers and other data took."""
            file_kib = row.get("file_kib") or ""
            return int(row["own_kib"]) - (int(file_kib) if file_kib.lstrip("-").isdigit()
                                          and int(file_kib) > 0 else 0)

        v["memory_table"] = table(
            ["Case", "GNU time %M", "Own peak (VmHWM)", "of it beyond files", "wait4 ru_maxrss (tree)"],
            [[label(row), mib(row["gnu_time_kib"]), mib(row["own_kib"]), mib(beyond_files(row)),
              mib(row["tree_kib"])]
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
                "except where a child (`sh`, `unzip`) peaked above the bootstrap: "
                + "; ".join(f"{MEMORY_LABELS[case]} {and_list(found)}" for case, found in overtaken.items())
                + ".")
        else:
            v["memory_children"] = ("In the other cases every child stayed below the bootstrap, "
                                    "so GNU time's number is the bootstrap's own give or take noise.")

        own = [(row, int(row["own_kib"])) for row in self.memory]
        highest = max(own, key=lambda item: item[1])
        self.verdicts.append(Verdict(
            "Peak RSS of the bootstrap, every case", f"≤ {PEAK_LIMIT_KIB // 1024} MiB",
            f"{mib(highest[1])} (highest: {label(highest[0])})", highest[1] <= PEAK_LIMIT_KIB, 91))
        spreads = []
        # Flat: per kind, the own peak beyond files at the largest size against
        # the smallest; the file-backed part moves by a megabyte or more between
        # runs of the same installer, and no buffer lives there.
        growths: list[tuple[str, int, int, int]] = []
        for case, kind in SPREAD_KINDS.items():
            by_size = sorted(((size_bytes(row["size"]), beyond_files(row)) for row in self.memory
                              if row["case"] == case))
            values = [value for _, value in by_size]
            if len(values) >= 2:
                spreads.append((kind, max(values) - min(values)))
                smallest, largest = values[0], values[-1]
                bound = max(int(smallest * FLAT_SHARE), FLAT_FLOOR_KIB)
                growths.append((kind, largest - smallest, smallest, bound))
        text = ("Spread of the own peak beyond files (largest minus smallest) across the input sizes "
                "of each kind: "
                + "; ".join(f"{kind}: {mib(spread)}" for kind, spread in spreads) + ".")
        downloads = [value for row, value in own if row["case"] in DOWNLOAD_CASES]
        carried = [value for row, value in own if row["case"] in CARRIED_CASES]
        if downloads and carried and min(downloads) > max(carried):
            text += (f" Every download case ({mib(min(downloads))} to {mib(max(downloads))}) sits above "
                     f"every carried one ({mib(min(carried))} to {mib(max(carried))}): a transfer "
                     "touches code and buffers of libcurl that a run without one never faults in, "
                     "whatever the size.")
        v["memory_spread"] = text
        flat_limit = (f"largest input within {FLAT_SHARE:.0%} or {FLAT_FLOOR_KIB / 1024:g} MiB "
                      "(the larger) of the smallest, per kind")
        v["flat_rule"] = flat_limit
        if growths:
            worst = max(growths, key=lambda item: abs(item[1]) / item[3])
            measured = (f"{worst[1] / 1024:+.2f} MiB from {mib(worst[2])} (worst: {worst[0]}; "
                        f"bound {mib(worst[3])})")
            self.verdicts.append(Verdict("Peak RSS of the bootstrap flat across sizes", flat_limit,
                                         measured, all(abs(g) <= b for _, g, _, b in growths), 60))
        else:
            self.verdicts.append(Verdict("Peak RSS of the bootstrap flat across sizes", flat_limit,
                                         "—", None, 60))

    def programs_verdict(self, target: str, name: str, expected: list[str], order: int) -> None:
        """Judges the programs that the installer itself started (its own execve left out)."""
        programs = self.execs(name)
        started = [program_name(path) for path, _ in programs[1:]]
        limit = "exactly " + ", ".join(f"`{program}`" for program in expected)
        if not programs:
            self.verdicts.append(Verdict(target, limit, "—", None, order))
            return
        measured = ", ".join(f"`{program}`" for program in started) or "none"
        self.verdicts.append(Verdict(target, limit, f"{measured} ({len(started)})",
                                     started == expected, order))

    def fixed_costs(self) -> None:
        v = self.values
        start, wrapper = self.load("start-libcurl"), self.load("sh-wrapper")
        small, dynamic = self.load("overhead-1M"), self.load("overhead-dynamic-1M")
        bare = self.load("bare-bootstrap")
        load_ms = start["median_difference"] * 1000
        wrap_ms = wrapper["median_difference"] * 1000
        start_ms = start["b"]["median"] * 1000
        extra_ms = small["median_difference"] * 1000
        fixed_rows = [
            ["A: a program that does nothing, linked as the dynamic build is (libstdc++, libcurl); "
             "B: the same, plain C", ms(start["a"]["median"]), ms(start["b"]["median"]),
             f"{load_ms:+.1f} ms"],
            ["A: `sh -c -- /bin/true`; B: `/bin/true`", ms(wrapper["a"]["median"]),
             ms(wrapper["b"]["median"]), f"{wrap_ms:+.1f} ms"]]
        if bare:
            fixed_rows.append(
                [f"A: the bootstrap under test alone, no payload (exit {bare['a'].get('status', '?')}); "
                 "B: the plain C program", ms(bare["a"]["median"]), ms(bare["b"]["median"]),
                 f"{bare['median_difference'] * 1000:+.1f} ms"])
        v["fixed_table"] = table(["Measurement", "A, median", "B, median", "Median of A−B"], fixed_rows)

        self.programs_verdict("Programs started by a carried-agent run (1 MiB bundle)", "installer",
                              CARRIED_PROGRAMS, 10)
        cache_size = self.text("execs-cache-size")
        self.programs_verdict(
            "Programs started by a run from a current cache"
            + (f" ({size_name(cache_size)} agent archive)" if cache_size else ""),
            "cache", CACHE_PROGRAMS, 11)

        execs = {side: self.execs(side) for side in ("installer", "cache", "by-hand", "bare")}
        names = {"installer": "Installer, agent carried, 1 MiB bundle",
                 "cache": "Installer, agent from a current cache"
                          + (f" ({size_name(cache_size)} archive)" if cache_size else ""),
                 "by-hand": "By hand, agent carried, 1 MiB bundle (its own `sh -c` first)",
                 "bare": "Bootstrap alone, no payload"}
        v["execs_table"] = table(["", "Count", "Programs"], [
            [names[side], len(programs),
             ", ".join(self.shown_program(path, arguments) for path, arguments in programs)]
            for side, programs in execs.items() if programs])
        shells = {side: sum(program_name(p) == "sh" for p, _ in programs)
                  for side, programs in execs.items()}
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

        # The bootstrap's own start-up, less the programs the bare run started.
        bare_ms = bare["median_difference"] * 1000 if bare else None
        bare_started = execs["bare"][1:]
        bare_children_ms = sum(start_ms + (wrap_ms if program_name(p) == "sh" else 0.0)
                               for p, _ in bare_started)
        size = self.binary.get("portable_bytes", "")
        loaded = (f"{len(tested_libraries)} shared libraries, "
                  + (f"{int(size):,} bytes" if size.isdigit() else "size not recorded"))
        if bare:
            text = (f"**The bootstrap's own start-up.** Run alone, with no payload behind it, the "
                    f"bootstrap under test reads its own file, finds no ZIP directory and stops with "
                    f"the damaged-installer message (\"{self.facts.get('bare_message', '?')}\"). It "
                    f"takes {ms(bare['a']['median'])} against {ms(bare['b']['median'])} for a plain C "
                    f"program that does nothing: {bare_ms:+.1f} ms")
            if bare_started:
                text += (f", of which about {bare_children_ms:.0f} ms is starting the "
                         f"{len(bare_started)} programs it ran to read that directory ("
                         + ", ".join(self.shown_program(p, a) for p, a in bare_started)
                         + f"), leaving about {bare_ms - bare_children_ms:.0f} ms for the bootstrap "
                         f"itself: loading the executable ({loaded}), initialising its runtime, and "
                         "the checks before the payload is read.")
            else:
                text += (f" for loading the executable ({loaded}), initialising its runtime, reading "
                         "its ZIP directory and the checks before it; it started no program.")
            v["bare_startup"] = text
        else:
            v["bare_startup"] = "The bootstrap's own start-up was not measured in this run."

        opens = [line[0] for line in self.rows("opens-carried.txt")]
        tls = [path for path in opens if any(marker in path.lower() for marker in TLS_MARKERS)]
        # The dynamic loader's files are named by count, the rest one by one.
        loader = [path for path in opens
                  if path == "/etc/ld.so.cache" or re.search(r"\.so(\.[0-9]+)*$", path)]
        named = [path for path in opens if path not in loader]
        opened = (f"the dynamic loader's cache and {len(loader) - 1} shared libraries, and "
                  if loader else "") + ", ".join(f"`{self.shown(path)}`" for path in named)
        if not opens:
            v["tls_check"] = "Which files a carried-agent run opens was not recorded in this run."
        elif tls:
            v["tls_check"] = (
                f"**TLS is set up in a run that downloads nothing.** In a carried-agent run with the "
                f"1 MiB bundle the bootstrap's own process (`strace -e trace=open,openat,openat2`, "
                f"children not followed, failed attempts included) opened {len(opens)} files, among "
                "them " + ", ".join(f"`{self.shown(path)}`" for path in tls)
                + ": OpenSSL's configuration or CA certificates, which only a download needs.")
        else:
            v["tls_check"] = (
                f"**No TLS in a run that downloads nothing.** In a carried-agent run with the 1 MiB "
                f"bundle the bootstrap's own process (`strace -e trace=open,openat,openat2`, children "
                f"not followed, failed attempts included) opened or tried to open {len(opens)} files, "
                f"none of them an OpenSSL configuration or a CA certificate file or directory: "
                f"{opened}.")

        def cost(shell_count: int, other_count: int) -> float:
            return shell_count * (start_ms + wrap_ms) + other_count * start_ms

        extra_shells = shells["installer"] - shells["by-hand"]
        extra_others = others["installer"] - others["by-hand"]
        estimate = extra_shells * (start_ms + wrap_ms) + extra_others * start_ms
        v["estimate"] = (
            f"Against the hand-run, whose own shell counts, the installer's run executes "
            f"{more(extra_shells, 'shells')} and {more(extra_others, 'other programs')}, the bootstrap "
            f"itself among them; at {start_ms:.1f} ms a program and {wrap_ms:.1f} ms more for a shell "
            f"that comes to about {estimate:+.0f} ms, against {extra_ms:+.1f} ms measured at 1 MiB"
            + (f" ({dynamic['median_difference'] * 1000:+.1f} ms with the dynamic build)." if dynamic else ".")
            + (f" The bootstrap's start-up beyond a plain program, {bare_ms - bare_children_ms:.0f} ms "
               "(above), is part of the rest." if bare else ""))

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
                      f"{extra_ms:+.0f} ms: either noise landed unevenly on the two sides there, or "
                      "something the bootstrap adds changes with the bundle; the CPU column and a rerun "
                      "tell which.")
        else:
            check += (f"At every size the fixed cost measured at 1 MiB ({extra_ms:+.0f} ms) lies within the "
                      f"middle half of the paired differences or within {FIXED_COST_TOLERANCE_MS:.0f} ms "
                      "of their median: nothing the bootstrap adds grows with the bundle, as far as this "
                      "benchmark resolves it.")
        for size in RATIO_LIMIT_SIZES:
            data = self.load(f"overhead-{size}")
            if data:
                allowed = data["b"]["median"] * 1000 * (RATIO_LIMIT - 1)
                check += (f"\n\nAt {size_name(size)} the {RATIO_LIMIT:.2f} target asks for a difference of "
                          f"at most {allowed:+.0f} ms ({RATIO_LIMIT * 100:.0f}% of the hand-run's "
                          f"{seconds(data['b']['median'])}); this run's median difference there was "
                          f"{data['median_difference'] * 1000:+.0f} ms, the fixed cost at 1 MiB "
                          f"{extra_ms:+.0f} ms.")
        v["growth_check"] = check

        # Where a target on programs or on the 1 MiB run is missed, what the
        # measurements say about the time it costs.
        fixes = []
        surplus = {}
        for side, expected in (("installer", CARRIED_PROGRAMS), ("cache", CACHE_PROGRAMS)):
            # The target's programs are the run's last ones (the agent's shell
            # ends it), so they are matched from the end; what is left over on
            # either side is the surplus and the shortfall.
            started = [(program_name(p), a) for p, a in execs[side][1:]]
            left = list(expected)
            extra = []
            for name, arguments in reversed(started):
                if left and name == left[-1]:
                    left.pop()
                else:
                    extra.insert(0, (name, arguments))
            surplus[side] = (extra, left)
        for side, what in (("installer", "A carried-agent run"), ("cache", "A run from a current cache")):
            extra, missing = surplus[side]
            if not execs[side] or not (extra or missing):
                continue
            shells_extra = sum(name == "sh" for name, _ in extra)
            text = f"**{what} starts other programs than its target.**"
            if extra:
                text += (f" Beyond the target it started {len(extra)}: "
                         + ", ".join(self.shown_program(name, arguments) for name, arguments in extra)
                         + f", about {cost(shells_extra, len(extra) - shells_extra):.0f} ms at the start "
                         "costs above.")
            if missing:
                text += " It did not start " + and_list([f"`{name}`" for name in missing]) + "."
            fixes.append(text)
        if small and small["median_ratio"] > SMALL_RATIO_LIMIT:
            extra, _ = surplus["installer"]
            shells_extra = sum(name == "sh" for name, _ in extra)
            surplus_ms = cost(shells_extra, len(extra) - shells_extra)
            hand_ms = small["b"]["median"] * 1000
            own_ms = bare_ms - bare_children_ms if bare else 0.0
            text = (f"**The 1 MiB target is missed**: the carried-agent run takes {extra_ms:+.1f} ms "
                    f"against the hand-run's {hand_ms:.1f} ms (ratio {small['median_ratio']:.3f}, CPU "
                    f"{(small['a']['cpu_median'] - small['b']['cpu_median']) * 1000:+.1f} ms). Starting "
                    f"programs accounts for about {estimate:+.0f} ms of that (above)")
            if bare:
                text += f", the bootstrap's own start-up beyond a plain program for about {own_ms:+.0f} ms"
            rest_ms = extra_ms - estimate - own_ms
            if rest_ms >= 0:
                text += (f"; the rest, about {rest_ms:+.0f} ms, is the bootstrap's work inside its own "
                         "process (reading the payload, the cache checks) and noise.")
            else:
                text += (f". Together these estimates, made from programs timed alone, exceed the "
                         f"measured difference by {-rest_ms:.0f} ms: this run leaves nothing measurable "
                         "for the bootstrap's work inside its own process.")
            if extra:
                text += (f" The {len(extra)} programs beyond the target cost about {surplus_ms:.0f} ms; "
                         f"without them the difference would be about {extra_ms - surplus_ms:+.0f} ms.")
            fixes.append(text)
        if dynamic and dynamic["median_ratio"] > SMALL_RATIO_LIMIT:
            fixes.append(
                "The Release build against the system's libcurl, which no installer ships, takes "
                f"{signed_ms(dynamic['median_difference'])} against its hand-run at 1 MiB; loading "
                f"its shared libraries costs about {load_ms:.0f} ms of every run.")
        v["fixes"] = "\n".join(f"{fix}\n" for fix in fixes)

    def binary_section(self) -> None:
        b = self.binary
        self.values["binary_table"] = table(
            ["Bytes", "`build-bench/bootstrap` (Release, system libcurl)",
             f"`{self.facts.get('tested', '?')}` (under test)"],
            [["as built", f"{int(b['bootstrap_bytes']):,}", f"{int(b['portable_bytes']):,}"],
             ["stripped (`strip`)", f"{int(b['bootstrap_stripped_bytes']):,}",
              f"{int(b['portable_stripped_bytes']):,}"],
             ["stripped, in the report this one replaced", "–",
              f"{int(b['previous_stripped_bytes']):,}" if b.get("previous_stripped_bytes") else "–"],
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
                                   [verdict.row() for verdict in
                                    sorted(self.verdicts, key=lambda verdict: verdict.order)])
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
        plot_limits.write_text(f"ratio_limit = {RATIO_LIMIT}\nsmall_ratio_limit = {SMALL_RATIO_LIMIT}\n",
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
