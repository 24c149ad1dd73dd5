"""QZ_BOOTSTRAP_TRACE=1: one line per decision on standard error, each with
the milliseconds since start, so that support can see why a run did what it
did; without it (or with another value) nothing changes."""

from __future__ import annotations

import re
import shutil
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from conftest import World, curl_text
from fault_server import FaultServer, Reply
from servers import Nginx, TestCA, free_port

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


# --- One line per request -------------------------------------------------------------------

CURLE_UNSUPPORTED_PROTOCOL = 1
CURLE_COULDNT_CONNECT = 7
CURLE_PEER_FAILED_VERIFICATION = 60

# What every request line tells after its outcome, with no header sent.
NO_HEADERS = "Content-Type none, Content-Encoding none, ETag none"


@dataclass
class RequestCase:
    """A server (set up by `serve`, which returns the URL to ask), whether the
    run trusts the test CA, and the request lines the run must trace, each a
    regular expression that `{port}` and `{port2}` complete."""
    serve: Callable[[World, FaultServer, FaultServer], str]
    expected: list[str]
    trusted: bool = True
    returncode: int = 255


def refused(world: World, plain: FaultServer, tls: FaultServer) -> str:
    return f"http://127.0.0.1:{free_port()}/agent.zip"


def tls_unverified(world: World, plain: FaultServer, tls: FaultServer) -> str:
    tls.route("/agent.zip", Reply(200))
    return tls.url("/agent.zip")


def https_to_http(world: World, plain: FaultServer, tls: FaultServer) -> str:
    plain.route("/agent.zip", Reply(200))
    tls.route("/agent.zip", Reply.redirect(plain.url("/agent.zip")))
    return tls.url("/agent.zip")


def served_with_headers(world: World, plain: FaultServer, tls: FaultServer) -> str:
    # What the server says of its body is the server's text: shown escaped.
    headers = [("Content-Type", "application/zip\x1b[2J"), ("Content-Encoding", "identity"),
               ("ETag", '"v1"')]
    plain.route("/agent.zip", head=Reply(200, headers=headers,
                                         content_length=world.agent.stat().st_size),
                get=Reply(200, headers=headers, body=world.agent.read_bytes()))
    return plain.url("/agent.zip?token=s3cret")


SERVED_FACTS = (r"Content-Length {size}, Content-Type application/zip\\x1b\[2J, "
                r'Content-Encoding identity, ETag "v1", 0 redirects')

REQUEST_CASES = {
    "refused": RequestCase(refused, [
        rf"HEAD http://127\.0\.0\.1:\d+/agent\.zip: no answer, failed: "
        rf"{re.escape(curl_text(CURLE_COULDNT_CONNECT))}, Content-Length none, {NO_HEADERS}, "
        r"0 redirects"]),
    "tls-unverified": RequestCase(tls_unverified, [
        rf"HEAD https://127\.0\.0\.1:{{port2}}/agent\.zip: no answer, failed: "
        rf"{re.escape(curl_text(CURLE_PEER_FAILED_VERIFICATION))}, Content-Length none, "
        rf"{NO_HEADERS}, 0 redirects"], trusted=False),
    "https-to-http": RequestCase(https_to_http, [
        rf"HEAD https?://127\.0\.0\.1:\d+/agent\.zip: HTTP 302, failed: "
        rf"{re.escape(curl_text(CURLE_UNSUPPORTED_PROTOCOL))}, .*"]),
    "served": RequestCase(served_with_headers, [
        rf"HEAD http://127\.0\.0\.1:{{port}}/agent\.zip\?<hidden>: HTTP 200, {SERVED_FACTS}",
        rf"GET http://127\.0\.0\.1:{{port}}/agent\.zip\?<hidden>: HTTP 200, {SERVED_FACTS}, "
        r"bound {size} bytes \(the GET's Content-Length\), {size} bytes taken, \d+ bytes left free"],
        returncode=0),
}


@pytest.mark.parametrize("case", REQUEST_CASES.values(), ids=REQUEST_CASES.keys())
def test_trace_tells_each_request(world: World, test_ca: TestCA, fault_server: FaultServer,
                                  fault_server_tls: FaultServer, case: RequestCase):
    url = case.serve(world, fault_server, fault_server_tls)
    run = world.run(world.installer(url=url), env={"QZ_BOOTSTRAP_TRACE": "1"},
                    ca_bundle=test_ca.bundle_with_ca if case.trusted else None)
    assert run.returncode == case.returncode
    requests = [d for d in traced(run.lines) if d.startswith(("HEAD ", "GET "))]
    size = world.agent.stat().st_size
    patterns = [p.format(port=fault_server.port, port2=fault_server_tls.port, size=size)
                for p in case.expected]
    assert len(requests) == len(patterns), requests
    for request, pattern in zip(requests, patterns):
        assert re.fullmatch(pattern, request), (request, pattern)
    assert not any("s3cret" in line for line in run.lines)


def test_trace_tells_the_cache_record_once(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")),
                    env={"QZ_BOOTSTRAP_TRACE": "1"})
    assert run.returncode == 0
    findings = [d.rsplit(": ", 1)[1] for d in traced(run.lines) if d.startswith("cache record: ")]
    # Missing before the download, then the agent just installed: each once.
    assert findings == ["the record differs or is missing", "matches, agent complete"]


def test_trace_says_why_a_noexec_tmp_was_passed_over(world: World):
    run = world.run(world.installer(agent=world.agent), tmp_options="noexec",
                    env={"QZ_BOOTSTRAP_TRACE": "1"})
    assert run.returncode == 0
    decisions = traced(run.lines)
    passed_over = decisions.index(
        "scratch: /tmp passed over: it does not allow running programs (noexec), which the agent "
        "needs")
    assert decisions[passed_over + 1] == "scratch: /var/tmp tried instead"
    assert re.fullmatch(r"scratch: made /var/tmp/qz[A-Za-z0-9]{6} \(programs will run from it\)",
                        decisions[passed_over + 2]), decisions
