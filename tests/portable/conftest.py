"""Fixtures for running shipped installers built on the portable bootstrap in
minimal Debian systems: chroots made by scripts/debian-chroot (kept under
build-portable/chroots/ between sessions), and nginx with a test CA from the
end-to-end suite's servers.py, on 127.0.0.1, which the chroots share.
"""

from __future__ import annotations

import hashlib
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.append(str(SOURCE_DIR / "tests" / "e2e"))

import installer as e2e_installer  # noqa: E402
from servers import Nginx, TestCA, test_ca  # noqa: E402,F401 (test_ca: the e2e suite's fixture)

OUT_DIR = SOURCE_DIR / "build-portable"
BOOTSTRAP = OUT_DIR / "bootstrap"
DEBIAN_CHROOT = SOURCE_DIR / "scripts" / "debian-chroot"
AGENT_NAME = "InstallAgent_L2031c_tuxamd64.zip"
# Only what a shipped installer needs from a system: a shell (in minbase) and
# the CA bundle for HTTPS. The bootstrap unpacks archives itself, so there is
# no unzip. debian-chroot's stamp records this list: a chroot made with
# another one is made anew.
CHROOT_PACKAGES = ("ca-certificates",)
_OWN_BASETEMP = pytest.StashKey[Path]()
# What the agent prints once it has installed.
INSTALLED = "Installed the sample application into {prefix}\n"
# The agent that the minimal systems run. The reference agent unpacks the
# bundle with unzip, which these systems lack on purpose; this one carries
# the sample application in its own archive instead (so the bootstrap
# unpacks the application along with the agent), checks that the bundle it
# is handed is, byte for byte, the one the installer carries, and copies the
# application into --prefix with the shell and coreutils alone.
AGENT_SCRIPT = """\
#!/bin/sh
set -eu
if [ $# -ne 4 ] || [ "$1" != -installbundle ] || [ "$3" != --prefix ]; then
    echo "usage: sh install -installbundle BUNDLE --prefix DIR" >&2
    exit 2
fi
bundle=$2
prefix=$4
digest=$(sha256sum <"$bundle")
if [ "${{digest%% *}}" != {bundle_sha256} ]; then
    echo "install: $bundle is not the bundle the installer carries" >&2
    exit 1
fi
mkdir -p -- "$prefix"
cp -R -- "${{0%/*}}/app/." "$prefix"
printf 'Installed the sample application into %s\\n' "$prefix"
"""


def pytest_configure(config: pytest.Config) -> None:
    # Beside the chroots, so that an overlay's upper layer and the test's
    # files are on a disk, not in memory.
    if not config.option.basetemp:
        OUT_DIR.mkdir(exist_ok=True)
        base = Path(tempfile.mkdtemp(prefix="tests-", dir=OUT_DIR))
        config.option.basetemp = str(base / "t")
        config.stash[_OWN_BASETEMP] = base


def pytest_unconfigure(config: pytest.Config) -> None:
    base = config.stash.get(_OWN_BASETEMP, None)
    if base is not None:
        shutil.rmtree(base, ignore_errors=True)


def pytest_sessionstart(session: pytest.Session) -> None:
    if not BOOTSTRAP.exists():
        pytest.exit(f"{BOOTSTRAP} is missing: run scripts/build-portable first", returncode=2)


@dataclass(frozen=True)
class Chroot:
    """A minimal Debian system with ca-certificates and no unzip."""

    suite: str
    version: str
    root: Path

    def run(self, script: str, *args: str, overlay: Path | None = None,
            timeout: float = 120) -> subprocess.CompletedProcess[str]:
        """Runs `sh -c script sh args...` inside, with /proc and /dev mounted,
        in a throwaway overlay whose changes land in overlay/upper."""
        options = ["--overlay", str(overlay)] if overlay is not None else []
        return subprocess.run(
            [str(DEBIAN_CHROOT), "run", *options, str(self.root), "/bin/sh", "-c", script, "sh",
             *args],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


SUITES = [("bullseye", "11"), ("bookworm", "12")]


@pytest.fixture(scope="session", params=SUITES, ids=[f"debian{v}" for _, v in SUITES])
def chroot(request: pytest.FixtureRequest) -> Chroot:
    suite, version = request.param
    root = OUT_DIR / "chroots" / f"{suite}-minbase"
    subprocess.run([str(DEBIAN_CHROOT), "create", suite, str(root), *CHROOT_PACKAGES],
                   check=True)
    return Chroot(suite, version, root)


@pytest.fixture(autouse=True)
def no_mount_left_behind() -> Iterator[None]:
    """Every mount of a chroot run lives in a namespace that ends with it."""
    yield
    mounts = Path("/proc/self/mountinfo").read_text().splitlines()
    left = [line for line in mounts if str(OUT_DIR) in line]
    assert left == []


@pytest.fixture(scope="session")
def payloads(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The sample bundle, and an agent (AGENT_SCRIPT) that carries the sample
    application, zipped as a release would be."""
    directory = tmp_path_factory.mktemp("payloads")
    agent = directory / AGENT_NAME
    bundle = directory / "bundle.zip"
    sample = SOURCE_DIR / "examples" / "bundle"
    subprocess.run(["zip", "-q", "-X", "-r", str(bundle), "."], cwd=sample, check=True)
    tree = directory / "agent"
    shutil.copytree(sample, tree / "app")
    (tree / "install").write_text(
        AGENT_SCRIPT.format(bundle_sha256=hashlib.sha256(bundle.read_bytes()).hexdigest()))
    (tree / "install").chmod(0o755)
    subprocess.run(["zip", "-q", "-X", "-r", str(agent), "install", "app"], cwd=tree, check=True)
    return {"agent": agent, "bundle": bundle}


@pytest.fixture(scope="session")
def nginx(tmp_path_factory: pytest.TempPathFactory, test_ca: TestCA,
          payloads: dict[str, Path]) -> Iterator[Nginx]:
    server = Nginx(tmp_path_factory.mktemp("nginx"), test_ca.server_cert, test_ca.server_key)
    shutil.copy(payloads["agent"], server.docroot / AGENT_NAME)
    with server:
        yield server


def make_installer(output: Path, bundle: Path, url: str, agent: Path | None = None) -> Path:
    """An installer on the portable bootstrap, made by tools/make-installer."""
    e2e_installer.make_installer(output, bundle, url, agent=agent, bootstrap=BOOTSTRAP)
    return output
