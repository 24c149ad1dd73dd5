"""A GET of the agent archive that the line cuts after some of its body came
is taken up where it stopped, up to three times: the rest is asked for with
`Range` and `If-Range` (the first answer's ETag), a 206 of exactly that rest
continues the file, a 200 (the archive changed, or the server has no ranges)
starts it anew, anything else fails. The fault server cuts the first GET at
half; what it answers next is each case's data."""

from __future__ import annotations

import gzip
import random
import signal
import subprocess
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from conftest import RECORDING_AGENT, World, curl_text
from fault_server import FaultServer, Reply
from installer import LONG_PAUSE_BOOTSTRAP, agent_script
from messages import FAILED, download_failure
from servers import Nginx
from signing import KeyPair, make_key_pair, sign
from support import wait_for
from terminal import Terminal, installer_command

CURLE_PARTIAL_FILE = 18
CURLE_RANGE_ERROR = 33
CURLE_FILESIZE_EXCEEDED = 63

PATH = "/agent.zip"
TRACE = {"QZ_BOOTSTRAP_TRACE": "1"}
# Stored bytes that do not compress, so that half of the archive lies in them.
BLOB = random.Random(20240611).randbytes(200_000)


def tagged(tag: str) -> list[tuple[str, str]]:
    return [("ETag", tag)]


def release(world: World, number: str, script: str = RECORDING_AGENT,
            blob: bytes = BLOB) -> Path:
    """An agent archive that says which release it is."""
    return world.agent_archive(f"release-{number}.zip", script,
                               {"release": number, "blob": blob})


