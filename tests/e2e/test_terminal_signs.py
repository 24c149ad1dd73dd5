"""Signs of life at a terminal: a slow download and a slow unpack show one
status line on standard error, which is gone once the step ends, so that
after success the screen holds only the agent's own output. Anywhere else
(a pipe, TERM=dumb, no TERM) standard error stays exactly as it was."""

from __future__ import annotations

import math
import os
import re
import shlex
import signal
import time
import zipfile
from pathlib import Path

import pytest

from conftest import World
from fault_server import FaultServer, Reply
from installer import agent_script
from messages import DOWNLOAD_INTERRUPTED
from support import slowed_writes, wait_for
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


def paused_download(world: World, fault_server: FaultServer) -> str:
    """An agent URL whose GET pauses after a quarter and after half of the
    archive, each time until fault_server.resume()."""
    archive = speaking_agent(world).read_bytes()
    tag = [("ETag", '"v1"')]
    fault_server.route("/agent.zip", head=Reply(200, headers=tag, body=archive),
                       get=Reply(200, headers=tag, body=archive,
                                 pause_at=(len(archive) // 4, len(archive) // 2)))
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


# The line at each width: the host, the rate and the time left give way, the
# bytes done of the total stay (the time left is there while it fits).
NARROW_FORMS = {
    40: r"Downloading: {done} MB of 2\.0 MB(, \d+ s left)?",
    20: r"{done} MB of 2\.0 MB",
}


@pytest.mark.parametrize("width", sorted(NARROW_FORMS))
def test_narrow_terminal_shows_the_bytes_done_move_on(world: World, fault_server: FaultServer,
                                                      width: int):
    installer = world.installer(url=paused_download(world, fault_server))
    with Terminal(world.root, installer_command(world, installer, {}), width=width) as terminal:
        for done in (r"0\.5", r"1\.0"):
            form = NARROW_FORMS[width].format(done=done)
            terminal.wait_for_line(lambda line: re.fullmatch(form, line) is not None)
            # One line, never wrapped: the screen shows it alone.
            assert len(terminal.screen()) == 1, terminal.screen()
            fault_server.resume()
        assert terminal.wait_until_ended() == [AGENT_SAYS, "exit=0"]


def rows_at(width: int, lines: list[str]) -> list[str]:
    """How a terminal `width` columns wide shows `lines`, each wrapped at its
    last column, as Terminal.screen() gives them."""
    return [line[start:start + width].rstrip() for line in lines if line
            for start in range(0, len(line), width)]


@pytest.mark.parametrize("interrupt", ["Ctrl-C", "SIGTERM"])
def test_interrupt_at_a_narrow_terminal_leaves_only_the_error_lines(
        world: World, fault_server: FaultServer, interrupt: str):
    installer = world.installer(url=held_download(world, fault_server))
    with Terminal(world.root, installer_command(world, installer, {}), width=40) as terminal:
        terminal.wait_for_line(lambda line: line.startswith("Downloading"))
        if interrupt == "Ctrl-C":
            terminal.press("C-c")
        else:
            terminal.signal(signal.SIGTERM)
        expected = DOWNLOAD_INTERRUPTED
        assert terminal.wait_until_ended() == rows_at(40, expected) + ["exit=255"]


def test_terminal_made_narrow_during_the_download_keeps_no_wrapped_copy(
        world: World, fault_server: FaultServer):
    # Earlier output above the line: a terminal that rewraps the line when it
    # is made narrower keeps the line's rows on the screen below it.
    earlier = [f"earlier output {n}" for n in range(1, 6)]
    command = "printf '%s\\n' " + " ".join(shlex.quote(line) for line in earlier) + "; "
    installer = world.installer(url=paused_download(world, fault_server))
    with Terminal(world.root, command + installer_command(world, installer, {})) as terminal:
        terminal.wait_for_line(lambda line: line.startswith(
            "Downloading the install agent from 127.0.0.1: 0.5 MB of 2.0 MB"))
        # Narrowed while the full line is shown, which the terminal rewraps
        # onto rows of 40: the next drawing fits the new width, and nothing
        # of the long line is left, on the screen or above it.
        terminal.resize(40)
        narrow = NARROW_FORMS[40].format(done=r"0\.5")
        seen: list[str] = []

        def only_the_narrow_line() -> bool:
            seen[:] = terminal.with_scrollback()
            return seen[:-1] == earlier and re.fullmatch(narrow, seen[-1]) is not None

        wait_for(only_the_narrow_line, 60, interval=0.1,
                 message=lambda: f"the terminal holds {seen}")
        fault_server.resume()
        terminal.wait_for_line(lambda line: line.startswith("Downloading: 1.0 MB of 2.0 MB"))
        # Narrowed again just before the download ends, so that the erase
        # may come before any drawing at the new width: it reaches every row
        # that the rewrapped line took.
        terminal.resize(20)
        fault_server.resume()
        terminal.wait_until_ended()
        assert terminal.with_scrollback() == earlier + [AGENT_SAYS, "exit=0"]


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


# What comes before the megabytes at each width: the words give way, the
# megabytes written of the total stay.
UNPACK_WORDS = {200: "Unpacking the installer: ", 30: "Unpacking: ", 20: ""}


@pytest.mark.parametrize("width", sorted(UNPACK_WORDS, reverse=True))
def test_slow_unpack_shows_what_it_does(world: World, large_bundle: Path, width: int):
    # Every write of the installer held for a while, so that the payload's
    # unpack lasts seconds and the status line has long been drawn before it
    # is erased; the agent's own output is not slowed.
    installer = world.installer(agent=speaking_agent(world), bundle=large_bundle)
    command = installer_command(world, installer, {}, wrapper=slowed_writes())
    form = re.escape(UNPACK_WORDS[width]) + r"(\d+) MB of (\d+) MB…"
    with Terminal(world.root, command, width=width) as terminal:
        line = terminal.wait_for_line(lambda l: re.fullmatch(form, l) is not None)
        shown = re.fullmatch(form, line)
        # The bytes written so far, of all that the payload unpacks to.
        assert int(shown.group(1)) <= int(shown.group(2)) == math.ceil(
            sum(m.file_size for m in zipfile.ZipFile(installer).infolist()) / 1e6)
        assert terminal.wait_until_ended() == [AGENT_SAYS, "exit=0"]
