"""Attacks on the per-user agent cache by another local user (`daemon`) or by
whoever answers plain HTTP, against a victim (root, or `nobody`) who runs a
genuine installer. The planted agent must never run, neither user's files may
change, and the genuine path must still work."""

from __future__ import annotations

import os
import re
import shutil
import signal
import struct
import subprocess
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from conftest import CACHE_RELATIVE, World, ship
from installer import make_zip
from fault_server import FaultServer, Reply
from messages import AGENT_DAMAGED, WAITING
from servers import Nginx, TestCA
from support import setpriv_prefix, wait_for

ATTACKER = "daemon"
NO_WORK_DIRECTORY = ("Error: Could not create a private working directory in /tmp. Free some "
                     "space there and rerun the installer.")

# The agent that an attacker plants: leaves a mark where the test looks.
PLANTED_AGENT = "#!/bin/sh\ntouch {mark}\nexit 0\n"

# A genuine agent that says which archive it came from, optionally waits until
# the file QZ_TEST_HOLD exists, and then checks that its own directory is
# still whole.
MARKED_AGENT = r"""#!/bin/sh
record=${QZ_TEST_RECORD:?}
here=$(dirname "$0")
printf '%s\0' "$0" > "$record"
cat "$here/marker" > "$record.marker"
: > "$record.started"
while [ -n "${QZ_TEST_HOLD:-}" ] && [ ! -e "$QZ_TEST_HOLD" ]; do sleep 0.05; done
if [ "$(cat "$here/marker" 2>/dev/null)" = "$(cat "$record.marker")" ] && [ -f "$here/install" ]
then echo intact > "$record.check"; else echo disturbed > "$record.check"; fi
exit 0
"""


@pytest.fixture(autouse=True)
def needs_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")


def as_attacker(*command: str, group: str = ATTACKER, **popen) -> subprocess.Popen:
    return subprocess.Popen(setpriv_prefix(ATTACKER, group) + list(command), **popen)


def attacker_does(script: str, *args: str, group: str = ATTACKER) -> None:
    assert as_attacker("sh", "-c", script, "sh", *args, group=group).wait() == 0


def snapshot(root: Path) -> dict:
    """Every entry below `root`: kind, owner, mode and content (links not followed)."""
    found = {}
    if not root.exists() and not root.is_symlink():
        return found
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = Path(directory, name)
            info = path.lstat()
            content = os.readlink(path) if path.is_symlink() else (
                path.read_bytes() if path.is_file() else None)
            found[str(path.relative_to(root))] = (info.st_mode, info.st_uid, content)
    return found


def genuine_record(nginx: Nginx, url: str) -> bytes:
    return f"ETag: {nginx.etag('agent.zip')}\r\n{url}\n".encode()


def planted_template(world: World, record: bytes) -> Path:
    """A cache subtree as an attacker would plant it, current for the genuine
    installer's request, for the attacker to copy into place."""
    template = world.root / "template"
    agent = template / "installagent"
    agent.mkdir(parents=True)
    (agent / "install").write_text(PLANTED_AGENT.format(mark=world.root / "pwned"))
    (agent / "install").chmod(0o755)
    (template / ".validatestring").write_bytes(record)
    subprocess.run(["chmod", "-R", "a+rX", str(template)], check=True)
    return template


@dataclass
class Attack:
    name: str
    # Prepares the attack and returns (the victim's HOME, the attacker's directory).
    setup: Callable[[World, Path], tuple[str, Path]]
    victim_is_nobody: bool = False


def plant(target: Path, template: Path, group: str = ATTACKER) -> None:
    attacker_does('mkdir -p "$1" && cp -R "$2/." "$1/"', str(target), str(template), group=group)


def home_of_another_user(world: World, template: Path):
    # As after `sudo -E`: HOME still names the invoking user's home.
    home = world.root / "daemon-home"
    attacker_does('mkdir -m 755 "$1"', str(home))
    plant(home / CACHE_RELATIVE, template)
    return str(home), home


