"""What a server sends in place of the agent archive, and how a run names it:
a web page (a captive portal's or a proxy's), a body that is no ZIP archive,
and an archive that the server encoded (gzip, deflate) although the run did
not ask for that. Each case is data: the fault-injecting server's answer, the
lines the run must print, and what it must not have done (asked for the
signature, unpacked, cached)."""

from __future__ import annotations

import ctypes
import gzip
import re
import zipfile
import zlib
from dataclasses import dataclass

import pytest

from conftest import RECORDING_AGENT, World
from fault_server import FaultServer, Reply
from installer import BUILD_DIR
from messages import FAILED, WEB_PAGE, not_an_archive, undecodable
from signing import KeyPair, make_key_pair, sign
from test_check import AGENT_NAME, AGENT_PATH, run_check

TRACE = {"QZ_BOOTSTRAP_TRACE": "1"}
PORTAL_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Sign in to the hotel network</title></head>"
               b"<body><form action=/login>Room number: <input name=room></form></body></html>\n")


@pytest.fixture(scope="module")
def vendor(tmp_path_factory: pytest.TempPathFactory) -> KeyPair:
    """The vendor's key pair, made fresh for this module."""
    return make_key_pair(tmp_path_factory.mktemp("keys"), "vendor")


def bootstrap_decodes_gzip() -> bool:
    """Whether the bootstrap under test decodes gzip and deflate. The
    portable build's always does (its libcurl is linked with zlib), so a
    portable build that lost the decoders fails the install cases rather
    than passing on the other branch. build/bootstrap decodes what this
    system's libcurl, which it links, does."""
    if (BUILD_DIR / "curl" / "prefix").is_dir():
        return True

    class VersionInfo(ctypes.Structure):
        _fields_ = [("age", ctypes.c_int), ("version", ctypes.c_char_p),
                    ("version_num", ctypes.c_uint), ("host", ctypes.c_char_p),
                    ("features", ctypes.c_int)]

    library = ctypes.CDLL("libcurl.so.4")
    library.curl_version_info.restype = ctypes.POINTER(VersionInfo)
    curl_version_libz = 1 << 3
    return bool(library.curl_version_info(10).contents.features & curl_version_libz)


def offered_codings(request_headers) -> set[str]:
    """The content codings that a request's Accept-Encoding offers, besides
    the body as it is ("identity")."""
    offered = {token.split(";")[0].strip().lower()
               for token in request_headers.get("accept-encoding", "").split(",")}
    return offered - {"", "identity"}


def stored_agent(world: World) -> bytes:
    """An agent archive whose members are stored, not deflated: it shrinks to
    a fraction when a server gzips it, so the encoded body's Content-Length
    is far below the archive's own length."""
    path = world.root / "stored-agent.zip"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as archive:
        for name, content in (("install", RECORDING_AGENT), ("padding", "0123456789" * 20000)):
            member = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            member.create_system = 3
            member.external_attr = (0o755 if name == "install" else 0o644) << 16
            archive.writestr(member, content)
    return path.read_bytes()


def serve(server: FaultServer, get: Reply, head: Reply | None = None,
          signature: bytes | None = None) -> str:
    """Routes the agent URL (and its signature, when given) and returns the URL."""
    server.route(AGENT_PATH, head=head or Reply(200, headers=[("ETag", '"v1"')]), get=get)
    if signature is not None:
        server.route(AGENT_PATH + ".minisig", Reply(200, body=signature))
    return server.url(AGENT_PATH)


def signature_of(world: World, vendor: KeyPair, archive: bytes) -> bytes:
    file = world.root / "signing" / AGENT_NAME
    file.parent.mkdir(exist_ok=True)
    file.write_bytes(archive)
    return sign(file, vendor).read_bytes()


def assert_nothing_unpacked_or_cached(world: World, run) -> None:
    assert run.agent_args is None
    unpacked = [line for line in run.lines if "agent archive: " in line and " written into " in line]
    assert unpacked == []
    cache = world.cache
    assert not cache.exists() or sorted(p.name for p in cache.iterdir()) == [".lock"]
    assert run.scratch_left == []


