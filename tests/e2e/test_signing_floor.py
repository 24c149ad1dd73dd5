"""Rollback attacks on a keyed installer: whoever answers for the download
server serves an agent that the vendor signed long ago (v1), after a newer
one (v2) ran. The signing floor (.signingfloor in the cache root) keeps the
newest signing time accepted per key and signed file name, whatever becomes
of the cache record; a signature without a readable time is refused once a
floor exists; and the signature is fetched beside the URL the installer asks,
for that URL's file name, so that no redirect can choose another file the key
signed.

In each attack v1 must never run, the floor must stay, and the genuine v2
must still run afterwards."""

from __future__ import annotations

import os
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from conftest import World, add_to_payload
from fault_server import FaultServer, Reply, etag_line_of_length
from messages import AGENT_DAMAGED, WAITING
from signing import KeyPair, sign
from support import slowed_writes, wait_for
from test_cache_attacks import end_group
from test_signed_agents import MARKED_AGENT, keys, refused  # noqa: F401 (keys is a fixture)

V1_TIME = 1_600_000_000
V2_TIME = 1_700_000_000
LATER_TIME = 1_800_000_000
OLDER = refused("older than the install agent already in use")
NO_TIME = refused("it has no readable signing time (timestamp:) to compare with the install "
                  "agent already in use")


@dataclass
class Release:
    """An agent archive marked `marker` and the vendor's signature of it."""

    archive: bytes
    signature: bytes


def release(world: World, pair: KeyPair, marker: str, timestamp: int | None = None,
            name: str = "agent.zip", comment: str | None = None,
            archive: bytes | None = None) -> Release:
    """The agent `marker` (or the bytes `archive`), signed as the file `name`
    at `timestamp`, as minisign writes its trusted comment, or with the
    trusted comment `comment`."""
    path = world.root / "releases" / marker / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(archive if archive is not None else world.agent_archive(
        f"{marker}.zip", MARKED_AGENT, {"marker": marker}).read_bytes())
    if comment is None:
        comment = f"timestamp:{timestamp}\tfile:{name}\thashed"
    signature = sign(path, pair, trusted_comment=comment)
    return Release(path.read_bytes(), signature.read_bytes())


def serve(server: FaultServer, served: Release, etag: str | None, path: str = "/agent.zip",
          etag_lines: tuple[bytes, ...] = ()) -> None:
    """Serves `served` at `path` with an ETag of `etag` (none for None, or
    the raw `etag_lines`) and its signature at `path`.minisig."""
    headers = [("ETag", f'"{etag}"')] if etag is not None else []
    server.route(path, head=Reply(200, headers=headers, raw_header_lines=etag_lines,
                                  body=served.archive),
                 get=Reply(200, headers=headers, raw_header_lines=etag_lines,
                           body=served.archive))
    server.route(path + ".minisig", get=Reply(200, body=served.signature))


def marker_of(world: World) -> str | None:
    path = Path(f"{world.record}.marker")
    return path.read_text() if path.exists() else None


def run_marked(world: World, installer: Path, **options):
    """Runs `installer` after forgetting which agent ran last."""
    Path(f"{world.record}.marker").unlink(missing_ok=True)
    return world.run(installer, **options)


def floor_text(world: World) -> str:
    path = world.cache / ".signingfloor"
    return path.read_text() if path.exists() else ""


def floor_line(pair: KeyPair, timestamp: int, name: str = "agent.zip") -> str:
    return f"{pair.fingerprint} {timestamp} {name}\n"


