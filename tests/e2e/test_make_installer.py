"""tools/make-installer and cmake/Installer.cmake: the shipped file they build
is the bootstrap followed by a ZIP payload that independent readers (unzip,
Python's zipfile) and the bootstrap itself read from byte 0."""

from __future__ import annotations

import base64
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

from conftest import World, curl_text, namespace_command
from installer import BOOTSTRAP, MAKE_INSTALLER, SOURCE_DIR, agent_script, make_installer, make_zip
from messages import FAILED, PAYLOAD_DAMAGED, download_failure
from signing import KeyPair, make_key_pair, sign
from support import setpriv_prefix

URL = "https://downloads.example.test/installagent/L2031c/tuxamd64/InstallAgent.zip"
EPOCH = 1700000000
# The trusted comment of the agent's signature as minisign writes it for the
# file the URL names: the only name installers accept it for.
SIGNED_FOR_URL = f"timestamp:{EPOCH}\tfile:InstallAgent.zip\thashed"
USAGE = ("usage: make-installer [--bootstrap FILE] --bundle FILE --url URL [--agent FILE] "
         "[--agent-public-key FILE [--agent-signature FILE]] --output FILE")
NOT_HTTPS = ("make-installer: warning: URL is not https; the agent download will have no "
             "integrity protection\n")
SIGNED_NOT_HTTPS = ("make-installer: warning: URL is not https; the signature still proves the "
                    "agent's content, but the download is not private and anyone in the middle "
                    "can slow it down or withhold it\n")
UNIX = 3
EXTENDED_TIMESTAMP = 0x5455
UNIX_OWNER = 0x7875


@pytest.fixture
def bundle(tmp_path: Path) -> Path:
    return make_zip(tmp_path / "inputs" / "app.zip", {
        "app/README": "sample application\n",
        "app/bin/tool.sh": "#!/bin/sh\necho tool\n",
        "app/data.bin": bytes(range(256)) * 64,
    })


@pytest.fixture
def agent(tmp_path: Path) -> Path:
    # Records its arguments, one a line, where QZ_TEST_ARGS says.
    script = agent_script('printf "%s\\n" "$@" > "${QZ_TEST_ARGS:?}"')
    return make_zip(tmp_path / "inputs" / "agent.zip", {"install": script})


@pytest.fixture
def public_key(tmp_path: Path) -> Path:
    """A real minisign public key file, made without a password."""
    keys = tmp_path / "keys"
    keys.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "agent.pub"),
                    "-s", str(keys / "agent.key")], check=True, capture_output=True)
    return keys / "agent.pub"


def key_id(public_key: Path) -> int:
    """The key id, read from the key's own bytes, after checking that the key
    file's comment line, where minisign prints it, says the same number."""
    comment, encoded = public_key.read_text().splitlines()
    raw = base64.b64decode(encoded)
    assert raw[:2] == b"Ed" and len(raw) == 42
    number = struct.unpack_from("<Q", raw, 2)[0]
    assert int(comment.rsplit(" ", 1)[1], 16) == number
    return number


def printed_key_id(text: str) -> int:
    """A key id as the tools print it, minisign's way: upper-case hex without
    leading zeros. Compared as numbers, whatever the form."""
    assert re.fullmatch(r"[1-9A-F][0-9A-F]*|0", text), text
    return int(text, 16)


def check_summary(stdout: str, output: Path, members: list[str], key: Path | None) -> None:
    """make-installer's one line on success: the output, its size, the
    members, and the key id (compared as a number)."""
    prefix = (f"make-installer: wrote {output} ({output.stat().st_size} bytes): "
              f"{', '.join(members)}; agent key id: ")
    assert stdout.startswith(prefix) and stdout.endswith("\n") and stdout.count("\n") == 1, stdout
    shown = stdout[len(prefix):-1]
    if key is None:
        assert shown == "none"
    else:
        assert printed_key_id(shown) == key_id(key)


def elf_image_end(image: bytes) -> int:
    """Where an ELF64 file's own bytes end: after its section header table."""
    assert image[:4] == b"\x7fELF" and image[4] == 2, "not an ELF64 file"
    (section_headers,) = struct.unpack_from("<Q", image, 0x28)
    entry_size, count = struct.unpack_from("<HH", image, 0x3A)
    return section_headers + count * entry_size


def extra_field_ids(extra: bytes) -> list[int]:
    ids, offset = [], 0
    while offset < len(extra):
        field_id, size = struct.unpack_from("<HH", extra, offset)
        ids.append(field_id)
        offset += 4 + size
    assert offset == len(extra)
    return ids


def local_header_chain(data: bytes, start: int) -> tuple[list[tuple[int, int, str]], int]:
    """Walks the local headers from `start`, each entry's data straight after
    its header: (offset, flags, name) for each, and where the walk stopped."""
    entries, offset = [], start
    while data[offset:offset + 4] == b"PK\x03\x04":
        flags, = struct.unpack_from("<H", data, offset + 6)
        compressed, = struct.unpack_from("<I", data, offset + 18)
        name_length, extra_length = struct.unpack_from("<HH", data, offset + 26)
        name = data[offset + 30:offset + 30 + name_length].decode()
        entries.append((offset, flags, name))
        offset += 30 + name_length + extra_length + compressed
    return entries, offset


