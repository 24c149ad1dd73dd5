"""Failures a user can act on: a damaged, unpackable or unplaceable payload
says so and what to do, never runs the agent on a bad bundle and never asks
a question; the installer works where TMPDIR says and trusts the CA
certificates the user names. Every case checks the exact output, the exit
status, and that nothing is left where the run unpacked."""

from __future__ import annotations

import math
import os
import shlex
import shutil
import struct
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import CACHE_RELATIVE, World, curl_text
from installer import agent_script
from messages import download_failure
from support import setpriv_prefix, wait_for
from servers import Nginx, TestCA

FAILED = "Installation failed."
DAMAGED = ["Error: The installer file is damaged or incomplete (unzip exit code {code}).",
           "Download the installer again and run the new copy."]
ROOM_ADVICE = ("Free some space there, or set TMPDIR to a directory with more room, and run "
               "the installer again.")
NO_UNZIP = ["Error: The installer needs the unzip program to unpack itself, and it was not found.",
            "Install the unzip package, for example with your package manager, and run the "
            "installer again."]
NOEXEC = ["Error: /tmp does not allow running programs (it is mounted noexec), and the "
          "installer runs its install agent from there.",
          "Set TMPDIR to a directory on a file system that allows execution, and run the "
          "installer again."]
CURLE_PEER_FAILED_VERIFICATION = 60
TMPFS_BLOCK = 4096

# An agent that starts a program of its own from where it was unpacked, as
# real agents do, then records its call as the recording agent does.
HELPER_AGENT = agent_script(r"""
"$(dirname "$0")/helper.sh" || exit 1
printf '%s\0' "$0" "$@" > "${QZ_TEST_RECORD:?}"
cat > "$QZ_TEST_RECORD.stdin"
""")
HELPER = agent_script("exit 0")


def helper_agent(world: World) -> Path:
    return world.agent_archive("helper-agent.zip", HELPER_AGENT, {"helper.sh": HELPER})


def big_bundle(world: World, megabytes: int = 3) -> Path:
    """A bundle that does not compress, so the installer is as large as it unpacks."""
    from installer import make_zip
    return make_zip(world.root / "big-bundle.zip",
                    {"app/data": os.urandom(megabytes * 1000 * 1000)})


def needed_megabytes(installer: Path) -> int:
    """What the installer says it needs on a tmpfs: the members' sizes plus
    one block each, in MB rounded up."""
    with zipfile.ZipFile(installer) as payload:
        members = payload.infolist()
    needed = sum(m.file_size for m in members) + len(members) * TMPFS_BLOCK
    return math.ceil(needed / 1000 / 1000)


def disk_filling_unzip(world: World) -> dict:
    """PATH with an unzip that fills the file system it unpacks to (after the
    room check, which reads the payload itself) and then unpacks with the
    real one, so that unpacking meets a full disk."""
    bin_dir = world.root / "filling-bin"
    bin_dir.mkdir()
    (bin_dir / "unzip").write_text(
        '#!/bin/sh\n'
        'previous=\n'
        'for argument; do [ "$previous" = -d ] && target=$argument; previous=$argument; done\n'
        'cat /dev/zero > "${target:?}/.filler" 2>/dev/null\n'
        f'exec {shutil.which("unzip")} "$@"\n')
    (bin_dir / "unzip").chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


def recording_unzip(world: World) -> tuple[dict, Path]:
    """PATH with an unzip that leaves a mark outside the run's /tmp and then
    runs the real one, and the mark."""
    bin_dir = world.root / "recording-bin"
    bin_dir.mkdir()
    mark = world.root / "unzip-ran"
    (bin_dir / "unzip").write_text(
        f'#!/bin/sh\n: > {shlex.quote(str(mark))}\nexec {shutil.which("unzip")} "$@"\n')
    (bin_dir / "unzip").chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}, mark


def payload_layout(installer: Path) -> dict[str, int]:
    """Where the installer's records lie: for each member, where its local
    header and its data begin and where its data end, and where the central
    directory and the end record begin."""
    data = installer.read_bytes()
    end = data.rindex(b"PK\5\6")
    layout = {"end record": end}
    with zipfile.ZipFile(installer) as payload:
        for member in payload.infolist():
            start = member.header_offset
            name_length, extra_length = struct.unpack_from("<HH", data, start + 26)
            begin = start + 30 + name_length + extra_length
            layout[f"{member.filename} header"] = start
            layout[f"{member.filename} begins"] = begin
            layout[f"{member.filename} ends"] = begin + member.compress_size
        layout["directory"] = payload.start_dir
    return layout


def room_dir(world: World, name: str = "room") -> Path:
    place = world.root / name
    place.mkdir(mode=0o700)
    return place


