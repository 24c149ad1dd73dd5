#!/usr/bin/python3
"""The input sizes that scripts/bench measures and report.py reports, defined once.

    plan.py KIND [--quick]    prints "SIZE PAIRS" per line, e.g. "100M 9"

KIND is bundle (a carried agent, growing bundle), agent (a downloaded agent
archive, growing archive) or signed (a signed archive beside an unsigned one).
A size is a number with K, M or G (binary units), as numfmt --from=iec reads it.
"""

from __future__ import annotations

import sys

# Size: number of alternating pairs. Fewer pairs for the large sizes, whose
# single runs take seconds.
SIZES = {
    "bundle": {"1M": 31, "10M": 15, "100M": 9, "300M": 9, "1G": 11},
    "agent": {"4K": 31, "100M": 9, "1G": 7},
    "signed": {"100M": 9, "1G": 7},
}
# BENCH_QUICK=1 leaves these out.
QUICK_SKIPS = {"1G"}

_UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
_UNIT_NAMES = {"K": "KiB", "M": "MiB", "G": "GiB"}


def sizes(kind: str, quick: bool = False) -> dict[str, int]:
    """Size -> pairs for one kind of measurement."""
    return {size: pairs for size, pairs in SIZES[kind].items()
            if not (quick and size in QUICK_SKIPS)}


def size_bytes(size: str) -> int:
    return int(size[:-1]) * _UNITS[size[-1]]


def size_mib(size: str) -> float:
    return size_bytes(size) / _UNITS["M"]


def size_name(size: str) -> str:
    """"100M" -> "100 MiB"; anything else comes back unchanged."""
    if size[-1:] in _UNIT_NAMES and size[:-1].isdigit():
        return f"{size[:-1]} {_UNIT_NAMES[size[-1]]}"
    return size


def main(argv: list[str]) -> int:
    args = [arg for arg in argv if arg != "--quick"]
    if len(args) != 1 or args[0] not in SIZES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for size, pairs in sizes(args[0], quick="--quick" in argv).items():
        print(size, pairs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
