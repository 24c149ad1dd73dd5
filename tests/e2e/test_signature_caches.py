"""A CDN or a caching proxy keeps the agent archive and its signature as two
entries, each with an age of its own: a release published between a run's
GET and its signature's, or a purge of only one of them, hands a run the
archive of one release and the signature of another. A keyed installer whose
archive does not match its signature fetches the signature once more, then
the archive and the signature, each time asking caches to revalidate
(`Cache-Control: no-cache`), before it refuses; every attempt is verified in
full (the signing floor included), the archive fetched again is hashed anew,
and no other refusal is fetched again."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import pytest

from conftest import World, add_to_payload
from fault_server import FaultServer, Reply
from test_signed_agents import (MISMATCH, PLANTED_AGENT, assert_nothing_cached, keys,  # noqa: F401
                                refused)
from test_signing_floor import (LATER_TIME, V1_TIME, V2_TIME, Release, floor_line, floor_text,
                                marker_of, release, run_marked)

TRACE = {"QZ_BOOTSTRAP_TRACE": "1"}
SIGNATURE_AGAIN = ("signature: it does not match the archive (caches may pair two releases): "
                   "fetching the signature again, asking caches to revalidate (Cache-Control: "
                   "no-cache)")
BOTH_AGAIN = ("signature: still does not match the archive: fetching the archive and its "
              "signature again, asking caches to revalidate (Cache-Control: no-cache)")

# What the server is asked, and whether the request asks caches to revalidate.
HEAD = ("HEAD", "/agent.zip", None)
ARCHIVE = ("GET", "/agent.zip", None)
SIGNATURE = ("GET", "/agent.zip.minisig", None)
ARCHIVE_AGAIN = ("GET", "/agent.zip", "no-cache")
SIGNATURE_REVALIDATED = ("GET", "/agent.zip.minisig", "no-cache")
ONCE = [HEAD, ARCHIVE, SIGNATURE]
SIGNATURE_TWICE = ONCE + [SIGNATURE_REVALIDATED]
ALL_AGAIN = SIGNATURE_TWICE + [ARCHIVE_AGAIN, SIGNATURE_REVALIDATED]


class Releases:
    """v1, v2 and v3 of the agent, signed by the vendor in that order, and an
    agent of an attacker's that nobody signed."""

    def __init__(self, world: World, keys):
        self.world = world
        self.vendor = keys["vendor"]
        self.v1 = release(world, self.vendor, "v1", V1_TIME)
        self.v2 = release(world, self.vendor, "v2", V2_TIME)
        self.v3 = release(world, self.vendor, "v3", LATER_TIME)
        self.planted = world.agent_archive(
            "planted.zip", PLANTED_AGENT.format(mark=world.root / "pwned")).read_bytes()
        # v3's bytes, signed by the vendor for another file of theirs.
        self.v3_as_other = Release(self.v3.archive, release(
            world, self.vendor, "other", LATER_TIME, name="other.zip",
            archive=self.v3.archive).signature)

    def pwned(self) -> bool:
        return (self.world.root / "pwned").exists()


@pytest.fixture
def releases(world: World, keys) -> Releases:
    return Releases(world, keys)


def serve(server: FaultServer, archives: list[tuple[bytes, str]], signatures: list[bytes]) -> None:
    """Answers the HEAD with the first archive's ETag, the archive's GETs
    with `archives` (bytes and ETag) in turn and the signature's with
    `signatures` in turn, the last of each from then on: what a cache
    in front of a rollout hands out."""
    first, first_tag = archives[0]
    server.route("/agent.zip", head=Reply(200, headers=[("ETag", f'"{first_tag}"')], body=first),
                 get=[Reply(200, headers=[("ETag", f'"{tag}"')], body=body)
                      for body, tag in archives])
    server.route("/agent.zip.minisig", get=[Reply(200, body=text) for text in signatures])


def asked(server: FaultServer) -> list[tuple[str, str, str | None]]:
    return [(r.method, r.path, r.headers.get("cache-control")) for r in server.received]


def decisions(lines: list[str]) -> list[str]:
    return [line.split(" ms: ", 1)[1] for line in lines if line.startswith("qz-trace ")]


def messages(lines: list[str]) -> list[str]:
    return [line for line in lines if not line.startswith("qz-trace ")]


def record(server: FaultServer, tag: str, releases: Releases, signed_at: int) -> bytes:
    return (f'ETag: "{tag}"\r\n{server.url("/agent.zip")}\n{releases.vendor.fingerprint}\n'
            f"timestamp:{signed_at}\n").encode()


@dataclass
class OutOfStep:
    name: str
    # The archive's and the signature's answers in turn (see serve()), as
    # attribute names of Releases.
    archives: list[str]
    signatures: list[str]
    requests: list[tuple[str, str, str | None]]
    fetched_again: list[str]


OUT_OF_STEP = [
    # v2 was published after the cache kept v1's signature (or only the
    # archive was purged): the signature asked again, past the cache, is v2's.
    OutOfStep("signature-behind", ["v2"], ["v1", "v2"], SIGNATURE_TWICE, [SIGNATURE_AGAIN]),
    # Only the signature was purged: the cache still hands out v1's archive,
    # and v2's signature matches it only once the archive is asked again.
    OutOfStep("archive-behind", ["v1", "v2"], ["v2"], ALL_AGAIN, [SIGNATURE_AGAIN, BOTH_AGAIN]),
]


