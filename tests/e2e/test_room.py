"""Room, checked before it runs out and named when it does: the agent's
download and its unpacking (into the scratch place or into the cache under
HOME) say how much is needed and free, where, and what to do, as the
payload's unpacking does, and never ask a question."""

from __future__ import annotations

import math
import os
import re
import shlex
import shutil
import zipfile
from pathlib import Path

import pytest

from conftest import CACHE_RELATIVE, RECORDING_AGENT, World
from fault_server import FaultServer, Reply
from servers import Nginx

FAILED = "Installation failed."
TMPFS_BLOCK = 4096
SCRATCH_ADVICE = ("Free some space there, or set TMPDIR to a directory with more room, and run "
                  "the installer again.")
CACHE_ADVICE = ("That is the installer's cache under HOME: free some space there, and run the "
                "installer again.")


def incompressible_agent(world: World, megabytes: int = 3) -> Path:
    return world.agent_archive("big-agent.zip", RECORDING_AGENT,
                               {"blob": os.urandom(megabytes * 1000 * 1000)})


def zero_agent(world: World, megabytes: int = 4) -> Path:
    """Small to carry or fetch, large to unpack."""
    return world.agent_archive("zero-agent.zip", RECORDING_AGENT,
                               {"zeros": bytes(megabytes * 1000 * 1000)})


def unpacked_megabytes(archive: Path) -> int:
    """What the installer says unpacking `archive` needs on a tmpfs: the
    members' sizes plus one block each, in MB rounded up."""
    with zipfile.ZipFile(archive) as zipped:
        members = zipped.infolist()
    return math.ceil((sum(m.file_size for m in members) + len(members) * TMPFS_BLOCK) / 1e6)


def assert_shortage(line: str, place: str, doing: str, needed: int) -> None:
    """`line` is the shortage message for `place` with `needed` MB needed."""
    match = re.fullmatch(rf"Error: Not enough free space in {re.escape(place)} to {doing}: "
                         r"(\d+) MB needed, (\d+) MB free\.", line)
    assert match, line
    assert int(match.group(1)) == needed
    assert int(match.group(2)) < needed


# A HOME without room for the agent either changes nothing here: the cache is
# done without before the download, and the scratch place is still short.
@pytest.mark.parametrize("home_tmpfs_size", ["", "2m"], ids=["home", "full-home"])
def test_download_checks_the_announced_length_first(world: World, nginx: Nginx,
                                                    home_tmpfs_size: str):
    archive = incompressible_agent(world)
    shutil.copy2(archive, nginx.docroot / "agent.zip")
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")), tmpfs_size="1m",
                    home_tmpfs_size=home_tmpfs_size)
    assert run.returncode == 255
    assert len(run.lines) == 3, run.lines
    assert_shortage(run.lines[0], "/tmp", "download the install agent",
                    math.ceil((archive.stat().st_size + TMPFS_BLOCK) / 1e6))
    assert run.lines[1:] == [SCRATCH_ADVICE, FAILED]
    # Refused before asking for the body.
    assert [method for method, _, _ in nginx.requests()] == ["HEAD"]


def test_download_checks_the_gets_announced_length_before_writing(world: World,
                                                                   fault_server: FaultServer):
    # The HEAD announces nothing useful; the GET's own length is checked as
    # soon as its answer comes, before any of its body is written.
    archive = incompressible_agent(world)
    fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", '"v1"')]),
                       get=Reply(200, headers=[("ETag", '"v1"')], body=archive.read_bytes()))
    run = world.run(world.installer(url=fault_server.url("/agent.zip")), tmpfs_size="1m")
    assert run.returncode == 255
    assert len(run.lines) == 3, run.lines
    assert_shortage(run.lines[0], "/tmp", "download the install agent",
                    math.ceil((archive.stat().st_size + TMPFS_BLOCK) / 1e6))
    assert run.lines[1:] == [SCRATCH_ADVICE, FAILED]


def test_carried_agent_too_large_for_the_scratch_place(world: World):
    agent = zero_agent(world)
    run = world.run(world.installer(agent=agent), tmpfs_size="2m")
    assert run.returncode == 255
    assert_shortage(run.lines[0], "/tmp", "unpack the install agent", unpacked_megabytes(agent))
    assert run.lines[1:] == [SCRATCH_ADVICE, "Failed to initialize the install agent.", FAILED]
    assert run.agent_args is None


