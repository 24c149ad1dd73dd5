"""scripts/bench-fleet, kept working: a small fleet of real installers (this
build's bootstrap) through the caching edge and origin nginx that
docs/publishing/ describes, with the counts its report gives checked, and
its clean-up when it is interrupted."""

from __future__ import annotations

import json
import os
import signal
import subprocess
from pathlib import Path

from installer import BOOTSTRAP, SOURCE_DIR

BENCH_FLEET = SOURCE_DIR / "scripts" / "bench-fleet"
SERIES_PHASES = [(series, phase) for series in ("unsigned", "signed")
                 for phase in ("first install", "second day", "new release")]
RUNS = 4


def bench_fleet(*arguments: str | Path, **popen) -> subprocess.Popen:
    # The build under test makes the installers; nothing is built.
    env = {**os.environ, "QZ_BENCH_BOOTSTRAP": str(BOOTSTRAP)}
    return subprocess.Popen([str(BENCH_FLEET), *map(str, arguments)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def test_a_small_fleet_meets_every_target(tmp_path: Path):
    report, counts = tmp_path / "fleet.md", tmp_path / "fleet.json"
    process = bench_fleet("--runs", RUNS, "--agent-size", "64K", "--output", report,
                          "--json", counts)
    _, stderr = process.communicate()
    assert process.returncode == 0, stderr
    results = json.loads(counts.read_text())
    phases = {(p["series"], p["phase"]): p for p in results["phases"]}
    assert list(phases) == SERIES_PHASES
    for (series, phase), seen in phases.items():
        assert (seen["runs"], seen["failures"], seen["inconsistent_caches"]) == (RUNS, 0, 0), \
            (series, phase, seen["failure_lines"], seen["inconsistent_lines"])
        # One origin GET per file per release, paid by the phase that meets
        # the release first; the signature only where runs verify one.
        release = "v1" if phase != "new release" else "v2"
        files = [f"{release} archive"] + ([f"{release} signature"] if series == "signed" else [])
        wanted = {} if phase == "second day" else {name: 1 for name in files}
        assert seen["origin_release_gets"] == wanted, (series, phase)
        assert seen["on_current_release"] == RUNS
        if phase == "second day":
            assert (seen["origin_heads"], seen["origin_gets"], seen["edge_gets"]) == (RUNS, 0, 0)
    # The report judges the same counts.
    text = report.read_text()
    assert "**missed**" not in text
    assert text.count("**met**") == len(results["targets"]) > 0
    assert "Every target was met." in text


def processes_using(directory: str) -> list[str]:
    """Processes whose command line, working directory or open files lie
    under `directory` (an nginx worker shows its logs' files only)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or entry.name == str(os.getpid()):
            continue
        try:
            seen = [(entry / "cmdline").read_bytes().decode(errors="replace"),
                    os.readlink(entry / "cwd")]
            seen += [os.readlink(fd) for fd in (entry / "fd").iterdir()]
        except OSError:
            continue  # gone meanwhile, or a kernel thread
        if any(directory in text for text in seen):
            found.append(f"{entry.name}: {seen[0]!r}")
    return found


def test_an_interrupted_fleet_leaves_no_server_installer_or_directory(tmp_path: Path):
    process = bench_fleet("--runs", RUNS, "--agent-size", "4M", "--output", tmp_path / "fleet.md")
    work = ""
    lines = []
    for line in process.stderr:
        lines.append(line)
        if line.startswith("bench-fleet: working in "):
            work = line.removeprefix("bench-fleet: working in ").strip()
        if line.endswith("installers at once\n"):
            break
    assert work, "".join(lines)
    # Servers up and installers started (or some already done): stopped here.
    process.send_signal(signal.SIGTERM)
    _, rest = process.communicate()
    assert process.returncode == 128 + signal.SIGTERM, "".join(lines) + rest
    assert not Path(work).exists()
    assert processes_using(work) == []
    assert not (tmp_path / "fleet.md").exists()