def home_shared_through_its_group(world: World, template: Path):
    # nobody's home, writable by nobody's own group, which the attacker shares.
    home = world.root / "group-home"
    home.mkdir()
    shutil.chown(home, user="nobody", group="nogroup")
    home.chmod(0o775)
    plant(home / CACHE_RELATIVE, template, group="nogroup")
    return str(home), home / ".veltra"


def veltra_links_into_a_shared_directory(world: World, template: Path):
    shared = world.root / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    plant(shared / "veltra" / CACHE_RELATIVE.relative_to(".veltra"), template)
    (world.home / ".veltra").symlink_to(shared / "veltra")
    return str(world.home), shared


def veltra_links_into_the_attackers_directory(world: World, template: Path):
    # Nothing planted: root must not be made to create directories in there.
    theirs = world.root / "theirs"
    attacker_does('mkdir -m 777 "$1"', str(theirs))
    (world.home / ".veltra").symlink_to(theirs)
    return str(world.home), theirs


def home_created_first_by_the_attacker(world: World, template: Path):
    home = world.root / "not-yet"
    plant(home / CACHE_RELATIVE, template)
    return str(home), home


def empty_home_created_first_by_the_attacker(world: World, template: Path):
    home = world.root / "not-yet"
    attacker_does('mkdir -m 777 "$1"', str(home))
    return str(home), home


def sticky_home_of_another_user(world: World, template: Path):
    home = world.root / "sticky"
    attacker_does('mkdir -m 1777 "$1"', str(home))
    plant(home / CACHE_RELATIVE, template)
    return str(home), home


def unwritable_home(path: str):
    def setup(world: World, template: Path):
        return path, world.root / "nothing-of-the-attackers"
    return setup


ATTACKS = [
    Attack("home-of-another-user", home_of_another_user),
    Attack("home-shared-through-its-group", home_shared_through_its_group, victim_is_nobody=True),
    Attack("veltra-links-into-a-shared-directory", veltra_links_into_a_shared_directory),
    Attack("veltra-links-into-the-attackers-directory", veltra_links_into_the_attackers_directory),
    Attack("home-created-first-by-the-attacker", home_created_first_by_the_attacker),
    Attack("empty-home-created-first-by-the-attacker", empty_home_created_first_by_the_attacker),
    Attack("sticky-home-of-another-user", sticky_home_of_another_user),
    Attack("nobody-with-a-missing-home", unwritable_home("/nonexistent"), victim_is_nobody=True),
    Attack("nobody-with-roots-home", unwritable_home("/root"), victim_is_nobody=True),
]


@pytest.fixture
def shared_root(world: World) -> World:
    """The test's directory as a shared sticky directory that only root owns,
    as /tmp or /home would be: trusted itself, so each attack is judged on
    its own level."""
    world.root.chmod(0o1777)
    return world


@pytest.mark.parametrize("attack", ATTACKS, ids=[a.name for a in ATTACKS])
def test_planted_cache_never_runs(shared_root: World, nginx: Nginx, attack: Attack):
    world = shared_root
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    url = nginx.http_url("/agent.zip")
    installer = world.installer(url=url)
    home, attackers = attack.setup(world, planted_template(world, genuine_record(nginx, url)))
    before = snapshot(attackers)

    run = world.run(installer, home=home, as_nobody=attack.victim_is_nobody)
    assert (run.returncode, run.stderr) == (0, b"")
    assert not (world.root / "pwned").exists()
    # The genuine agent was fetched and ran from the run's own directory, silently.
    assert run.agent_path.startswith("/tmp/qz")
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "GET"]
    # The attacker's files are as they were, and nothing was added among them.
    assert snapshot(attackers) == before


def test_private_home_keeps_its_cache(shared_root: World, nginx: Nginx):
    """The genuine path beside the attacks: a home of the victim's own."""
    world = shared_root
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    nginx.clear_requests()
    second = world.run(installer)
    assert (second.returncode, second.stderr) == (0, b"")
    assert second.agent_path == str(world.cache / "installagent" / "install")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200)]


