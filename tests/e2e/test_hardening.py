"""An installer that cannot be turned against its user and never leaves a
mess: planted caches, concurrent runs and hostile input, each ending
in a clear failure or a correct install."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import CACHE_RELATIVE, RECORDING_AGENT, Run, World, curl_text, ship
from fault_server import FaultServer, Reply
from installer import BOOTSTRAP
from messages import AGENT_DAMAGED, NOT_REACHED, PAYLOAD_DAMAGED, WAITING, download_failure
from servers import Nginx
from support import setpriv_prefix

CURLE_ABORTED_BY_CALLBACK = 42


def as_user(user: str, *command: str) -> None:
    subprocess.run(setpriv_prefix(user) + list(command), check=True)


# --- A cache that another user cannot plant -------------------------------------------------


def test_planted_cache_in_tmp_is_not_run(world: World, nginx: Nginx):
    """`daemon` prepares the /tmp cache of a user without HOME, with the
    server's current ETag; `nobody` then installs."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    tag = f"ETag: {nginx.etag('agent.zip')}\r"
    planted = world.tmp / CACHE_RELATIVE
    pwned = world.root / "pwned"
    world.root.chmod(0o777)
    as_user("daemon", "sh", "-c", 'mkdir -p "$1/installagent" && '
            'printf "#!/bin/sh\\ntouch %s\\nexit 0\\n" "$3" > "$1/installagent/install" && '
            'printf "%s" "$2" > "$1/.validatestring" && chmod -R a+rwX "$1"',
            "sh", str(planted), tag, str(pwned))
    installer = world.installer(url=nginx.http_url("/agent.zip"))

    run = world.run(installer, home=None, as_nobody=True)
    assert (run.returncode, run.stderr) == (0, b"")
    assert not pwned.exists()
    # The victim's agent came from the server and ran from the run's own directory.
    assert run.agent_path.startswith("/tmp/qz")
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "GET"]
    # Nothing of the planted cache was changed.
    assert (planted / ".validatestring").read_bytes() == tag.encode()
    assert (planted / "installagent" / "install").read_text().startswith("#!/bin/sh\ntouch")


def test_own_cache_in_tmp_is_used(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    world.root.chmod(0o777)  # for the agent's record
    assert world.run(installer, home=None, as_nobody=True).returncode == 0
    nginx.clear_requests()
    second = world.run(installer, home=None, as_nobody=True)
    assert second.returncode == 0
    assert second.agent_path == str(Path("/tmp") / CACHE_RELATIVE / "installagent" / "install")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200)]


@pytest.mark.parametrize("mode, cached", [(0o755, True), (0o1777, True), (0o777, False)],
                         ids=["private", "shared-sticky", "shared-not-sticky"])
def test_cache_under_a_home_others_can_write(world: World, nginx: Nginx, mode: int, cached: bool):
    """Without the sticky bit, others could swap the cache's directories
    after any check, so such a home gets no cache at all."""
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    world.home.chmod(mode)
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    runs = [world.run(installer) for _ in range(2)]
    assert [(r.returncode, r.stderr) for r in runs] == [(0, b"")] * 2
    methods = [m for m, _, _ in nginx.requests()]
    if cached:
        assert methods == ["HEAD", "GET", "HEAD"]
        assert runs[1].agent_path == str(world.cache / "installagent" / "install")
    else:
        assert methods == ["HEAD", "GET", "HEAD", "GET"]
        assert runs[1].agent_path.startswith("/tmp/qz")
        assert not (world.cache / ".validatestring").exists()


# --- Signals: no leftovers, whatever ends the run ------------------------------------------

# --- Concurrent runs on one cache ----------------------------------------------------------