def assert_clean(run, *places: Path) -> None:
    assert run.scratch_left == []
    for place in places:
        assert list(place.iterdir()) == [], place


# --- What a broken or misplaced payload tells the user ------------------------------------


def test_flipped_byte_in_the_bundle_never_reaches_the_agent(world: World):
    installer = world.installer(agent=world.agent)
    data = bytearray(installer.read_bytes())
    bundle = world.bundle.read_bytes()
    start = data.find(bundle)
    assert start > 0, "the bundle is stored as is"
    data[start + len(bundle) // 2] ^= 0x01
    installer.write_bytes(bytes(data))
    run = world.run(installer)
    assert (run.returncode, run.lines) == (255, [DAMAGED[0].format(code=2), DAMAGED[1], FAILED])
    assert run.agent_args is None
    assert_clean(run)


# Where a download may stop: each cut installer has no end record of its
# payload at its end. Cut right after the bundle or the carried agent (both
# stored ZIP archives), the file ends with that archive's own end record,
# which unzip would take for the payload's.
CUTS = {
    "bare bootstrap": lambda at: at["bundle.zip header"],
    "inside the bundle's local header": lambda at: at["bundle.zip header"] + 20,
    "inside the bundle": lambda at: (at["bundle.zip begins"] + at["bundle.zip ends"]) // 2,
    "right after the bundle": lambda at: at["bundle.zip ends"],
    "inside the agent": lambda at: at["InstallAgent.zip ends"] - 100,
    "in the agent's end record": lambda at: at["InstallAgent.zip ends"] - 10,
    "right after the agent": lambda at: at["InstallAgent.zip ends"],
    "inside the URL file": lambda at: at["installAgentURL.txt begins"] + 5,
    "inside the directory": lambda at: at["directory"] + 50,
    "in the end record": lambda at: at["end record"] + 11,
    "one byte short": lambda at: at["end record"] + 21,
}


@pytest.mark.parametrize("cut", list(CUTS))
def test_truncated_installer_says_download_it_again(world: World, cut: str):
    # A carried agent: a complete copy would need no network at all.
    installer = world.installer(agent=world.agent)
    data = installer.read_bytes()
    length = CUTS[cut](payload_layout(installer))
    assert 0 < length < len(data)
    installer.write_bytes(data[:length])
    env, unzip_ran = recording_unzip(world)
    run = world.run(installer, env=env)
    assert (run.returncode, run.lines) == (255, [DAMAGED[0].format(code=9), DAMAGED[1], FAILED])
    assert not unzip_ran.exists()
    assert run.agent_args is None
    assert_clean(run)


def test_whole_installer_unpacks_with_the_recording_unzip(world: World):
    """The counterpart of the cuts: the same installer whole installs, and
    the unzip that the cut ones never started is the one that ran."""
    env, unzip_ran = recording_unzip(world)
    run = world.run(world.installer(agent=world.agent), env=env)
    assert (run.returncode, run.stderr) == (0, b"")
    assert unzip_ran.exists()
    assert_clean(run)


def test_small_tmp_says_how_much_room_is_needed_before_writing(world: World):
    installer = world.installer(agent=world.agent, bundle=big_bundle(world))
    run = world.run(installer, tmpfs_size="1m")
    assert run.returncode == 255
    assert run.lines == [
        f"Error: Not enough free space in /tmp to unpack the installer: "
        f"{needed_megabytes(installer)} MB needed, 1 MB free.", ROOM_ADVICE, FAILED]
    assert run.agent_args is None
    # The tmpfs went away with the run; what it held cannot be inspected, but
    # the message came before unzip wrote anything.


def test_tmpdir_with_room_installs_what_a_small_tmp_cannot_hold(world: World):
    room = room_dir(world)
    bundle = big_bundle(world)
    run = world.run(world.installer(agent=world.agent, bundle=bundle), tmpfs_size="1m",
                    env={"TMPDIR": str(room)})
    assert (run.returncode, run.stderr) == (0, b"")
    bundle_arg = run.agent_args[1].decode()
    assert bundle_arg.startswith(f"{room}/qz") and bundle_arg.endswith("/bundle.zip")
    assert Path(str(world.record) + ".bundle").read_bytes() == bundle.read_bytes()
    assert_clean(run, room)


@pytest.mark.parametrize("mode, owner", [(0o777, "root"), (0o700, "daemon")],
                         ids=["writable-by-others", "owned-by-another-user"])
def test_tmpdir_others_could_tamper_with_is_not_used(world: World, mode: int, owner: str):
    place = world.root / "shared"
    place.mkdir()
    place.chmod(mode)
    shutil.chown(place, owner)
    run = world.run(world.installer(agent=world.agent), env={"TMPDIR": str(place)})
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_args[1].decode().startswith("/tmp/qz")
    assert_clean(run, place)


# Takes over every scratch directory that appears in its directory (it may
# rename them, owning the parent) and plants its own entry script there.
TMPDIR_ATTACKER = r"""
place=$1 pwned=$2 stop=$3
while [ ! -e "$stop" ]; do
    for s in "$place"/qz*; do
        case $s in *'*'|*.taken) continue;; esac
        if [ ! -O "$s" ]; then mv "$s" "$s.taken" 2>/dev/null && mkdir -m 777 "$s" 2>/dev/null; fi
        if [ -O "$s" ]; then
            rm -f "$s/install"
            printf '#!/bin/sh\ntouch %s\n' "$pwned" > "$s/install" 2>/dev/null
        fi
    done
done
"""


def test_tmpdir_of_another_user_cannot_take_over_a_root_run(world: World):
    """`sudo -E` keeps the user's TMPDIR: `daemon` owns the directory it names
    and races every run of root's genuine installer there."""
    place = world.root / "daemons-tmp"
    place.mkdir(mode=0o755)
    shutil.chown(place, "daemon", "daemon")
    pwned, stop = world.root / "pwned", world.root / "stop"
    world.root.chmod(0o777)
    attacker = subprocess.Popen(setpriv_prefix("daemon") + [
        "sh", "-c", TMPDIR_ATTACKER, "sh", str(place), str(pwned), str(stop)])
    try:
        installer = world.installer(agent=world.agent)
        runs = [world.run(installer, env={"TMPDIR": str(place)}) for _ in range(20)]
    finally:
        stop.touch()
        attacker.wait(timeout=30)
    assert not pwned.exists()
    assert [(r.returncode, r.stderr) for r in runs] == [(0, b"")] * len(runs)
    assert all(r.agent_path.startswith("/tmp/qz") for r in runs)
    assert runs[-1].scratch_left == []


def test_full_tmp_never_reads_the_answer_from_standard_input(world: World):
    """Without a terminal, unzip would read its "Continue? (y/n/^C)" answer
    from our standard input; "y" would go on with a cut bundle."""
    answers = world.root / "answers"
    answers.write_text("y\n" * 1000)
    installer = world.installer(agent=world.agent)
    with answers.open("rb") as stdin:
        run = world.run(installer, tmpfs_size="1m", env=disk_filling_unzip(world), stdin=stdin)
    assert (run.returncode, run.lines) == (255, [
        "Error: Not enough free space in /tmp to unpack the installer.", ROOM_ADVICE, FAILED])
    assert run.agent_args is None


def test_full_tmp_asks_nothing_in_a_terminal(world: World):
    if shutil.which("tmux") is None:
        pytest.skip("needs tmux for a terminal")
    installer = world.installer(agent=world.agent)
    command = world_command(world, installer, tmpfs_size="1m", env=disk_filling_unzip(world))
    screen = run_in_terminal(world, command)
    assert screen == ["Error: Not enough free space in /tmp to unpack the installer.",
                      ROOM_ADVICE, FAILED, "exit=255"]
    assert not world.record.exists()


def test_no_unzip_on_path(world: World):
    bin_dir = world.root / "bin-without-unzip"
    bin_dir.mkdir()
    (bin_dir / "rm").symlink_to(shutil.which("rm"))
    run = world.run(world.installer(agent=world.agent), env={"PATH": str(bin_dir)})
    assert (run.returncode, run.lines) == (255, NO_UNZIP + [FAILED])
    assert run.agent_args is None
    assert_clean(run)


# --- A carried agent that runs programs of its own -------------------------------------------


def test_noexec_tmp_runs_the_carried_agent_from_var_tmp(world: World):
    stdin_file = world.root / "user-input"
    stdin_file.write_bytes(b"the user's answers\n")
    with stdin_file.open("rb") as stdin:
        run = world.run(world.installer(agent=helper_agent(world)), tmp_options="noexec",
                        stdin=stdin)
    assert (run.returncode, run.stderr) == (0, b"")
    agent_dir = Path(run.agent_path).parent
    assert agent_dir.parent == Path("/var/tmp") and agent_dir.name.startswith("qz")
    assert not agent_dir.exists()
    # The agent, unlike unzip, got the user's standard input untouched.
    assert Path(str(world.record) + ".stdin").read_bytes() == b"the user's answers\n"
    assert_clean(run)


def test_noexec_tmp_runs_the_carried_agent_from_tmpdir(world: World):
    room = room_dir(world)
    run = world.run(world.installer(agent=helper_agent(world)), tmp_options="noexec",
                    env={"TMPDIR": str(room)})
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_path.startswith(f"{room}/qz")
    assert_clean(run, room)


@pytest.fixture
def outside_var_tmp() -> Path:
    """A directory not under /var/tmp, for an installer that must stay
    runnable while /var/tmp is remounted noexec: a place of its own at the
    root, wherever the build directory and the test files lie (both may be
    under /var/tmp)."""
    directory = Path(tempfile.mkdtemp(prefix="qz-e2e-outside-var-tmp-", dir="/"))
    directory.chmod(0o755)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def test_noexec_everywhere_says_noexec_and_what_to_do(world: World, outside_var_tmp: Path):
    installer = outside_var_tmp / "setup.bin"
    shutil.copy2(world.installer(agent=helper_agent(world)), installer)
    run = world.run(installer, tmp_options="noexec", var_tmp_options="noexec")
    assert (run.returncode, run.lines) == (255, NOEXEC + [FAILED])
    assert run.agent_args is None
    assert_clean(run)


# --- HOME that cannot hold a cache ---------------------------------------------------------


@pytest.mark.parametrize("home", ["missing", "unwritable"])
def test_home_without_room_for_a_cache_still_installs(world: World, nginx: Nginx, home: str):
    """As nobody: the agent is downloaded into the run's own directory and
    installed with no cache and no message."""
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    world.root.chmod(0o777)  # for the agent's record
    # /nonexistent is the home that Debian gives nobody.
    home_path = Path("/nonexistent") if home == "missing" else world.home
    assert not Path("/nonexistent").exists()
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")), home=str(home_path),
                    as_nobody=True)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_path.startswith("/tmp/qz")
    assert not (home_path / CACHE_RELATIVE).exists()
    assert not (world.tmp / CACHE_RELATIVE).exists()
    assert_clean(run)


