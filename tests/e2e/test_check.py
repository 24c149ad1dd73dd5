"""`make-installer check INSTALLER`: the download-server checker, run against
real servers as a release engineer runs it before users meet the server.

Each case is one row of a table, as in curl's test suite: how the server is
set up, the status every check row must show, the words a row's detail must
hold, and the exit status. Every run gets a fresh, empty HOME and TMPDIR, and
both must stay empty: the checker keeps no cache and leaves nothing behind."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from conftest import World
from fault_server import FaultServer, Reply, etag_line_of_length
from installer import BUILD_DIR, MAKE_INSTALLER, make_zip
from servers import Nginx, TestCA
from signing import KeyPair, make_key_pair, sign

AGENT_NAME = "InstallAgent_L2031c_tuxamd64.zip"
AGENT_PATH = f"/agents/{AGENT_NAME}"
ROWS = ("HEAD", "ETag", "transfer", "Content-Length", "caching", "archive", "signature",
        "trusted comment", "TLS certificate", "timing")
# One lifetime for the archive and its signature, as docs/publishing.md advises.
CACHE_CONTROL = ("Cache-Control", "max-age=300, must-revalidate")
# Where every warning points for what to change.
PUBLISHING_PAGE = "(see docs/publishing.md)"
# The archive row of an archive that a run cannot unpack, as a run says it.
UNPACK_FAILS = ('it cannot be unpacked: a run fails with "Error: The install agent archive is '
                'damaged or incomplete."')
_ROW = re.compile(r"^(?P<name>\S+(?: \S+)*) {2,}(?P<status>pass|warn|FAIL|skip|info) {2,}"
                  r"(?P<detail>.*)$")


@pytest.fixture(scope="session")
def keys(tmp_path_factory: pytest.TempPathFactory) -> dict[str, KeyPair]:
    """The vendor's key pair and another one, made fresh for this session."""
    directory = tmp_path_factory.mktemp("keys")
    return {name: make_key_pair(directory, name) for name in ("vendor", "other")}


@dataclass
class Checked:
    returncode: int
    stdout: str
    stderr: str
    rows: dict[str, tuple[str, str]]

    def statuses(self) -> dict[str, str]:
        return {name: status for name, (status, _) in self.rows.items()}