def test_swapped_veltra_in_a_sticky_home_of_another_user(shared_root: World, nginx: Nginx):
    """The owner of a sticky HOME may rename anything in it: the attacker
    swaps each .veltra that appears for a link to a planted cache, while the
    victim installs again and again."""
    world = shared_root
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    url = nginx.http_url("/agent.zip")
    installer = world.installer(url=url)
    home = world.root / "sticky"
    attacker_does('mkdir -m 1777 "$1"', str(home))
    planted = world.root / "planted"
    plant(planted / CACHE_RELATIVE.relative_to(".veltra"),
          planted_template(world, genuine_record(nginx, url)))
    swapper = as_attacker("sh", "-c", r'''
        n=0
        while :; do
            if [ -d "$1/.veltra" ] && [ ! -L "$1/.veltra" ]; then
                n=$((n + 1)); mv "$1/.veltra" "$1/old$n" 2>/dev/null && ln -s "$2" "$1/.veltra"
            fi
        done''', "sh", str(home), str(planted))
    try:
        for _ in range(10):
            run = world.run(installer, home=str(home))
            assert (run.returncode, run.stderr) == (0, b"")
            assert not (world.root / "pwned").exists()
    finally:
        swapper.kill()
        swapper.wait()
    # The victim made nothing in the attacker's home.
    assert list(home.iterdir()) == []


def test_no_private_directory_never_unpacks_beside_the_executable(shared_root: World):
    """Another user who can fill /tmp (here: it cannot be written) and write
    where the installer lies puts an agent archive there."""
    world = shared_root
    downloads = world.root / "downloads"
    downloads.mkdir()
    downloads.chmod(0o1777)
    shipped = downloads / "setup.bin"
    shutil.copy2(world.installer(url="https://127.0.0.1:9/agent.zip"), shipped)
    planted = world.agent_archive("planted.zip",
                                  PLANTED_AGENT.format(mark=world.root / "pwned"))
    attacker_does('cp "$1" "$2"', str(planted), str(downloads / "InstallAgent.zip"))
    before = snapshot(downloads)

    run = world.run(shipped, readonly_tmp=True)
    assert (run.returncode, run.lines) == (255, [NO_WORK_DIRECTORY, "Installation failed."])
    assert not (world.root / "pwned").exists()
    assert snapshot(downloads) == before


@pytest.mark.parametrize("carried", [False, True], ids=["downloaded", "carried"])
def test_test_mode_takes_only_the_payloads_agent(shared_root: World, nginx: Nginx, carried: bool):
    """Test mode unpacks beside the executable; another user who can write
    there plants an archive under a name that counts for a carried agent.
    Only the payload's own member may be taken for one: root's run fetches
    its agent, or runs the one it carries."""
    world = shared_root
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    downloads = world.root / "downloads"
    downloads.mkdir()
    downloads.chmod(0o1777)
    shipped = downloads / "setup.bin"
    shutil.copy2(world.installer(url=nginx.http_url("/agent.zip"),
                                 agent=world.agent if carried else None), shipped)
    planted = world.agent_archive("planted.zip",
                                  PLANTED_AGENT.format(mark=world.root / "pwned"))
    attacker_does('cp "$1" "$2"', str(planted), str(downloads / "InstallAgent_zz.zip"))

    run = world.run(shipped, env={"__QZ_BOOTSTRAP_INSTALLER_UNITTEST__": ""})
    assert (run.returncode, run.stderr) == (0, b"")
    assert not (world.root / "pwned").exists()
    # A fetched agent goes to the cache, as in any run.
    assert run.agent_path == str(downloads / "install" if carried else
                                 world.cache / "installagent" / "install")
    assert [m for m, _, _ in nginx.requests()] == ([] if carried else ["HEAD", "GET"])


def marked_archive(world: World, marker: str) -> Path:
    return world.agent_archive(f"{marker}.zip", MARKED_AGENT, {"marker": marker})


