"""The whole run of a shipped installer: payload, sequence, messages, exit
status, arguments and the scratch directory."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import World, namespace_command, ship, untraced_leak_check
from installer import BOOTSTRAP
from messages import PAYLOAD_DAMAGED, PAYLOAD_INTERRUPTED
from support import slowed_writes, wait_for

AGENT_FAILED = ["Application install was not successful.", "Installation failed."]


def test_successful_run_is_silent_and_leaves_no_scratch_directory(world: World):
    run = world.run(world.installer(agent=world.agent))
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b"")
    assert run.scratch_left == []
    bundle_arg = run.agent_args[1].decode()
    assert run.agent_args[0] == b"-installbundle"
    assert bundle_arg.startswith("/tmp/qz") and bundle_arg.endswith("/bundle.zip")
    assert len(bundle_arg) == len("/tmp/qzXXXXXX/bundle.zip")
    # The agent got the bundle byte for byte, from a scratch directory that is gone.
    assert Path(str(world.record) + ".bundle").read_bytes() == world.bundle.read_bytes()


@pytest.mark.parametrize("env", [
    {"QZ_TEST_AGENT_EXIT": "1"},
    {"QZ_TEST_AGENT_EXIT": "255"},
    {"QZ_TEST_AGENT_SIGNAL": "KILL"},
    {"QZ_TEST_AGENT_SIGNAL": "TERM"},
], ids=["exit1", "exit255", "sigkill", "sigterm"])
def test_failing_agent(world: World, env: dict):
    run = world.run(world.installer(agent=world.agent), env=env)
    assert run.returncode == 255
    # The shell that ran the agent may say "Killed" first; the bootstrap's own lines close.
    assert run.lines[-2:] == AGENT_FAILED
    assert [line for line in run.lines if line not in ("Killed", "Terminated")] == AGENT_FAILED
    assert run.scratch_left == []


def test_scratch_directory_is_gone_before_the_last_line(world: World):
    installer = world.installer(agent=world.agent)
    env = dict(os.environ, HOME=str(world.home), QZ_TEST_RECORD=str(world.record),
               QZ_TEST_AGENT_EXIT="3")
    proc = subprocess.Popen(namespace_command(world.tmp) + [str(installer)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    lines = []
    scratch_at_last_line = None
    for raw in proc.stderr:
        lines.append(raw.decode().rstrip("\n"))
        if lines[-1] == "Installation failed.":
            scratch_at_last_line = [p.name for p in world.tmp.iterdir() if p.name.startswith("qz")]
    assert proc.wait(timeout=60) == 255
    assert lines == AGENT_FAILED
    assert scratch_at_last_line == []


HOSTILE_ARGUMENTS = [
    b"two words", b"tab\there", b"'single'", b'"double"', b"$HOME", b"${PATH}", b"a;b",
    b"semi; touch pwned", b"$(touch pwned)", b"`touch pwned`", b"line\nbreak", b"", b"*",
    b"back\\slash", b"-installbundle", b"caf\xc3\xa9", bytes(range(128, 256)), b"|&<>",
]


def test_arguments_reach_the_agent_byte_for_byte(world: World):
    run = world.run(world.installer(agent=world.agent), *HOSTILE_ARGUMENTS, cwd=world.root)
    assert run.returncode == 0, run.stderr
    assert run.agent_args[0] == b"-installbundle"
    assert run.agent_args[2:] == HOSTILE_ARGUMENTS
    assert not (world.root / "pwned").exists()


def test_arguments_of_a_mebibyte_reach_the_agent_byte_for_byte(world: World):
    # Each as long as the kernel takes one argument (128 KiB with its NUL),
    # eight of them: far more than one command line for a shell could hold.
    arguments = [bytes([ord("a") + i]) * (128 * 1024 - 1) for i in range(8)]
    run = world.run(world.installer(agent=world.agent), *arguments)
    assert run.returncode == 0, run.stderr
    assert run.agent_args[2:] == arguments


def test_no_arguments_gives_the_agent_exactly_two(world: World):
    run = world.run(world.installer(agent=world.agent))
    assert len(run.agent_args) == 2


TEST_MODE_AGENT = r"""#!/bin/sh
record=${QZ_TEST_RECORD:?}
printf '%s\0' "$0" "$@" > "$record"
# What the scratch directory holds while the agent runs.
for d in /tmp/qz*; do echo "$d"; ls -A "$d"; done > "$record.scratch" 2>&1
exit 0
"""


@pytest.mark.parametrize("value", ["", "1"], ids=["empty", "set"])
def test_test_mode_unpacks_beside_the_executable(world: World, value: str):
    agent = world.agent_archive("tm-agent.zip", TEST_MODE_AGENT)
    installer_dir = world.root / "dir with 'quotes' $x and\nnewline"
    installer_dir.mkdir()
    installer = world.installer(agent=agent)
    shipped = installer_dir / "setup.bin"
    shutil.copy2(installer, shipped)

    run = world.run(shipped, env={"__QZ_BOOTSTRAP_INSTALLER_UNITTEST__": value})
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_args == [b"-installbundle", str(installer_dir / "bundle.zip").encode()]
    assert run.agent_path == str(installer_dir / "install")
    # The payload stays beside the executable, the bundle byte for byte.
    assert (installer_dir / "bundle.zip").read_bytes() == world.bundle.read_bytes()
    assert (installer_dir / "installAgentURL.txt").exists()
    # A scratch directory was made, stayed empty, and is gone.
    listing = Path(str(world.record) + ".scratch").read_text().split("\n")
    assert listing[0].startswith("/tmp/qz") and listing[1:] == [""]
    assert run.scratch_left == []


NO_WORK_DIRECTORY = ("Error: Could not create a private working directory in /tmp. Free some "
                     "space there and rerun the installer.")


def test_unusable_tmp_fails_without_touching_the_executable_directory(world: World):
    # Unpacking beside the executable instead would run whatever agent archive
    # someone put there (see test_cache_attacks.py); only test mode does that.
    installer_dir = world.root / "fallback"
    installer_dir.mkdir()
    shipped = installer_dir / "setup.bin"
    shutil.copy2(world.installer(agent=world.agent), shipped)
    run = world.run(shipped, readonly_tmp=True)
    assert (run.returncode, run.lines) == (255, [NO_WORK_DIRECTORY, "Installation failed."])
    assert run.agent_args is None
    assert sorted(p.name for p in installer_dir.iterdir()) == ["setup.bin"]


def test_bootstrap_without_payload_is_an_incomplete_installer(world: World):
    # What a download cut short before its payload looks like: no ZIP
    # directory at the end. It is told as such, without a request for an
    # empty URL.
    bare = world.root / "bare"
    shutil.copy2(BOOTSTRAP, bare)
    run = world.run(bare)
    assert run.returncode == 255
    assert run.lines == PAYLOAD_DAMAGED
    assert run.scratch_left == []


def test_missing_url_file_with_a_local_agent_succeeds(world: World):
    shipped = ship(world.root / "no-url.bin", {"bundle.zip": world.bundle.read_bytes(),
                                               "InstallAgent.zip": world.agent.read_bytes()})
    run = world.run(shipped)
    assert (run.returncode, run.stderr) == (0, b"")


def test_interrupt_while_unpacking_gives_201(world: World, large_bundle: Path):
    # Every write held for a while, so that the terminal's Ctrl-C finds the
    # payload's unpack going on.
    installer = world.installer(agent=world.agent, bundle=large_bundle)
    env = dict(os.environ, HOME=str(world.home), **untraced_leak_check())
    # A session of its own stands in for the terminal's foreground group.
    proc = subprocess.Popen(namespace_command(world.tmp) + slowed_writes() + [str(installer)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        wait_for(lambda: any(world.tmp.glob("qz*/bundle.zip")))
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 255
    assert err.decode().split("\n")[:-1] == PAYLOAD_INTERRUPTED
    assert not world.record.exists()
    assert [p for p in world.tmp.iterdir() if p.name.startswith("qz")] == []
