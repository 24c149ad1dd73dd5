"""The nginx snippets of docs/publishing.md, run as a vendor would run them:
an origin nginx and a caching edge nginx in front of it, both on 127.0.0.1,
built from the snippet files under docs/publishing/ as they are, and real
installers that carry the vendor's key, run through the edge.

What the origin's access log shows is what a vendor pays for: a run whose
cached agent is current costs the origin one HEAD of a redirect and no
archive; a new release reaches the next run at once although the edge still
holds the old one; runs that meet a new release together fill the edge with
one GET; where the edge holds a pair of two releases, the runs' asking again
with no-cache reaches the origin only through edge-revalidate.conf."""

from __future__ import annotations

import hashlib
import http.client
import os
import signal
import ssl
import urllib.request
from pathlib import Path
from typing import Iterator

import pytest

from conftest import RECORDING_AGENT, World
from installer import SOURCE_DIR, make_zip
from servers import _NGINX_CONFIG, _SYNC_PATH, Nginx, TestCA
from signing import KeyPair, make_key_pair, minisign_verifies, sign
from support import wait_for
from test_signed_agents import MISMATCH, refused

PAGE = SOURCE_DIR / "docs" / "publishing.md"
SNIPPETS = SOURCE_DIR / "docs" / "publishing"

AGENT_PATH = "/downloads/InstallAgent.zip"

# Both servers are servers.Nginx, its log and log sync included, with what
# each serves added from the snippets, included as they are. Paths and
# ports, which a vendor's own configuration holds, are this test's.
_CONFIG = (_NGINX_CONFIG.replace("    server {{\n", "{http_block}    server {{\n", 1)
           .replace("    }}\n}}\n", "{server_block}    }}\n}}\n", 1))
assert "{http_block}" in _CONFIG and "{server_block}" in _CONFIG


class SnippetNginx(Nginx):
    """servers.Nginx with the http and server blocks' own lines given."""

    def __init__(self, directory: Path, test_ca: TestCA, server_block: str,
                 http_block: str = ""):
        super().__init__(directory, test_ca.server_cert, test_ca.server_key)
        self.server_block = server_block
        self.http_block = http_block

    def _write_config(self) -> None:
        (self.directory / "nginx.conf").write_text(_CONFIG.format(
            user="user root root;" if os.geteuid() == 0 else "", dir=self.directory,
            docroot=self.docroot, cert=self.cert, key=self.key, http_port=self.http_port,
            https_port=self.https_port, sync_path=_SYNC_PATH,
            http_block=self.http_block, server_block=self.server_block))

    def reload(self) -> None:
        """Asks nginx to read its configuration again (as `nginx -s reload`)."""
        self._process.send_signal(signal.SIGHUP)


def include(snippet: str) -> str:
    return f'        include "{SNIPPETS / snippet}";\n'


class Origin:
    """The vendor's origin: releases under /downloads/agent/<release>/, each
    an agent archive and its signature, and the release that the agent URL
    leads to in origin-release.conf (a copy of the snippet that the test
    changes as a vendor's rollout does)."""

    def __init__(self, directory: Path, test_ca: TestCA, key: KeyPair, layout: str,
                 slow: bool = False):
        self.key = key
        # A slow origin link: each archive takes about 2 s to reach the
        # edge, so that runs started together are sure to ask the edge while
        # it is still filling the entry.
        self.padding = os.urandom(512 * 1024) if slow else b""
        self.release_file = directory / "release.conf"
        self.release_file.parent.mkdir(parents=True, exist_ok=True)
        self.release_template = (SNIPPETS / "origin-release.conf").read_text()
        self.set_release("v1")
        blocks = {"versioned": f'        include "{self.release_file}";\n' + include("origin.conf"),
                  "revalidated": include("origin-revalidated.conf")}
        self.nginx = SnippetNginx(directory, test_ca,
                                  blocks[layout] + ("        limit_rate 256k;\n" if slow else ""))
        self.archives: dict[str, bytes] = {}

    def set_release(self, release: str) -> None:
        text = self.release_template.replace("set $agent_release v1;",
                                             f"set $agent_release {release};")
        assert release == "v1" or text != self.release_template, "origin-release.conf changed"
        self.release_file.write_text(text)

    def add(self, release: str, directory: str) -> Path:
        """Makes and signs an agent that knows its release, under
        docroot/downloads/<directory>/InstallAgent.zip."""
        served = self.nginx.docroot / "downloads" / directory / "InstallAgent.zip"
        make_zip(served, {"install": RECORDING_AGENT, "release": release,
                          "padding": self.padding})
        # A release of its own mtime, as a real rollout's: nginx's ETag is
        # the mtime and the size, and no two releases may share it.
        stamp = 1_700_000_000 + 1000 * int(release.lstrip("v"))
        os.utime(served, (stamp, stamp))
        # Signed at that time too, as minisign writes its comment: each
        # release later than the one before, whatever second the test runs in.
        sign(served, self.key,
             trusted_comment=f"timestamp:{stamp}\tfile:{served.name}\thashed")
        self.archives[release] = served.read_bytes()
        return served

    def publish(self, release: str) -> None:
        """Uploads a release, then points the agent URL at it and waits,
        bounded, until the origin's redirect names it."""
        self.add(release, f"agent/{release}")
        self.set_release(release)
        self.nginx.reload()
        wanted = f"/downloads/agent/{release}/InstallAgent.zip"
        wait_for(lambda: self.redirect() == wanted, timeout=20,
                 message=lambda: f"the origin still redirects to {self.redirect()}")
        self.nginx.clear_requests()

    def redirect(self) -> str | None:
        connection = http.client.HTTPConnection("127.0.0.1", self.nginx.http_port, timeout=10)
        try:
            connection.request("HEAD", AGENT_PATH)
            return connection.getresponse().getheader("Location")
        finally:
            connection.close()