class Scene:
    """A keyed installer of /agent.zip on the fault server, v1 and v2 of its
    agent, and the runs of an attack."""

    def __init__(self, world: World, server: FaultServer, keys):
        self.world, self.server, self.keys = world, server, keys
        self.vendor = keys["vendor"]
        self.url = server.url("/agent.zip")
        self.installer = world.installer(url=self.url, public_key=self.vendor.public_key)
        self.v1 = release(world, self.vendor, "v1", V1_TIME)
        self.v2 = release(world, self.vendor, "v2", V2_TIME)

    def install_v2(self) -> None:
        serve(self.server, self.v2, "v2")
        run = run_marked(self.world, self.installer)
        assert (run.returncode, run.stderr, marker_of(self.world)) == (0, b"", "v2")
        assert floor_text(self.world) == floor_line(self.vendor, V2_TIME)

    def v1_is_refused(self, floor: str, reason: list[str] = OLDER) -> None:
        """v1 at the genuine URL, with an ETag of its own: refused, and the
        floor stays `floor`."""
        serve(self.server, self.v1, "v1")
        for _ in range(2):
            run = run_marked(self.world, self.installer)
            assert (run.returncode, run.lines) == (255, reason)
            assert marker_of(self.world) is None
            assert floor_text(self.world) == floor

    def genuine_runs(self, served: Release | None = None, marker: str = "v2") -> None:
        serve(self.server, served or self.v2, marker)
        run = run_marked(self.world, self.installer)
        assert (run.returncode, run.stderr, marker_of(self.world)) == (0, b"", marker)


@pytest.fixture
def scene(world: World, fault_server: FaultServer, keys) -> Scene:
    return Scene(world, fault_server, keys)


# --- Ways in which a run loses the record, and with it the time it kept ------------------

# Each returns the newest genuine release that ran or was accepted, its marker
# and its signing time.
Newest = tuple[Release, str, int]


def without_etag(scene: Scene) -> Newest:
    # The genuine v2 again, without an ETag: it runs, and nothing can record it.
    serve(scene.server, scene.v2, None)
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.stderr, marker_of(scene.world)) == (0, b"", "v2")
    return scene.v2, "v2", V2_TIME


def with_an_overlong_etag(scene: Scene) -> Newest:
    serve(scene.server, scene.v2, None, etag_lines=(etag_line_of_length(100),))
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.lines, marker_of(scene.world)) == (
        0, ["Internal Error: HTTP header data longer than expected"], "v2")
    return scene.v2, "v2", V2_TIME


def redirected_to_a_signed_non_agent(scene: Scene) -> Newest:
    # The vendor signed a file of the same name that is no agent archive (a
    # placeholder, say); a redirect leads to it. It verifies, and its unpack fails.
    placeholder = release(scene.world, scene.vendor, "placeholder", V2_TIME,
                          archive=b"PK\x03\x04" + b"this is no zip archive\n" * 100)
    serve(scene.server, placeholder, "placeholder", path="/blobs/placeholder")
    scene.server.route("/agent.zip", head=Reply.redirect("/blobs/placeholder"),
                       get=Reply.redirect("/blobs/placeholder"))
    scene.server.route("/agent.zip.minisig", get=Reply(200, body=placeholder.signature))
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.lines) == (255, AGENT_DAMAGED)
    return scene.v2, "v2", V2_TIME


def from_a_mirror_installer(scene: Scene) -> Newest:
    # Another installer of the same file, from a mirror: the one record now
    # names the mirror's URL.
    serve(scene.server, scene.v2, "mirror", path="/mirror/agent.zip")
    mirror = scene.world.installer(url=scene.server.url("/mirror/agent.zip"), name="mirror.bin",
                                   public_key=scene.vendor.public_key)
    run = run_marked(scene.world, mirror)
    assert (run.returncode, run.stderr, marker_of(scene.world)) == (0, b"", "v2")
    assert scene.server.url("/mirror/agent.zip").encode() in (
        scene.world.cache / ".validatestring").read_bytes()
    return scene.v2, "v2", V2_TIME


def from_a_keyless_installer(scene: Scene) -> Newest:
    # An installer without a key, of the same URL, fetches a new copy: its
    # record holds neither key nor time.
    serve(scene.server, scene.v2, "keyless")
    keyless = scene.world.installer(url=scene.url, name="keyless.bin")
    run = run_marked(scene.world, keyless)
    assert (run.returncode, run.stderr, marker_of(scene.world)) == (0, b"", "v2")
    assert (scene.world.cache / ".validatestring").read_bytes().count(b"\n") == 2
    return scene.v2, "v2", V2_TIME