def marker_of(record: Path) -> str | None:
    path = Path(f"{record}.marker")
    return path.read_text() if path.exists() else None


def test_agent_fetched_over_plain_http_is_not_reused_over_https(world: World, nginx: Nginx,
                                                                 fault_server: FaultServer,
                                                                 test_ca: TestCA):
    """One run whose agent came over plain HTTP, where anyone on the path can
    answer with the genuine ETag and an agent of their own; later HTTPS runs
    must fetch the genuine agent."""
    shutil.copy2(marked_archive(world, "genuine"), nginx.docroot / "agent.zip")
    fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", nginx.etag("agent.zip"))]),
                       get=Reply(200, body=marked_archive(world, "on-path").read_bytes()))
    installer = world.installer(url=nginx.https_url("/agent.zip"))
    plain = world.run(installer, env={"QZ_INTERNAL_INSTALL_AGENT_URL": fault_server.url(
        "/agent.zip")})
    assert plain.returncode == 0 and marker_of(world.record) == "on-path"

    for _ in range(2):
        run = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
        assert (run.returncode, run.stderr) == (0, b"")
        assert marker_of(world.record) == "genuine"
    # Fetched once over HTTPS, then revalidated.
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "GET", "HEAD"]


def test_another_url_with_the_same_etag_is_not_reused(world: World, fault_server: FaultServer):
    """Two installers for one release whose servers give the same ETag."""
    for path, marker in (("/theirs.zip", "theirs"), ("/ours.zip", "ours")):
        # Both answers carry the tag, as a server's do: the record keeps the GET's.
        fault_server.route(path, head=Reply(200, headers=[("ETag", '"same"')]),
                           get=Reply(200, headers=[("ETag", '"same"')],
                                     body=marked_archive(world, marker).read_bytes()))
    theirs = world.installer(url=fault_server.url("/theirs.zip"), name="theirs.bin")
    ours = world.installer(url=fault_server.url("/ours.zip"), name="ours.bin")
    for installer, marker in ((theirs, "theirs"), (ours, "ours"), (ours, "ours"),
                              (theirs, "theirs")):
        run = world.run(installer)
        assert (run.returncode, run.stderr) == (0, b"")
        assert marker_of(world.record) == marker
    assert fault_server.requests == [
        ("HEAD", "/theirs.zip"), ("GET", "/theirs.zip"), ("HEAD", "/ours.zip"),
        ("GET", "/ours.zip"), ("HEAD", "/ours.zip"), ("HEAD", "/theirs.zip"),
        ("GET", "/theirs.zip")]


def test_failed_unpack_is_not_reused(world: World, nginx: Nginx):
    """An archive whose unpack fails after its entry script was written (as
    when the disk fills or the run is interrupted at the last member): here
    its last member's bytes changed on the way, which their CRC-32 shows."""
    genuine = marked_archive(world, "genuine")
    data = bytearray(genuine.read_bytes())
    with zipfile.ZipFile(genuine) as archive:
        assert [m.filename for m in archive.infolist()] == ["install", "marker"]
        last = archive.getinfo("marker")
    name_length, extra_length = struct.unpack_from("<HH", data, last.header_offset + 26)
    data[last.header_offset + 30 + name_length + extra_length] ^= 0x01
    (nginx.docroot / "agent.zip").write_bytes(bytes(data))
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    failed = world.run(installer, env={"QZ_BOOTSTRAP_TRACE": "1"})
    assert failed.returncode == 255
    assert [line for line in failed.lines if not line.startswith("qz-trace ")] == AGENT_DAMAGED
    # The entry script was written before the bad member was found.
    refused = re.compile(r"qz-trace \d+ ms: agent archive: [1-9]\d* bytes written into "
                         rf"{re.escape(str(world.cache))}/\S+: \"marker\" has damaged data .+")
    assert any(refused.fullmatch(line) for line in failed.lines), failed.lines
    # Nothing but the lock file.
    assert sorted(p.name for p in world.cache.iterdir()) == [".lock"]

    shutil.copy2(genuine, nginx.docroot / "agent.zip")
    nginx.clear_requests()
    run = world.run(installer)
    assert (run.returncode, run.stderr) == (0, b"")
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "GET"]
    assert run.agent_path == str(world.cache / "installagent" / "install")