def edge_nginx(directory: Path, test_ca: TestCA, origin: Nginx, layout: str,
               revalidate: bool = False) -> SnippetNginx:
    http_block = (f"    upstream agent_origin {{\n"
                  f"        server 127.0.0.1:{origin.http_port};\n"
                  f"    }}\n"
                  f'    proxy_cache_path "{directory}/cache" keys_zone=agent_cache:1m '
                  f"max_size=1g inactive=30d use_temp_path=off;\n"
                  + (include("edge-revalidate.conf") if revalidate else ""))
    server_block = (include("edge-redirects.conf") if layout == "versioned" else "") \
        + include("edge.conf")
    return SnippetNginx(directory, test_ca, server_block, http_block)


@pytest.fixture(scope="module")
def vendor_key(tmp_path_factory: pytest.TempPathFactory) -> KeyPair:
    return make_key_pair(tmp_path_factory.mktemp("vendor-key"), "vendor")


def start_servers(tmp_path_factory: pytest.TempPathFactory, test_ca: TestCA, key: KeyPair,
                  layout: str, slow: bool = False,
                  revalidate: bool = False) -> Iterator[tuple[Origin, Nginx]]:
    origin = Origin(tmp_path_factory.mktemp("origin"), test_ca, key, layout, slow)
    if layout == "versioned":
        origin.add("v1", "agent/v1")
    else:
        origin.add("v1", ".")
    with origin.nginx:
        with edge_nginx(tmp_path_factory.mktemp("edge"), test_ca, origin.nginx, layout,
                        revalidate) as edge:
            origin.nginx.clear_requests()
            yield origin, edge


@pytest.fixture
def versioned(tmp_path_factory, test_ca, vendor_key) -> Iterator[tuple[Origin, Nginx]]:
    yield from start_servers(tmp_path_factory, test_ca, vendor_key, "versioned")


@pytest.fixture
def versioned_slow(tmp_path_factory, test_ca, vendor_key) -> Iterator[tuple[Origin, Nginx]]:
    yield from start_servers(tmp_path_factory, test_ca, vendor_key, "versioned", slow=True)


@pytest.fixture
def revalidated(tmp_path_factory, test_ca, vendor_key) -> Iterator[tuple[Origin, Nginx]]:
    yield from start_servers(tmp_path_factory, test_ca, vendor_key, "revalidated")


@pytest.fixture(params=[True, False], ids=["with-edge-revalidate", "edge-conf-alone"])
def revalidated_edge(request, tmp_path_factory, test_ca, vendor_key) -> Iterator[tuple[
        bool, Origin, Nginx]]:
    """The layout without redirects, the edge with edge-revalidate.conf or
    without it (edge.conf alone, as before), and which of the two it is."""
    for origin, edge in start_servers(tmp_path_factory, test_ca, vendor_key, "revalidated",
                                      revalidate=request.param):
        yield request.param, origin, edge


def installed_release(world: World) -> str:
    return (world.cache / "installagent" / "release").read_text()


def release_path(release: str, signature: bool = False) -> str:
    return f"/downloads/agent/{release}/InstallAgent.zip" + (".minisig" if signature else "")


def archive_requests(requests: list[tuple[str, str, int]]) -> list[tuple[str, str, int]]:
    """The requests for release files, archives and signatures."""
    return [r for r in requests if r[1].startswith("/downloads/agent/")]


