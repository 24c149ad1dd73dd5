"""An installer that carries its vendor's minisign public key runs only an
agent archive signed by that key: the signature `<URL asked>.minisig` is
fetched after the archive, the whole archive is checked before any of it is
unpacked, and a verified agent is cached under the key's id.

Keys are made once per session, outside every published directory; no signing
key is ever committed."""

from __future__ import annotations

import hashlib
import os
import shutil
import signal
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from conftest import World, add_to_payload, curl_text, download_failure, ship
from fault_server import FaultServer, Reply
from messages import DOWNLOAD_INTERRUPTED, not_an_archive
from servers import Nginx, TestCA
from signing import (KeyPair, key_id_bytes, make_key_pair, relabelled, sign, trusted_comment,
                     with_key_id)

CURLE_PARTIAL_FILE = 18
SAFETY = ("The installer stopped for your safety and installed nothing. Please contact the "
          "vendor of this software.")

# An agent that would be a disaster to run: it leaves a mark where the test looks.
PLANTED_AGENT = "#!/bin/sh\ntouch {mark}\nexit 0\n"


@pytest.fixture(scope="session")
def keys(tmp_path_factory: pytest.TempPathFactory) -> dict[str, KeyPair]:
    """The vendor's key pair and another one, made fresh for this session."""
    directory = tmp_path_factory.mktemp("keys")
    return {name: make_key_pair(directory, name) for name in ("vendor", "other")}


MISMATCH = "the agent archive does not match its signature"
# Said of a mismatch only, which the run met again after fetching the
# signature, then both files, once more.
JUST_PUBLISHED = ("If the vendor has just published a new version, run the installer again in "
                  "a few minutes.")


def refused(reason: str) -> list[str]:
    """The lines of a run whose agent's signature does not verify."""
    safety = f"{SAFETY} {JUST_PUBLISHED}" if reason == MISMATCH else SAFETY
    return [f"Error: The install agent's signature could not be verified ({reason}).", "",
            safety, "Installation failed."]


def publish(nginx: Nginx, archive: Path, pair: KeyPair | None, **signing) -> Path:
    """Serves `archive` as /agent.zip and, signed by `pair`, its signature as
    /agent.zip.minisig; returns the served archive."""
    served = nginx.docroot / "agent.zip"
    shutil.copy2(archive, served)
    signature = nginx.docroot / "agent.zip.minisig"
    signature.unlink(missing_ok=True)
    if pair is not None:
        sign(served, pair, **signing)
    return served


def record_of(nginx: Nginx, url: str, key: KeyPair | None) -> bytes:
    """The cache record that a run from `url` writes (nginx's ETag line keeps
    its CR): with a key, its fingerprint and the served signature's time."""
    lines = f"ETag: {nginx.etag('agent.zip')}\r\n{url}\n"
    if key is not None:
        comment = trusted_comment(nginx.docroot / "agent.zip.minisig")
        lines += f"{key.fingerprint}\n{comment.split(chr(9))[0]}\n"
    return lines.encode()


def assert_nothing_cached(world: World) -> None:
    """No agent, no record, no half-unpacked directory in the cache: at most
    the lock file."""
    left = sorted(p.name for p in world.cache.iterdir()) if world.cache.exists() else []
    assert left in ([], [".lock"])


def test_signed_agent_installs_and_is_then_revalidated_alone(
        world: World, nginx: Nginx, test_ca: TestCA, keys):
    publish(nginx, world.agent, keys["vendor"])
    url = nginx.https_url("/agent.zip")
    installer = world.installer(url=url, public_key=keys["vendor"].public_key)

    first = world.run(installer, "-mode", "silent", ca_bundle=test_ca.bundle_with_ca)
    assert (first.returncode, first.stderr) == (0, b"")
    assert first.agent_args[2:] == [b"-mode", b"silent"]
    assert first.agent_path == str(world.cache / "installagent" / "install")
    # The signature is fetched with the archive, and only then.
    assert nginx.requests() == [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200),
                                ("GET", "/agent.zip.minisig", 200)]
    assert (world.cache / ".validatestring").read_bytes() == record_of(nginx, url, keys["vendor"])
    assert first.scratch_left == []

    nginx.clear_requests()
    second = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (second.returncode, second.stderr) == (0, b"")
    assert second.agent_path == first.agent_path
    assert nginx.requests() == [("HEAD", "/agent.zip", 200)]