def test_agent_unpack_that_fills_the_scratch_place_says_so(world: World):
    # The archive fits when checked, which counts bytes; the place then
    # fills up as it is written: this tmpfs has inodes for its root, the
    # scratch directory and the payload's members only, so the agent's
    # first file meets a full file system.
    installer = world.installer(agent=zero_agent(world, megabytes=1))
    with zipfile.ZipFile(installer) as payload:
        inodes = 2 + len(payload.infolist())
    run = world.run(installer, tmpfs_size=f"4m,nr_inodes={inodes}")
    assert (run.returncode, run.lines) == (255, [
        "Error: Not enough free space in /tmp to unpack the install agent.",
        SCRATCH_ADVICE, "Failed to initialize the install agent.", FAILED])


def test_full_home_names_the_cache(world: World, nginx: Nginx):
    agent = zero_agent(world)
    shutil.copy2(agent, nginx.docroot / "agent.zip")
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")), home_tmpfs_size="1m")
    assert run.returncode == 255
    assert_shortage(run.lines[0], str(world.home / CACHE_RELATIVE), "unpack the install agent",
                    unpacked_megabytes(agent))
    assert run.lines[1:] == [CACHE_ADVICE, "Failed to initialize the install agent.", FAILED]


# --- A TMPDIR that was set but not used is named -----------------------------------------------


def big_bundle(world: World, megabytes: int = 3) -> Path:
    from installer import make_zip
    return make_zip(world.root / "big-bundle.zip",
                    {"app/data": os.urandom(megabytes * 1000 * 1000)})


@pytest.mark.parametrize("case", ["relative", "missing", "group-writable", "another user's"])
def test_a_refused_tmpdir_is_named_when_tmp_has_no_room(world: World, case: str):
    place = world.root / "mytmp"
    if case == "relative":
        tmpdir, why = "mytmp", "it is not an absolute path"
    elif case == "missing":
        tmpdir, why = str(place), f"{place} does not exist"
    else:
        place.mkdir()
        if case == "group-writable":
            place.chmod(0o775)  # as umask 002 makes it
            why = f"{place} is writable by others"
        else:
            shutil.chown(place, "nobody", "nogroup")
            why = f"{place} is owned by another user"
        tmpdir = str(place)
    installer = world.installer(agent=world.agent, bundle=big_bundle(world))
    run = world.run(installer, tmpfs_size="1m", env={"TMPDIR": tmpdir}, cwd=world.root)
    assert run.returncode == 255
    assert run.lines[0].startswith("Error: Not enough free space in /tmp to unpack the installer: ")
    assert run.lines[1:] == [f"TMPDIR ({tmpdir}) was not used: {why}.", SCRATCH_ADVICE, FAILED]


# --- Room for the cache is checked before the download ------------------------------------------


def test_a_cache_without_room_is_done_without_before_the_download(world: World, nginx: Nginx):
    # HOME cannot hold the agent unpacked (twice its announced length), the
    # scratch place can hold its archive: the one download goes there and
    # the agent runs from there, uncached, as with an unusable HOME.
    archive = incompressible_agent(world)
    shutil.copy2(archive, nginx.docroot / "agent.zip")
    # HOME's tmpfs lives in the run's mount namespace only: the cache is
    # listed there, once the installer has ended.
    cache = world.home / CACHE_RELATIVE
    listing = world.root / "cache-after-run"
    list_cache = ["sh", "-c", f'"$@"; status=$?; ls -A {shlex.quote(str(cache))} '
                  f'> {shlex.quote(str(listing))}; exit $status', "sh"]
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")), home_tmpfs_size="2m",
                    env={"QZ_BOOTSTRAP_TRACE": "1"}, wrapper=list_cache)
    assert run.returncode == 0, run.lines
    assert [line for line in run.lines if not line.startswith("qz-trace ")] == []
    assert run.agent_args is not None
    assert run.agent_path.startswith("/tmp/qz"), run.agent_path
    assert [method for method, _, _ in nginx.requests()] == ["HEAD", "GET"]
    # Its lock only: no agent, no record, no half-unpacked leftovers.
    assert listing.read_text().split() == [".lock"], listing.read_text()
    assert any("bytes needed to unpack the agent (twice the announced length)" in line
               and "fetching into the scratch directory, uncached" in line
               for line in run.lines), run.lines