def redirect_requests(requests: list[tuple[str, str, int]]) -> list[tuple[str, str, int]]:
    """The requests for the agent URL and its signature's URL. The
    installer asks `<agent URL>.minisig` itself, or the signature beside
    the archive's final URL; the layout serves either."""
    return [r for r in requests if not r[1].startswith("/downloads/agent/")]


def fetch(edge: Nginx, test_ca: TestCA, path: str) -> bytes:
    """GET through the edge over HTTPS, following redirects, as a run
    downloads (the default cache key holds the scheme: over HTTP this
    would be another entry)."""
    context = ssl.create_default_context(cafile=test_ca.ca_cert)
    with urllib.request.urlopen(edge.https_url(path), timeout=30, context=context) as response:
        return response.read()


def edge_entry(edge: Nginx, path: str) -> Path:
    """The file in which the edge keeps its entry for `path` asked over
    HTTPS: nginx names it by the MD5 of the cache key (edge.conf's
    `$scheme$proxy_host$request_uri`), in the zone's directory, which has
    no `levels`."""
    key = "https" + "agent_origin" + path
    return edge.directory / "cache" / hashlib.md5(key.encode()).hexdigest()


def assert_signature_matches(edge: Nginx, test_ca: TestCA, key: KeyPair, directory: Path,
                             wanted: bytes) -> None:
    """The archive and signature that the edge serves at the agent URL now
    are the wanted archive and a signature over it."""
    archive = directory / "InstallAgent.zip"
    archive.write_bytes(fetch(edge, test_ca, AGENT_PATH))
    signature = directory / "InstallAgent.zip.minisig"
    signature.write_bytes(fetch(edge, test_ca, AGENT_PATH + ".minisig"))
    assert archive.read_bytes() == wanted
    assert minisign_verifies(archive, key.public_key, signature)


def test_a_release_reaches_the_next_run_at_once_through_the_edge(
        world: World, versioned, test_ca: TestCA, vendor_key: KeyPair, tmp_path: Path):
    origin, edge = versioned
    installer = world.installer(url=edge.https_url(AGENT_PATH), public_key=vendor_key.public_key)

    first = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (first.returncode, first.stderr) == (0, b"")
    assert installed_release(world) == "v1"
    seen = origin.nginx.requests()
    assert redirect_requests(seen)[:2] == [("HEAD", AGENT_PATH, 302), ("GET", AGENT_PATH, 302)]
    assert redirect_requests(seen)[2:] in ([], [("GET", AGENT_PATH + ".minisig", 302)])
    # The edge filled the archive's entry for the HEAD with one GET, and the
    # run's own GET came from that same entry.
    assert archive_requests(seen) == [("GET", release_path("v1"), 200),
                                      ("GET", release_path("v1", signature=True), 200)]

    # A current agent costs the origin one HEAD of the redirect, no archive.
    origin.nginx.clear_requests()
    second = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (second.returncode, second.stderr) == (0, b"")
    assert origin.nginx.requests() == [("HEAD", AGENT_PATH, 302)]

    origin.publish("v2")
    third = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (third.returncode, third.stderr) == (0, b"")
    assert installed_release(world) == "v2"
    seen = origin.nginx.requests()
    assert archive_requests(seen) == [("GET", release_path("v2"), 200),
                                      ("GET", release_path("v2", signature=True), 200)]

    # The old release is still cached at the edge, whole: nobody asks the
    # origin for it, and the agent URL no longer leads there.
    origin.nginx.clear_requests()
    assert fetch(edge, test_ca, release_path("v1")) == origin.archives["v1"]
    assert origin.nginx.requests() == []
    checked = tmp_path / "checked"
    checked.mkdir()
    assert_signature_matches(edge, test_ca, vendor_key, checked, origin.archives["v2"])

    origin.nginx.clear_requests()
    fourth = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (fourth.returncode, fourth.stderr) == (0, b"")
    assert installed_release(world) == "v2"
    assert origin.nginx.requests() == [("HEAD", AGENT_PATH, 302)]