@dataclass
class Refusal:
    name: str
    # Prepares the docroot (the genuine agent is served at /agent.zip) and
    # returns the reason the installer must give; `url` is the signature's.
    tamper: Callable[[World, Nginx, dict, str], str]
    # What is served is no ZIP archive: refused as such before its signature
    # is asked for, so the reason is never given.
    no_archive: bool = False


def missing(world, nginx, keys, url):
    return f"no signature was found at {url}: HTTP 404"


def other_key(world, nginx, keys, url):
    sign(nginx.docroot / "agent.zip", keys["other"])
    return f"it was made with another key: {keys['other'].key_id}, expected {keys['vendor'].key_id}"


def flipped_byte(world, nginx, keys, url):
    served = nginx.docroot / "agent.zip"
    sign(served, keys["vendor"])
    data = bytearray(served.read_bytes())
    data[len(data) // 2] ^= 0x01
    served.write_bytes(bytes(data))
    return MISMATCH


def other_archive(world, nginx, keys, url):
    # The attack that matters: an agent of the attacker's, served with the
    # genuine agent's genuine signature.
    served = nginx.docroot / "agent.zip"
    sign(served, keys["vendor"])
    shutil.copy2(world.agent_archive("planted.zip",
                                     PLANTED_AGENT.format(mark=world.root / "pwned")), served)
    return MISMATCH


def edited_comment(world, nginx, keys, url):
    signature = sign(nginx.docroot / "agent.zip", keys["vendor"], trusted_comment="release 1.0")
    signature.write_text(signature.read_text().replace("release 1.0", "release 1.1"))
    return "the trusted comment does not match its signature"


def bad_base64(world, nginx, keys, url):
    signature = sign(nginx.docroot / "agent.zip", keys["vendor"])
    lines = signature.read_text().split("\n")
    lines[1] = "!" + lines[1][1:]
    signature.write_text("\n".join(lines))
    return "the signature file is malformed"


def truncated(world, nginx, keys, url):
    signature = sign(nginx.docroot / "agent.zip", keys["vendor"])
    text = signature.read_bytes()
    signature.write_bytes(text[:len(text) // 2])
    return "the signature file is malformed"


def oversized(world, nginx, keys, url):
    # A signature that would verify, padded with empty lines past the bound.
    signature = sign(nginx.docroot / "agent.zip", keys["vendor"])
    text = signature.read_bytes()
    signature.write_bytes(text + b"\n" * (4097 - len(text)))
    return "the signature file is larger than 4096 bytes"


LEGACY = "it is a legacy signature (minisign -l); only pre-hashed signatures are accepted"


def legacy(world, nginx, keys, url):
    sign(nginx.docroot / "agent.zip", keys["vendor"], legacy=True)
    return LEGACY


def digest_as_the_archive(world, nginx, keys, url):
    # A pre-hashed signature relabelled legacy is a legacy signature of the
    # archive's 64-byte BLAKE2b-512 digest: served as the archive, a file the
    # vendor never signed would verify. Such a digest (unless ground to begin
    # as a ZIP archive does) is refused before its signature is even asked
    # for; the legacy row shows that its signature is refused all the same.
    served = nginx.docroot / "agent.zip"
    relabelled(sign(served, keys["vendor"]), b"Ed")
    served.write_bytes(hashlib.blake2b(served.read_bytes(), digest_size=64).digest())
    return LEGACY


def made_for_another_file(world, nginx, keys, url):
    # The vendor's genuine signature of another file with the same bytes.
    other = world.root / "other.zip"
    shutil.copy2(nginx.docroot / "agent.zip", other)
    sign(other, keys["vendor"], output=nginx.docroot / "agent.zip.minisig")
    return "it was made for other.zip, not for agent.zip"


REFUSALS = [Refusal(f.__name__, f, no_archive=f is digest_as_the_archive)
            for f in (missing, other_key, flipped_byte, other_archive, edited_comment, bad_base64,
                      truncated, oversized, legacy, digest_as_the_archive, made_for_another_file)]


@pytest.mark.parametrize("refusal", REFUSALS, ids=lambda r: r.name)
def test_an_agent_that_does_not_verify_never_runs(world: World, nginx: Nginx, test_ca: TestCA,
                                                   keys, refusal: Refusal):
    publish(nginx, world.agent, None)
    signature_url = nginx.https_url("/agent.zip.minisig")
    reason = refusal.tamper(world, nginx, keys, signature_url)
    installer = world.installer(url=nginx.https_url("/agent.zip"),
                                public_key=keys["vendor"].public_key)

    run = world.run(installer, ca_bundle=test_ca.bundle_with_ca)

    assert run.returncode == 255
    if refusal.no_archive:
        assert run.lines == [not_an_archive("application/octet-stream"), "Installation failed."]
    else:
        assert run.lines == refused(reason)
    assert run.agent_args is None
    assert not (world.root / "pwned").exists()
    assert_nothing_cached(world)
    assert run.scratch_left == []
    status = 404 if refusal.name == "missing" else 200
    asked = [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200)]
    if not refusal.no_archive:
        asked.append(("GET", "/agent.zip.minisig", status))
    if reason == MISMATCH:
        # Caches may pair two releases: the signature, then both, once more.
        asked += [("GET", "/agent.zip.minisig", 200), ("GET", "/agent.zip", 200),
                  ("GET", "/agent.zip.minisig", 200)]
    assert nginx.requests() == asked


def test_without_a_cache_the_agent_is_verified_before_it_is_unpacked(
        world: World, nginx: Nginx, test_ca: TestCA, keys):
    # HOME is not a directory: the run keeps no cache and unpacks into its own.
    publish(nginx, world.agent, keys["vendor"])
    other_archive(world, nginx, keys, "")
    installer = world.installer(url=nginx.https_url("/agent.zip"),
                                public_key=keys["vendor"].public_key)
    run = world.run(installer, home=str(world.root / "no-such-home"),
                    ca_bundle=test_ca.bundle_with_ca)
    assert run.lines == refused(MISMATCH)
    assert not (world.root / "pwned").exists()
    assert run.scratch_left == []

    publish(nginx, world.agent, keys["vendor"])
    ok = world.run(installer, home=str(world.root / "no-such-home"),
                   ca_bundle=test_ca.bundle_with_ca)
    assert (ok.returncode, ok.stderr) == (0, b"")
    assert ok.agent_path.startswith("/tmp/qz")


@pytest.mark.parametrize("server_reply, lines", [
    (Reply(403), refused("no signature was found at {url}: HTTP 403")),
    (Reply(500, body=b"x" * 100_000), refused("no signature was found at {url}: HTTP 500")),
    (Reply(200, body=b"x" * 1_000_000), refused("the signature file is larger than 4096 bytes")),
    (Reply(200, body=b"untrusted comment: x\n" * 10, drop_after=50),
     download_failure(curl_text(CURLE_PARTIAL_FILE)) + ["Installation failed."]),
], ids=["forbidden", "server-error-with-a-large-body", "large-body", "cut-off"])
def test_what_the_server_answers_for_the_signature(world: World, fault_server: FaultServer,
                                                   keys, server_reply: Reply, lines: list[str]):
    agent = world.agent.read_bytes()
    fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", '"1"')]),
                       get=Reply(200, body=agent))
    fault_server.route("/agent.zip.minisig", get=server_reply)
    installer = world.installer(url=fault_server.url("/agent.zip"),
                                public_key=keys["vendor"].public_key)
    run = world.run(installer)
    signature_url = fault_server.url("/agent.zip.minisig")
    assert run.lines == [line.format(url=signature_url) for line in lines]
    assert run.agent_args is None
    assert_nothing_cached(world)
    assert fault_server.requests == [("HEAD", "/agent.zip"), ("GET", "/agent.zip"),
                                     ("GET", "/agent.zip.minisig")]


def test_ctrl_c_while_the_signature_is_fetched(world: World, fault_server: FaultServer, keys):
    fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", '"1"')]),
                       get=Reply(200, body=world.agent.read_bytes()))
    fault_server.route("/agent.zip.minisig", get=Reply(200, stall=True))
    proc = world.start(world.installer(url=fault_server.url("/agent.zip"),
                                       public_key=keys["vendor"].public_key))
    deadline = time.monotonic() + 30
    while ("GET", "/agent.zip.minisig") not in fault_server.requests:
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    run = world.finish(proc, timeout=30)
    assert run.lines == DOWNLOAD_INTERRUPTED
    assert run.agent_args is None
    assert_nothing_cached(world)
    assert run.scratch_left == []