def waiting_line_in(path: Path) -> Callable[[], bool]:
    return lambda: path.exists() and WAITING.encode() in path.read_bytes()


@pytest.mark.parametrize("interrupted", [False, True], ids=["waits", "interrupted-while-waiting"])
def test_update_never_replaces_a_running_agent(world: World, nginx: Nginx, interrupted: bool):
    served = nginx.docroot / "agent.zip"
    shutil.copy2(marked_archive(world, "v1"), served)
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    first_record = world.root / "first"
    hold = world.root / "hold"
    first = world.start(installer, env={"QZ_TEST_RECORD": str(first_record),
                                        "QZ_TEST_HOLD": str(hold)})
    wait_for(lambda: Path(f"{first_record}.started").exists(), timeout=60)
    record = (world.cache / ".validatestring").read_bytes()

    # A new agent on the server while the first one runs.
    shutil.copy2(marked_archive(world, "v2"), served)
    os.utime(served, (1_000_000_000, 1_000_000_000))
    nginx.clear_requests()
    second_record = world.root / "second"
    second_errors = world.root / "second.err"
    with open(second_errors, "wb") as errors:
        second = world.start(installer, env={"QZ_TEST_RECORD": str(second_record)},
                             stderr=errors)
    # It says that it waits, and it does: the running agent is not replaced.
    wait_for(waiting_line_in(second_errors), timeout=60)
    assert second.poll() is None
    if interrupted:
        os.kill(second.pid, signal.SIGINT)
    else:
        hold.touch()
    second_run = world.finish(second, timeout=60)
    if interrupted:
        # Ctrl-C ends the wait at once, not when the cache is free.
        assert first.poll() is None
        hold.touch()
    first_run = world.finish(first, timeout=60)

    assert (first_run.returncode, first_run.stderr) == (0, b"")
    assert Path(f"{first_record}.check").read_text() == "intact\n"
    waited = second_errors.read_text().split("\n")[:-1]
    if interrupted:
        assert (second_run.returncode, waited) == (255, [WAITING, "Installation failed."])
        # It changed nothing: the first agent and its record are still the cache.
        assert nginx.requests() == [("HEAD", "/agent.zip", 200)]
        assert (world.cache / ".validatestring").read_bytes() == record
        assert (world.cache / "installagent" / "marker").read_text() == "v1"
    else:
        assert (second_run.returncode, waited) == (0, [WAITING])
        assert marker_of(second_record) == "v2"
        assert (world.cache / "installagent" / "marker").read_text() == "v2"


# An agent that first runs the installer QZ_TEST_INNER (whose own agent must
# not do the same), then says where it ran from.
NESTING_AGENT = r"""#!/bin/sh
inner=${QZ_TEST_INNER:-}
if [ -n "$inner" ]; then
    QZ_TEST_INNER= QZ_TEST_RECORD="$QZ_TEST_RECORD.inner" "$inner" || exit 1
fi
printf '%s\0' "$0" > "$QZ_TEST_RECORD"
exit 0
"""


