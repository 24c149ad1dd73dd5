"""Failures a user can act on: a damaged, unpackable or unplaceable payload
says so and what to do, never runs the agent on a bad bundle and never asks
a question; the installer works where TMPDIR says and trusts the CA
certificates the user names. Every case checks the exact output, the exit
status, and that nothing is left where the run unpacked."""

from __future__ import annotations

import math
import os
import re
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import CACHE_RELATIVE, World, curl_text
from installer import agent_script
from messages import FAILED, PAYLOAD_DAMAGED, UNPACK_FAILED, download_failure
from support import setpriv_prefix, wait_for
from servers import Nginx, TestCA

ROOM_ADVICE = ("Free some space there, or set TMPDIR to a directory with more room, and run "
               "the installer again.")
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


# A /tmp that fills up while the payload unpacks: the room check counts
# bytes, and this tmpfs has bytes to spare but inodes for its root, the
# scratch directory and the payload's first member only, so that creating
# the second member meets a full file system.
FILLING_TMPFS = "1m,nr_inodes=3"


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
    assert (run.returncode, run.lines) == (255, PAYLOAD_DAMAGED)
    assert run.agent_args is None
    assert_clean(run)


# Where a download may stop: each cut installer has no end record of its
# payload at its end. Cut right after the bundle or the carried agent (both
# stored ZIP archives), the file ends with that archive's own end record,
# which a reader that looks no further would take for the payload's.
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
    run = world.run(installer, env={"QZ_BOOTSTRAP_TRACE": "1"})
    assert run.returncode == 255
    # Found in the payload's directory, before anything was written.
    assert [line for line in run.lines if not line.startswith("qz-trace ")] == PAYLOAD_DAMAGED
    assert any(re.fullmatch(r"qz-trace \d+ ms: payload: damaged: .+", line)
               for line in run.lines), run.lines
    assert not any(" bytes written into " in line for line in run.lines), run.lines
    assert run.agent_args is None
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
    # the message came before anything was written.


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
    """A /tmp that fills up while the payload unpacks stops the run with the
    room message; no question is asked, so the "y" answers waiting on
    standard input cannot make it go on with a cut bundle."""
    answers = world.root / "answers"
    answers.write_text("y\n" * 1000)
    installer = world.installer(agent=world.agent)
    with answers.open("rb") as stdin:
        run = world.run(installer, tmpfs_size=FILLING_TMPFS, stdin=stdin)
        # The run shared this open file: not a byte of it was read.
        assert stdin.tell() == 0
    assert (run.returncode, run.lines) == (255, [
        "Error: Not enough free space in /tmp to unpack the installer.", ROOM_ADVICE, FAILED])
    assert run.agent_args is None


def test_full_tmp_asks_nothing_in_a_terminal(world: World):
    if shutil.which("tmux") is None:
        pytest.skip("needs tmux for a terminal")
    installer = world.installer(agent=world.agent)
    command = world_command(world, installer, tmpfs_size=FILLING_TMPFS, env={})
    screen = run_in_terminal(world, command)
    assert screen == ["Error: Not enough free space in /tmp to unpack the installer.",
                      ROOM_ADVICE, FAILED, "exit=255"]
    assert not world.record.exists()


