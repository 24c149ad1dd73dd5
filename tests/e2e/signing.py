"""Minisign key pairs and signatures for the end-to-end tests, made with the
real `minisign` exactly as the vendor signs its agent archives.

Keys are made fresh in a test's own directory and never kept. Put them
outside any directory that a test server publishes: the secret key must never
be downloadable, or a test could pass by accident.
"""

from __future__ import annotations

import base64
import hashlib
import subprocess
from dataclasses import dataclass
from pathlib import Path

_KEY_COMMENT_PREFIX = "untrusted comment: minisign public key "


@dataclass(frozen=True)
class KeyPair:
    public_key: Path
    secret_key: Path

    @property
    def key_id(self) -> str:
        """The key id as minisign prints it in the public key's comment:
        upper-case hex without leading zeros."""
        first_line = self.public_key.read_text().split("\n", 1)[0]
        if not first_line.startswith(_KEY_COMMENT_PREFIX):
            raise ValueError(f"{self.public_key} is not a minisign public key")
        return first_line[len(_KEY_COMMENT_PREFIX):]

    @property
    def fingerprint(self) -> str:
        """SHA-256 of the whole public key (key id and key bytes) in
        lower-case hex, as a cache record binds a verified agent to it."""
        return key_fingerprint(self.public_key)


def key_fingerprint(public_key: Path) -> str:
    blob = base64.b64decode(public_key.read_text().split("\n")[1])
    return hashlib.sha256(blob[2:]).hexdigest()


def with_key_id(path: Path, key_id: bytes) -> None:
    """Rewrites the key id (8 bytes) in the public key or signature file at
    `path`: anyone who makes a key may choose its id freely."""
    lines = path.read_text().split("\n")
    blob = bytearray(base64.b64decode(lines[1]))
    blob[2:10] = key_id
    lines[1] = base64.b64encode(bytes(blob)).decode()
    path.write_text("\n".join(lines))


def key_id_bytes(public_key: Path) -> bytes:
    return base64.b64decode(public_key.read_text().split("\n")[1])[2:10]


def relabelled(signature: Path, algorithm: bytes) -> None:
    """Rewrites the algorithm of the signature file at `signature` ("ED" or "Ed")."""
    lines = signature.read_text().split("\n")
    blob = bytearray(base64.b64decode(lines[1]))
    blob[0:2] = algorithm
    lines[1] = base64.b64encode(bytes(blob)).decode()
    signature.write_text("\n".join(lines))


def trusted_comment(signature: Path) -> str:
    return signature.read_text().split("\n")[2][len("trusted comment: "):]


def _minisign(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["minisign", *arguments], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def make_key_pair(directory: Path | str, name: str = "agent") -> KeyPair:
    """Makes a password-less key pair `<name>.pub` and `<name>.key` in
    `directory` (created if need be; existing files of those names are
    replaced) and returns it."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    pair = KeyPair(directory / f"{name}.pub", directory / f"{name}.key")
    for path in (pair.public_key, pair.secret_key):
        path.unlink(missing_ok=True)
    result = _minisign("-G", "-W", "-p", str(pair.public_key), "-s", str(pair.secret_key))
    if result.returncode != 0:
        raise RuntimeError(f"minisign -G failed: {result.stderr.strip()}")
    return pair


def sign(file: Path | str, key_pair: KeyPair, legacy: bool = False,
         trusted_comment: str | None = None, output: Path | str | None = None) -> Path:
    """Signs `file` with `key_pair` and returns the signature file's path,
    `<file>.minisig` unless `output` names another. The signature is
    pre-hashed (minisign's default) unless `legacy`; minisign writes its own
    trusted comment unless `trusted_comment` is given."""
    file = Path(file)
    signature = Path(output) if output is not None else file.with_name(file.name + ".minisig")
    arguments = ["-S", "-s", str(key_pair.secret_key), "-m", str(file), "-x", str(signature)]
    if legacy:
        arguments.append("-l")
    if trusted_comment is not None:
        arguments += ["-t", trusted_comment]
    result = _minisign(*arguments)
    if result.returncode != 0:
        raise RuntimeError(f"minisign -S failed: {result.stderr.strip()}")
    return signature


def minisign_verifies(file: Path | str, public_key: Path | str,
                      signature: Path | str | None = None) -> bool:
    """True when the reference verifier, `minisign -V`, accepts `file` with
    `signature` (default `<file>.minisig`) under `public_key`."""
    arguments = ["-V", "-q", "-p", str(public_key), "-m", str(file)]
    if signature is not None:
        arguments += ["-x", str(signature)]
    return _minisign(*arguments).returncode == 0