def interrupted_while_unpacking_an_update(scene: Scene) -> Newest:
    # An update, v3, whose unpack is held write by write; Ctrl-C arrives once
    # the record is gone and the new agent is being unpacked.
    v3 = release(scene.world, scene.vendor, "v3", LATER_TIME, archive=scene.world.agent_archive(
        "v3.zip", MARKED_AGENT, {"marker": "v3", "data": os.urandom(4 * 1024 * 1024)}
    ).read_bytes())
    serve(scene.server, v3, "v3")
    Path(f"{scene.world.record}.marker").unlink(missing_ok=True)
    proc = scene.world.start(scene.installer, wrapper=slowed_writes())
    cache = scene.world.cache
    wait_for(lambda: not (cache / ".validatestring").exists()
             and list(cache.glob(".installagent-*/*")), timeout=120)
    proc.send_signal(signal.SIGINT)
    run = scene.world.finish(proc)
    assert run.returncode != 0
    assert marker_of(scene.world) is None
    assert not (cache / ".validatestring").exists()
    return v3, "v3", LATER_TIME


@pytest.mark.parametrize("lose_the_record", [
    without_etag, with_an_overlong_etag, redirected_to_a_signed_non_agent,
    from_a_mirror_installer, from_a_keyless_installer, interrupted_while_unpacking_an_update,
], ids=lambda f: f.__name__)
def test_the_floor_outlives_the_record(scene: Scene,
                                       lose_the_record: Callable[[Scene], Newest]):
    scene.install_v2()
    newest, marker, signed_at = lose_the_record(scene)
    floor = floor_line(scene.vendor, signed_at)
    assert floor_text(scene.world) == floor
    scene.v1_is_refused(floor)
    scene.genuine_runs(newest, marker)


# --- A signature without a readable time --------------------------------------------------

TIMELESS = {
    "free-text": "release 1.0 of the agent",
    "beyond-64-bits": "timestamp:99999999999999999999\tfile:agent.zip\thashed",
}


@pytest.mark.parametrize("comment", TIMELESS.values(), ids=TIMELESS.keys())
def test_a_signature_without_a_time_is_refused_over_a_cached_floor(scene: Scene, comment: str):
    scene.install_v2()
    record = (scene.world.cache / ".validatestring").read_bytes()
    scene.v1 = release(scene.world, scene.vendor, "v1", comment=comment)
    scene.v1_is_refused(floor_line(scene.vendor, V2_TIME), NO_TIME)
    assert (scene.world.cache / ".validatestring").read_bytes() == record
    assert (scene.world.cache / "installagent" / "marker").read_text() == "v2"
    scene.genuine_runs()


@pytest.mark.parametrize("cache", ["cache", "no-cache"])
@pytest.mark.parametrize("comment", TIMELESS.values(), ids=TIMELESS.keys())
def test_a_signature_without_a_time_is_refused_over_a_carried_floor(scene: Scene, comment: str,
                                                                    cache: str):
    carried = release(scene.world, scene.vendor, "carried", V2_TIME)
    add_to_payload(scene.installer, {"installAgentSignature.minisig": carried.signature})
    home = True if cache == "cache" else str(scene.world.root / "no-such-home")
    serve(scene.server, release(scene.world, scene.vendor, "v1", comment=comment), "v1")
    run = run_marked(scene.world, scene.installer, home=home)
    assert (run.returncode, run.lines) == (255, NO_TIME)
    assert marker_of(scene.world) is None
    assert floor_text(scene.world) == ""

    serve(scene.server, scene.v2, "v2")
    run = run_marked(scene.world, scene.installer, home=home)
    assert (run.returncode, run.stderr, marker_of(scene.world)) == (0, b"", "v2")


@pytest.mark.parametrize("comment", TIMELESS.values(), ids=TIMELESS.keys())
def test_without_any_floor_a_signature_without_a_time_is_taken(scene: Scene, comment: str):
    serve(scene.server, release(scene.world, scene.vendor, "v1", comment=comment), "v1")
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.stderr, marker_of(scene.world)) == (0, b"", "v1")
    # There is no time to keep, and so no floor.
    assert floor_text(scene.world) == ""


# --- What a redirect may and may not choose -----------------------------------------------