@pytest.mark.parametrize("earlier", ["unsigned", "other-key"])
def test_an_agent_verified_otherwise_is_fetched_and_verified_again(
        world: World, nginx: Nginx, test_ca: TestCA, keys, earlier: str):
    url = nginx.https_url("/agent.zip")
    first_key = None if earlier == "unsigned" else keys["other"]
    publish(nginx, world.agent, first_key)
    first = world.run(world.installer(url=url, name="first.bin",
                                      public_key=first_key and first_key.public_key),
                      ca_bundle=test_ca.bundle_with_ca)
    assert first.returncode == 0
    assert (world.cache / ".validatestring").read_bytes() == record_of(nginx, url, first_key)

    # The same archive, the same ETag: only the key differs.
    sign(nginx.docroot / "agent.zip", keys["vendor"])
    nginx.clear_requests()
    run = world.run(world.installer(url=url, public_key=keys["vendor"].public_key),
                    ca_bundle=test_ca.bundle_with_ca)
    assert (run.returncode, run.stderr) == (0, b"")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200),
                                ("GET", "/agent.zip.minisig", 200)]
    assert (world.cache / ".validatestring").read_bytes() == record_of(nginx, url, keys["vendor"])


def test_an_installer_without_a_key_reuses_a_verified_agent(world: World, nginx: Nginx,
                                                            test_ca: TestCA, keys):
    url = nginx.https_url("/agent.zip")
    publish(nginx, world.agent, keys["vendor"])
    signed = world.run(world.installer(url=url, name="signed.bin",
                                       public_key=keys["vendor"].public_key),
                       ca_bundle=test_ca.bundle_with_ca)
    assert signed.returncode == 0
    nginx.clear_requests()
    unsigned = world.run(world.installer(url=url), ca_bundle=test_ca.bundle_with_ca)
    assert (unsigned.returncode, unsigned.stderr) == (0, b"")
    assert unsigned.agent_path == signed.agent_path
    assert nginx.requests() == [("HEAD", "/agent.zip", 200)]
    assert (world.cache / ".validatestring").read_bytes() == record_of(nginx, url, keys["vendor"])