# --- What came is no archive: said so, before any signature is asked -----------------------


@dataclass(frozen=True)
class BodyCase:
    name: str
    get: Reply
    line: str


BODY_CASES = [
    BodyCase("captive-portal", Reply(200, headers=[("Content-Type", "text/html")],
                                     body=PORTAL_PAGE), WEB_PAGE),
    # The media type in any case of letters, with parameters.
    BodyCase("html-with-charset", Reply(200, headers=[("Content-Type", "Text/HTML; charset=UTF-8")],
                                        body=PORTAL_PAGE), WEB_PAGE),
    BodyCase("xhtml", Reply(200, headers=[("Content-Type", "application/xhtml+xml")],
                            body=PORTAL_PAGE), WEB_PAGE),
    # A proxy's block notice served as a download, and an empty body.
    BodyCase("octet-stream", Reply(200, headers=[("Content-Type", "application/octet-stream")],
                                   body=b"Blocked by policy: executable downloads\n" * 10),
             not_an_archive("application/octet-stream")),
    BodyCase("empty-without-type", Reply(200), not_an_archive("none")),
    # A server's bytes are shown escaped.
    BodyCase("escaped-type", Reply(200, headers=[("Content-Type", "text/plain\x1b[2J")],
                                   body=b"nothing"), not_an_archive(r"text/plain\x1b[2J")),
]


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
@pytest.mark.parametrize("case", BODY_CASES, ids=[c.name for c in BODY_CASES])
def test_a_body_that_is_no_archive_is_named(world: World, fault_server: FaultServer,
                                            vendor: KeyPair, case: BodyCase, signed: bool):
    # With a key, a genuine signature of the genuine agent lies beside it:
    # judged against the page, it would only say that they do not match.
    signature = signature_of(world, vendor, world.agent.read_bytes()) if signed else None
    url = serve(fault_server, case.get, signature=signature)
    installer = world.installer(url=url, public_key=vendor.public_key if signed else None)
    run = world.run(installer, env=TRACE)
    assert run.returncode == 255
    assert [line for line in run.lines if not line.startswith("qz-trace ")] == [case.line, FAILED]
    # The trace says what the body was taken for, and why.
    verdict = re.compile(r"qz-trace \d+ ms: archive received: (a web page|does not begin as a ZIP "
                         r"archive) \(Content-Type ")
    assert [line for line in run.lines if verdict.match(line)], run.lines
    # Judged before the signature was even asked for.
    assert fault_server.requests == [("HEAD", AGENT_PATH), ("GET", AGENT_PATH)]
    assert_nothing_unpacked_or_cached(world, run)


def test_a_zip_archive_served_as_a_web_page_is_still_taken(world: World,
                                                          fault_server: FaultServer):
    # Its bytes say what it is; a server that labels it wrongly still works.
    url = serve(fault_server, Reply(200, headers=[("Content-Type", "text/html")],
                                    body=world.agent.read_bytes()))
    run = world.run(world.installer(url=url))
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_args is not None


def test_a_web_page_in_place_of_the_signature_is_named(world: World, fault_server: FaultServer,
                                                       vendor: KeyPair):
    url = serve(fault_server, Reply(200, body=world.agent.read_bytes()))
    fault_server.route(AGENT_PATH + ".minisig",
                       Reply(200, headers=[("Content-Type", "text/html; charset=utf-8")],
                             body=PORTAL_PAGE))
    run = world.run(world.installer(url=url, public_key=vendor.public_key))
    assert run.returncode == 255
    assert run.lines == [
        f"Error: The install agent's signature could not be verified (the server sent a web "
        f"page for {url}.minisig, not a signature).", "",
        "The installer stopped for your safety and installed nothing. Please contact the vendor "
        "of this software.", FAILED]
    assert_nothing_unpacked_or_cached(world, run)


# --- An archive encoded although the run did not ask for it ------------------------------

