"""The agent download against real servers: nginx as the download server and
a fault-injecting server for what nginx will not do. Each case is data: what
the server answers, how the installer is run, the lines it must print, and
the exact requests the server must have seen."""

from __future__ import annotations

import os
import shutil
from dataclasses import dataclass, field, replace
from typing import Callable

import pytest

from conftest import RECORDING_AGENT, World, curl_text, ship
from fault_server import FaultServer, Reply, etag_line_of_length
from messages import CHECK, NOT_REACHED, download_failure, http_code, not_an_archive
from installer import BOOTSTRAP, SHORT_STALL_BOOTSTRAP
from servers import Nginx, TestCA, free_port

# libcurl result codes whose texts the installer reports.
CURLE_UNSUPPORTED_PROTOCOL = 1
CURLE_URL_MALFORMAT = 3
CURLE_COULDNT_CONNECT = 7
CURLE_PARTIAL_FILE = 18
CURLE_OPERATION_TIMEDOUT = 28
CURLE_BAD_FUNCTION_ARGUMENT = 43
CURLE_TOO_MANY_REDIRECTS = 47
CURLE_PEER_FAILED_VERIFICATION = 60
CURLE_SSL_CACERT_BADFILE = 77

HEADER_TOO_LONG = "Internal Error: HTTP header data longer than expected"


# --- Failures: every way a request can fail, each a row --------------------------------


@dataclass
class FailureCase:
    name: str
    # Programs the fault server and returns the URL to install from.
    setup: Callable[[FaultServer], str]
    lines: list[str]
    requests: list[tuple[str, str]] = field(default_factory=list)
    via_environment: bool = False


def route(path: str, reply: Reply | None = None, **replies) -> Callable[[FaultServer], str]:
    def setup(server: FaultServer) -> str:
        server.route(path, reply, **replies)
        return server.url(path)
    return setup


def fixed(url: str) -> Callable[[FaultServer], str]:
    return lambda server: url


FAILURES = [
    FailureCase("head-404", lambda s: s.url("/agent.zip"), [NOT_REACHED], [("HEAD", "/agent.zip")]),
    FailureCase("head-405", route("/a.zip", head=Reply(405)), [http_code(405)], [("HEAD", "/a.zip")]),
    FailureCase("head-503", route("/a.zip", head=Reply(503)), [http_code(503)], [("HEAD", "/a.zip")]),
    FailureCase("refused", lambda s: f"http://127.0.0.1:{free_port()}/a.zip",
                download_failure(curl_text(CURLE_COULDNT_CONNECT))),
    FailureCase("dropped-body",
                route("/a.zip", head=Reply(200, headers=[("ETag", '"1"')]),
                      get=Reply(200, body=b"PK" * 5000, drop_after=100)),
                download_failure(curl_text(CURLE_PARTIAL_FILE)),
                [("HEAD", "/a.zip"), ("GET", "/a.zip")]),
    FailureCase("redirect-loop",
                lambda s: (s.route("/a", Reply.redirect("/b")), s.route("/b", Reply.redirect("/a")),
                           s.url("/a"))[-1],
                download_failure(curl_text(CURLE_TOO_MANY_REDIRECTS)),
                [("HEAD", "/a"), ("HEAD", "/b")] * 10 + [("HEAD", "/a")]),
    FailureCase("redirect-to-file",
                route("/a.zip", Reply.redirect("file:///etc/passwd")),
                download_failure(curl_text(CURLE_UNSUPPORTED_PROTOCOL)), [("HEAD", "/a.zip")]),
    FailureCase("empty-override", fixed(""), download_failure(curl_text(CURLE_URL_MALFORMAT)),
                via_environment=True),
] + [
    FailureCase(f"scheme-{scheme}", fixed(url),
                download_failure(curl_text(CURLE_UNSUPPORTED_PROTOCOL)), via_environment=True)
    for scheme, url in [("file", "file:///etc/passwd"), ("ftp", "ftp://127.0.0.1:9/a.zip"),
                        ("dict", "dict://127.0.0.1:9/a"), ("gopher", "gopher://127.0.0.1:9/a")]
]