def first_get_cut(archive: bytes, tag: str = '"v1"', status: int = 200) -> Reply:
    """The first GET's answer: the whole archive announced, half of it sent."""
    return Reply(status, headers=tagged(tag) if tag else [], body=archive,
                 drop_after=len(archive) // 2)


def gets(server: FaultServer) -> list[dict[str, str]]:
    """The headers of every GET of the archive, in order."""
    return [r.headers for r in server.received if (r.method, r.path) == ("GET", PATH)]


def assert_installed(world: World, archive: Path) -> None:
    """The cached agent holds exactly the archive's members, byte for byte."""
    installed = world.cache / "installagent"
    with zipfile.ZipFile(archive) as members:
        for name in members.namelist():
            assert (installed / name).read_bytes() == members.read(name), name
    assert sorted(p.name for p in installed.iterdir()) == sorted(members.namelist())


def traced(lines: list[str]) -> tuple[list[str], list[str]]:
    """The trace's decisions, and the other lines."""
    decisions = [line.split(" ms: ", 1)[1] for line in lines if line.startswith("qz-trace ")]
    return decisions, [line for line in lines if not line.startswith("qz-trace ")]


@pytest.fixture(scope="module")
def vendor_key(tmp_path_factory: pytest.TempPathFactory) -> KeyPair:
    return make_key_pair(tmp_path_factory.mktemp("keys"), "vendor")


# --- Taken up: the run succeeds with what the second answer brings -----------------------


@dataclass
class TakenUp:
    name: str
    # The second GET's answer, given the archive that was cut ("21") and a
    # newer one ("22").
    then: Callable[[bytes, bytes], Reply]
    installs: str  # the release that runs
    tag: str  # the ETag that the record keeps
    status: int  # the second GET's answer


TAKEN_UP = [
    TakenUp("rest-served", lambda old, new: Reply(200, headers=tagged('"v1"'), body=old,
                                                  ranges=True), "21", '"v1"', 206),
    # If-Range names the old bytes: the server sends the new archive whole.
    TakenUp("archive-changed", lambda old, new: Reply(200, headers=tagged('"v2"'), body=new,
                                                      ranges=True), "22", '"v2"', 200),
    TakenUp("ranges-ignored", lambda old, new: Reply(200, headers=tagged('"v1"'), body=old),
            "21", '"v1"', 200),
]


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
@pytest.mark.parametrize("case", TAKEN_UP, ids=[c.name for c in TAKEN_UP])
def test_a_cut_download_is_taken_up(world: World, fault_server: FaultServer,
                                    vendor_key: KeyPair, case: TakenUp, signed: bool):
    old, new = release(world, "21"), release(world, "22")
    arrives = old if case.installs == "21" else new
    old_bytes = old.read_bytes()
    fault_server.route(PATH, head=Reply(200, headers=tagged('"v1"'), content_length=len(old_bytes)),
                       get=[first_get_cut(old_bytes), case.then(old_bytes, new.read_bytes())])
    key = None
    if signed:
        # Signed over the archive that arrives: the digest taken while it
        # arrived covers it whole, once, in order (signed under the name it
        # is served as, which the signature names).
        served = world.root / "served" / "agent.zip"
        served.parent.mkdir()
        served.write_bytes(arrives.read_bytes())
        fault_server.route(PATH + ".minisig",
                           get=Reply(200, body=sign(served, vendor_key).read_bytes()))
        key = vendor_key.public_key
    url = fault_server.url(PATH)
    run = world.run(world.installer(url=url, public_key=key), env=TRACE)
    decisions, lines = traced(run.lines)
    assert (run.returncode, lines) == (0, [])
    assert run.agent_args is not None
    assert_installed(world, arrives)
    record = (world.cache / ".validatestring").read_bytes().split(b"\n")
    assert record[:2] == [f"ETag: {case.tag}\r".encode(), url.encode()]

    first, second = gets(fault_server)
    half = len(old_bytes) // 2
    assert "range" not in first and "if-range" not in first
    assert (second["range"], second["if-range"]) == (f"bytes={half}-", '"v1"')
    # One trace line per request, the one that took the download up with
    # its answer and where it asked from.
    requests = [d for d in decisions if d.startswith("GET http")]
    assert len(requests) == (3 if signed else 2), decisions
    assert f": HTTP 200, failed: {curl_text(CURLE_PARTIAL_FILE)}, Content-Length " \
           f"{len(old_bytes)}, " in requests[0]
    assert f": HTTP {case.status}, " in requests[1]
    assert f", asked from byte {half}, " in requests[1]
    assert f"archive cut after {half} bytes: retry 1 of 3 in 1000 ms, from byte {half} if still " \
           '"v1"' in decisions


def test_the_rest_from_nginx(world: World, fault_server: FaultServer, nginx: Nginx):
    """The request for the rest, redirected to nginx (as to a CDN node),
    meets a real server's ranges: nginx checks If-Range against its own
    ETag, which the cut answer carried too, and sends the rest."""
    archive = release(world, "21")
    served = nginx.docroot / "agent.zip"
    served.write_bytes(archive.read_bytes())
    tag = nginx.etag("agent.zip")
    fault_server.route(PATH, head=Reply(200, headers=tagged(tag)),
                       get=[first_get_cut(served.read_bytes(), tag),
                            Reply.redirect(nginx.http_url("/agent.zip"))])
    nginx.clear_requests()
    run = world.run(world.installer(url=fault_server.url(PATH)))
    assert (run.returncode, run.stderr) == (0, b"")
    assert_installed(world, archive)
    assert nginx.requests() == [("GET", "/agent.zip", 206)]
    assert (world.cache / ".validatestring").read_bytes().startswith(f"ETag: {tag}\r\n".encode())


# --- Not taken up, or taken up and failed ------------------------------------------------


@dataclass
class Failed:
    name: str
    # The first GET's answer and then the others, given the archive.
    replies: Callable[[bytes], list[Reply]]
    code: int  # the libcurl result whose text the failure shows
    get_count: int


def rest(archive: bytes, first: int | None = None, last: int | None = None,
         whole: int | None = None, tag: str = '"v1"', **more) -> Reply:
    """A 206 of the archive from `first` (its half by default) to `last`
    (its end), saying so in its Content-Range, unless told otherwise."""
    half = len(archive) // 2
    first = half if first is None else first
    last = len(archive) - 1 if last is None else last
    whole = len(archive) if whole is None else whole
    return Reply(206, headers=[*(tagged(tag) if tag else []),
                               ("Content-Range", f"bytes {first}-{last}/{whole}")],
                 body=archive[first:last + 1], **more)


FAILED_CASES = [
    # Not taken up: nothing names the bytes that came, or nothing of the
    # archive came.
    Failed("no-etag", lambda a: [first_get_cut(a, tag=""), rest(a)], CURLE_PARTIAL_FILE, 1),
    # If-Range may not carry a weak tag.
    Failed("weak-etag", lambda a: [first_get_cut(a, tag='W/"v1"'), rest(a)],
           CURLE_PARTIAL_FILE, 1),
    Failed("error-page-cut", lambda a: [first_get_cut(a, status=500), rest(a)],
           CURLE_PARTIAL_FILE, 1),
    Failed("cut-before-the-body",
           lambda a: [Reply(200, headers=tagged('"v1"'), body=a, drop_after=0), rest(a)],
           CURLE_PARTIAL_FILE, 1),
    # Taken up, and the answer is not the rest of these bytes.
    Failed("range-not-satisfiable", lambda a: [first_get_cut(a), Reply(416)],
           CURLE_RANGE_ERROR, 2),
    Failed("server-error", lambda a: [first_get_cut(a), Reply(503, body=b"busy")],
           CURLE_RANGE_ERROR, 2),
    Failed("rest-from-elsewhere", lambda a: [first_get_cut(a), rest(a, first=0)],
           CURLE_RANGE_ERROR, 2),
    Failed("rest-short-of-the-end", lambda a: [first_get_cut(a), rest(a, last=len(a) - 2)],
           CURLE_RANGE_ERROR, 2),
    Failed("rest-of-another-version", lambda a: [first_get_cut(a), rest(a, tag='"v2"')],
           CURLE_RANGE_ERROR, 2),
    # A rest that names no version might be the rest of any.
    Failed("rest-without-its-tag", lambda a: [first_get_cut(a), rest(a, tag="")],
           CURLE_RANGE_ERROR, 2),
    # The bound that the first answer set covers the whole file: a rest
    # that runs on past it (no length announced) is stopped there.
    Failed("rest-past-the-bound",
           lambda a: [first_get_cut(a), rest(a, send_content_length=False, close=True,
                                              then_repeat=b"K" * 1000, repeat_count=1)],
           CURLE_FILESIZE_EXCEEDED, 2),
    # Cut again three times: the third retry's failure stands.
    Failed("cut-four-times",
           lambda a: [first_get_cut(a)] + [Reply(200, headers=tagged('"v1"'), body=a, ranges=True,
                                                 drop_after=1000)] * 3,
           CURLE_PARTIAL_FILE, 4),
]


@pytest.mark.parametrize("case", FAILED_CASES, ids=[c.name for c in FAILED_CASES])
def test_a_cut_download_that_fails(world: World, fault_server: FaultServer, case: Failed):
    archive = release(world, "21").read_bytes()
    fault_server.route(PATH, head=Reply(200, headers=tagged('"v1"')), get=case.replies(archive))
    run = world.run(world.installer(url=fault_server.url(PATH)))
    assert run.returncode == 255
    assert run.lines == download_failure(curl_text(case.code)) + [FAILED]
    assert len(gets(fault_server)) == case.get_count
    assert run.agent_args is None
    assert not (world.cache / "installagent").exists()
    assert not (world.cache / ".validatestring").exists()
    assert run.scratch_left == []


def test_each_retry_asks_from_where_the_last_one_stopped(world: World,
                                                         fault_server: FaultServer):
    archive = release(world, "21").read_bytes()
    half = len(archive) // 2
    fault_server.route(PATH, head=Reply(200, headers=tagged('"v1"')),
                       get=[first_get_cut(archive)]
                       + [Reply(200, headers=tagged('"v1"'), body=archive, ranges=True,
                                drop_after=1000)] * 2
                       + [Reply(200, headers=tagged('"v1"'), body=archive, ranges=True)])
    run = world.run(world.installer(url=fault_server.url(PATH)))
    assert (run.returncode, run.stderr) == (0, b"")
    assert [(g.get("range"), g.get("if-range")) for g in gets(fault_server)] == [
        (None, None), (f"bytes={half}-", '"v1"'), (f"bytes={half + 1000}-", '"v1"'),
        (f"bytes={half + 2000}-", '"v1"')]
    assert_installed(world, world.root / "release-21.zip")


# --- The pause before a retry ------------------------------------------------------------

# How long a run may take to end once signalled before it counts as hung. The
# test build's pauses last ten minutes: a run that ends has woken at the signal.
HANG_BOUND_SECONDS = 10


def long_pause_installer(world: World, fault_server: FaultServer) -> Path:
    """An installer of the test build whose pauses last ten minutes, for an
    archive whose first GET is cut."""
    if not LONG_PAUSE_BOOTSTRAP.exists():
        pytest.skip("needs the test build bootstrap_long_pause")
    archive = release(world, "21").read_bytes()
    fault_server.route(PATH, head=Reply(200, headers=tagged('"v1"')),
                       get=[first_get_cut(archive),
                            Reply(200, headers=tagged('"v1"'), body=archive, ranges=True)])
    return world.installer(url=fault_server.url(PATH), bootstrap=LONG_PAUSE_BOOTSTRAP)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_ends_the_pause(world: World, fault_server: FaultServer, signum: int):
    installer = long_pause_installer(world, fault_server)
    errors = world.root / "stderr"
    with errors.open("wb") as sink:
        proc = world.start(installer, env=TRACE, stderr=sink)
        wait_for(lambda: b"retry 1 of 3 in 600000 ms" in errors.read_bytes()
                 or proc.poll() is not None, timeout=60)
        assert proc.poll() is None, errors.read_text()
        proc.send_signal(signum)
        try:
            run = world.finish(proc, timeout=HANG_BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still pausing {HANG_BOUND_SECONDS} s after "
                        f"{signal.Signals(signum).name}")
    decisions, lines = traced(errors.read_text().split("\n")[:-1])
    assert (run.returncode, lines) == (255, [FAILED])
    assert f"retry 1 of 3: interrupted by signal {signum} in the pause" in decisions
    assert len(gets(fault_server)) == 1
    assert run.agent_args is None
    assert run.scratch_left == []


# The retry line at each width, fullest first.
RETRY_FORMS = {
    200: "Download interrupted, retrying (1 of 3)\u2026",
    40: "Interrupted, retrying (1 of 3)\u2026",
    20: "Retrying (1 of 3)\u2026",
}


@pytest.mark.parametrize("width", sorted(RETRY_FORMS, reverse=True))
def test_the_terminal_shows_the_retry_and_ctrl_c_ends_it(world: World,
                                                         fault_server: FaultServer, width: int):
    installer = long_pause_installer(world, fault_server)
    with Terminal(world.root, installer_command(world, installer, {}), width=width) as terminal:
        terminal.wait_for_line(lambda line: line == RETRY_FORMS[width])
        assert len(terminal.screen()) == 1, terminal.screen()
        terminal.press("C-c")
        assert terminal.wait_until_ended() == [FAILED, "exit=255"]
    assert len(gets(fault_server)) == 1


def test_the_terminal_counts_the_whole_archive_when_taken_up(world: World,
                                                             fault_server: FaultServer):
    """The rest held after half of it: the line counts the bytes of the
    first answer too, of the whole archive's length."""
    says = "the agent speaks"
    archive = release(world, "21", agent_script(f"echo '{says}'"),
                      random.Random(7).randbytes(2_000_000)).read_bytes()
    rest_bytes = len(archive) - len(archive) // 2
    fault_server.route(PATH, head=Reply(200, headers=tagged('"v1"')),
                       get=[first_get_cut(archive),
                            Reply(200, headers=tagged('"v1"'), body=archive, ranges=True,
                                  hold_after=rest_bytes // 2)])
    installer = world.installer(url=fault_server.url(PATH))
    with Terminal(world.root, installer_command(world, installer, {})) as terminal:
        terminal.wait_for_line(lambda line: line.startswith(
            "Downloading the install agent from 127.0.0.1: 1.5 MB of 2.0 MB"))
        fault_server.release()
        assert terminal.wait_until_ended() == [says, "exit=0"]


def test_an_encoded_answer_is_not_taken_up(world: World, fault_server: FaultServer):
    # The file holds the decoded bytes; the rest of the encoded body from
    # their count on would continue nothing, so the cut stands.
    archive = release(world, "21").read_bytes()
    encoded = gzip.compress(archive)
    headers = [*tagged('"v1"'), ("Content-Encoding", "gzip")]
    fault_server.route(PATH, head=Reply(200, headers=headers),
                       get=[Reply(200, headers=headers, body=encoded,
                                  drop_after=len(encoded) // 2),
                            Reply(200, headers=headers, body=encoded, ranges=True)])
    run = world.run(world.installer(url=fault_server.url(PATH)), env=TRACE)
    decisions, lines = traced(run.lines)
    assert run.returncode == 255
    assert lines[-1] == FAILED
    assert len(gets(fault_server)) == 1
    assert not any(d.startswith("archive cut after") and "retry" in d for d in decisions)
    assert not (world.cache / "installagent").exists()
    assert run.scratch_left == []