def limited_file_size():
    """As a shell with `ulimit -f 1024` and `trap '' XFSZ` would leave it:
    a write past 1 MiB fails with EFBIG, on a file system with room."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (2**20, 2**20))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


@pytest.mark.parametrize("what", ["payload", "agent archive"])
def test_a_write_that_fails_with_room_left_says_so(world: World, what: str):
    """The bundle (3 MB, stored) or the carried agent's 2 MiB of zeros (a
    small archive, so the payload itself unpacks) meets the limit."""
    if what == "payload":
        installer = world.installer(agent=world.agent, bundle=big_bundle(world))
        expected = ["Error: The installer could not write its files in /tmp (File too large).",
                    "Check that you may write there, and run the installer again.", FAILED]
    else:
        installer = world.installer(agent=world.agent_archive(
            "zeros.zip", HELPER_AGENT, {"helper.sh": HELPER, "zeros": bytes(2 * 2**20)}))
        expected = UNPACK_FAILED
    run = world.run(installer, preexec_fn=limited_file_size)
    assert (run.returncode, run.lines) == (255, expected)
    assert run.agent_args is None
    assert_clean(run)


@pytest.mark.parametrize("path", ["failing unzip", "no unzip"])
@pytest.mark.parametrize("source", ["carried", "downloaded"])
def test_unzip_on_path_is_never_run_nor_needed(world: World, nginx: Nginx, source: str,
                                               path: str):
    """The installer unpacks itself and its agent in process: an `unzip` on
    PATH that fails and leaves a mark never runs, and a PATH without one
    installs as well. PATH holds only what the recording agent runs."""
    bin_dir = world.root / "bin"
    bin_dir.mkdir()
    (bin_dir / "cp").symlink_to(shutil.which("cp"))
    mark = world.root / "unzip-ran"
    if path == "failing unzip":
        (bin_dir / "unzip").write_text(f"#!/bin/sh\n: > {shlex.quote(str(mark))}\nexit 1\n")
        (bin_dir / "unzip").chmod(0o755)
    if source == "carried":
        installer = world.installer(agent=world.agent)
    else:
        shutil.copy2(world.agent, nginx.docroot / "agent.zip")
        installer = world.installer(url=nginx.http_url("/agent.zip"))
    run = world.run(installer, env={"PATH": str(bin_dir)})
    assert (run.returncode, run.stderr) == (0, b"")
    assert not mark.exists()
    # The bundle reached the agent whole.
    assert Path(f"{world.record}.bundle").read_bytes() == world.bundle.read_bytes()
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
    # The agent got the user's standard input untouched.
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


def subject_hash(certificate: Path) -> str:
    """The name by which OpenSSL looks `certificate` up in a hashed directory."""
    return subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(certificate)],
                          check=True, capture_output=True, text=True).stdout.strip()


def fifo_in_place(world: World, test_ca: TestCA) -> tuple[dict[str, str], str, Path]:
    fifo = world.root / "ca.pem"
    os.mkfifo(fifo)
    return {"SSL_CERT_FILE": str(fifo)}, "file", fifo


def fifo_by_the_ca_hash(world: World, test_ca: TestCA) -> tuple[dict[str, str], str, Path]:
    # Where OpenSSL, handed the directory, would open it to look the test
    # CA up: the run would wait there for a writer.
    directory = hashed_directory(world, test_ca)
    for entry in directory.glob(f"{subject_hash(test_ca.ca_cert)}.*"):
        entry.unlink()
    fifo = directory / f"{subject_hash(test_ca.ca_cert)}.0"
    os.mkfifo(fifo)
    return {"SSL_CERT_DIR": str(directory)}, "directory", fifo


def device_by_the_ca_hash(world: World, test_ca: TestCA) -> tuple[dict[str, str], str, Path]:
    # A device there would be read without end.
    directory = hashed_directory(world, test_ca)
    link = directory / f"{subject_hash(test_ca.ca_cert)}.0"
    link.unlink()
    link.symlink_to("/dev/zero")
    return {"SSL_CERT_DIR": str(directory)}, "directory", link


@pytest.mark.parametrize("named", [fifo_in_place, fifo_by_the_ca_hash, device_by_the_ca_hash],
                         ids=["file-is-a-fifo", "hashed-fifo-in-directory",
                              "hashed-device-in-directory"])
def test_ca_that_is_no_regular_file_is_a_clear_error(world: World, nginx: Nginx, test_ca: TestCA,
                                                     named):
    # Its open, or its reading, would wait forever, and the run with it.
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    env, what, path = named(world, test_ca)
    variable = next(iter(env))
    run = world.run(world.installer(url=nginx.https_url("/agent.zip")), env=env, timeout=30)
    assert (run.returncode, run.lines) == (255, [
        f"Error: The CA certificate {what} named by {variable} cannot be read: {path} "
        "(not a regular file).", "",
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
