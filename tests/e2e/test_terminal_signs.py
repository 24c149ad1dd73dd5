"""Signs of life at a terminal: a slow download and a slow unpack show one
status line on standard error, which is gone once the step ends, so that
after success the screen holds only the agent's own output. Anywhere else
(a pipe, TERM=dumb, no TERM) standard error stays exactly as it was."""

from __future__ import annotations

import math
import os
import re
import time
import zipfile
from pathlib import Path

import pytest

from conftest import World
from fault_server import FaultServer, Reply
from installer import agent_script
from support import slowed_writes
from terminal import Terminal, installer_command

AGENT_SAYS = "the agent speaks"
ARCHIVE_BYTES = 2_000_000


def speaking_agent(world: World) -> Path:
    # Stored random bytes, so the archive's size is what the test expects.
    return world.agent_archive("speaking.zip", agent_script(f"echo '{AGENT_SAYS}'"),
                               {"blob": os.urandom(ARCHIVE_BYTES)})


def held_download(world: World, fault_server: FaultServer) -> str:
    """An agent URL whose GET sends half the archive, then waits for
    fault_server.release()."""
    archive = speaking_agent(world).read_bytes()
    tag = [("ETag", '"v1"')]
    fault_server.route("/agent.zip", head=Reply(200, headers=tag, body=archive),
                       get=Reply(200, headers=tag, body=archive, hold_after=len(archive) // 2))
    return fault_server.url("/agent.zip")


def test_slow_download_shows_progress_then_leaves_only_the_agent(world: World,
                                                                 fault_server: FaultServer):
    installer = world.installer(url=held_download(world, fault_server))
    with Terminal(world.root, installer_command(world, installer, {})) as terminal:
        line = terminal.wait_for_line(lambda l: l.startswith("Downloading the install agent"))
        assert re.fullmatch(r"Downloading the install agent from 127\.0\.0\.1: "
                            r"1\.0 MB of 2\.0 MB, \d+\.\d MB/s(, (\d+ min )?\d+ s left)?", line), line
        fault_server.release()
        assert terminal.wait_until_ended() == [AGENT_SAYS, "exit=0"]


@pytest.mark.parametrize("where", ["pipe", "dumb", "no TERM"])
def test_no_progress_where_it_cannot_be_drawn(world: World, fault_server: FaultServer,
                                              where: str):
    installer = world.installer(url=held_download(world, fault_server))

    def held_past_the_quiet_second():
        # The installer draws only after a second; a quiet one stays quiet.
        while ("GET", "/agent.zip") not in fault_server.requests:
            time.sleep(0.05)
        time.sleep(1.5)
        fault_server.release()

    if where == "pipe":
        proc = world.start(installer, env={"TERM": "xterm"})
        held_past_the_quiet_second()
        run = world.finish(proc)
        assert (run.returncode, run.stdout, run.stderr) == (0, f"{AGENT_SAYS}\n".encode(), b"")
        return
    term = "dumb" if where == "dumb" else None
    with Terminal(world.root, installer_command(world, installer, {}, term=term)) as terminal:
        held_past_the_quiet_second()
        assert terminal.wait_until_ended() == [AGENT_SAYS, "exit=0"]


def test_slow_unpack_shows_what_it_does(world: World, large_bundle: Path):
    # Every write of the installer held for a while, so that the payload's
    # unpack lasts seconds and the status line has long been drawn before it
    # is erased; the agent's own output is not slowed.
    installer = world.installer(agent=speaking_agent(world), bundle=large_bundle)
    command = installer_command(world, installer, {}, wrapper=slowed_writes())
    with Terminal(world.root, command) as terminal:
        line = terminal.wait_for_line(lambda l: l.startswith("Unpacking"))
        shown = re.fullmatch(r"Unpacking the installer: (\d+) MB of (\d+) MB…", line)
        assert shown, line
        # The bytes written so far, of all that the payload unpacks to.
        assert int(shown.group(1)) <= int(shown.group(2)) == math.ceil(
            sum(m.file_size for m in zipfile.ZipFile(installer).infolist()) / 1e6)
        assert terminal.wait_until_ended() == [AGENT_SAYS, "exit=0"]