@pytest.mark.parametrize("case", FAILURES, ids=[c.name for c in FAILURES])
def test_request_failures(world: World, fault_server: FaultServer, case: FailureCase):
    url = case.setup(fault_server)
    if case.via_environment:
        run = world.run(world.installer(), env={"QZ_INTERNAL_INSTALL_AGENT_URL": url})
    else:
        run = world.run(world.installer(url=url))
    assert run.returncode == 255
    assert run.lines == case.lines + ["Installation failed."]
    assert fault_server.requests == case.requests
    assert run.agent_args is None
    assert not (world.cache / "installagent" / "install").exists()
    assert run.scratch_left == []


@pytest.mark.parametrize("reply", [
    Reply(200, stall=True),
    # 100 bytes/s, well above a byte a second and below 1 KiB/s, for at most
    # 10 minutes.
    Reply(200, headers=[("ETag", '"1"')], body=b"PK", send_content_length=False, close=True,
          then_repeat=b"K" * 20, repeat_count=3000, repeat_interval=0.2),
], ids=["stalled", "trickling"])
def test_a_stalled_or_trickling_server_ends_in_a_timeout(world: World, fault_server: FaultServer,
                                                         reply: Reply):
    # Neither a server that stops answering nor one that trickles its body
    # may hold the installer. The shipped bound is 60 s below 1 KiB/s
    # (src/download/minimum_rate.cpp); a test build with a 3 s window keeps
    # the suite from waiting a minute. A build without the test targets (the
    # pass against build-portable/) waits out the shipped bound instead.
    bootstrap = SHORT_STALL_BOOTSTRAP if SHORT_STALL_BOOTSTRAP.exists() else BOOTSTRAP
    fault_server.route("/a.zip", head=Reply(200, headers=[("ETag", '"1"')]), get=reply)
    if reply.stall:
        fault_server.route("/a.zip", head=reply)
    run = world.run(world.installer(url=fault_server.url("/a.zip"), bootstrap=bootstrap),
                    timeout=300)
    assert run.lines == download_failure(curl_text(CURLE_OPERATION_TIMEDOUT)) + [
        "Installation failed."]
    assert run.agent_args is None


def test_url_too_long_for_the_library(world: World, fault_server: FaultServer):
    # libcurl refuses URLs above 8 MB when the option is set.
    long_url = fault_server.url("/") + "a" * (9 * 1024 * 1024)
    shipped = ship(world.root / "long.bin", {"bundle.zip": world.bundle.read_bytes(),
                                             "installAgentURL.txt": long_url.encode()})
    run = world.run(shipped)
    assert run.lines == [
        f"Error: Failed to initialize the installer - {curl_text(CURLE_BAD_FUNCTION_ARGUMENT)}",
        "", CHECK, "Installation failed."]
    assert fault_server.requests == []


def test_download_target_that_cannot_be_created(world: World, fault_server: FaultServer):
    # Test mode beside an executable in a directory that nobody may write.
    fault_server.route("/a.zip", Reply(200))
    locked = world.root / "locked"
    locked.mkdir(mode=0o755)
    shipped = locked / "setup.bin"
    shutil.copy2(world.installer(url=fault_server.url("/a.zip")), shipped)
    world.home.chmod(0o777)
    world.record.parent.chmod(0o777)
    run = world.run(shipped, as_nobody=True, env={
        "__QZ_BOOTSTRAP_INSTALLER_UNITTEST__": "",
        "QZ_INTERNAL_INSTALL_AGENT_URL": fault_server.url("/a.zip")})
    assert run.returncode == 255
    # The payload cannot be unpacked there either, and that is told first:
    # the run stops before any download.
    assert run.lines == [
        f"Error: The installer cannot write to {locked} to unpack itself (Permission denied).",
        "Run it where it can write, or as a user who may write there.", "Installation failed."]
    assert fault_server.requests == []


# --- TLS: full verification against the system's default CA bundle ------------------------


@pytest.mark.parametrize("cert", ["self_signed", "expired", "other_host"])
def test_certificates_that_do_not_verify(world: World, test_ca: TestCA, cert: str):
    with FaultServer(tls_cert=getattr(test_ca, f"{cert}_cert"),
                     tls_key=getattr(test_ca, f"{cert}_key")) as server:
        server.route("/a.zip", Reply(200))
        run = world.run(world.installer(url=server.url("/a.zip")), ca_bundle=test_ca.bundle_with_ca)
        assert run.lines == download_failure(curl_text(CURLE_PEER_FAILED_VERIFICATION)) + [
            "Installation failed."]
        assert server.requests == []