def test_the_signature_is_fetched_beside_the_url_asked(world: World, nginx: Nginx,
                                                       test_ca: TestCA, keys):
    # Asked beside the URL the installer asks, and redirected on its own, as
    # the archive is: where the redirects lead chooses nothing.
    publish(nginx, world.agent, keys["vendor"])
    url = nginx.https_url("/redirect/agent.zip")
    run = world.run(world.installer(url=url, public_key=keys["vendor"].public_key),
                    ca_bundle=test_ca.bundle_with_ca)
    assert (run.returncode, run.stderr) == (0, b"")
    assert nginx.requests() == [
        ("HEAD", "/redirect/agent.zip", 301), ("HEAD", "/agent.zip", 200),
        ("GET", "/redirect/agent.zip", 301), ("GET", "/agent.zip", 200),
        ("GET", "/redirect/agent.zip.minisig", 301), ("GET", "/agent.zip.minisig", 200)]
    # The record keeps the URL asked, as for any agent.
    assert (world.cache / ".validatestring").read_bytes() == record_of(nginx, url, keys["vendor"])


def test_a_carried_agent_is_trusted_as_its_installer_is(world: World, fault_server: FaultServer,
                                                        keys):
    installer = world.installer(url=fault_server.url("/agent.zip"), agent=world.agent,
                                public_key=keys["vendor"].public_key)
    run = world.run(installer)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.agent_path.startswith("/tmp/qz")
    assert fault_server.requests == []