@pytest.mark.parametrize("same_url", [True, False], ids=["same-url", "another-url"])
def test_an_agent_that_runs_another_installer_of_the_release(world: World, nginx: Nginx,
                                                              same_url: bool):
    """The outer run holds the cache while its agent runs; an inner run that
    must change the cache does without it after a bounded wait, instead of
    waiting forever for a run that waits for it."""
    shutil.copy2(world.agent_archive("nesting.zip", NESTING_AGENT), nginx.docroot / "agent.zip")
    shutil.copy2(world.agent_archive("other.zip", NESTING_AGENT), nginx.docroot / "other.zip")
    outer = world.installer(url=nginx.http_url("/agent.zip"))
    inner = outer if same_url else world.installer(url=nginx.http_url("/other.zip"),
                                                   name="inner.bin")
    record = (world.cache / ".validatestring")

    run = world.run(outer, env={"QZ_TEST_INNER": str(inner)}, timeout=60)
    entry = str(world.cache / "installagent" / "install")
    inner_path = Path(f"{world.record}.inner").read_bytes().split(b"\0")[0].decode()
    assert run.returncode == 0
    assert run.agent_path == entry
    if same_url:
        assert (run.lines, inner_path) == ([], entry)
    else:
        assert run.lines == [WAITING]
        assert inner_path.startswith("/tmp/qz")
    # The cache is still the outer run's.
    assert record.read_bytes() == genuine_record(nginx, nginx.http_url("/agent.zip"))
    assert run.scratch_left == []


def end_group(leader: subprocess.Popen) -> None:
    """Ends a process started as the leader of its own group, and its
    children (flock's command holds the lock too)."""
    os.killpg(leader.pid, signal.SIGKILL)
    leader.wait()


def test_a_stuck_run_of_the_same_user_holds_the_cache(world: World, nginx: Nginx):
    """A run of this user that never lets go of the cache (stopped, hung)."""
    shutil.copy2(marked_archive(world, "v1"), nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    before = snapshot(world.cache)
    ready = world.root / "ready"
    stuck = subprocess.Popen(["flock", "-x", str(world.cache / ".lock"), "sh", "-c",
                              'touch "$0"; exec sleep 600', str(ready)], process_group=0)
    try:
        wait_for(ready.exists)
        nginx.clear_requests()
        run = world.run(installer, timeout=60)
    finally:
        end_group(stuck)
    assert (run.returncode, run.lines) == (0, [WAITING])
    # It installed from an agent of its own, and left the cache as it was.
    assert run.agent_path.startswith("/tmp/qz")
    assert marker_of(world.record) == "v1"
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "GET"]
    assert snapshot(world.cache) == before


def test_another_user_cannot_hold_the_cache(world: World, nginx: Nginx):
    """Cache levels that others can search (made by `mkdir -p` under umask
    022): another user can open the cache root and lock it, but not the lock
    file, so the victim's runs go on as usual."""
    subprocess.run(["sh", "-c", 'umask 022 && mkdir -p "$1"', "sh", str(world.cache)], check=True)
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    drop = world.root / "drop"
    drop.mkdir()
    drop.chmod(0o1777)
    ready = drop / "ready"
    holder = as_attacker("flock", "-x", str(world.cache), "sh", "-c", 'touch "$0"; exec sleep 600',
                         str(ready), process_group=0)
    try:
        wait_for(ready.exists)
        # The lock file cannot even be opened by them.
        assert as_attacker("flock", "-n", str(world.cache / ".lock"), "true",
                           stderr=subprocess.DEVNULL).wait() != 0
        run = world.run(installer, timeout=60)
    finally:
        end_group(holder)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_path == str(world.cache / "installagent" / "install")


def test_url_without_a_scheme_is_https(world: World, nginx: Nginx, fault_server: FaultServer,
                                       test_ca: TestCA):
    """libcurl would guess plain HTTP for it. make-installer refuses such a
    URL, so it comes from the override variable."""
    installer = world.installer()

    def run_without_scheme(url: str, **options):
        return world.run(installer, env={"QZ_INTERNAL_INSTALL_AGENT_URL": url.split("://")[1]},
                         **options)

    fault_server.route("/a.zip", Reply(200, body=world.agent.read_bytes()))
    plain_server = run_without_scheme(fault_server.url("/a.zip"))
    assert plain_server.returncode == 255
    assert fault_server.requests == []
    assert plain_server.agent_args is None

    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    run = run_without_scheme(nginx.https_url("/agent.zip"), ca_bundle=test_ca.bundle_with_ca)
    assert (run.returncode, run.stderr) == (0, b"")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200)]