ENCODERS = {
    "gzip": gzip.compress,
    # HTTP's "deflate" is the zlib format.
    "deflate": zlib.compress,
}


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
@pytest.mark.parametrize("coding", sorted(ENCODERS))
def test_an_encoded_archive_is_decoded_then_verified(world: World, fault_server: FaultServer,
                                                     vendor: KeyPair, coding: str, signed: bool):
    archive = stored_agent(world)
    encoded = ENCODERS[coding](archive)
    # The Content-Length counts the encoded bytes: taken for the archive's
    # bound, it would cut the archive short.
    assert len(encoded) * 10 < len(archive)
    headers = [("ETag", '"v1"'), ("Content-Encoding", coding),
               ("Content-Type", "application/zip")]
    signature = signature_of(world, vendor, archive) if signed else None
    url = serve(fault_server, Reply(200, headers=headers, body=encoded),
                head=Reply(200, headers=headers, content_length=len(encoded)),
                signature=signature)
    run = world.run(world.installer(url=url, public_key=vendor.public_key if signed else None))
    # Nothing asks the server to encode: a request offers the body as it is.
    assert [offered_codings(r.headers) for r in fault_server.received] == \
        [set()] * len(fault_server.received)
    if not bootstrap_decodes_gzip():
        # A bootstrap whose libcurl has no decoder for it says so.
        assert run.lines == [undecodable(coding), FAILED]
        assert_nothing_unpacked_or_cached(world, run)
        return
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_args is not None
    # The decoded archive is what was verified, unpacked and cached.
    assert (world.cache / "installagent" / "padding").read_text() == "0123456789" * 20000
    assert [m for m, _ in fault_server.requests] == \
        ["HEAD", "GET"] + (["GET"] if signed else [])


@pytest.mark.parametrize("coding, body", [
    ("gzip", b"PK\x03\x04 these bytes were never gzipped"),
    ("compress", b"\x1f\x9d\x90 an LZW stream that no libcurl decodes"),
], ids=["not-really-gzip", "unknown-coding"])
def test_an_encoding_that_cannot_be_decoded_is_named(world: World, fault_server: FaultServer,
                                                     coding: str, body: bytes):
    url = serve(fault_server, Reply(200, headers=[("Content-Encoding", coding)], body=body))
    run = world.run(world.installer(url=url))
    assert run.lines == [undecodable(coding), FAILED]
    assert_nothing_unpacked_or_cached(world, run)


# --- make-installer check names both ------------------------------------------------------


def test_check_fails_a_web_page_and_warns_of_an_encoding(world: World, fault_server: FaultServer):
    archive = stored_agent(world)
    installer = world.installer(url=fault_server.url(AGENT_PATH))
    cached = [("ETag", '"v1"'), ("Cache-Control", "max-age=300")]

    serve(fault_server, Reply(200, headers=[*cached, ("Content-Type", "text/html")],
                              body=PORTAL_PAGE))
    page = run_check(world, installer)
    assert page.returncode == 1, page.stdout
    # The row says in its own words what a run says, without its advice.
    assert page.rows["archive"] == (
        "FAIL", "a web page, not a ZIP archive (Content-Type text/html, Content-Encoding none): "
                "a run fails, saying that a proxy or captive portal may be in the way")

    serve(fault_server, Reply(200, headers=[*cached, ("Content-Encoding", "gzip"),
                                            ("Content-Type", "application/zip")],
                              body=gzip.compress(archive)))
    encoded = run_check(world, installer)
    assert encoded.returncode == 0, encoded.stdout + encoded.stderr
    status, detail = encoded.rows["archive"]
    assert status == "warn"
    assert detail.startswith('a ZIP archive with "install" at its top (Content-Type '
                             'application/zip, Content-Encoding gzip), encoded although a run '
                             'asks for it as it is'), detail
    assert encoded.rows["Content-Length"] == (
        "pass", f"{len(archive)} bytes decoded from an encoded body (Content-Encoding gzip): "
                "a run bounds it by the room left, not by a Content-Length")
    assert all(not offered_codings(r.headers) for r in fault_server.received)