@pytest.mark.parametrize("key_member, reason", [
    (b"untrusted comment: minisign public key 0\nnot base64\n", "is not a minisign public key"),
    (b"", "is not a minisign public key"),
    (None, "cannot be read: Is a directory"),
], ids=["garbage", "empty", "directory"])
def test_a_damaged_key_is_a_damaged_installer(world: World, fault_server: FaultServer,
                                              key_member: bytes | None, reason: str):
    shipped = ship(world.root / "damaged.bin", {
        "bundle.zip": world.bundle.read_bytes(),
        "installAgentURL.txt": fault_server.url("/agent.zip").encode(),
        "InstallAgent.zip": world.agent.read_bytes(),
        "installAgentKey.pub": key_member})
    run = world.run(shipped)
    assert run.returncode == 255
    assert run.lines == [f"Error: The installer file is damaged: its agent key "
                         f"(installAgentKey.pub) {reason}. Please download the installer again.",
                         "Installation failed."]
    assert run.agent_args is None
    assert run.scratch_left == []
    assert fault_server.requests == []


MARKED_AGENT = r"""#!/bin/sh
printf '%s\0' "$0" > "${QZ_TEST_RECORD:?}"
cat "$(dirname "$0")/marker" > "$QZ_TEST_RECORD.marker"
exit 0
"""


def signed_at(world: World, nginx: Nginx, keys, marker: str, timestamp: int) -> None:
    """Serves an agent marked `marker` that the vendor signed at `timestamp`
    (as minisign writes its trusted comment), with an ETag of its own."""
    archive = world.agent_archive(f"{marker}.zip", MARKED_AGENT, {"marker": marker})
    publish(nginx, archive, keys["vendor"],
            trusted_comment=f"timestamp:{timestamp}\tfile:agent.zip\thashed")
    os.utime(nginx.docroot / "agent.zip", (timestamp, timestamp))


def marker_of(world: World) -> str | None:
    path = Path(f"{world.record}.marker")
    return path.read_text() if path.exists() else None


def test_an_agent_older_than_the_cached_one_is_refused(world: World, nginx: Nginx,
                                                        test_ca: TestCA, keys):
    """Rollback: the server (or whoever answers for it) serves an older agent
    that the vendor once signed, after a newer one was cached."""
    url = nginx.https_url("/agent.zip")
    installer = world.installer(url=url, public_key=keys["vendor"].public_key)
    signed_at(world, nginx, keys, "new", 2_000_000_000)
    assert world.run(installer, ca_bundle=test_ca.bundle_with_ca).returncode == 0
    record = (world.cache / ".validatestring").read_bytes()
    assert record.endswith(b"timestamp:2000000000\n")

    signed_at(world, nginx, keys, "old", 1_900_000_000)
    for _ in range(2):
        run = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
        assert (run.returncode, run.lines) == (
            255, refused("older than the install agent already in use"))
        # Nothing ran, nothing was replaced, and the floor stays.
        assert run.agent_args is None
        assert (world.cache / ".validatestring").read_bytes() == record
        assert (world.cache / "installagent" / "marker").read_text() == "new"

    signed_at(world, nginx, keys, "newer", 2_100_000_000)
    run = world.run(installer, ca_bundle=test_ca.bundle_with_ca)
    assert (run.returncode, run.stderr, marker_of(world)) == (0, b"", "newer")


@pytest.mark.parametrize("cached", [True, False], ids=["cached", "no-cache"])
def test_the_installer_refuses_an_agent_older_than_itself(world: World, nginx: Nginx,
                                                          test_ca: TestCA, keys, cached: bool):
    """The installer carries the signature of the agent current when it was
    made: even a first run refuses an older agent."""
    floor = world.root / "floor.zip"
    shutil.copy2(world.agent, floor)
    floor_signature = sign(floor, keys["vendor"],
                           trusted_comment="timestamp:2000000000\tfile:agent.zip\thashed")
    installer = world.installer(url=nginx.https_url("/agent.zip"),
                                public_key=keys["vendor"].public_key)
    add_to_payload(installer, {"installAgentSignature.minisig": floor_signature.read_bytes()})
    home = True if cached else str(world.root / "no-such-home")

    signed_at(world, nginx, keys, "old", 1_999_999_999)
    run = world.run(installer, home=home, ca_bundle=test_ca.bundle_with_ca)
    assert (run.returncode, run.lines) == (255, refused("older than the install agent already "
                                                        "in use"))
    assert marker_of(world) is None
    assert_nothing_cached(world)

    signed_at(world, nginx, keys, "current", 2_000_000_000)
    run = world.run(installer, home=home, ca_bundle=test_ca.bundle_with_ca)
    assert (run.returncode, run.stderr, marker_of(world)) == (0, b"", "current")