def test_runs_that_meet_a_new_release_together_fill_the_edge_once(
        world: World, versioned_slow, test_ca: TestCA, vendor_key: KeyPair, tmp_path: Path):
    origin, edge = versioned_slow
    installer = world.installer(url=edge.https_url(AGENT_PATH), public_key=vendor_key.public_key)
    users = []
    for number in range(4):
        root = tmp_path / f"user{number}"
        root.mkdir()
        users.append(World(root))
    # Every user's next run after a rollout meets an entry the edge has not
    # filled yet; the cache lock lets one request fill it and the others
    # wait for it, however the runs' requests interleave.
    origin.publish("v2")
    started = [(user, user.start(installer, ca_bundle=test_ca.bundle_with_ca)) for user in users]
    for user, process in started:
        run = user.finish(process)
        assert (run.returncode, run.stderr) == (0, b"")
        assert installed_release(user) == "v2"
    seen = origin.nginx.requests()
    assert archive_requests(seen) == [("GET", release_path("v2"), 200),
                                      ("GET", release_path("v2", signature=True), 200)]
    assert [r for r in seen if r[0] == "HEAD"] == [("HEAD", AGENT_PATH, 302)] * len(users)


def test_without_redirects_the_edge_answers_a_current_agent_alone(
        world: World, revalidated, test_ca: TestCA, vendor_key: KeyPair):
    origin, edge = revalidated
    installer = world.installer(url=edge.https_url(AGENT_PATH), public_key=vendor_key.public_key)

    first = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (first.returncode, first.stderr) == (0, b"")
    assert origin.nginx.requests() == [("GET", AGENT_PATH, 200),
                                       ("GET", AGENT_PATH + ".minisig", 200)]
    # The archive and its signature with one lifetime, and the origin's
    # strong ETag passed through unchanged, to HEAD and GET alike.
    for path in (AGENT_PATH, AGENT_PATH + ".minisig"):
        for method in ("HEAD", "GET"):
            connection = http.client.HTTPConnection("127.0.0.1", edge.http_port, timeout=10)
            try:
                connection.request(method, path)
                response = connection.getresponse()
                response.read()
                assert response.status == 200
                assert response.getheader("Cache-Control") == "max-age=300, must-revalidate"
                assert response.getheader("ETag") == origin.nginx.etag(path.lstrip("/"))
            finally:
                connection.close()

    origin.nginx.clear_requests()
    second = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (second.returncode, second.stderr) == (0, b"")
    assert origin.nginx.requests() == []
    assert (world.cache / ".validatestring").read_bytes().startswith(
        f"ETag: {origin.nginx.etag(AGENT_PATH.lstrip('/'))}\r\n".encode())


def test_a_pair_of_two_releases_at_the_edge_is_mended_when_the_run_asks_again(
        world: World, revalidated_edge, test_ca: TestCA, vendor_key: KeyPair, tmp_path: Path):
    revalidate, origin, edge = revalidated_edge
    installer = world.installer(url=edge.https_url(AGENT_PATH), public_key=vendor_key.public_key)
    first = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (first.returncode, first.stderr) == (0, b"")
    assert installed_release(world) == "v1"

    # A rollout replaces both files at the origin, and the edge loses only
    # its signature's entry (a purge of that one URL): it now holds v1's
    # archive and will fetch v2's signature.
    origin.add("v2", ".")
    edge_entry(edge, AGENT_PATH + ".minisig").unlink()
    origin.nginx.clear_requests()

    # A user whose run downloads (the first user's HEAD still finds v1 at
    # the edge, which is what that user runs) meets that pair.
    root = tmp_path / "next-user"
    root.mkdir()
    user = World(root)
    run = user.run(installer, ca_bundle=test_ca.bundle_with_ca)
    signature = ("GET", AGENT_PATH + ".minisig", 200)
    if not revalidate:
        # The edge answers the run's asking again from its cache: the same
        # pair, refused, and only the purged signature reached the origin.
        assert run.lines == refused(MISMATCH)
        assert origin.nginx.requests() == [signature]
        assert not (user.cache / "installagent").exists()
        return
    assert (run.returncode, run.stderr) == (0, b"")
    assert installed_release(user) == "v2"
    # The signature filled its entry; then the signature, the archive and
    # the signature again, each asked with no-cache, went on to the origin.
    assert origin.nginx.requests() == [signature, signature, ("GET", AGENT_PATH, 200), signature]

    # Those answers replaced the edge's entries: it now holds v2's pair,
    # and answers it without asking the origin.
    origin.nginx.clear_requests()
    assert_signature_matches(edge, test_ca, vendor_key, tmp_path, origin.archives["v2"])
    assert origin.nginx.requests() == []


def test_the_page_shows_each_snippet_as_it_is_tested():
    page = PAGE.read_text()
    snippets = sorted(SNIPPETS.glob("*.conf"))
    assert snippets
    for snippet in snippets:
        assert f"```nginx\n{snippet.read_text()}```\n" in page, \
            f"{snippet.name} differs on the page"