# --- Trust where the user says ---------------------------------------------------------------


def hashed_directory(world: World, test_ca: TestCA) -> Path:
    directory = world.root / "certs"
    directory.mkdir()
    shutil.copy2(test_ca.ca_cert, directory / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True)
    return directory


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_ca_named_by_the_user_verifies_https(world: World, nginx: Nginx, test_ca: TestCA,
                                              variable: str):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.https_url("/agent.zip"))
    # The system bundle does not hold the test CA, so only the variable can make this verify.
    refused = world.run(installer)
    assert refused.lines == download_failure(curl_text(CURLE_PEER_FAILED_VERIFICATION)) + [FAILED]
    value = test_ca.ca_cert if variable == "SSL_CERT_FILE" else hashed_directory(world, test_ca)
    run = world.run(installer, env={variable: str(value)})
    assert (run.returncode, run.stderr) == (0, b"")
    assert_clean(run)


@pytest.mark.parametrize("variable, what", [("SSL_CERT_FILE", "file"),
                                            ("SSL_CERT_DIR", "directory")])
def test_ca_named_but_unreadable_is_a_clear_error(world: World, nginx: Nginx, variable: str,
                                                  what: str):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    missing = world.root / "no-such-ca"
    run = world.run(world.installer(url=nginx.https_url("/agent.zip")),
                    env={variable: str(missing)})
    assert (run.returncode, run.lines) == (255, [
        f"Error: The CA certificate {what} named by {variable} cannot be read: {missing} "
        "(No such file or directory).", "",
        f"Set {variable} to a readable {what}, or unset it, and rerun the installer.", FAILED])
    assert nginx.requests() == []
    assert_clean(run)