@pytest.mark.parametrize("signature_path", ["genuine", "redirected"])
def test_a_redirect_cannot_choose_another_signed_product(scene: Scene, signature_path: str):
    """The same key signed OtherProduct.zip, later than v2, with its
    signature beside it. A redirect of the agent (and of its signature) to
    it must neither run it nor raise the floor over the genuine v2."""
    scene.install_v2()
    other = release(scene.world, scene.vendor, "other-product", LATER_TIME,
                    name="OtherProduct.zip")
    serve(scene.server, other, "other", path="/OtherProduct.zip")
    scene.server.route("/agent.zip", head=Reply.redirect("/OtherProduct.zip"),
                       get=Reply.redirect("/OtherProduct.zip"))
    if signature_path == "redirected":
        scene.server.route("/agent.zip.minisig", get=Reply.redirect("/OtherProduct.zip.minisig"))
        reason = "it was made for OtherProduct.zip, not for agent.zip"
    else:
        scene.server.route("/agent.zip.minisig", get=Reply(200, body=scene.v2.signature))
        reason = "the agent archive does not match its signature"
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.lines) == (255, refused(reason))
    assert marker_of(scene.world) is None
    assert floor_text(scene.world) == floor_line(scene.vendor, V2_TIME)
    assert (scene.world.cache / "installagent" / "marker").read_text() == "v2"
    scene.genuine_runs()


def test_agent_and_signature_may_each_redirect_to_a_presigned_link(scene: Scene):
    """An object store hands out presigned links with queries, and keeps
    files under content addresses: the agent and its signature may each
    redirect there, since the signature is asked for beside the URL the
    installer asks, and is signed for that URL's name."""
    serve(scene.server, scene.v2, "v2", path="/blobs/5f3a")
    scene.server.route("/sig/9c1e", get=Reply(200, body=scene.v2.signature))
    scene.server.route("/agent.zip",
                       head=Reply.redirect("/blobs/5f3a?X-Amz-Signature=abc&X-Amz-Expires=60"),
                       get=Reply.redirect("/blobs/5f3a?X-Amz-Signature=def&X-Amz-Expires=60"))
    scene.server.route("/agent.zip.minisig",
                       get=Reply.redirect("/sig/9c1e?X-Amz-Signature=123&X-Amz-Expires=60"))
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.stderr, marker_of(scene.world)) == (0, b"", "v2")
    assert scene.server.requests == [
        ("HEAD", "/agent.zip"), ("HEAD", "/blobs/5f3a?X-Amz-Signature=abc&X-Amz-Expires=60"),
        ("GET", "/agent.zip"), ("GET", "/blobs/5f3a?X-Amz-Signature=def&X-Amz-Expires=60"),
        ("GET", "/agent.zip.minisig"), ("GET", "/sig/9c1e?X-Amz-Signature=123&X-Amz-Expires=60")]
    assert floor_text(scene.world) == floor_line(scene.vendor, V2_TIME)


def test_a_run_without_the_cache_lock_keeps_and_raises_the_floor(scene: Scene):
    """Another run of the user holds the cache (stopped, hung): this run does
    without it, but still refuses what is older than the floor, and raises
    the floor for what it accepts, for every later run."""
    scene.install_v2()
    v3 = release(scene.world, scene.vendor, "v3", LATER_TIME)
    ready = scene.world.root / "ready"
    stuck = subprocess.Popen(["flock", "-x", str(scene.world.cache / ".lock"), "sh", "-c",
                              'touch "$0"; exec sleep 600', str(ready)], process_group=0)
    try:
        wait_for(ready.exists)
        serve(scene.server, scene.v1, "v1")
        run = run_marked(scene.world, scene.installer, timeout=60)
        assert (run.returncode, run.lines, marker_of(scene.world)) == (255, [WAITING, *OLDER],
                                                                       None)
        serve(scene.server, v3, "v3")
        run = run_marked(scene.world, scene.installer, timeout=60)
        assert (run.returncode, run.lines, marker_of(scene.world)) == (0, [WAITING], "v3")
        assert run.agent_path.startswith("/tmp/qz")
    finally:
        end_group(stuck)
    assert floor_text(scene.world) == floor_line(scene.vendor, LATER_TIME)
    # The cache still holds v2 and its record, but v3 was accepted since: v2
    # fetched anew is refused.
    serve(scene.server, scene.v2, "v2-again")
    run = run_marked(scene.world, scene.installer)
    assert (run.returncode, run.lines, marker_of(scene.world)) == (255, OLDER, None)
    scene.genuine_runs(v3, "v3")