def test_https_install_verifies_against_the_system_bundle(world: World, nginx: Nginx,
                                                          test_ca: TestCA):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.https_url("/agent.zip"))
    ok = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (ok.returncode, ok.stderr) == (0, b"")
    # The same server without our CA in the system bundle is refused.
    shutil.rmtree(world.cache)
    refused = world.run(installer)
    assert refused.lines == download_failure(curl_text(CURLE_PEER_FAILED_VERIFICATION)) + [
        "Installation failed."]


@pytest.mark.parametrize("location", ["certs/ca-certificates.crt", "ca-bundle.pem", "cert.pem"],
                         ids=["debian", "opensuse", "alpine"])
def test_ca_bundle_is_found_where_the_system_keeps_it(world: World, nginx: Nginx,
                                                      test_ca: TestCA, location: str):
    # An /etc/ssl holding nothing but the bundle, where that distribution keeps it.
    etc_ssl = world.root / "etc-ssl"
    (etc_ssl / location).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(test_ca.bundle_with_ca, etc_ssl / location)
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    run = world.run(world.installer(url=nginx.https_url("/agent.zip")), etc_ssl=etc_ssl)
    assert (run.returncode, run.stderr) == (0, b"")


def test_no_ca_bundle_at_all_fails_verification(world: World, nginx: Nginx):
    etc_ssl = world.root / "etc-ssl-empty"
    etc_ssl.mkdir()
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    run = world.run(world.installer(url=nginx.https_url("/agent.zip")), etc_ssl=etc_ssl)
    assert run.lines == download_failure(curl_text(CURLE_SSL_CACERT_BADFILE)) + [
        "Installation failed."]
    assert nginx.requests() == []


def test_https_never_redirects_to_http(world: World, test_ca: TestCA, nginx: Nginx,
                                       fault_server_tls: FaultServer):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    fault_server_tls.route("/a.zip", Reply.redirect(nginx.http_url("/agent.zip")))
    nginx.clear_requests()
    run = world.run(world.installer(url=fault_server_tls.url("/a.zip")),
                    ca_bundle=test_ca.bundle_with_ca)
    assert run.lines == download_failure(curl_text(CURLE_UNSUPPORTED_PROTOCOL)) + [
        "Installation failed."]
    assert nginx.requests() == []


# --- Revalidation against nginx's own ETags ------------------------------------------------


def nginx_record(nginx: Nginx, name: str, url: str) -> bytes:
    """The cache record of an agent fetched from nginx: its tag, then the URL asked."""
    return f"ETag: {nginx.etag(name)}\r\n{url}\n".encode()


def test_cache_is_filled_then_revalidated_with_one_head(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))

    first = world.run(installer)
    assert (first.returncode, first.stderr) == (0, b"")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200)]
    entry = world.cache / "installagent" / "install"
    assert first.agent_path == str(entry)
    record = world.cache / ".validatestring"
    assert record.read_bytes() == nginx_record(nginx, "agent.zip", nginx.http_url("/agent.zip"))

    # Second run in test mode, so the (empty) download target stays to be seen.
    nginx.clear_requests()
    before = (entry.stat().st_mtime_ns, entry.stat().st_ino, record.stat().st_mtime_ns)
    shipped_dir = world.root / "second"
    shipped_dir.mkdir()
    shutil.copy2(installer, shipped_dir / "setup.bin")
    second = world.run(shipped_dir / "setup.bin", env={"__QZ_BOOTSTRAP_INSTALLER_UNITTEST__": ""})
    assert (second.returncode, second.stderr) == (0, b"")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200)]
    assert second.agent_path == str(entry)
    assert (shipped_dir / "InstallAgent.zip").stat().st_size == 0
    assert (entry.stat().st_mtime_ns, entry.stat().st_ino, record.stat().st_mtime_ns) == before


def test_changed_archive_replaces_the_cached_agent(world: World, nginx: Nginx):
    served = nginx.docroot / "agent.zip"
    shutil.copy2(world.agent, served)
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    (world.cache / "installagent" / "stale-file").write_text("left by the old agent")

    from conftest import RECORDING_AGENT

    shutil.copy2(world.agent_archive("new.zip", RECORDING_AGENT, {"marker": "new"}), served)
    os.utime(served, (1_000_000_000, 1_000_000_000))  # nginx's ETag follows mtime and size
    nginx.clear_requests()
    run = world.run(installer)
    assert run.returncode == 0
    assert nginx.requests() == [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200)]
    assert (world.cache / "installagent" / "marker").read_text() == "new"
    assert not (world.cache / "installagent" / "stale-file").exists()
    assert (world.cache / ".validatestring").read_bytes() == nginx_record(
        nginx, "agent.zip", nginx.http_url("/agent.zip"))


