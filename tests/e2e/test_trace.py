"""QZ_BOOTSTRAP_TRACE=1: one line per decision on standard error, each with
the milliseconds since start, so that support can see why a run did what it
did; without it (or with another value) nothing changes."""

from __future__ import annotations

import re
import shutil
import zipfile
from pathlib import Path

import pytest

from conftest import World
from servers import Nginx

TRACE_LINE = re.compile(r"qz-trace \d+ ms: (.*)")


def traced(lines: list[str]) -> list[str]:
    """The decisions a run traced, without their times; every line of
    standard error that is not a message is one."""
    return [m.group(1) for m in map(TRACE_LINE.fullmatch, lines) if m]


def test_trace_says_why_home_was_not_trusted(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    world.home.chmod(0o775)  # a shared group could swap what we cache there
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    run = world.run(installer, env={"QZ_BOOTSTRAP_TRACE": "1"})
    assert run.returncode == 0
    assert all(TRACE_LINE.fullmatch(line) for line in run.lines), run.lines
    decisions = traced(run.lines)
    assert (f"cache: not used: the home base {world.home} is refused: "
            f"{world.home} is writable by others") in decisions
    assert any(d.startswith("HEAD http://127.0.0.1:") and ": HTTP 200, Content-Length " in d
               and "ETag" in d for d in decisions), decisions
    # Both archives unpacked in process, every byte of them, into the run's
    # own directory; the one program run is the agent's shell.
    scratch = r"/tmp/qz[A-Za-z0-9]{6}"
    assert any(re.fullmatch(rf"payload: {unpacked_bytes(installer)} bytes written into {scratch}",
                            d) for d in decisions), decisions
    assert any(re.fullmatch(rf"agent archive: {unpacked_bytes(world.agent)} bytes written into "
                            rf"{scratch}", d) for d in decisions), decisions
    ran = [d for d in decisions if d.startswith("ran ")]
    assert len(ran) == 1 and re.fullmatch(
        rf'ran /bin/sh as "sh {scratch}/install -installbundle {scratch}/bundle\.zip": '
        r"exit status 0", ran[0]), ran


def unpacked_bytes(archive: Path) -> int:
    with zipfile.ZipFile(archive) as zipped:
        return sum(member.file_size for member in zipped.infolist())


def test_trace_says_why_tmpdir_was_passed_over(world: World):
    place = world.root / "shared-tmp"
    place.mkdir()
    place.chmod(0o775)
    run = world.run(world.installer(agent=world.agent),
                    env={"QZ_BOOTSTRAP_TRACE": "1", "TMPDIR": str(place)})
    assert run.returncode == 0
    assert (f"scratch: TMPDIR ({place}) was not used: {place} is writable by others."
            in traced(run.lines)), run.lines


def test_trace_says_the_cached_agent_was_taken(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    run = world.run(installer, env={"QZ_BOOTSTRAP_TRACE": "1"})
    assert run.returncode == 0
    decisions = traced(run.lines)
    assert f"cache: using {world.cache} under the home base {world.home}" in decisions
    assert any(d.startswith("cache record: ") and d.endswith(": matches, agent complete")
               for d in decisions), decisions
    assert not any(d.startswith("GET ") for d in decisions), decisions


@pytest.mark.parametrize("value", [None, "0", "yes", ""])
def test_without_trace_nothing_changes(world: World, nginx: Nginx, value):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    env = {} if value is None else {"QZ_BOOTSTRAP_TRACE": value}
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")), env=env)
    assert (run.returncode, run.stderr) == (0, b"")


def test_trace_shows_no_secrets(world: World, nginx: Nginx):
    # Presigned links carry their signature in the query, and a URL may carry
    # credentials; the user's arguments may hold a licence key.
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    port = nginx.http_port
    url = f"http://user:s3cret-password@127.0.0.1:{port}/agent.zip?X-Amz-Signature=s3cret-token"
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")), "--license-key=s3cret-key",
                    "--quiet", env={"QZ_BOOTSTRAP_TRACE": "1", "QZ_INTERNAL_INSTALL_AGENT_URL": url})
    assert (run.returncode, run.agent_args[2:]) == (0, [b"--license-key=s3cret-key", b"--quiet"])
    assert [line for line in run.lines if "s3cret" in line] == []
    decisions = traced(run.lines)
    assert any(d.startswith(f"HEAD http://<hidden>@127.0.0.1:{port}/agent.zip?<hidden>: HTTP 200")
               for d in decisions), decisions
    assert any(d.startswith('ran /bin/sh as "sh ') and
               d.endswith('" and 2 arguments not shown: exit status 0') for d in decisions)