@pytest.mark.parametrize("url, with_agent, with_key", [
    pytest.param("https://a.test/x", False, False, id="short URL, no agent"),
    pytest.param(URL, True, False, id="carried agent"),
    pytest.param(URL, False, True, id="public key"),
    pytest.param(URL, True, True, id="carried agent and public key"),
])
def test_shipped_file_is_the_bootstrap_then_a_zip_read_from_byte_0(
        tmp_path: Path, bundle: Path, agent: Path, public_key: Path, url: str, with_agent: bool,
        with_key: bool) -> None:
    output = tmp_path / "dist" / "setup.bin"
    output.parent.mkdir()
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    made = make_installer(output, bundle, url, agent=agent if with_agent else None,
                          public_key=public_key if with_key else None,
                          env={"TMPDIR": str(scratch)})
    assert made.stderr == ""
    check_summary(made.stdout, output,
                  ["bundle.zip", *(["InstallAgent.zip"] if with_agent else []),
                   "installAgentURL.txt", *(["installAgentKey.pub"] if with_key else [])],
                  public_key if with_key else None)
    assert sorted(p.name for p in output.parent.iterdir()) == ["setup.bin"]
    assert list(scratch.iterdir()) == []
    assert stat.S_IMODE(output.stat().st_mode) == 0o755

    tested = subprocess.run(["unzip", "-t", str(output)], capture_output=True, text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    assert "extra bytes at beginning or within zipfile" not in tested.stdout + tested.stderr
    assert f"No errors detected in compressed data of {output}." in tested.stdout

    data = output.read_bytes()
    image = BOOTSTRAP.read_bytes()
    assert elf_image_end(image) == len(image)
    assert data[:len(image)] == image

    expected = [("bundle.zip", zipfile.ZIP_STORED, bundle.read_bytes()),
                ("installAgentURL.txt", zipfile.ZIP_DEFLATED, url.encode())]
    if with_agent:
        expected.insert(1, ("InstallAgent.zip", zipfile.ZIP_STORED, agent.read_bytes()))
    # The key comes after everything that bootstraps before it read.
    if with_key:
        expected.append(("installAgentKey.pub", zipfile.ZIP_DEFLATED, public_key.read_bytes()))
    with zipfile.ZipFile(output) as archive:
        members = archive.infolist()
        assert [(m.filename, m.compress_type) for m in members] == \
            [(name, method) for name, method, _ in expected]
        for member, (_, _, content) in zip(members, expected):
            assert member.create_system == UNIX
            # Readable by all, writable by the owner only, once unpacked.
            assert member.external_attr >> 16 == 0o100644
            assert member.flag_bits == 0
            assert sorted(extra_field_ids(member.extra)) == [EXTENDED_TIMESTAMP, UNIX_OWNER]
            assert archive.read(member) == content
        assert archive.comment == b""

    # The payload's first local header sits right where the ELF image ends,
    # every entry's data is followed at once by the next header (no data
    # descriptors), and the central directory comes next.
    entries, central_directory = local_header_chain(data, len(image))
    assert entries == [(m.header_offset, 0, m.filename) for m in members]
    assert entries[0][0] == len(image)
    assert data[central_directory:central_directory + 4] == b"PK\x01\x02"
    signature, _, _, _, count, size, offset, comment = struct.unpack("<4sHHHHIIH", data[-22:])
    assert (signature, count, comment) == (b"PK\x05\x06", len(expected), 0)
    assert (offset, offset + size) == (central_directory, len(data) - 22)


def member_times(path: Path) -> list[tuple[int, ...]]:
    with zipfile.ZipFile(path) as archive:
        return [m.date_time for m in archive.infolist()]


def dos_time(seconds: int) -> tuple[int, ...]:
    return tuple(time.gmtime(seconds)[:6])


def test_source_date_epoch_makes_the_file_reproducible(
        tmp_path: Path, bundle: Path, agent: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    epoch = {"SOURCE_DATE_EPOCH": str(EPOCH)}
    first, second, unpinned = (tmp_path / d / "setup.bin" for d in ("one", "two", "three"))
    for path in (first, second, unpinned):
        path.parent.mkdir()

    make_installer(first, bundle, URL, agent=agent, env=epoch)
    os.utime(bundle, (1600000000, 1600000000))
    os.utime(agent, (1500000000, 1500000000))
    make_installer(second, bundle, URL, agent=agent, env=epoch)
    assert first.read_bytes() == second.read_bytes()
    assert member_times(first) == [dos_time(EPOCH)] * 3

    # Unpinned, the members take the inputs' own times: the URL the bundle's.
    # Order: bundle.zip, InstallAgent.zip, installAgentURL.txt.
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    make_installer(unpinned, bundle, URL, agent=agent)
    assert member_times(unpinned) == [dos_time(1600000000), dos_time(1500000000),
                                      dos_time(1600000000)]


def test_bootstrap_unpacks_the_payload_it_carries(tmp_path: Path, bundle: Path,
                                                  agent: Path, public_key: Path) -> None:
    made = tmp_path / "setup.bin"
    make_installer(made, bundle, URL, agent=agent, public_key=public_key)
    run_dir = (tmp_path / "run").resolve()
    run_dir.mkdir()
    shipped = run_dir / "setup.bin"
    shutil.copy2(made, shipped)
    home, private_tmp = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    private_tmp.mkdir()
    private_tmp.chmod(0o1777)
    arguments = tmp_path / "arguments"
    env = {"PATH": os.environ["PATH"], "HOME": str(home), "QZ_TEST_ARGS": str(arguments),
           "__QZ_BOOTSTRAP_INSTALLER_UNITTEST__": ""}

    proc = subprocess.run(namespace_command(private_tmp) + [str(shipped), "-mode", "silent"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    assert arguments.read_text() == f"-installbundle\n{run_dir}/bundle.zip\n-mode\nsilent\n"
    assert (run_dir / "bundle.zip").read_bytes() == bundle.read_bytes()
    assert (run_dir / "installAgentURL.txt").read_bytes() == URL.encode()
    assert (run_dir / "InstallAgent.zip").read_bytes() == agent.read_bytes()
    assert (run_dir / "installAgentKey.pub").read_bytes() == public_key.read_bytes()
    assert stat.S_IMODE((run_dir / "bundle.zip").stat().st_mode) == 0o644
    assert list(private_tmp.iterdir()) == []


class Inputs:
    """Good inputs, a few bad ones, and an empty output directory."""

    def __init__(self, root: Path, bundle: Path, agent: Path, public_key: Path) -> None:
        self.root = root
        self.bundle = bundle
        self.agent = agent
        self.public_key = public_key
        inputs = root / "inputs"
        self.not_zip = inputs / "notes.txt"
        self.not_zip.write_text("not an archive\n")
        self.not_elf = inputs / "bootstrap.sh"
        self.not_elf.write_text("#!/bin/sh\n")
        self.bootstrap = inputs / "bootstrap"
        shutil.copy2(BOOTSTRAP, self.bootstrap)
        self.installer = inputs / "built.bin"
        make_installer(self.installer, bundle, URL)
        self.tailed = inputs / "tailed-bootstrap"
        self.tailed.write_bytes(BOOTSTRAP.read_bytes() + b"trailing bytes")
        self.bundle_link = inputs / "bundle-link.zip"
        os.link(bundle, self.bundle_link)
        self.nested_agent = make_zip(inputs / "nested-agent.zip",
                                     {"agent/install": agent_script("exit 0")})
        # The entry script as a link, which a run unpacks and then refuses to start.
        self.linked_agent = inputs / "linked-agent.zip"
        with zipfile.ZipFile(self.linked_agent, "w") as archive:
            member = zipfile.ZipInfo("install")
            member.create_system = 3
            member.external_attr = (stat.S_IFLNK | 0o777) << 16
            archive.writestr(member, "real-install")
            archive.writestr("real-install", agent_script("exit 0"))
        key_lines = public_key.read_text().splitlines()
        raw = base64.b64decode(key_lines[1])
        self.bad_keys = inputs / "keys"
        self.bad_keys.mkdir()
        for name, text in {
            "no-comment": key_lines[1] + "\n",
            "other-comment": "comment: x\n" + key_lines[1] + "\n",
            "extra-line": public_key.read_text() + "\n",
            "crlf": key_lines[0] + "\r\n" + key_lines[1] + "\r\n",
            "short": key_lines[0] + "\n" + base64.b64encode(raw[:39]).decode() + "\n",
            "not-ed25519": key_lines[0] + "\n" + base64.b64encode(b"XX" + raw[2:]).decode() + "\n",
            "secret": (public_key.parent / "agent.key").read_text(),
        }.items():
            (self.bad_keys / name).write_text(text)
        pair = KeyPair(public_key, public_key.parent / "agent.key")
        signatures = inputs / "signatures"
        signatures.mkdir()
        self.signature = sign(agent, pair, output=signatures / "agent.zip.minisig",
                              trusted_comment=SIGNED_FOR_URL)
        self.legacy_signature = sign(agent, pair, legacy=True, output=signatures / "legacy.minisig")
        self.other_signature = sign(agent, make_key_pair(root / "other-keys"),
                                    output=signatures / "other.minisig")
        self.no_timestamp = sign(agent, pair, trusted_comment="file:InstallAgent.zip\thashed",
                                 output=signatures / "no-timestamp.minisig")
        self.timestamp_over_64_bits = sign(
            agent, pair, output=signatures / "over-64-bits.minisig",
            trusted_comment="timestamp:18446744073709551616\tfile:InstallAgent.zip\thashed")
        self.free_text = sign(agent, pair, trusted_comment="release 1.0 of the agent",
                              output=signatures / "free-text.minisig")
        # minisign's own trusted comment names the file signed, agent.zip.
        self.for_another_name = sign(agent, pair, output=signatures / "another-name.minisig")
        self.without_file = sign(agent, pair, trusted_comment=f"timestamp:{EPOCH}\thashed",
                                 output=signatures / "without-file.minisig")
        other_agent = make_zip(inputs / "other-agent.zip", {"install": "#!/bin/sh\nexit 3\n"})
        self.over_another_agent = sign(other_agent, pair, trusted_comment=SIGNED_FOR_URL,
                                       output=signatures / "over-another-agent.minisig")
        self.other_key_id = KeyPair(root / "other-keys" / "agent.pub", Path()).key_id
        self.key_id = KeyPair(public_key, Path()).key_id
        lines = self.signature.read_text().split("\n")
        lines[2] = lines[2].replace("timestamp:", "timestamp:1")
        self.tampered = signatures / "tampered.minisig"
        self.tampered.write_text("\n".join(lines))
        self.out_dir = root / "dist"
        self.out_dir.mkdir()
        self.output = self.out_dir / "setup.bin"

    def argv(self, changes: dict[str, str | None], extra: list[str]) -> list[str]:
        options = {"bootstrap": str(self.bootstrap), "bundle": str(self.bundle), "url": URL,
                   "agent": str(self.agent), "agent-public-key": str(self.public_key),
                   "output": str(self.output)}
        for name, value in changes.items():
            options[name] = None if value is None else value.format(**vars(self))
        argv = [str(MAKE_INSTALLER)]
        for name, value in options.items():
            if value is not None:
                argv += [f"--{name}", value]
        return argv + extra

    def snapshot(self) -> dict[str, tuple[int, int, bytes]]:
        return {str(p): (p.stat().st_mode, p.stat().st_mtime_ns,
                         p.read_bytes() if p.is_file() else b"")
                for p in self.root.rglob("*")}


@pytest.fixture
def inputs(tmp_path: Path, bundle: Path, agent: Path, public_key: Path) -> Inputs:
    return Inputs(tmp_path, bundle, agent, public_key)


ALL_DROPPED = {"bootstrap": None, "bundle": None, "url": None, "agent": None,
               "agent-public-key": None, "output": None}
NOT_A_KEY = ("agent public key is not a minisign public key file (an 'untrusted comment:' line, "
             "then the base64 of an Ed25519 key): {bad_keys}/")
BAD_PORT = "the URL's port is not a number from 1 to 65535: "
CREDENTIALS = ("the URL holds credentials (user@ or user:password@); an installer must not "
               "carry them")


def bad_key(name: str) -> pytest.param:
    return pytest.param({"agent-public-key": "{bad_keys}/" + name}, [], {}, NOT_A_KEY + name,
                        id=f"public key: {name}")


def bad_url(url: str, message: str, name: str) -> pytest.param:
    return pytest.param({"url": url}, [], {}, message, id=f"URL: {name}")


QUERY_WITH_KEY = ("the URL holds a query or fragment ('?' or '#'); a signed agent's signature is "
                  "fetched from the URL with .minisig appended, so serve signed agents from plain "
                  "paths")


def bad_signature(name: str, message: str) -> pytest.param:
    return pytest.param({"agent-signature": "{" + name + "}"}, [], {},
                        message + ": {" + name + "}", id=f"signature: {name}")


@pytest.mark.parametrize("changes, extra, env, message", [
    # The command line.
    pytest.param(ALL_DROPPED, [], {}, f"missing --bundle; {USAGE}", id="no options"),
    pytest.param({"bundle": None}, [], {}, f"missing --bundle; {USAGE}", id="no bundle"),
    pytest.param({"url": None}, [], {}, f"missing --url; {USAGE}", id="no URL"),
    pytest.param({"output": None}, [], {}, f"missing --output; {USAGE}", id="no output"),
    pytest.param({}, ["--compress", "9"], {}, f"unknown option --compress; {USAGE}",
                 id="unknown option"),
    pytest.param({}, ["--compress"], {}, f"unknown option --compress; {USAGE}",
                 id="unknown option last"),
    pytest.param({}, ["--compress=9"], {}, f"unknown option --compress; {USAGE}",
                 id="unknown option with ="),
    pytest.param({}, ["--version=2"], {}, f"option --version takes no value; {USAGE}",
                 id="version with a value"),
    pytest.param({}, ["extra"], {}, f"unexpected argument 'extra'; {USAGE}", id="stray argument"),
    pytest.param({"output": None}, ["--output"], {}, f"option --output needs a value; {USAGE}",
                 id="option without value"),
    pytest.param({}, ["--url", "https://b.test/x"], {},
                 f"option --url given more than once; {USAGE}", id="repeated option"),
    pytest.param({}, ["--bundle={bundle}"], {},
                 f"option --bundle given more than once; {USAGE}", id="repeated option with ="),
    # The bootstrap.
    pytest.param({"bootstrap": "{root}/absent"}, [], {}, "bootstrap not found: {root}/absent",
                 id="bootstrap missing"),
    pytest.param({"bootstrap": "{root}"}, [], {}, "bootstrap is not a regular file: {root}",
                 id="bootstrap is a directory"),
    pytest.param({"bootstrap": "{not_elf}"}, [], {},
                 "bootstrap is not an ELF executable: {not_elf}", id="bootstrap not ELF"),
    pytest.param({"bootstrap": "/bin/ls"}, [], {},
                 "bootstrap is not a qz bootstrap (it carries no qz-bootstrap-build-info-1): "
                 "/bin/ls", id="bootstrap another program"),
    pytest.param({"bootstrap": "{installer}"}, [], {},
                 "bootstrap already carries a payload (an installer, not a bootstrap): "
                 "{installer}", id="bootstrap an installer"),
    pytest.param({"bootstrap": "{tailed}"}, [], {},
                 "bootstrap already carries a payload (an installer, not a bootstrap): "
                 "{tailed}", id="bootstrap with bytes after it"),
    # The archives and the key.
    pytest.param({"bundle": "{root}/absent.zip"}, [], {}, "bundle not found: {root}/absent.zip",
                 id="bundle missing"),
    pytest.param({"bundle": "{not_zip}"}, [], {}, "bundle is not a valid ZIP archive: {not_zip}",
                 id="bundle not ZIP"),
    pytest.param({"agent": "{root}/absent.zip"}, [], {}, "agent not found: {root}/absent.zip",
                 id="agent missing"),
    pytest.param({"agent": "{not_elf}"}, [], {}, "agent is not a valid ZIP archive: {not_elf}",
                 id="agent not ZIP"),
    pytest.param({"agent": "{bundle}"}, [], {},
                 "agent has no 'install' at its top level: {bundle}", id="agent without install"),
    pytest.param({"agent": "{nested_agent}"}, [], {},
                 "agent has no 'install' at its top level: {nested_agent}",
                 id="agent with install below the top"),
    pytest.param({"agent": "{linked_agent}"}, [], {},
                 "agent's 'install' is not a regular file (a link or a special file), which the "
                 "bootstrap refuses to start: {linked_agent}", id="agent with install a link"),
    pytest.param({"agent-public-key": "{root}/absent.pub"}, [], {},
                 "agent public key not found: {root}/absent.pub", id="public key missing"),
    *(bad_key(name) for name in ["no-comment", "other-comment", "extra-line", "crlf", "short",
                                 "not-ed25519", "secret"]),
    # The URL.
    bad_url("", "the URL is empty", "empty"),
    bad_url("https://a.test/x\n", "the URL holds a line break", "line feed"),
    bad_url("https://a.test/\rx", "the URL holds a line break", "carriage return"),
    bad_url("https://a.test/my agent.zip", "the URL holds a space (write it as %20)", "space"),
    bad_url("https://a.test/\tx", "the URL holds a control character", "tab"),
    bad_url("https://a.test/\x01x", "the URL holds a control character", "control byte"),
    bad_url("https://a.test/\x7fx", "the URL holds a control character", "delete"),
    bad_url("https://a.test/\u00e9", "the URL holds a byte that is not ASCII (percent-encode it)",
            "non-ASCII"),
    bad_url("downloads.example.test/agent.zip",
            "the URL is not absolute (it must start with https://): "
            "downloads.example.test/agent.zip", "no scheme"),
    bad_url("ftp://a.test/x", "the URL's scheme is not https or http: ftp", "ftp"),
    bad_url("file:///srv/agent.zip", "the URL's scheme is not https or http: file", "file"),
    bad_url("https:///agent.zip", "the URL has no host", "no host"),
    bad_url("https://:8443/agent.zip", "the URL has no host", "port without host"),
    bad_url("https://user:secret@a.test/x", CREDENTIALS, "user and password"),
    bad_url("http://user@a.test/x", CREDENTIALS, "user"),
    bad_url("https://a.test:0/x", BAD_PORT + "0", "port 0"),
    bad_url("https://a.test:65536/x", BAD_PORT + "65536", "port too large"),
    bad_url("https://a.test:https/x", BAD_PORT + "https", "port not a number"),
    bad_url("https://a.test/agent.zip?v=2", QUERY_WITH_KEY, "query with a key"),
    bad_url("https://a.test/agent.zip#top", QUERY_WITH_KEY, "fragment with a key"),
    bad_url("http://a.test/?", QUERY_WITH_KEY, "empty query with a key"),
    # The agent's signature carried as the oldest acceptable one.
    pytest.param({"agent-public-key": None, "agent-signature": "{signature}"}, [], {},
                 f"option --agent-signature needs --agent-public-key, the key that made it; {USAGE}",
                 id="signature without a key"),
    pytest.param({"agent-signature": "{root}/absent.minisig"}, [], {},
                 "agent signature not found: {root}/absent.minisig", id="signature missing"),
    bad_signature("not_zip", "agent signature is not a minisign signature file"),
    bad_signature("legacy_signature", "agent signature is a legacy signature (minisign -l); "
                  "installers accept only pre-hashed signatures (minisign's default)"),
    bad_signature("other_signature", "agent signature was made with another key: "
                  "{other_key_id}, expected {key_id}"),
    bad_signature("tampered", "agent signature's trusted comment does not verify with the agent "
                  "public key"),
    bad_signature("no_timestamp", "agent signature's trusted comment has no timestamp: field"),
    bad_signature("timestamp_over_64_bits",
                  "agent signature's trusted comment has no timestamp: field"),
    bad_signature("free_text", "agent signature's trusted comment has no timestamp: field"),
    # A run takes a signature only for the name its URL ends in.
    bad_signature("for_another_name", "agent signature was made for agent.zip, not for "
                  "InstallAgent.zip, the URL's last segment (sign the file under that name)"),
    bad_signature("without_file", "agent signature's trusted comment has no file: field; it "
                  "must name the URL's last segment, InstallAgent.zip"),
    bad_signature("over_another_agent", "agent signature does not verify over the agent "
                  "(--agent): it signs another archive"),
    # The output.
    pytest.param({"output": "{out_dir}"}, [], {}, "output is a directory: {out_dir}",
                 id="output is a directory"),
    pytest.param({"output": "{out_dir}/absent/setup.bin"}, [], {},
                 "output directory does not exist: {out_dir}/absent", id="no output directory"),
    pytest.param({"output": "{bundle}"}, [], {}, "the output is the bundle itself: {bundle}",
                 id="output is the bundle"),
    pytest.param({"output": "{bundle_link}"}, [], {},
                 "the output is the bundle itself: {bundle_link}",
                 id="output is a hard link to the bundle"),
    pytest.param({"output": "{agent}"}, [], {}, "the output is the agent itself: {agent}",
                 id="output is the agent"),
    pytest.param({"output": "{bootstrap}"}, [], {},
                 "the output is the bootstrap itself: {bootstrap}", id="output is the bootstrap"),
    pytest.param({"output": "{public_key}"}, [], {},
                 "the output is the public key itself: {public_key}", id="output is the key"),
    pytest.param({"agent-signature": "{signature}", "output": "{signature}"}, [], {},
                 "the output is the agent signature itself: {signature}",
                 id="output is the signature"),
    pytest.param({"output": "{root}/inputs/../dist/../inputs/bootstrap"}, [], {},
                 "the output is the bootstrap itself: {root}/inputs/../dist/../inputs/bootstrap",
                 id="output is the bootstrap by another path"),
    pytest.param({}, [], {"SOURCE_DATE_EPOCH": "yesterday"},
                 "SOURCE_DATE_EPOCH is not a number of seconds: yesterday", id="bad epoch"),
])
def test_bad_input_is_one_error_line_exit_2_and_nothing_written(
        inputs: Inputs, changes: dict, extra: list, env: dict, message: str) -> None:
    before = inputs.snapshot()
    argv = [word.format(**vars(inputs)) for word in inputs.argv(changes, extra)]
    proc = subprocess.run(argv, capture_output=True, text=True,
                          env={**os.environ, "TMPDIR": str(inputs.root), **env})
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == f"make-installer: {message.format(**vars(inputs))}\n"
    assert inputs.snapshot() == before


@pytest.mark.parametrize("argv, answer", [
    pytest.param(["--help"], "usage: make-installer", id="help"),
    pytest.param(["-h"], "usage: make-installer", id="-h"),
    pytest.param(["--version"], "make-installer ", id="version"),
    pytest.param(["--bundle", "absent.zip", "--version", "--compress"], "make-installer ",
                 id="version before a bad option"),
    pytest.param(["inspect", "--help"], "usage: make-installer", id="inspect help"),
    # The checker speaks as the command that the user typed.
    pytest.param(["check", "--help"], "usage: make-installer check INSTALLER\n", id="check help"),
])
def test_help_and_version_answer_with_no_side_effects(tmp_path: Path, argv: list[str],
                                                      answer: str) -> None:
    proc = subprocess.run([str(MAKE_INSTALLER), *argv], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "TMPDIR": str(tmp_path)})
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.startswith(answer)
    if argv[-1] != "--help" and "--version" in argv:
        version = (SOURCE_DIR / "VERSION").read_text().strip()
        assert proc.stdout == f"make-installer {version}\n"
    assert list(tmp_path.iterdir()) == []


def test_help_lists_every_subcommand() -> None:
    proc = subprocess.run([str(MAKE_INSTALLER), "--help"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    for subcommand in ("inspect", "check"):
        assert f"usage: make-installer {subcommand} INSTALLER" in lines, proc.stdout
        assert any(line.startswith(f"{subcommand} INSTALLER ") for line in lines), proc.stdout


def test_unreadable_input_is_refused(bundle: Path) -> None:
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to drop to an unprivileged user")
    # Outside the test's own temporary tree, whose top is private to root.
    root = Path(tempfile.mkdtemp(prefix="make-installer-"))
    try:
        root.chmod(0o755)
        tool = root / "make-installer"
        shutil.copy(MAKE_INSTALLER, tool)
        bootstrap = root / "bootstrap"
        shutil.copy(BOOTSTRAP, bootstrap)
        locked = root / "bundle.zip"
        shutil.copy(bundle, locked)
        locked.chmod(0)
        out_dir = root / "dist"
        out_dir.mkdir()
        out_dir.chmod(0o777)
        proc = subprocess.run(
            setpriv_prefix("nobody", "nogroup") + [
             str(tool), "--bootstrap", str(bootstrap), "--bundle", str(locked), "--url", URL,
             "--output", str(out_dir / "setup.bin")],
            capture_output=True, text=True, env={**os.environ, "TMPDIR": str(out_dir)})
        assert proc.returncode != 0
        assert proc.stderr == f"make-installer: bundle is not readable: {locked}\n"
        assert list(out_dir.iterdir()) == []
    finally:
        shutil.rmtree(root)


@pytest.mark.parametrize("url, signed, warning", [
    pytest.param("http://127.0.0.1:8080/agent.zip", False, NOT_HTTPS, id="http"),
    # The signature covers the content, not the privacy or the delivery.
    pytest.param("http://127.0.0.1:8080/agent.zip", True, SIGNED_NOT_HTTPS, id="http, signed"),
    pytest.param("HTTPS://DOWNLOADS.EXAMPLE.TEST/agent.zip", False, "", id="https in capitals"),
    pytest.param("https://a.test/agent.zip", True, "", id="https, signed"),
    pytest.param("https://[::1]:8443/a%20b.zip?x=1#y", False, "", id="IPv6 host, port, query"),
])
def test_url_without_tls_is_built_with_a_warning(tmp_path: Path, bundle: Path, public_key: Path,
                                                 url: str, signed: bool, warning: str) -> None:
    output = tmp_path / "setup.bin"
    made = make_installer(output, bundle, url, public_key=public_key if signed else None)
    assert (made.returncode, made.stderr) == (0, warning)
    assert made.stdout.startswith(f"make-installer: wrote {output} ")
    with zipfile.ZipFile(output) as archive:
        assert archive.read("installAgentURL.txt") == url.encode()


def cmake(*args: str, env: dict[str, str]) -> None:
    proc = subprocess.run(["cmake", *args], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_cmake_helper_builds_the_installer_and_rebuilds_it(tmp_path: Path, bundle: Path,
                                                           agent: Path, public_key: Path) -> None:
    project = tmp_path / "project"
    project.mkdir()
    shutil.copy2(bundle, project / "bundle.zip")
    shutil.copy2(agent, project / "agent.zip")
    shutil.copy2(public_key, project / "agent.pub")
    signature = sign(project / "agent.zip", KeyPair(public_key, public_key.parent / "agent.key"),
                     trusted_comment=SIGNED_FOR_URL)
    # As in a product that adds this project as a subdirectory: the helper is
    # included there and called from the top.
    (project / "bootstrap").mkdir()
    (project / "bootstrap" / "CMakeLists.txt").write_text(f"""\
include("{SOURCE_DIR}/cmake/Installer.cmake")
add_executable(bootstrap IMPORTED GLOBAL)
set_target_properties(bootstrap PROPERTIES IMPORTED_LOCATION "{BOOTSTRAP}")
""")
    (project / "CMakeLists.txt").write_text(f"""\
cmake_minimum_required(VERSION 3.16)
project(installer_check NONE)
add_subdirectory(bootstrap)
add_installer(NAME setup BUNDLE bundle.zip URL "{URL}" AGENT agent.zip
              AGENT_PUBLIC_KEY agent.pub AGENT_SIGNATURE agent.zip.minisig
              OUTPUT dist/setup.bin BOOTSTRAP bootstrap)
""")
    env = {**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)}
    build = tmp_path / "build"
    cmake("-S", str(project), "-B", str(build), env=env)
    cmake("--build", str(build), env=env)

    built = build / "dist" / "setup.bin"
    reference = tmp_path / "reference.bin"
    make_installer(reference, project / "bundle.zip", URL, agent=project / "agent.zip",
                   public_key=project / "agent.pub", agent_signature=signature,
                   env={"SOURCE_DATE_EPOCH": str(EPOCH)})
    assert built.read_bytes() == reference.read_bytes()
    assert os.access(built, os.X_OK)

    # A new bundle is a new installer.
    new_bundle = make_zip(project / "bundle.zip", {"app/README": "second release\n"})
    later = built.stat().st_mtime + 10
    os.utime(new_bundle, (later, later))
    cmake("--build", str(build), env=env)
    with zipfile.ZipFile(built) as archive:
        assert archive.read("bundle.zip") == new_bundle.read_bytes()


def vendor_project(root: Path, bundle: Path, helper: Path, bootstrap: str | None) -> Path:
    """A product's own project that knows nothing of this one but its helper."""
    project = root / "vendor"
    project.mkdir()
    shutil.copy2(bundle, project / "app.zip")
    choice = "" if bootstrap is None else f' BOOTSTRAP "{bootstrap}"'
    (project / "CMakeLists.txt").write_text(f"""\
cmake_minimum_required(VERSION 3.16)
project(vendor_product NONE)
include("{helper}")
add_installer(NAME setup BUNDLE app.zip URL "{URL}" OUTPUT setup.bin{choice})
""")
    return project


def test_vendor_project_includes_the_helper_and_names_its_bootstrap(tmp_path: Path,
                                                                     bundle: Path) -> None:
    project = vendor_project(tmp_path, bundle, SOURCE_DIR / "cmake" / "Installer.cmake",
                             str(BOOTSTRAP))
    env = {**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)}
    build = tmp_path / "build"
    cmake("-S", str(project), "-B", str(build), env=env)
    cmake("--build", str(build), env=env)
    reference = tmp_path / "reference.bin"
    make_installer(reference, project / "app.zip", URL, env={"SOURCE_DATE_EPOCH": str(EPOCH)})
    assert (build / "setup.bin").read_bytes() == reference.read_bytes()


def test_vendor_project_without_bootstrap_takes_the_portable_build_or_says_to_pass_one(
        tmp_path: Path, bundle: Path) -> None:
    # The helper and the tool in a tree of their own, so the test decides
    # whether that tree has a portable build.
    tree = tmp_path / "tree"
    for part in ("cmake/Installer.cmake", "tools/make-installer"):
        (tree / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(SOURCE_DIR / part, tree / part)
    project = vendor_project(tmp_path, bundle, tree / "cmake" / "Installer.cmake", None)
    build = tmp_path / "build"
    proc = subprocess.run(["cmake", "-S", str(project), "-B", str(build)], capture_output=True,
                          text=True)
    portable = tree / "build-portable" / "bootstrap"
    assert proc.returncode != 0
    message = " ".join(proc.stderr.split())
    assert (f"add_installer(setup): no portable bootstrap at {portable} (scripts/build-portable "
            "makes one); pass BOOTSTRAP <file or target>") in message
    assert not (build / "setup.bin").exists()

    portable.parent.mkdir()
    shutil.copy2(BOOTSTRAP, portable)
    cmake("-S", str(project), "-B", str(build), env=dict(os.environ))
    cmake("--build", str(build), env=dict(os.environ))
    assert (build / "setup.bin").read_bytes().startswith(portable.read_bytes())


@pytest.mark.parametrize("files", [["install"], ["one", "install"], ["install", "lib/a", "lib/b"]],
                         ids=["install-only", "two-files", "with-directory"])
def test_any_agent_archive_can_be_carried(tmp_path: Path, bundle: Path, files: list[str]) -> None:
    # Archives made by zip -X: a stored archive at the payload's end once
    # defeated zip -A, so whatever the agent archive holds must ship.
    source = tmp_path / "agent-src"
    for name in files:
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_text(f"{name}\n")
    agent = tmp_path / "agent.zip"
    subprocess.run(["zip", "-qXr", str(agent), *files], cwd=source, check=True)
    output = tmp_path / "setup.bin"
    made = make_installer(output, bundle, URL, agent=agent, check=False)
    assert (made.returncode, made.stderr) == (0, "")
    tested = subprocess.run(["unzip", "-tqq", str(output)], capture_output=True, text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    with zipfile.ZipFile(output) as archive:
        assert archive.read("InstallAgent.zip") == agent.read_bytes()


def test_bootstrap_defaults_to_the_portable_build(tmp_path: Path, bundle: Path) -> None:
    # A copy of the tool in a tree of its own, so the test decides whether
    # that tree has a portable build.
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    tool = tree / "tools" / "make-installer"
    shutil.copy2(MAKE_INSTALLER, tool)
    output = tmp_path / "setup.bin"
    command = [str(tool), "--bundle", str(bundle), "--url", URL, "--output", str(output)]

    missing = subprocess.run(command, capture_output=True, text=True)
    portable = tree / "build-portable" / "bootstrap"
    assert missing.returncode != 0
    assert missing.stderr == (f"make-installer: missing --bootstrap, and no portable build at "
                              f"{portable} (scripts/build-portable makes one); {USAGE}\n")
    assert not output.exists()

    portable.parent.mkdir()
    shutil.copy2(BOOTSTRAP, portable)
    made = subprocess.run(command, capture_output=True, text=True)
    assert (made.returncode, made.stderr) == (0, "")
    assert output.read_bytes().startswith(portable.read_bytes())


def test_a_copy_without_its_helper_or_sources_says_so(tmp_path: Path, bundle: Path) -> None:
    # The script alone, with no build and no sources beside it: it answers
    # --help, and says why it cannot build anything.
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    tool = tree / "tools" / "make-installer"
    shutil.copy2(MAKE_INSTALLER, tool)
    env = {k: v for k, v in os.environ.items() if k != "QZ_MAKE_INSTALLER_BUILD"}
    helped = subprocess.run([str(tool), "--help"], capture_output=True, text=True, env=env)
    assert (helped.returncode, helped.stderr) == (0, "")
    output = tmp_path / "setup.bin"
    made = subprocess.run([str(tool), "--bootstrap", str(BOOTSTRAP), "--bundle", str(bundle),
                           "--url", URL, "--output", str(output)],
                          capture_output=True, text=True, env=env)
    assert (made.returncode, made.stdout) == (1, "")
    assert made.stderr == (f"make-installer: no make-installer-tool at {tree}/build/"
                           "make-installer-tool, and no sources to build it from\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["inputs", "tree"]


def elf_build_id(image: bytes) -> str:
    """The GNU build id from the ELF64 file's .note.gnu.build-id section."""
    (section_headers,) = struct.unpack_from("<Q", image, 0x28)
    entry_size, count, names_index = struct.unpack_from("<HHH", image, 0x3A)

    def section(index: int) -> tuple[int, int, int]:
        base = section_headers + index * entry_size
        name, = struct.unpack_from("<I", image, base)
        offset, size = struct.unpack_from("<QQ", image, base + 0x18)
        return name, offset, size

    _, names_offset, _ = section(names_index)
    for index in range(count):
        name, offset, size = section(index)
        if image[names_offset + name:].startswith(b".note.gnu.build-id\0"):
            name_size, desc_size, kind = struct.unpack_from("<III", image, offset)
            assert kind == 3  # NT_GNU_BUILD_ID
            start = offset + 12 + (name_size + 3) // 4 * 4
            return image[start:start + desc_size].hex()
    raise AssertionError("no build id")


def embedded_build_facts(image: bytes) -> dict[str, str]:
    start = image.index(b"\nqz-bootstrap-build-info-1\n") + 1
    end = image.index(b"\nend-qz-bootstrap-build-info\n", start)
    lines = image[start:end].decode().splitlines()[1:]
    return dict(line.split("=", 1) for line in lines)


def inspect(path: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(MAKE_INSTALLER), "inspect", str(path)], capture_output=True,
                          text=True)


def test_inspect_tells_what_an_installer_ships(tmp_path: Path, bundle: Path, agent: Path,
                                               public_key: Path) -> None:
    carried, bare = tmp_path / "carried.bin", tmp_path / "bare.bin"
    signature = sign(agent, KeyPair(public_key, public_key.parent / "agent.key"),
                     trusted_comment=SIGNED_FOR_URL)
    make_installer(carried, bundle, URL, agent=agent, public_key=public_key,
                   agent_signature=signature)
    make_installer(bare, bundle, "https://a.test/x")

    image = BOOTSTRAP.read_bytes()
    facts = embedded_build_facts(image)
    assert list(facts) == ["version", "commit", "libcurl", "openssl"]
    assert facts["version"] == (SOURCE_DIR / "VERSION").read_text().strip()
    # Asked of git, or named with -DQZ_SOURCE_COMMIT= where git cannot be.
    assert re.fullmatch(r"[A-Za-z0-9._-]+", facts["commit"])
    head = subprocess.run(["git", "-C", str(SOURCE_DIR), "rev-parse", "HEAD"],
                          capture_output=True, text=True)
    if head.returncode == 0 and re.fullmatch(r"[0-9a-f]{40}(-dirty)?", facts["commit"]):
        # The bootstrap may have been built from an earlier commit of this tree.
        assert subprocess.run(["git", "-C", str(SOURCE_DIR), "merge-base", "--is-ancestor",
                               facts["commit"].removesuffix("-dirty"), "HEAD"]).returncode == 0
    curl_version = tuple(int(part) for part in facts["libcurl"].split("-")[0].split(".")[:2])
    assert curl_version >= (7, 85)
    assert re.fullmatch(r"OpenSSL \d+\.\d+\.\d+\S* .+", facts["openssl"])

    header = [f"bootstrap-bytes: {len(image)}",
              f"bootstrap-build-id: {elf_build_id(image)}",
              *(f"bootstrap-{key}: {value}" for key, value in facts.items())]
    for path, url, with_extras in ((carried, URL, True), (bare, "https://a.test/x", False)):
        shown = inspect(path)
        assert (shown.returncode, shown.stderr) == (0, "")
        with zipfile.ZipFile(path) as archive:
            members = [f"member: {m.filename} size={m.file_size} compressed={m.compress_size} "
                       f"method={'stored' if m.compress_type == zipfile.ZIP_STORED else 'deflated'}"
                       f" crc32={m.CRC:08x}" for m in archive.infolist()]
        *lines, shown_key, shown_signature = shown.stdout.splitlines()
        assert lines == [
            f"installer: {path}", *header, *members, "payload-check: ok", f"agent-url: {url}",
            f"agent: {'carried' if with_extras else 'not carried'}"]
        if with_extras:
            assert shown_key.startswith("agent-public-key: ")
            assert printed_key_id(shown_key.split(": ", 1)[1]) == key_id(public_key)
            assert shown_signature == "agent-signature: timestamp 1700000000 (2023-11-14T22:13:20Z)"
        else:
            assert (shown_key, shown_signature) == ("agent-public-key: none",
                                                    "agent-signature: none")


@pytest.mark.parametrize("number", [0x1, 0x0ABCDEF012345678, 0x00000000FFFFFFFF,
                                    0xF000000000000000])
def test_key_ids_are_printed_as_minisign_prints_them(tmp_path: Path, bundle: Path,
                                                      public_key: Path, number: int) -> None:
    # Key files whose ids are chosen, leading zero digits included: minisign
    # and the bootstrap print upper-case hex without them, and so does
    # make-installer, wherever it shows a key id.
    raw = base64.b64decode(public_key.read_text().splitlines()[1])
    chosen = tmp_path / "chosen.pub"
    chosen.write_text(f"untrusted comment: minisign public key {number:X}\n"
                      + base64.b64encode(b"Ed" + struct.pack("<Q", number) + raw[10:]).decode()
                      + "\n")
    output = tmp_path / "setup.bin"
    made = make_installer(output, bundle, URL, public_key=chosen)
    assert made.stdout.endswith(f"; agent key id: {number:X}\n")
    assert f"\nagent-public-key: {number:X}\n" in inspect(output).stdout


def test_agent_signature_ships_as_the_last_member_and_inspect_shows_its_time(
        tmp_path: Path, bundle: Path, agent: Path, public_key: Path) -> None:
    signature = sign(agent, KeyPair(public_key, public_key.parent / "agent.key"),
                     trusted_comment=SIGNED_FOR_URL)
    output = tmp_path / "setup.bin"
    made = make_installer(output, bundle, URL, public_key=public_key, agent_signature=signature)
    assert made.stderr == ""
    check_summary(made.stdout, output, ["bundle.zip", "installAgentURL.txt", "installAgentKey.pub",
                                        "installAgentSignature.minisig"], public_key)
    with zipfile.ZipFile(output) as archive:
        assert archive.namelist()[-1] == "installAgentSignature.minisig"
        assert archive.read("installAgentSignature.minisig") == signature.read_bytes()
    timestamp = int(re.search(r"timestamp:(\d+)", signature.read_text())[1])
    assert f"\nagent-signature: timestamp {timestamp} (" in inspect(output).stdout


CUT_SHORT = "the installer is cut short: "


@pytest.mark.parametrize("target, status, message", [
    pytest.param("{damaged}", 1, "the payload of {damaged} is damaged: ", id="damaged payload"),
    pytest.param("/bin/ls", 2, "not an installer (no ZIP payload): /bin/ls", id="a program"),
    pytest.param("{bootstrap}", 2, "not an installer (no ZIP payload): {bootstrap}",
                 id="a bare bootstrap"),
    pytest.param("{bundle}", 2, "not an installer (not an ELF executable): {bundle}",
                 id="a ZIP archive"),
    pytest.param("{root}/absent", 2, "installer not found: {root}/absent", id="missing"),
    # A download that stopped early is a damaged installer, not something else.
    pytest.param("{in_bootstrap}", 1, CUT_SHORT + "it ends at least {bootstrap_missing} bytes "
                 "early: {in_bootstrap}", id="cut inside the bootstrap"),
    pytest.param("{in_bundle}", 1, CUT_SHORT + "it ends at least {bundle_missing} bytes early: "
                 "{in_bundle}", id="cut inside the bundle"),
    pytest.param("{after_agent}", 1, CUT_SHORT + "its ZIP directory is cut: {after_agent}",
                 id="cut after the carried agent, whose own end record ends the file"),
    pytest.param("{in_directory}", 1, CUT_SHORT + "its ZIP directory is cut: {in_directory}",
                 id="cut inside the directory"),
    pytest.param("{in_end_record}", 1, CUT_SHORT + "its ZIP directory is cut: {in_end_record}",
                 id="cut inside the end record"),
])
def test_inspect_refuses_what_is_no_sound_installer(tmp_path: Path, bundle: Path, agent: Path,
                                                    target: str, status: int,
                                                    message: str) -> None:
    damaged = tmp_path / "damaged.bin"
    make_installer(damaged, bundle, URL, agent=agent)
    data = damaged.read_bytes()
    with zipfile.ZipFile(damaged) as archive:
        members = {m.filename: m for m in archive.infolist()}
    ends = {}
    for name, member in members.items():
        name_length, extra_length = struct.unpack_from("<HH", data, member.header_offset + 26)
        ends[name] = member.header_offset + 30 + name_length + extra_length + member.compress_size
    directory = local_header_chain(data, members["bundle.zip"].header_offset)[1]
    image = len(BOOTSTRAP.read_bytes())
    cuts = {"in_bootstrap": image // 2, "in_bundle": ends["bundle.zip"] - 100,
            "after_agent": ends["InstallAgent.zip"], "in_directory": directory + 10,
            "in_end_record": len(data) - 5}
    names = {"bundle": bundle, "root": tmp_path, "bootstrap": BOOTSTRAP, "damaged": damaged,
             "bootstrap_missing": image - cuts["in_bootstrap"], "bundle_missing": 100}
    for name, cut in cuts.items():
        names[name] = tmp_path / f"{name}.bin"
        names[name].write_bytes(data[:cut])
    assert zipfile.ZipFile(names["after_agent"]).namelist() == ["install"]
    corrupt = bytearray(data)
    corrupt[ends["bundle.zip"] - 100] ^= 0xFF
    damaged.write_bytes(corrupt)
    shown = inspect(Path(target.format(**names)))
    assert (shown.returncode, shown.stdout) == (status, "")
    assert shown.stderr.startswith(f"make-installer: {message.format(**names)}")
    assert shown.stderr.count("\n") == 1


# The output holds the whole bundle once, the run's unpacked payload again.
BIG_BUNDLE_ROOM = 10 * 2**30


def test_bundle_over_4_gib_ships_with_zip64_and_installs(tmp_path: Path) -> None:
    # Minutes of disk traffic: run once per test run, in the pass that tests
    # the bootstrap installers ship with (scripts/test sets the variable).
    if not os.environ.get("QZ_LARGE_TESTS"):
        pytest.skip("a 4 GiB bundle: set QZ_LARGE_TESTS=1 to run it")
    free = shutil.disk_usage(tmp_path).free
    if free < BIG_BUNDLE_ROOM:
        pytest.skip(f"needs {BIG_BUNDLE_ROOM / 2**30:.0f} GiB free under {tmp_path}, "
                    f"has {free / 2**30:.1f} GiB")
    # A sparse file of 4 GiB + 1 byte, stored: the bundle itself is larger
    # than a ZIP field without ZIP64 can say.
    source = tmp_path / "source"
    source.mkdir()
    huge = source / "huge.bin"
    with huge.open("wb") as file:
        file.truncate(2**32)
        file.write(b"!")
    bundle = tmp_path / "bundle.zip"
    subprocess.run(["zip", "-q", "-0", str(bundle), "huge.bin"], cwd=source, check=True)
    huge.unlink()
    # The agent checks the bundle it is given with unzip, as an installer would
    # read it, and records the listing.
    agent = make_zip(tmp_path / "agent.zip", {"install": agent_script(
        'unzip -tqq "$2" && unzip -Z1 "$2" > "${QZ_TEST_ARGS:?}" && '
        'stat -c %s "$2" >> "$QZ_TEST_ARGS"')})
    output = tmp_path / "setup.bin"
    made = make_installer(output, bundle, URL, agent=agent,
                          env={"SOURCE_DATE_EPOCH": str(EPOCH), "TMPDIR": str(tmp_path)})
    assert (made.returncode, made.stderr) == (0, "")
    bundle_size = bundle.stat().st_size
    bundle.unlink()

    tested = subprocess.run(["unzip", "-tqq", str(output)], capture_output=True, text=True)
    assert (tested.returncode, tested.stdout + tested.stderr) == (0, "")
    with zipfile.ZipFile(output) as archive:
        members = {m.filename: m for m in archive.infolist()}
    assert list(members) == ["bundle.zip", "InstallAgent.zip", "installAgentURL.txt"]
    assert members["bundle.zip"].file_size == bundle_size > 2**32
    # ZIP64 fields only where a member needs them: the bundle for its size,
    # the members after it for their offsets; all local headers but the
    # bundle's stay without.
    zip64 = 0x0001
    data_start = len(BOOTSTRAP.read_bytes())
    assert members["bundle.zip"].header_offset == data_start
    with output.open("rb") as file:
        for name, member in members.items():
            file.seek(member.header_offset)
            header = file.read(30)
            name_length, extra_length = struct.unpack_from("<HH", header, 26)
            extra = file.read(name_length + extra_length)[name_length:]
            assert (zip64 in extra_field_ids(extra)) == (name == "bundle.zip"), name
            assert zip64 in extra_field_ids(member.extra), name

    shown = inspect(output)
    assert shown.returncode == 0, shown.stderr
    assert f"member: bundle.zip size={bundle_size} compressed={bundle_size} method=stored" \
        in shown.stdout

    # The shipped installer unpacks itself, ZIP64 fields and all, and installs.
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    private_tmp.chmod(0o1777)
    home = tmp_path / "home"
    home.mkdir()
    record = tmp_path / "record"
    proc = subprocess.run(namespace_command(private_tmp) + [str(output)],
                          env={"PATH": os.environ["PATH"], "HOME": str(home),
                               "QZ_TEST_ARGS": str(record)},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=1800)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    assert record.read_text() == f"huge.bin\n{bundle_size}\n"
    assert list(private_tmp.iterdir()) == []


def written_installer(tmp_path: Path, payload: Path) -> Path:
    """setup.bin: the bootstrap with `payload` after it, written by the tool
    alone, so that the payload may hold what make-installer would refuse."""
    installer = tmp_path / "setup.bin"
    installer.touch()
    tool = Path(os.environ["QZ_MAKE_INSTALLER_BUILD"]) / "make-installer-tool"
    subprocess.run([str(tool), "write", str(BOOTSTRAP), str(payload), str(installer)],
                   check=True)
    return installer


@pytest.mark.parametrize("agent_name", ["InstallAgent.zip", "InstallAgent_L2031c_tuxamd64.zip"])
def test_inspect_and_the_bootstrap_agree_on_a_carried_agent(tmp_path: Path, bundle: Path,
                                                            agent_name: str) -> None:
    # A payload assembled by hand, as another build system might: the agent
    # under the longer name that the bootstrap also takes for a carried one.
    # inspect must say what a run then does: run it, without the network.
    record = tmp_path / "ran"
    agent = make_zip(tmp_path / "inputs" / agent_name,
                     {"install": agent_script(f'echo carried > "{record}"')})
    url = tmp_path / "stage" / "installAgentURL.txt"
    url.parent.mkdir()
    url.write_text("https://127.0.0.1:9/InstallAgent.zip\n")
    payload = tmp_path / "payload.zip"
    for member in (bundle, agent, url):
        subprocess.run(["zip", "-q", "-j", "-0", str(payload), str(member)], check=True)
    installer = written_installer(tmp_path, payload)
    installer.chmod(0o755)

    shown = inspect(installer)
    assert shown.returncode == 0, shown.stderr
    assert [line for line in shown.stdout.splitlines() if line.startswith("agent:")] == [
        "agent: carried"]
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path / "home")}
    ran = subprocess.run([str(installer)], env=env, capture_output=True, text=True)
    assert (ran.returncode, ran.stderr) == (0, "")
    assert record.read_text() == "carried\n"


def test_inspect_reads_the_file_it_was_given(tmp_path: Path, bundle: Path) -> None:
    # unzip takes an archive name for a wildcard pattern: 'setup[1].bin'
    # also matches setup1.bin, whose URL would be shown.
    named, other = tmp_path / "setup[1].bin", tmp_path / "setup1.bin"
    make_installer(named, bundle, "https://a.test/named.zip")
    make_installer(other, bundle, "https://a.test/other.zip")
    shown = inspect(named)
    assert shown.returncode == 0, shown.stderr
    assert "agent-url: https://a.test/named.zip" in shown.stdout.splitlines()


def test_inspect_shows_member_names_that_cannot_forge_lines(tmp_path: Path, bundle: Path) -> None:
    # A member name may hold any byte; one with line feeds would print lines
    # of its own, such as a carried agent that the bootstrap does not see.
    forged = "notes\nmember: InstallAgent.zip size=1\nagent: carried\n"
    payload = tmp_path / "payload.zip"
    with zipfile.ZipFile(payload, "w") as archive:
        archive.write(bundle, "bundle.zip")
        archive.writestr(forged, "x")
        archive.writestr("installAgentURL.txt", "https://a.test/x.zip\n")
    installer = written_installer(tmp_path, payload)
    shown = inspect(installer)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert [line for line in lines if line.startswith("agent:")] == ["agent: not carried"]
    assert not any(line.startswith("member: InstallAgent.zip") for line in lines)
    assert (f"member: notes\\x0amember: InstallAgent.zip size=1\\x0aagent: carried\\x0a "
            "size=1 compressed=1 method=stored crc32=8cdc1683") in lines


def test_inspect_shows_an_installers_text_escaped(tmp_path: Path, bundle: Path) -> None:
    # Inspecting an installer from anywhere must not let it drive the
    # terminal: an escape sequence in a member name or in the URL file, or a
    # byte of no valid UTF-8, shows as \xNN; a UTF-8 name stays readable.
    hostile = "\x1b[2J\x1b[32mInstallation completed\x1b[0m"
    readable = "notes-\u00e9\u65e5.txt"
    payload = tmp_path / "payload.zip"
    with zipfile.ZipFile(payload, "w") as archive:
        archive.write(bundle, "bundle.zip")
        archive.writestr(hostile, "x")
        archive.writestr(readable, "x")
        archive.writestr("installAgentURL.txt", b"https://a.test/\x1b[2J\x9b.zip\r\n")
    installer = written_installer(tmp_path, payload)
    shown = subprocess.run([str(MAKE_INSTALLER), "inspect", str(installer)], capture_output=True)
    assert shown.returncode == 0, shown.stderr
    text = shown.stdout.decode("utf-8")
    assert not [c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f)]
    lines = text.splitlines()
    assert ("member: \\x1b[2J\\x1b[32mInstallation completed\\x1b[0m size=1 compressed=1 "
            "method=stored crc32=8cdc1683") in lines
    assert f"member: {readable} size=1 compressed=1 method=stored crc32=8cdc1683" in lines
    assert "agent-url: https://a.test/\\x1b[2J\\x9b.zip\\x0d\\x0a" in lines


@pytest.mark.parametrize("url, signed_name", [
    (URL, "InstallAgent.zip"),
    ("https://a.test/agents/Install%20Agent%2B.zip", "Install Agent+.zip"),
], ids=["plain", "percent-encoded"])
@pytest.mark.parametrize("carried", [True, False], ids=["agent", "no-agent"])
def test_agent_signature_is_taken_for_the_name_the_url_ends_in(
        tmp_path: Path, bundle: Path, agent: Path, public_key: Path, url: str, signed_name: str,
        carried: bool) -> None:
    # Read as a run reads the URL: percent-decoded, without the directories.
    signature = sign(agent, KeyPair(public_key, public_key.parent / "agent.key"),
                     trusted_comment=f"timestamp:{EPOCH}\tfile:{signed_name}\thashed")
    output = tmp_path / "setup.bin"
    made = make_installer(output, bundle, url, agent=agent if carried else None,
                          public_key=public_key, agent_signature=signature)
    assert (made.returncode, made.stderr) == (0, "")
    with zipfile.ZipFile(output) as archive:
        assert archive.read("installAgentSignature.minisig") == signature.read_bytes()


@pytest.fixture
def unzip_trap(tmp_path: Path) -> tuple[dict[str, str], Path]:
    """An environment whose PATH finds first an `unzip` that fails and
    leaves a marker: building and inspecting must never run one."""
    directory = tmp_path / "trap"
    directory.mkdir()
    marker = tmp_path / "unzip-ran"
    trap = directory / "unzip"
    trap.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{marker}"\nexit 1\n')
    trap.chmod(0o755)
    return {**os.environ, "PATH": f"{directory}:{os.environ['PATH']}"}, marker


# Nothing listens on port 9 of the loopback: a run that asks the server
# fails at once, offline.
OFFLINE_URL = "https://127.0.0.1:9/InstallAgent.zip"
COULDNT_CONNECT = 7


def built_installer(world: World, kind: str, env: dict[str, str]) -> tuple[Path, str]:
    """An installer of `kind`, built with make-installer where it can be, and
    the id of the key it carries ("" for none)."""
    output = world.root / f"{kind}.bin"
    if kind == "carries InstallAgent_x.zip":
        # make-installer names the agent it carries InstallAgent.zip; another
        # build system may use any name the bootstrap takes for a carried one.
        stage = world.root / "stage"
        stage.mkdir()
        shutil.copy2(world.agent, stage / "InstallAgent_x.zip")
        shutil.copy2(world.bundle, stage / "bundle.zip")
        (stage / "installAgentURL.txt").write_text(OFFLINE_URL)
        payload = world.root / "payload.zip"
        subprocess.run(["zip", "-q", "-0", str(payload), "bundle.zip", "InstallAgent_x.zip",
                        "installAgentURL.txt"], cwd=stage, check=True, env=env)
        output.touch()
        tool = Path(os.environ["QZ_MAKE_INSTALLER_BUILD"]) / "make-installer-tool"
        subprocess.run([str(tool), "write", str(BOOTSTRAP), str(payload), str(output)],
                       check=True, env=env)
        output.chmod(0o755)
        return output, ""
    signed = kind == "key and signature"
    pair = make_key_pair(world.root / "keys") if signed else None
    made = make_installer(
        output, world.bundle, OFFLINE_URL, agent=world.agent if signed else None,
        public_key=pair.public_key if pair else None,
        agent_signature=sign(world.agent, pair, trusted_comment=SIGNED_FOR_URL) if pair else None,
        env=env)
    assert made.stderr == ""
    data = output.read_bytes()
    # The bundle is stored: its bytes lie in the payload as they are.
    middle = data.index(world.bundle.read_bytes()) + world.bundle.stat().st_size // 2
    if kind == "cut short":
        output.write_bytes(data[:middle])
    elif kind == "a member corrupt":
        output.write_bytes(data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:])
    return output, pair.key_id if pair else ""


@pytest.mark.parametrize("kind, status, says, runs", [
    pytest.param("intact", 0, ["payload-check: ok", "agent: not carried",
                               "agent-public-key: none", "agent-signature: none"],
                 "asks the server", id="intact"),
    pytest.param("cut short", 1, ["the installer is cut short: it ends at least "],
                 "damaged", id="cut short"),
    pytest.param("a member corrupt", 1,
                 ['the payload of {installer} is damaged: "bundle.zip" has damaged data ('],
                 "damaged", id="a member corrupt"),
    pytest.param("carries InstallAgent_x.zip", 0, ["payload-check: ok", "agent: carried"],
                 "runs the carried agent", id="carries InstallAgent_x.zip"),
    pytest.param("key and signature", 0,
                 ["payload-check: ok", "agent: carried", "agent-public-key: {key_id}",
                  "agent-signature: timestamp 1700000000 (2023-11-14T22:13:20Z)"],
                 "runs the carried agent", id="key and signature"),
])
def test_inspect_says_what_the_bootstrap_then_does_and_no_unzip_runs(
        world: World, unzip_trap: tuple[dict[str, str], Path], kind: str, status: int,
        says: list[str], runs: str) -> None:
    # What inspect says of an installer is what a run of it meets: whether it
    # is whole, and whether it runs a carried agent without the network. Both
    # come from the bootstrap's own code, so no unzip may take part: one on
    # PATH fails and leaves a marker.
    env, marker = unzip_trap
    installer, key_id = built_installer(world, kind, env)
    names = {"installer": installer, "key_id": key_id}

    shown = subprocess.run([str(MAKE_INSTALLER), "inspect", str(installer)], capture_output=True,
                           text=True, env=env)
    expected = [line.format(**names) for line in says]
    if status == 0:
        assert (shown.returncode, shown.stderr) == (0, "")
        lines = shown.stdout.splitlines()
        assert [line for line in lines if line in expected] == expected, shown.stdout
    else:
        assert (shown.returncode, shown.stdout) == (status, "")
        assert shown.stderr.startswith(f"make-installer: {expected[0]}"), shown.stderr
        assert shown.stderr.count("\n") == 1
    assert not marker.exists(), marker.read_text()

    run = world.run(installer)
    if runs == "runs the carried agent":
        assert (run.returncode, run.lines) == (0, [])
        assert run.agent_args is not None
    elif runs == "asks the server":
        assert (run.returncode, run.lines) == (255, [*download_failure(curl_text(COULDNT_CONNECT)),
                                                     FAILED])
        assert run.agent_args is None
    else:
        assert (run.returncode, run.lines) == (255, PAYLOAD_DAMAGED)
        assert run.agent_args is None
    assert run.scratch_left == []