def test_eight_runs_at_once_share_one_cache(world: World, nginx: Nginx):
    shutil.copy2(world.agent_archive("big.zip", RECORDING_AGENT,
                                     {f"lib/{i}.bin": os.urandom(64 * 1024) for i in range(32)}),
                 nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    procs = [world.start(installer, env={"QZ_TEST_RECORD": str(world.root / f"record{i}")})
             for i in range(8)]
    runs = [world.finish(p, timeout=120) for p in procs]
    # A run that waits more than a second for the others says so, once.
    assert [(r.returncode, r.lines in ([], [WAITING])) for r in runs] == [(0, True)] * 8
    # One of them fetched the agent; the others waited and took it from the cache.
    assert sorted(m for m, _, _ in nginx.requests()) == ["GET"] + ["HEAD"] * 8
    entry = str(world.cache / "installagent" / "install").encode()
    assert [(world.root / f"record{i}").read_bytes().split(b"\0")[0] for i in range(8)] == [
        entry] * 8
    assert world.run(installer).returncode == 0
    assert world.tmp.exists() and [p for p in world.tmp.iterdir() if p.name.startswith("qz")] == []


# --- Hostile input -------------------------------------------------------------------------

EVERY_BYTE_NAME = bytes(b for b in range(1, 256) if b != ord("/"))


def test_every_byte_in_arguments(world: World):
    args = [bytes([b]) for b in range(1, 256)] + [bytes(range(1, 256))]
    run = world.run(world.installer(agent=world.agent), *args, cwd=world.root)
    assert run.returncode == 0
    assert run.agent_args[2:] == args


def test_every_byte_in_the_work_directory_and_home(world: World):
    directory = Path(os.fsdecode(os.fsencode(world.root) + b"/" + EVERY_BYTE_NAME))
    directory.mkdir()
    home = directory / "home"
    home.mkdir()
    shipped = directory / "setup.bin"
    shutil.copy2(world.installer(agent=world.agent), shipped)
    run = world.run(shipped, home=str(home), cwd=world.root,
                    env={"__QZ_BOOTSTRAP_INSTALLER_UNITTEST__": ""})
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_args[1] == os.fsencode(directory / "bundle.zip")
    assert sorted(p.name for p in world.root.iterdir()) == sorted(
        [directory.name, "agent.zip", "bundle.zip", "home", "record", "record.bundle", "setup.bin",
         "tmp"])


@pytest.mark.parametrize("name", ["InstallAgent_$(touch pwned).zip", "InstallAgent_`touch pwned`.zip",
                                  "InstallAgent_\nline;touch pwned.zip", "InstallAgent_' \"$x.zip"])
def test_hostile_archive_names_in_the_work_directory(world: World, name: str):
    shipped = ship(world.root / "names.bin", {"bundle.zip": world.bundle.read_bytes(),
                                              name: world.agent.read_bytes()})
    run = world.run(shipped, cwd=world.root)
    assert (run.returncode, run.stderr) == (0, b"")
    assert not (world.root / "pwned").exists()


@pytest.mark.parametrize("name, neighbour", [
    ("setup[1].bin", "setup1.bin"),
    ("setup?.bin", "setupX.bin"),
    ("setup*.bin", "setup-old.bin"),
], ids=["brackets", "question-mark", "star"])
def test_own_file_name_is_never_a_pattern(world: World, name: str, neighbour: str):
    """An installer saved under a name that reads as a wildcard pattern
    unpacks itself, not another installer lying beside it."""
    other = world.agent_archive("other.zip", '#!/bin/sh\ntouch "$QZ_TEST_RECORD.other"\n')
    world.installer(agent=other, name=neighbour)
    genuine = world.installer(agent=world.agent, name=name)
    run = world.run(genuine)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_args is not None
    assert not Path(str(world.record) + ".other").exists()


@pytest.mark.parametrize("url_tail, requests", [
    (b"$(touch${IFS}pwned)", [("HEAD", "/$(touch${IFS}pwned)")]),
    (b"`touch${IFS}pwned`", [("HEAD", "/`touch${IFS}pwned`")]),
    (b"; touch pwned", []),
    (b"\x01\xff binary", []),
], ids=["command-substitution", "back-quotes", "spaces", "binary"])
def test_hostile_url_file(world: World, fault_server: FaultServer, url_tail: bytes, requests):
    shipped = ship(world.root / "url.bin", {
        "bundle.zip": world.bundle.read_bytes(),
        "installAgentURL.txt": fault_server.url("/").encode() + url_tail})
    run = world.run(shipped, cwd=world.root)
    assert run.returncode == 255
    # The URL goes to the library as it is: a path the server does not
    # have, or one that the library refuses.
    expected = [NOT_REACHED] if requests else download_failure(curl_text(3))
    assert run.lines == expected + ["Installation failed."]
    assert fault_server.requests == requests
    assert not (world.root / "pwned").exists()


# Archives whose members would land outside the directory they unpack into:
# each case names its members (a str is a file's content; ("link", target)
# a symbolic link), in order. {outside} is a directory of the test's own
# beside the run's /tmp and home. Each must be refused whole, as damaged;
# so is a member below a link that stays inside, which would be written
# wherever the link points by then.
ESCAPED = "qz-e2e-escaped"
HOSTILE_MEMBERS = {
    "dot-dot": {"../" + ESCAPED: "x"},
    "dot-dot twice": {"../../" + ESCAPED: "x"},
    "dot-dot inside": {"lib/../../" + ESCAPED: "x"},
    "absolute": {"{outside}/" + ESCAPED: "x"},
    "link to /etc": {"lib": ("link", "/etc"), "lib/" + ESCAPED: "x"},
    "link out by name": {"lib": ("link", "{outside}"), "lib/" + ESCAPED: "x"},
    "link out by dot-dot": {"lib": ("link", "../../outside"), "lib/" + ESCAPED: "x"},
    "below a link inside": {"sub/keep": "x", "lib": ("link", "sub"), "lib/" + ESCAPED: "x"},
}
# The trace line that names the member refused, and why.
REFUSED = re.compile(r'qz-trace \d+ ms: (agent archive|payload): \d+ bytes written into \S+: '
                     r'"[^"]+" (would lie outside the destination|'
                     r'is a link that leads out of the destination|lies below a link)')


def hostile_archive(path: Path, case: str, outside: Path, first: dict[str, str]) -> Path:
    """The archive of HOSTILE_MEMBERS[case] after the members `first`
    (written with Python's zipfile: zip(1) would not store such names)."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, content in first.items():
            archive.writestr(name, content)
        for name, content in HOSTILE_MEMBERS[case].items():
            name = name.format(outside=outside)
            if isinstance(content, tuple):
                entry = zipfile.ZipInfo(name)
                entry.create_system = 3
                entry.external_attr = 0o120777 << 16
                archive.writestr(entry, content[1].format(outside=outside))
            else:
                archive.writestr(name, content)
    return path


TRACE = {"QZ_BOOTSTRAP_TRACE": "1"}


def tree(root: Path) -> set[str]:
    """Every path below `root`, links not followed."""
    return {str(Path(directory, name).relative_to(root))
            for directory, names, files in os.walk(root) for name in names + files}


def assert_refused(run: Run, lines: list[str]) -> None:
    """A traced run that failed with `lines`, having refused a hostile member."""
    assert run.returncode == 255
    assert [line for line in run.lines if not line.startswith("qz-trace ")] == lines
    assert any(REFUSED.fullmatch(line) for line in run.lines), run.lines
    assert run.agent_args is None
    assert run.scratch_left == []


def assert_nothing_escaped(before: set[str], after: set[str], allowed: set[str] = frozenset()):
    """Nothing new below the test's root but `allowed`, and nothing in /etc."""
    assert after - before <= allowed, sorted(after - before - allowed)
    assert not Path("/etc", ESCAPED).exists()


@pytest.mark.parametrize("case", list(HOSTILE_MEMBERS))
@pytest.mark.parametrize("source", ["carried", "downloaded"])
def test_agent_archive_cannot_write_outside(world: World, nginx: Nginx, source: str, case: str):
    """Carried, the agent unpacks into the scratch directory; downloaded
    (no key), into a directory beside the cached agent. Either way nothing
    lands above it, and the cache keeps no agent and no record."""
    outside = world.root / "outside"
    outside.mkdir()
    archive = hostile_archive(world.root / "hostile.zip", case, outside,
                              {"install": RECORDING_AGENT})
    if source == "carried":
        installer = world.installer(agent=archive)
    else:
        shutil.copy2(archive, nginx.docroot / "agent.zip")
        installer = world.installer(url=nginx.http_url("/agent.zip"))
    before = tree(world.root)
    assert_refused(world.run(installer, env=TRACE), AGENT_DAMAGED)
    if source == "carried":
        assert_nothing_escaped(before, tree(world.root))
    else:
        # The cache's levels and its lock file, and in the cache nothing else.
        levels = [Path("home", *CACHE_RELATIVE.parts[:i])
                  for i in range(1, len(CACHE_RELATIVE.parts) + 1)]
        assert_nothing_escaped(before, tree(world.root),
                               {str(p) for p in levels} | {str(levels[-1] / ".lock")})
    # The genuine agent from the same place still installs.
    if source == "downloaded":
        shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    else:
        installer = world.installer(agent=world.agent)
    assert (world.run(installer).returncode, world.record.exists()) == (0, True)


@pytest.mark.parametrize("case", list(HOSTILE_MEMBERS))
def test_payload_cannot_write_outside(world: World, case: str):
    """A payload of the right members and a hostile one is a damaged
    installer: refused whole, with nothing written above the scratch
    directory and nothing run."""
    outside = world.root / "outside"
    outside.mkdir()
    payload = hostile_archive(world.root / "payload.zip", case, outside, {
        "bundle.zip": world.bundle.read_bytes(), "InstallAgent.zip": world.agent.read_bytes(),
        "installAgentURL.txt": "https://127.0.0.1:9/agent.zip"})
    shipped = world.root / "hostile.bin"
    shipped.write_bytes(BOOTSTRAP.read_bytes() + payload.read_bytes())
    # zip -A moves the payload's offsets past the bootstrap in front.
    subprocess.run(["zip", "-q", "-A", str(shipped)], check=True)
    shipped.chmod(0o755)
    before = tree(world.root)
    assert_refused(world.run(shipped, env=TRACE), PAYLOAD_DAMAGED)
    assert_nothing_escaped(before, tree(world.root))


def test_noexec_tmp_still_installs(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    carried = world.run(world.installer(agent=world.agent), tmp_options="noexec")
    assert (carried.returncode, carried.stderr) == (0, b"")
    downloaded = world.run(world.installer(url=nginx.http_url("/agent.zip")), home=None,
                           tmp_options="noexec")
    assert (downloaded.returncode, downloaded.stderr) == (0, b"")


# --- A download that cannot fill the disk --------------------------------------------------

CURLE_FILESIZE_EXCEEDED = 63
MIB = 1024 * 1024
TAG = [("ETag", '"1"')]
OUT_OF_ROOM = [
    "Error: Not enough free space in /tmp to download the install agent.",
    "Free some space there, or set TMPDIR to a directory with more room, and run the "
    "installer again.", "Installation failed."]


def unannounced(body: bytes, **more) -> Reply:
    """A GET's answer that announces no length: its body ends when the server
    closes the connection."""
    return Reply(200, headers=TAG, body=body, send_content_length=False, close=True, **more)


def marking_agent(world: World) -> bytes:
    """An agent larger than world.agent that would run and leave a mark."""
    return world.agent_archive("large.zip", "#!/bin/sh\ntouch {}\n".format(world.root / "ran"),
                               {"blob": os.urandom(64 * 1024)}).read_bytes()


def test_an_unannounced_body_is_no_longer_than_the_head_announced(world: World,
                                                                  fault_server: FaultServer):
    """The HEAD announces a small archive; the GET announces nothing and
    brings a larger one."""
    small = world.agent.read_bytes()
    fault_server.route("/a.zip", head=Reply(200, headers=TAG, content_length=len(small)),
                       get=unannounced(marking_agent(world)))
    run = world.run(world.installer(url=fault_server.url("/a.zip")))
    assert run.returncode == 255
    assert run.lines == download_failure(curl_text(CURLE_FILESIZE_EXCEEDED)) + [
        "Installation failed."]
    assert not (world.root / "ran").exists()
    assert run.scratch_left == []


def test_the_gets_own_length_bounds_its_body(world: World, fault_server: FaultServer):
    """The HEAD was answered for the old release, the GET for a new, larger
    one that announces its own length: the new one is fetched and run."""
    fault_server.route("/a.zip", head=Reply(200, headers=TAG,
                                            content_length=len(world.agent.read_bytes())),
                       get=Reply(200, headers=TAG, body=marking_agent(world)))
    run = world.run(world.installer(url=fault_server.url("/a.zip")))
    assert (run.returncode, run.stderr) == (0, b"")
    assert (world.root / "ran").exists()


def test_an_unannounced_body_is_bounded_by_the_room_left(world: World,
                                                         fault_server: FaultServer):
    """No length in the HEAD's answer nor in the GET's: the room where the
    archive is written bounds it, so the transfer ends before the disk is
    full, and says that the room ran out."""
    fault_server.route("/a.zip", head=Reply(200, raw_header_lines=[b"Content-Length: 0\r\n"]),
                       get=unannounced(bytes(3 * MIB)))
    run = world.run(world.installer(url=fault_server.url("/a.zip")), tmpfs_size="1m")
    assert (run.returncode, run.lines) == (255, OUT_OF_ROOM)


def test_an_endless_body_leaves_room_for_others(world: World, fault_server: FaultServer):
    """A GET that announces no length and does not end (64 MiB here, four
    times the file system) on a /tmp of 16 MiB: it stops at the room left
    less the reserve, which on a file system this small is half the room
    (the payload took a few blocks), so others can still write there. The
    trace tells what was free when the transfer stopped, before the run
    removed the archive."""
    fault_server.route("/a.zip", head=Reply(200, headers=TAG),
                       get=unannounced(b"", then_repeat=bytes(MIB), repeat_count=64))
    run = world.run(world.installer(url=fault_server.url("/a.zip")), tmpfs_size="16m", env=TRACE)
    assert run.returncode == 255
    assert [line for line in run.lines if not line.startswith("qz-trace ")] == OUT_OF_ROOM
    free = [int(match[1]) for line in run.lines
            if (match := re.search(r": GET .*, (\d+) bytes left free(,|$)", line))]
    assert len(free) == 1, run.lines
    assert free[0] >= 7 * MIB, run.lines