def test_tmp_that_others_can_change_is_not_used(shared_root: World):
    """A /tmp that is not sticky and that another user owns: they could swap
    the agent archive between its check and its unpacking."""
    world = shared_root
    planted = world.agent_archive("planted.zip", PLANTED_AGENT.format(mark=world.root / "pwned"))
    installer = world.installer(agent=planted)
    shutil.chown(world.tmp, user=ATTACKER, group=ATTACKER)
    world.tmp.chmod(0o755)
    run = world.run(installer)
    assert (run.returncode, run.lines) == (255, [NO_WORK_DIRECTORY, "Installation failed."])
    assert not (world.root / "pwned").exists()
    assert list(world.tmp.iterdir()) == []


@pytest.mark.parametrize("home", ["cache", "no-cache"])
def test_the_unpacked_archive_is_the_verified_one(world: World, fault_server: FaultServer,
                                                  home: str):
    """The attacker wins the race at its worst moment for a reader that goes
    by the archive's path: while the download is held half-way, that path is
    made to name the attacker's archive (a new file renamed over it, as
    anyone who can write the directory could). The run goes on with the
    file it created, which it never reopens."""
    genuine = marked_archive(world, "genuine").read_bytes()
    planted = world.agent_archive("planted.zip", PLANTED_AGENT.format(mark=world.root / "pwned"))
    tag = [("ETag", '"v1"')]
    fault_server.route("/agent.zip", head=Reply(200, headers=tag, body=genuine),
                       get=Reply(200, headers=tag, body=genuine, hold_after=len(genuine) // 2))
    proc = world.start(world.installer(url=fault_server.url("/agent.zip")),
                       home=True if home == "cache" else str(world.root / "no-such-home"))
    try:
        [archive] = wait_for(lambda: ("GET", "/agent.zip") in fault_server.requests
                             and list(world.tmp.glob("qz*/InstallAgent.zip")))
        shutil.copy2(planted, f"{archive}.new")
        os.rename(f"{archive}.new", archive)
    finally:
        fault_server.release()
    run = world.finish(proc)
    assert (run.returncode, run.stderr) == (0, b"")
    assert not (world.root / "pwned").exists()
    assert marker_of(world.record) == "genuine"


# --- The agent's entry script -------------------------------------------------------------

@pytest.mark.parametrize("target", ["another user's file", "a file of the archive"])
@pytest.mark.parametrize("path", ["carried", "no-cache", "cache"])
def test_an_entry_script_that_is_a_link_is_refused(shared_root: World, nginx: Nginx, path: str,
                                                   target: str):
    """An agent archive whose `install` is a symbolic link: to a file that
    another user controls, which leads out of the agent's directory and so
    is a damaged archive, or to a file of the archive, which unpacks but is
    no entry script that the installer starts."""
    world = shared_root
    pwned = world.root / "pwned"
    if target == "another user's file":
        drop = world.root / "drop"
        drop.mkdir()
        drop.chmod(0o1777)
        evil = drop / "evil"
        attacker_does('printf "%s\\n" "#!/bin/sh" "touch $2" > "$1"', str(evil), str(pwned))
        files, expected = {"marker": "linked"}, AGENT_DAMAGED
    else:
        evil = "evil.sh"
        files = {"marker": "linked", evil: f"#!/bin/sh\ntouch {pwned}\n"}
        expected = ["Failed to initialize the install agent.", "Installation failed."]
    linked = world.root / "linked.zip"
    make_zip(linked, files, symlinks={"install": str(evil)})
    shutil.copy2(linked, nginx.docroot / "agent.zip")
    if path == "carried":
        installer = ship(world.root / "carried.bin", {
            "bundle.zip": world.bundle.read_bytes(),
            "installAgentURL.txt": b"https://127.0.0.1:9/agent.zip",
            "InstallAgent.zip": linked.read_bytes()})
    else:
        installer = world.installer(url=nginx.http_url("/agent.zip"))
    run = world.run(installer, home=str(world.root / "no-such-home") if path == "no-cache"
                    else True)
    assert (run.returncode, run.lines) == (255, expected)
    assert not pwned.exists()