def test_matching_record_without_agent_still_downloads(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    world.cache.mkdir(parents=True)
    url = nginx.http_url("/agent.zip")
    (world.cache / ".validatestring").write_bytes(nginx_record(nginx, "agent.zip", url))
    run = world.run(world.installer(url=url))
    assert run.returncode == 0
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "GET"]


def test_redirect_is_followed_for_both_requests(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    run = world.run(world.installer(url=nginx.http_url("/redirect/agent.zip")))
    assert (run.returncode, run.stderr) == (0, b"")
    assert nginx.requests() == [("HEAD", "/redirect/agent.zip", 301), ("HEAD", "/agent.zip", 200),
                                ("GET", "/redirect/agent.zip", 301), ("GET", "/agent.zip", 200)]


def test_unreachable_server_fails_even_with_a_cached_agent(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    nginx.stop()
    run = world.run(installer)
    assert run.lines == download_failure(curl_text(CURLE_COULDNT_CONNECT)) + [
        "Installation failed."]
    assert run.agent_args is None
    assert (world.cache / "installagent" / "install").exists()


def test_nginx_status_codes(world: World, nginx: Nginx):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    (nginx.docroot / "forbidden").mkdir()
    shutil.copy2(world.agent, nginx.docroot / "forbidden" / "agent.zip")
    missing = world.run(world.installer(url=nginx.http_url("/missing.zip")))
    assert missing.lines == [NOT_REACHED, "Installation failed."]
    forbidden = world.run(world.installer(url=nginx.http_url("/forbidden/agent.zip")))
    assert forbidden.lines == [http_code(403), "Installation failed."]
    assert [m for m, _, _ in nginx.requests()] == ["HEAD", "HEAD"]


# --- Entity-tag lines that nginx will not send --------------------------------------------


@dataclass
class TagCase:
    name: str
    head: Reply
    record: bytes | None  # what the cache records; None: no record written
    lines: list[str] = field(default_factory=list)
    redirect_headers: list[tuple[str, str]] | None = None  # serve through /r → /a.zip


def tag_line(n: int) -> bytes:
    return etag_line_of_length(n)


TAG_CASES = [
    TagCase("62-bytes", Reply(200, raw_header_lines=[tag_line(62)]), tag_line(62)[:-1]),
    TagCase("63-bytes", Reply(200, raw_header_lines=[tag_line(63)]), tag_line(63)[:-1]),
    # Said once, of the HEAD's answer, though the GET's repeats it.
    TagCase("64-bytes", Reply(200, raw_header_lines=[tag_line(64)]), None, [HEADER_TOO_LONG]),
    TagCase("lower-case-name", Reply(200, raw_header_lines=[b'etag: "AbC"\r\n']), b'etag: "AbC"\r'),
    TagCase("empty-value", Reply(200, raw_header_lines=[b"ETag: \r\n"]), b"ETag: \r"),
    TagCase("no-etag", Reply(200), None),
    TagCase("only-on-redirect", Reply(200), b'ETag: "from-redirect"\r',
            redirect_headers=[("ETag", '"from-redirect"')]),
    TagCase("later-of-two", Reply(200, headers=[("ETag", '"final"')]), b'ETag: "final"\r',
            redirect_headers=[("ETag", '"from-redirect"')]),
]


@pytest.mark.parametrize("case", TAG_CASES, ids=[c.name for c in TAG_CASES])
def test_entity_tag_lines(world: World, fault_server: FaultServer, case: TagCase):
    # The GET answers with the HEAD's headers: the record keeps the GET's tag.
    fault_server.route("/a.zip", head=case.head,
                       get=replace(case.head, body=world.agent.read_bytes()))
    path = "/a.zip"
    if case.redirect_headers is not None:
        fault_server.route("/r", Reply.redirect("/a.zip", headers=case.redirect_headers))
        path = "/r"
    url = fault_server.url(path)
    run = world.run(world.installer(url=url))
    assert run.returncode == 0
    assert run.lines == case.lines
    record = world.cache / ".validatestring"
    if case.record is None:
        assert not record.exists()
    else:
        assert record.read_bytes() == case.record + b"\n" + url.encode() + b"\n"


def test_without_etag_every_run_downloads_and_records_nothing(world: World,
                                                               fault_server: FaultServer):
    # The old record goes before the agent is replaced: it described the agent
    # that was there, and nothing describes the new one.
    fault_server.route("/a.zip", head=Reply(200), get=Reply(200, body=world.agent.read_bytes()))
    world.cache.mkdir(parents=True)
    (world.cache / ".validatestring").write_bytes(b"ETag: old\r")
    installer = world.installer(url=fault_server.url("/a.zip"))
    assert world.run(installer).returncode == 0
    assert world.run(installer).returncode == 0
    assert [m for m, _ in fault_server.requests] == ["HEAD", "GET", "HEAD", "GET"]
    assert not (world.cache / ".validatestring").exists()


@pytest.mark.parametrize("get_tag, record", [
    ('"v21"', b'ETag: "v21"\r'),
    (None, None),
], ids=["older-tag", "no-tag"])
def test_the_record_keeps_the_gets_tag(world: World, fault_server: FaultServer, get_tag, record):
    """The HEAD is answered by a node that has the new release ("v22"), the
    GET by one that still serves the old bytes, with their own tag or none.
    The run installs what came; the record names those bytes, not the
    HEAD's, so the next run's HEAD finds no match and fetches again."""
    old = world.agent_archive("old.zip", RECORDING_AGENT, {"release": "21"}).read_bytes()
    fault_server.route("/a.zip", head=Reply(200, headers=[("ETag", '"v22"')]),
                       get=Reply(200, headers=[("ETag", get_tag)] if get_tag else [], body=old))
    url = fault_server.url("/a.zip")
    installer = world.installer(url=url)
    first = world.run(installer)
    assert (first.returncode, first.stderr) == (0, b"")
    assert (world.cache / "installagent" / "release").read_text() == "21"
    recorded = world.cache / ".validatestring"
    if record is None:
        assert not recorded.exists()
    else:
        assert recorded.read_bytes() == record + b"\n" + url.encode() + b"\n"
    second = world.run(installer)
    assert (second.returncode, second.stderr) == (0, b"")
    assert [m for m, _ in fault_server.requests] == ["HEAD", "GET", "HEAD", "GET"]


@pytest.mark.parametrize("record, methods", [
    (b'ETag: "v1"\r\n{url}\n', ["HEAD"]),
    (b'ETag: "v1"\r', ["HEAD", "GET"]),
    (b'ETag: "v1"\r\n', ["HEAD", "GET"]),
    (b'ETag: "v1"\r\n{url}\nmore', ["HEAD", "GET"]),
    (b'ETag: "v1"\r\n{url}', ["HEAD", "GET"]),
    (b'ETag: "v1"\r\n{url}x\n', ["HEAD", "GET"]),
    (b'ETag: "v1"\rx\n{url}\n', ["HEAD", "GET"]),
], ids=["whole-record", "tag-only", "tag-and-line-feed", "more-after", "no-last-line-feed",
        "other-url", "other-tag"])
def test_record_comparison(world: World, fault_server: FaultServer, record: bytes, methods):
    # Only a record equal to what this run would write is current; a record
    # of the tag alone, as older runs wrote it, says nothing about the URL.
    fault_server.route("/a.zip", head=Reply(200, headers=[("ETag", '"v1"')]),
                       get=Reply(200, body=world.agent.read_bytes()))
    url = fault_server.url("/a.zip")
    installer = world.installer(url=url)
    assert world.run(installer).returncode == 0
    (world.cache / ".validatestring").write_bytes(record.replace(b"{url}", url.encode()))
    fault_server.clear_requests()
    assert world.run(installer).returncode == 0
    assert [m for m, _ in fault_server.requests] == methods


def test_error_body_after_a_good_head_is_no_archive(world: World, fault_server: FaultServer):
    fault_server.route("/a.zip", head=Reply(200, headers=[("ETag", '"v1"')]),
                       get=Reply(500, body=b"<html>internal error</html>"))
    run = world.run(world.installer(url=fault_server.url("/a.zip")))
    assert run.returncode == 255
    # An error page without a Content-Type does not begin as a ZIP archive.
    assert run.lines == [not_an_archive("none"), "Installation failed."]
    # Refused before anything is unpacked: neither an agent nor a record.
    assert not (world.cache / ".validatestring").exists()
    assert not (world.cache / "installagent").exists()
    assert [p.name for p in world.cache.iterdir()] == [".lock"]
