"""Where the end-to-end tests find the project, and how they make the ZIP
archives and shipped installers they run.

Archives are made with the real Info-ZIP `zip`, as a release engineer would,
so the tests exercise exactly what ships.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("QZ_SOURCE_DIR") or Path(__file__).resolve().parents[2]).resolve()
BUILD_DIR = Path(os.environ.get("QZ_BUILD_DIR") or SOURCE_DIR / "build").resolve()
BOOTSTRAP = BUILD_DIR / "bootstrap"
# A test build of the bootstrap that gives up on a stalled download after 3 s
# instead of 60 s (CMakeLists.txt); only the stall test ships it.
SHORT_STALL_BOOTSTRAP = BUILD_DIR / "bootstrap_short_stall"
# A test build of the bootstrap whose pauses before retrying a cut download
# last ten minutes (CMakeLists.txt), for the tests that interrupt a pause.
LONG_PAUSE_BOOTSTRAP = BUILD_DIR / "bootstrap_long_pause"
MAKE_INSTALLER = SOURCE_DIR / "tools" / "make-installer"


def _mode(name: str) -> int:
    """Entry scripts are executable, as they would be in a real agent archive."""
    base = name.rsplit("/", 1)[-1]
    return 0o755 if base == "install" or base.endswith(".sh") else 0o644


def make_zip(path: Path | str, files: dict[str, bytes | str],
             symlinks: dict[str, str] | None = None) -> Path:
    """Writes a ZIP archive at `path` (replacing any file there, making its
    directory if need be) and returns its path.

    `files` maps member names, which may hold subdirectories, to contents
    (str is written as UTF-8); `symlinks` maps member names to link targets,
    stored as links (zip -y). Members keep the given order, files first, and
    no directory entries are added.
    """
    path = Path(path).absolute()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    links = symlinks or {}
    with tempfile.TemporaryDirectory() as stage:
        for name, content in files.items():
            member = Path(stage, name)
            member.parent.mkdir(parents=True, exist_ok=True)
            member.write_bytes(content.encode() if isinstance(content, str) else content)
            member.chmod(_mode(name))
        for name, target in links.items():
            member = Path(stage, name)
            member.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(target, member)
        subprocess.run(["zip", "-q", "-y", str(path), *files, *links], cwd=stage, check=True)
    return path


def make_installer(output: Path | str, bundle: Path | str, url: str,
                   agent: Path | str | None = None, bootstrap: Path | str = BOOTSTRAP,
                   env: dict[str, str] | None = None,
                   check: bool = True,
                   public_key: Path | str | None = None,
                   agent_signature: Path | str | None = None) -> subprocess.CompletedProcess[str]:
    """Runs tools/make-installer and returns its result (text output captured).

    `env` adds to (or overrides) this process's environment; with `check` a
    failing run raises CalledProcessError.
    """
    argv = [str(MAKE_INSTALLER), "--bootstrap", str(bootstrap), "--bundle", str(bundle),
            "--url", url]
    if agent is not None:
        argv += ["--agent", str(agent)]
    if public_key is not None:
        argv += ["--agent-public-key", str(public_key)]
    if agent_signature is not None:
        argv += ["--agent-signature", str(agent_signature)]
    argv += ["--output", str(output)]
    return subprocess.run(argv, env={**os.environ, **(env or {})}, capture_output=True,
                          text=True, check=check)


def agent_script(body: str) -> str:
    """The text of an agent's `install` entry script that runs `body` under /bin/sh."""
    return "#!/bin/sh\n" + body.rstrip("\n") + "\n"