@pytest.mark.parametrize("case", OUT_OF_STEP, ids=lambda case: case.name)
@pytest.mark.parametrize("cached", [True, False], ids=["cache", "no-cache"])
def test_an_archive_and_signature_out_of_step_are_fetched_again(
        world: World, fault_server: FaultServer, releases: Releases, case: OutOfStep,
        cached: bool):
    serve(fault_server, [(getattr(releases, name).archive, name) for name in case.archives],
          [getattr(releases, name).signature for name in case.signatures])
    installer = world.installer(url=fault_server.url("/agent.zip"),
                                public_key=releases.vendor.public_key)
    home = True if cached else str(world.root / "no-such-home")

    run = run_marked(world, installer, env=TRACE, home=home)

    assert (run.returncode, messages(run.lines), marker_of(world)) == (0, [], "v2")
    assert asked(fault_server) == case.requests
    assert [d for d in decisions(run.lines) if d.startswith("signature: ")
            and "fetching" in d] == case.fetched_again
    if cached:
        # The record names the GET that brought the bytes that verified.
        assert (world.cache / ".validatestring").read_bytes() == record(
            fault_server, "v2", releases, V2_TIME)
        assert floor_text(world) == floor_line(releases.vendor, V2_TIME)


@dataclass
class Refusal:
    name: str
    # The archive's answers in turn, as bytes and ETag, and the signature's.
    served: Callable[[Releases], tuple[list[tuple[bytes, str]], list[bytes]]]
    lines: list[str]
    requests: list[tuple[str, str, str | None]]


REFUSALS = [
    # Whoever answers for the server sends an agent of their own with the
    # vendor's genuine signature of the current release: fetching again
    # never mends it.
    Refusal("never-matches", lambda r: ([(r.planted, "p")], [r.v3.signature]),
            refused(MISMATCH), ALL_AGAIN),
    # The archive asked again is another one (v3 first, then the attacker's)
    # and the last signature is v3's: only a digest of the bytes that came
    # last can refuse it.
    Refusal("archive-fetched-again-is-hashed-anew",
            lambda r: ([(r.v3.archive, "v3"), (r.planted, "p")],
                       [r.v2.signature, r.v2.signature, r.v3.signature]),
            refused(MISMATCH), ALL_AGAIN),
    # The signature asked again matches, but is older than the floor: the
    # floor holds for every attempt.
    Refusal("older-when-fetched-again",
            lambda r: ([(r.v1.archive, "v1")], [r.v3.signature, r.v1.signature]),
            refused("older than the install agent already in use"), SIGNATURE_TWICE),
    # Refusals that fetching again cannot mend are made at once.
    Refusal("older", lambda r: ([(r.v1.archive, "v1")], [r.v1.signature]),
            refused("older than the install agent already in use"), ONCE),
    Refusal("made-for-another-file",
            lambda r: ([(r.v3_as_other.archive, "v3")], [r.v3_as_other.signature]),
            refused("it was made for other.zip, not for agent.zip"), ONCE),
]


@pytest.mark.parametrize("refusal", REFUSALS, ids=lambda refusal: refusal.name)
@pytest.mark.parametrize("cached", [True, False], ids=["v2-cached", "nothing-cached"])
def test_a_pair_that_still_does_not_verify_is_refused(
        world: World, fault_server: FaultServer, releases: Releases, refusal: Refusal,
        cached: bool):
    """The installer carries v2's signature, so v2 is the oldest it takes
    even on a first run."""
    url = fault_server.url("/agent.zip")
    installer = world.installer(url=url, public_key=releases.vendor.public_key)
    add_to_payload(installer, {"installAgentSignature.minisig": releases.v2.signature})
    if cached:
        serve(fault_server, [(releases.v2.archive, "v2")], [releases.v2.signature])
        assert run_marked(world, installer).returncode == 0
        fault_server.clear_requests()
        kept = (world.cache / ".validatestring").read_bytes()
        assert kept == record(fault_server, "v2", releases, V2_TIME)
    archives, signatures = refusal.served(releases)
    serve(fault_server, archives, signatures)

    run = run_marked(world, installer, env=TRACE)

    assert (run.returncode, messages(run.lines)) == (255, refusal.lines)
    assert asked(fault_server) == refusal.requests
    # Nothing was unpacked, let alone run.
    assert not any(d.startswith("agent archive: ") for d in decisions(run.lines))
    assert (marker_of(world), releases.pwned()) == (None, False)
    assert run.scratch_left == []
    if cached:
        assert (world.cache / ".validatestring").read_bytes() == kept
        assert (world.cache / "installagent" / "marker").read_text() == "v2"
        assert floor_text(world) == floor_line(releases.vendor, V2_TIME)
    else:
        assert_nothing_cached(world)


def test_an_archive_fetched_again_and_cut_is_taken_up_still_past_the_caches(
        world: World, fault_server: FaultServer, releases: Releases):
    # The rest of a cut archive is asked for with If-Range beside the
    # request's own headers: it, and the signature after it, still ask the
    # caches to revalidate.
    v1, v2 = releases.v1.archive, releases.v2.archive
    tag = [("ETag", '"v2"')]
    fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", '"v1"')], body=v1),
                       get=[Reply(200, headers=[("ETag", '"v1"')], body=v1),
                            Reply(200, headers=tag, body=v2, drop_after=len(v2) // 2),
                            Reply(200, headers=tag, body=v2, ranges=True)])
    fault_server.route("/agent.zip.minisig", get=[Reply(200, body=releases.v2.signature)])
    installer = world.installer(url=fault_server.url("/agent.zip"),
                                public_key=releases.vendor.public_key)

    run = run_marked(world, installer, env=TRACE)

    assert (run.returncode, messages(run.lines), marker_of(world)) == (0, [], "v2")
    assert asked(fault_server) == ALL_AGAIN[:-1] + [ARCHIVE_AGAIN, SIGNATURE_REVALIDATED]
    resumed = [r.headers for r in fault_server.received if "range" in r.headers]
    assert [(h["range"], h["if-range"]) for h in resumed] == [(f"bytes={len(v2) // 2}-", '"v2"')]