def run_check(world: World, installer: Path, env: dict[str, str] | None = None,
              wrapper: list[str] | None = None) -> Checked:
    """Runs `tools/make-installer check` with a fresh HOME and TMPDIR of its
    own, asserts that both are still empty afterwards, and parses the table.
    `wrapper`: a command prefix that runs the checker in the same process,
    such as tmpfs_over()."""
    home = world.root / "check-home"
    tmpdir = world.root / "check-tmp"
    for directory in (home, tmpdir):
        directory.mkdir(mode=0o700, exist_ok=True)
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("QZ_") and k.lower() not in
                ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                 "ssl_cert_file", "ssl_cert_dir")}
    # The build that conftest chose for make-installer's programs: the one
    # under test, or the tree's own when that (the portable one) has none.
    full_env.update(HOME=str(home), TMPDIR=str(tmpdir),
                    QZ_MAKE_INSTALLER_BUILD=os.environ["QZ_MAKE_INSTALLER_BUILD"])
    full_env.update(env or {})
    result = subprocess.run([*(wrapper or []), str(MAKE_INSTALLER), "check", str(installer)],
                            env=full_env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    assert sorted(os.listdir(home)) == [], "the checker wrote under HOME"
    assert sorted(os.listdir(tmpdir)) == [], "the checker left its temporary directory"
    rows = {}
    for line in result.stdout.splitlines():
        match = _ROW.match(line)
        if match and match["name"] in ROWS:
            rows[match["name"]] = (match["status"], match["detail"])
    return Checked(result.returncode, result.stdout, result.stderr, rows)


def expected_statuses(signed: bool, tls: bool, **changes: str) -> dict[str, str]:
    """The statuses of a good server, with `changes` (row names with spaces
    and dashes written as underscores)."""
    statuses = {
        "HEAD": "pass", "ETag": "pass", "Content-Length": "pass", "caching": "pass",
        "archive": "pass",
        "signature": "pass" if signed else "skip",
        "trusted comment": "pass" if signed else "skip",
        "TLS certificate": "pass" if tls else "warn",
        "timing": "info",
    }
    for key, status in changes.items():
        name = next(row for row in ROWS if row.replace(" ", "_").replace("-", "_") == key)
        statuses[name] = status
    return statuses


# -- good servers: nginx -------------------------------------------------------

@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_a_good_server_passes(world: World, nginx: Nginx, test_ca: TestCA, keys, tls: bool,
                              signed: bool):
    served = nginx.docroot / AGENT_NAME
    served.write_bytes(world.agent.read_bytes())
    if signed:
        sign(served, keys["vendor"])
    # Through a redirect, as a mirror would be reached: the signature is
    # fetched beside the URL asked, and follows its own redirect.
    path = f"/redirect/{AGENT_NAME}"
    url = nginx.https_url(path) if tls else nginx.http_url(path)
    installer = world.installer(url=url, public_key=keys["vendor"].public_key if signed else None)

    checked = run_check(world, installer, env={"SSL_CERT_FILE": str(test_ca.ca_cert)})

    # nginx as it comes sends no Cache-Control: a cost for fleets behind
    # caches, not a fault of a run.
    assert checked.statuses() == expected_statuses(signed, tls, caching="warn"), checked.stdout
    assert "the archive has no Cache-Control" in checked.rows["caching"][1], checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "HTTP 200 after 1 redirect, final URL " in checked.rows["HEAD"][1]
    assert nginx.etag(AGENT_NAME) in checked.rows["ETag"][1]
    assert f"{served.stat().st_size} bytes" in checked.rows["Content-Length"][1]
    if signed:
        assert f"by key {keys['vendor'].key_id}" in checked.rows["signature"][1]
        assert f"file:{AGENT_NAME}" in checked.rows["trusted comment"][1]
    if tls:
        assert "CN=localhost expires " in checked.rows["TLS certificate"][1]
    assert "first byte after" in checked.rows["timing"][1]


# -- each kind of fault: the fault-injecting server ---------------------------

@dataclass
class Kit:
    """What a case's setup works with: the server, the archive it serves and
    the signing keys. `serve` publishes the archive (and its signature)."""

    world: World
    server: FaultServer
    keys: dict[str, KeyPair]
    archive: bytes = b""

    def agent_zip(self, files: dict[str, str] | None = None) -> bytes:
        path = make_zip(self.world.root / "built" / AGENT_NAME,
                        files if files is not None else {"install": "#!/bin/sh\nexit 0\n"})
        return path.read_bytes()

    def agent_link(self) -> bytes:
        """An agent archive whose `install` is a symbolic link."""
        path = make_zip(self.world.root / "built" / AGENT_NAME, {"real-install": "exit 0\n"},
                        symlinks={"install": "real-install"})
        return path.read_bytes()

    def agent_escaping(self) -> bytes:
        """An agent archive with a member that would land outside its
        directory (zip(1) would not store such a name)."""
        path = self.world.root / "built" / "escaping.zip"
        path.parent.mkdir(exist_ok=True)
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("install", "#!/bin/sh\nexit 0\n")
            archive.writestr("../escaped", "x")
        return path.read_bytes()

    def agent_changed(self) -> bytes:
        """A whole agent archive whose entry script's bytes changed after it
        was made: its directory is sound, its CRC-32 is not."""
        archive = bytearray(self.agent_zip())
        # Stored as it is: too short to deflate.
        archive[archive.index(b"#!/bin/sh\nexit 0\n") + 12] ^= 0x01
        return bytes(archive)

    def signature(self, archive: bytes, key: str = "vendor", name: str = AGENT_NAME,
                  **signing) -> bytes:
        """A minisign signature of `archive`, signed as the file `name`."""
        directory = self.world.root / "signing"
        directory.mkdir(exist_ok=True)
        file = directory / name
        file.write_bytes(archive)
        return sign(file, self.keys[key], **signing).read_bytes()

    def serve(self, archive: bytes | None = None, head: Reply | list[Reply] | None = None,
              signature: bytes | None = None, etag: str | None = '"v1"',
              cache_control: str | None = CACHE_CONTROL[1],
              signature_cache_control: str | None = CACHE_CONTROL[1]) -> None:
        self.archive = self.agent_zip() if archive is None else archive
        self.server.route(AGENT_PATH, archive_reply(self.archive, etag, cache_control),
                          head=head)
        if signature is not None:
            self.server.route(AGENT_PATH + ".minisig",
                              Reply(200, headers=cached(signature_cache_control, '"s1"'),
                                    body=signature))


def cached(cache_control: str | None, etag: str | None) -> list[tuple[str, str]]:
    """The header lines of an answer with this Cache-Control and ETag (None: none)."""
    return ([("Cache-Control", cache_control)] if cache_control is not None else []) + \
        ([("ETag", etag)] if etag is not None else [])


def archive_reply(archive: bytes, etag: str | None = '"v1"',
                  cache_control: str | None = CACHE_CONTROL[1], **more) -> Reply:
    return Reply(200, headers=cached(cache_control, etag), body=archive, **more)


def cut_once(kit: Kit) -> None:
    kit.serve()
    whole = archive_reply(kit.archive, ranges=True)
    kit.server.route(AGENT_PATH, whole, get=[
        archive_reply(kit.archive, drop_after=len(kit.archive) // 2), whole])


@dataclass(frozen=True)
class Case:
    id: str
    setup: Callable[[Kit], None]
    signed: bool = False
    certificate: str = ""  # "" for plain http, else the TestCA certificate the server uses
    changes: dict[str, str] = field(default_factory=dict)  # row -> status, beyond a good server
    detail: tuple[str, str] = ("", "")  # (row, words its detail holds)
    exit_code: int = 1


def signed_good(kit: Kit) -> None:
    archive = kit.agent_zip()
    kit.serve(archive, signature=kit.signature(archive))


def changing_etag(prefix: str = "") -> Callable[[Kit], None]:
    """ETags "<prefix>v1", "<prefix>v2", "<prefix>v3" on the three HEADs."""
    def setup(kit: Kit) -> None:
        archive = kit.agent_zip()
        kit.serve(archive, head=[archive_reply(archive, f'"{prefix}v{n}"') for n in (1, 2, 3)])
    return setup


def content_length(announced: int | None) -> Callable[[Kit], None]:
    def setup(kit: Kit) -> None:
        archive = kit.agent_zip()
        kit.serve(archive, head=archive_reply(archive, content_length=announced,
                                              send_content_length=announced is not None))
    return setup


def with_signature(signature_cache_control: str | None = CACHE_CONTROL[1],
                   **signing) -> Callable[[Kit], None]:
    def setup(kit: Kit) -> None:
        archive = kit.agent_zip()
        kit.serve(archive, signature=kit.signature(archive, **signing),
                  signature_cache_control=signature_cache_control)
    return setup


def behind_presigned_links(name: str = AGENT_NAME) -> Callable[[Kit], None]:
    """The agent and its signature each redirected to an object store's
    presigned link; the signature was made for the file `name`."""
    def setup(kit: Kit) -> None:
        archive = kit.agent_zip()
        kit.server.route("/blobs/5f3a", archive_reply(archive))
        kit.server.route("/sig/9c1e", Reply(200, headers=cached(CACHE_CONTROL[1], '"s1"'),
                                            body=kit.signature(archive, name=name)))
        kit.server.route(AGENT_PATH, Reply.redirect("/blobs/5f3a?X-Amz-Signature=abc"))
        kit.server.route(AGENT_PATH + ".minisig", Reply.redirect("/sig/9c1e?X-Amz-Signature=d"))
    return setup


def tampered(kit: Kit) -> None:
    archive = kit.agent_zip()
    signature = kit.signature(kit.agent_zip({"install": "#!/bin/sh\nexit 1\n"}))
    kit.serve(archive, signature=signature)


SKIPPED_AFTER_HEAD = {row: "skip" for row in ("ETag", "Content-Length", "caching", "archive",
                                               "timing")}
# What a run of an installer that fails at HEAD meets first.
HEAD_MUST_BE_ANSWERED = "to HEAD: a run asks HEAD first and stops there; the server must answer HEAD"

CASES = [
    Case("good-http", lambda kit: kit.serve(), changes={}, exit_code=0),
    Case("good-https-signed", signed_good, signed=True, certificate="server", exit_code=0),
    # A run works without a stable ETag, but downloads the agent every time.
    Case("no-etag", lambda kit: kit.serve(etag=None), changes={"ETag": "warn", "caching": "warn"},
         detail=("ETag", "no ETag header: a download every run"), exit_code=0),
    Case("no-etag-nor-last-modified", lambda kit: kit.serve(etag=None),
         changes={"ETag": "warn", "caching": "warn"},
         detail=("caching", "the archive has no ETag or Last-Modified"), exit_code=0),
    Case("changing-etag", changing_etag(), changes={"ETag": "warn"},
         detail=("ETag", 'changes between requests ("v1", "v2", "v3"): a download every run'),
         exit_code=0),
    # A server's bytes are shown escaped, never sent to the terminal.
    # Its GET's ETag, "v1", is none of the HEADs' either.
    Case("changing-etag-with-escapes", changing_etag("\x1b[2J\r"),
         changes={"ETag": "warn", "caching": "warn"},
         detail=("ETag", r'changes between requests ("\x1b[2J\x0dv1", "\x1b[2J\x0dv2", '),
         exit_code=0),
    # The HEAD's ETag is not the GET's either.
    Case("etag-line-too-long",
         lambda kit: kit.serve(head=Reply(200, headers=[CACHE_CONTROL],
                                          raw_header_lines=[etag_line_of_length(64)],
                                          body=kit.agent_zip())),
         changes={"ETag": "warn", "caching": "warn"}, detail=("ETag", "at most 63 bytes"),
         exit_code=0),
    Case("head-refused",
         lambda kit: kit.serve(head=Reply(405, headers=[("Allow", "GET")])),
         changes={"HEAD": "FAIL", **SKIPPED_AFTER_HEAD},
         detail=("HEAD", f"HTTP 405 {HEAD_MUST_BE_ANSWERED}")),
    Case("head-not-implemented", lambda kit: kit.serve(head=Reply(501)),
         changes={"HEAD": "FAIL", **SKIPPED_AFTER_HEAD},
         detail=("HEAD", f"HTTP 501 {HEAD_MUST_BE_ANSWERED}")),
    # Neither HEAD nor GET: nothing is published there.
    Case("archive-missing", lambda kit: kit.server.route("/elsewhere.zip", Reply(200)),
         changes={"HEAD": "FAIL", **SKIPPED_AFTER_HEAD},
         detail=("HEAD", "HTTP 404 to HEAD and HTTP 404 to GET: publish the archive at the "
                         "agent URL")),
    Case("redirect-from-https-to-http",
         lambda kit: kit.serve(head=Reply.redirect("http://127.0.0.1:9/agent.zip")),
         signed=True, certificate="server",
         changes={"HEAD": "FAIL", **SKIPPED_AFTER_HEAD, "signature": "skip",
                  "trusted comment": "skip"},
         detail=("HEAD", "a redirect from https to plain http, which a run refuses for safety: "
                         "redirect to an https URL")),
    # A run bounds the GET by the GET's own length: it works without the
    # HEAD's, or with another one.
    Case("content-length-missing", content_length(None), changes={"Content-Length": "warn"},
         detail=("Content-Length", "no Content-Length to HEAD: the room bound is weaker"),
         exit_code=0),
    Case("content-length-wrong", content_length(4096), changes={"Content-Length": "warn"},
         detail=("Content-Length", "a HEAD and a GET disagree: the HEAD announced 4096 bytes, "
                                   "the GET brought"), exit_code=0),
    Case("content-length-short", content_length(100), changes={"Content-Length": "warn"},
         detail=("Content-Length", "the HEAD announced 100 bytes, the GET brought"),
         exit_code=0),
    # What a fleet behind caches meets: each warning says what to change.
    Case("archive-without-cache-control", lambda kit: kit.serve(cache_control=None),
         changes={"caching": "warn"},
         detail=("caching", "the archive has no Cache-Control: caches keep it as long as they "
                            "guess; send one (see docs/publishing.md)"), exit_code=0),
    Case("signature-without-cache-control", with_signature(signature_cache_control=None),
         signed=True, changes={"caching": "warn"},
         detail=("caching", "the signature has no Cache-Control"), exit_code=0),
    Case("cache-control-differs", with_signature(signature_cache_control="max-age=60"),
         signed=True, changes={"caching": "warn"},
         detail=("caching", "the archive's Cache-Control (max-age=300, must-revalidate) differs "
                            "from the signature's (max-age=60): give both one lifetime"),
         exit_code=0),
    Case("head-and-get-disagree-on-etag",
         lambda kit: kit.serve(head=archive_reply(kit.agent_zip(), '"v2"')),
         changes={"caching": "warn"},
         detail=("caching", 'a HEAD and a GET disagree on the ETag ("v2", "v1")'), exit_code=0),
    Case("not-a-zip", lambda kit: kit.serve(b"<html>Moved elsewhere</html>\n"),
         changes={"archive": "FAIL"},
         detail=("archive", "no ZIP archive (Content-Type none, Content-Encoding none): a run "
                            "fails, saying that the server did not send an install agent "
                            "archive")),
    # A captive portal's page: the run names it, and so does the check.
    Case("web-page", lambda kit: kit.server.route(AGENT_PATH, Reply(
             200, headers=[*cached(CACHE_CONTROL[1], '"v1"'), ("Content-Type", "text/html")],
             body=b"<html>Sign in</html>\n")),
         changes={"archive": "FAIL"},
         detail=("archive", "a web page, not a ZIP archive (Content-Type text/html")),
    Case("cut-zip", lambda kit: kit.serve(kit.agent_zip()[:-30]),
         changes={"archive": "FAIL"}, detail=("archive", "not a whole ZIP archive")),
    Case("no-install", lambda kit: kit.serve(kit.agent_zip({"setup.sh": "exit 0\n"})),
         changes={"archive": "FAIL"}, detail=("archive", 'without "install" at its top')),
    Case("install-is-a-link", lambda kit: kit.serve(kit.agent_link()),
         changes={"archive": "FAIL"}, detail=("archive", '"install" at its top is not a regular')),
    Case("member-outside", lambda kit: kit.serve(kit.agent_escaping()),
         changes={"archive": "FAIL"}, detail=("archive", UNPACK_FAILS)),
    Case("member-changed", lambda kit: kit.serve(kit.agent_changed()),
         changes={"archive": "FAIL"}, detail=("archive", UNPACK_FAILS)),
    Case("signature-missing", lambda kit: kit.serve(), signed=True,
         changes={"signature": "FAIL", "trusted comment": "skip"},
         detail=("signature", f"{AGENT_NAME}.minisig: HTTP 404; publish the archive's "
                              ".minisig there")),
    Case("signature-by-another-key", with_signature(key="other"), signed=True,
         changes={"signature": "FAIL", "trusted comment": "skip"},
         detail=("signature", "made with another key")),
    Case("signature-legacy", with_signature(legacy=True), signed=True,
         changes={"signature": "FAIL"}, detail=("signature", "legacy (Ed) signature")),
    Case("signature-over-another-archive", tampered, signed=True,
         changes={"signature": "FAIL", "trusted comment": "skip"},
         detail=("signature", "does not match the archive served")),
    Case("signature-file-name-wrong", with_signature(name="InstallAgent_old.zip"), signed=True,
         changes={"trusted comment": "FAIL"},
         detail=("trusted comment", f"file:InstallAgent_old.zip is not the name asked, "
                                    f"{AGENT_NAME}; sign the archive as {AGENT_NAME}")),
    # Where the redirects lead names nothing: the name asked counts.
    Case("signature-behind-presigned-links", behind_presigned_links(), signed=True,
         changes={}, detail=("trusted comment", f"file:{AGENT_NAME}"), exit_code=0),
    Case("signature-for-the-redirect-target", behind_presigned_links("5f3a"), signed=True,
         changes={"trusted comment": "FAIL"},
         detail=("trusted comment", f"file:5f3a is not the name asked, {AGENT_NAME}")),
    Case("signature-without-a-time", with_signature(trusted_comment="release 1.0"),
         signed=True, changes={"trusted comment": "warn"},
         detail=("trusted comment", "no timestamp; no file name: a run refuses it once it has "
                                    "a floor"), exit_code=0),
    Case("signature-time-over-64-bits",
         with_signature(trusted_comment=f"timestamp:18446744073709551616\tfile:{AGENT_NAME}"),
         signed=True, changes={"trusted comment": "warn"},
         detail=("trusted comment", f"no timestamp; file:{AGENT_NAME}: a run refuses it"),
         exit_code=0),
    # The line cuts the GET once; the rest, asked for with If-Range, brings
    # it whole: a run takes it up the same way, so the check warns only.
    Case("cut-once-and-taken-up", cut_once, changes={"transfer": "warn"},
         detail=("transfer", "the line cut the GET, and 1 request(s) for the rest"),
         exit_code=0),
    Case("certificate-expiring", signed_good, signed=True, certificate="expiring",
         changes={"TLS certificate": "warn"}, detail=("TLS certificate", "CN=localhost expires"),
         exit_code=0),
    Case("certificate-untrusted", signed_good, signed=True, certificate="self_signed",
         changes={"HEAD": "FAIL", **SKIPPED_AFTER_HEAD, "signature": "skip",
                  "trusted comment": "skip", "TLS certificate": "FAIL"},
         detail=("TLS certificate", "does not verify with")),
]


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_each_fault_is_shown(world: World, test_ca: TestCA, keys, case: Case):
    tls = None
    if case.certificate:
        tls = (getattr(test_ca, f"{case.certificate}_cert"),
               getattr(test_ca, f"{case.certificate}_key"))
    with FaultServer(*(tls or (None, None))) as server:
        kit = Kit(world, server, keys)
        case.setup(kit)
        installer = world.installer(url=server.url(AGENT_PATH),
                                    public_key=keys["vendor"].public_key if case.signed else None)
        checked = run_check(world, installer, env={"SSL_CERT_FILE": str(test_ca.ca_cert)})
        # The check agrees with the run: a FAIL where the installer fails,
        # a warning (or nothing) where it works.
        run = world.run(installer, ca_bundle=test_ca.ca_cert)

    expected = expected_statuses(case.signed, bool(case.certificate))
    expected.update(case.changes)
    assert checked.statuses() == expected, checked.stdout + checked.stderr
    row, words = case.detail
    if row:
        assert words in checked.rows[row][1], checked.stdout
    assert checked.returncode == case.exit_code, checked.stdout + checked.stderr
    assert (run.returncode == 0) == (case.exit_code == 0), \
        f"the run exited {run.returncode}:\n{run.stderr}\n{checked.stdout}"
    status, detail = checked.rows["caching"]
    if status == "warn":
        assert detail.endswith(PUBLISHING_PAGE), detail
    # The advice that a run gives its user is not the vendor's to follow: the
    # rows say what to change on the server instead.
    assert "Check your internet" not in checked.stdout, checked.stdout


def test_expiring_certificate_counts_its_days(world: World, test_ca: TestCA, keys):
    """The expiring certificate was issued for 10 days a moment ago."""
    with FaultServer(test_ca.expiring_cert, test_ca.expiring_key) as server:
        Kit(world, server, keys).serve()
        installer = world.installer(url=server.url(AGENT_PATH))
        checked = run_check(world, installer, env={"SSL_CERT_FILE": str(test_ca.ca_cert)})
    assert checked.rows["TLS certificate"][0] == "warn"
    assert re.search(r", in (9|10) days$", checked.rows["TLS certificate"][1]), checked.stdout


# -- what the checker is given -------------------------------------------------

def test_the_url_override_is_checked_in_place_of_the_installers(world: World, keys):
    with FaultServer() as server:
        Kit(world, server, keys).serve()
        installer = world.installer(url="https://127.0.0.1:9/nothing-here.zip")
        url = server.url(AGENT_PATH)
        checked = run_check(world, installer, env={"QZ_INTERNAL_INSTALL_AGENT_URL": url})
        assert ("HEAD", AGENT_PATH) in server.requests
    assert f"agent URL: {url} (from QZ_INTERNAL_INSTALL_AGENT_URL)" in checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_a_file_that_is_no_installer_is_refused(world: World):
    checked = run_check(world, world.bundle)
    assert checked.returncode == 2
    assert checked.rows == {}
    assert "not an installer" in checked.stderr


def test_an_installer_that_carries_its_agent_is_said_to(world: World, keys):
    with FaultServer() as server:
        Kit(world, server, keys).serve()
        installer = world.installer(url=server.url(AGENT_PATH), agent=world.agent)
        checked = run_check(world, installer)
    assert "agent: carried in the installer, whose runs never download it" in checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_without_a_built_checker_check_says_how_to_build_it(world: World):
    checked = run_check(world, world.installer(),
                        env={"QZ_MAKE_INSTALLER_BUILD": str(world.root / "no-build")})
    # As for every use of make-installer with a build named that holds none
    # of its programs.
    assert checked.returncode == 1
    assert "QZ_MAKE_INSTALLER_BUILD" in checked.stderr


# -- the download's bounds: what bounds a run's GET bounds the checker's ------

MIB = 1024 * 1024
# A test build of the checker whose transfers end after 3 s below the minimum
# rate instead of 60 s (CMakeLists.txt).
SHORT_STALL_CHECKER = BUILD_DIR / "installer-check_short_stall"
CURLE_OPERATION_TIMEDOUT_TEXT = "Timeout was reached"


def tmpfs_over(place: Path, size: str) -> list[str]:
    """A command prefix that runs the rest in a mount namespace of its own,
    with a fresh tmpfs of `size` (mode 0700) over `place`."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a tmpfs of its own")
    return [shutil.which("unshare"), "-m", "--propagation", "private", "--", "/bin/sh", "-c",
            f'{shutil.which("mount")} -t tmpfs -o "size=$2,mode=0700" tmpfs "$1" || exit 97; '
            'shift 2; exec "$@"', "sh", str(place), size]


def unannounced_body(**more) -> Reply:
    """An answer that announces no length: its body ends when the server closes."""
    return Reply(200, headers=[("ETag", '"v1"')], body=b"PK", send_content_length=False,
                 close=True, **more)


def test_an_endless_body_stops_short_of_filling_the_checkers_place(world: World):
    """No length announced and no end (64 MiB, four times the room): the GET
    stops at the room left less the reserve, half the room on a file system
    this small, as a run's does, and says that the room ran out."""
    with FaultServer() as server:
        server.route(AGENT_PATH, unannounced_body(then_repeat=bytes(MIB), repeat_count=64))
        installer = world.installer(url=server.url(AGENT_PATH))
        checked = run_check(world, installer, env={"QZ_BOOTSTRAP_TRACE": "1"},
                            wrapper=tmpfs_over(world.root / "check-tmp", "16m"))
    status, detail = checked.rows["Content-Length"]
    assert status == "FAIL", checked.stdout
    # libcurl's own detail follows in parentheses.
    assert re.match(r"the GET failed: Error: Not enough free space in \S+ to download the "
                    r"install agent\. \(", detail), detail
    # Over the whole of standard error: the trace shows the ETag line with
    # its carriage return, which text mode takes for a line end.
    free = [int(bytes_free) for bytes_free in re.findall(r", (\d+) bytes left free\b",
                                                         checked.stderr)]
    assert len(free) == 1, checked.stderr
    assert free[0] >= 7 * MIB, checked.stderr


def test_a_trickling_server_ends_the_checkers_get(world: World):
    """100 bytes/s, above a byte a second and below 1 KiB/s: the GET ends as
    timed out, and so does each of the three requests that take it up again
    (the checker takes a cut GET up as a run does). The checker's test build
    waits 3 s for each; the pass against build-portable/, which builds no
    checker, takes it from the helpers' build."""
    build = world.root / "short-stall-build"
    build.mkdir()
    helpers = Path(os.environ["QZ_MAKE_INSTALLER_BUILD"])
    (build / "make-installer-tool").symlink_to(helpers / "make-installer-tool")
    checker = next(path for path in (SHORT_STALL_CHECKER,
                                     helpers / SHORT_STALL_CHECKER.name) if path.exists())
    (build / "installer-check").symlink_to(checker)
    with FaultServer() as server:
        server.route(AGENT_PATH, unannounced_body(then_repeat=b"K" * 20, repeat_count=3000,
                                                  repeat_interval=0.2))
        installer = world.installer(url=server.url(AGENT_PATH))
        checked = run_check(world, installer, env={"QZ_MAKE_INSTALLER_BUILD": str(build)})
    status, detail = checked.rows["Content-Length"]
    assert status == "FAIL", checked.stdout
    assert detail.startswith("the GET failed: Error: Download process failed - "
                             + CURLE_OPERATION_TIMEDOUT_TEXT), detail
    assert checked.rows["archive"][0] == "skip", checked.stdout