@pytest.mark.parametrize("damage, reason", [
    ("other-key", "was not made with its agent key (installAgentKey.pub)"),
    ("edited-comment", "was not made with its agent key (installAgentKey.pub)"),
    ("legacy", "is not a pre-hashed minisign signature"),
    ("garbage", "is not a pre-hashed minisign signature"),
])
def test_a_damaged_carried_signature_is_a_damaged_installer(world: World,
                                                            fault_server: FaultServer, keys,
                                                            damage: str, reason: str):
    floor = world.root / "floor.zip"
    shutil.copy2(world.agent, floor)
    signature = sign(floor, keys["other" if damage == "other-key" else "vendor"],
                     legacy=damage == "legacy", trusted_comment="timestamp:5")
    if damage == "edited-comment":
        signature.write_text(signature.read_text().replace("timestamp:5", "timestamp:1"))
    if damage == "garbage":
        signature.write_text("not a signature\n")
    installer = world.installer(url=fault_server.url("/agent.zip"),
                                public_key=keys["vendor"].public_key)
    add_to_payload(installer, {"installAgentSignature.minisig": signature.read_bytes()})
    run = world.run(installer)
    assert run.lines == [f"Error: The installer file is damaged: its agent signature "
                         f"(installAgentSignature.minisig) {reason}. Please download the "
                         f"installer again.", "Installation failed."]
    assert fault_server.requests == []


def test_a_key_made_with_the_same_id_is_another_key(world: World, fault_server: FaultServer,
                                                    keys):
    """Someone makes a key pair under the vendor's key id (an id is chosen
    freely), and an installer of theirs for the same release and URL caches
    their agent. The vendor's installer must not take it for its own."""
    forged = KeyPair(world.root / "forged.pub", keys["other"].secret_key)
    shutil.copy2(keys["other"].public_key, forged.public_key)
    with_key_id(forged.public_key, key_id_bytes(keys["vendor"].public_key))
    theirs = world.agent_archive("theirs.zip", PLANTED_AGENT.format(mark=world.root / "pwned"))
    their_signature = sign(theirs, keys["other"], output=world.root / "theirs.minisig",
                           trusted_comment="their agent")
    with_key_id(their_signature, key_id_bytes(keys["vendor"].public_key))
    ours = world.agent_archive("ours.zip", MARKED_AGENT, {"marker": "genuine"})
    our_signature = sign(ours, keys["vendor"], output=world.root / "ours.minisig",
                         trusted_comment="our agent")

    def serve(archive: Path, signature: Path) -> None:
        fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", '"same"')]),
                           get=Reply(200, body=archive.read_bytes()))
        fault_server.route("/agent.zip.minisig", get=Reply(200, body=signature.read_bytes()))

    serve(theirs, their_signature)
    url = fault_server.url("/agent.zip")
    their_installer = world.installer(url=url, name="theirs.bin", public_key=forged.public_key)
    assert world.run(their_installer).returncode == 0
    (world.root / "pwned").unlink()

    serve(ours, our_signature)
    fault_server.clear_requests()
    run = world.run(world.installer(url=url, public_key=keys["vendor"].public_key))
    assert (run.returncode, run.stderr) == (0, b"")
    assert not (world.root / "pwned").exists()
    assert marker_of(world) == "genuine"
    assert fault_server.requests == [("HEAD", "/agent.zip"), ("GET", "/agent.zip"),
                                     ("GET", "/agent.zip.minisig")]