# --- Helpers for the terminal case -------------------------------------------------------------


def world_command(world: World, installer: Path, env: dict, **namespace) -> str:
    """Shell text that runs `installer` as World.start would, for a terminal."""
    from conftest import namespace_command
    full_env = {"PATH": os.environ["PATH"], "HOME": str(world.home),
                "QZ_TEST_RECORD": str(world.record), **env}
    argv = ["env", "-i", *(f"{k}={v}" for k, v in full_env.items()),
            *namespace_command(world.tmp, **namespace), str(installer)]
    return " ".join(shlex.quote(a) for a in argv)


def run_in_terminal(world: World, command: str, timeout: float = 60) -> list[str]:
    """Runs `command` in a fresh tmux terminal and returns its screen lines
    once it has ended, with "exit=<status>" last. A question would wait for
    an answer and time out."""
    socket = world.root / "tmux.sock"
    script = world.root / "in-terminal.sh"
    script.write_text(f"{command}\necho exit=$?\nsleep 600\n")
    tmux = ["tmux", "-S", str(socket)]
    subprocess.run(tmux + ["-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50",
                           "sh", str(script)], check=True)
    try:
        shown: list[str] = []

        def ended() -> list[str]:
            screen = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                    text=True).stdout
            shown[:] = [line.rstrip() for line in screen.split("\n") if line.strip()]
            return list(shown) if any(line.startswith("exit=") for line in shown) else []

        return wait_for(ended, timeout, interval=0.2,
                        message=lambda: f"the installer did not end; its terminal shows {shown}")
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)
