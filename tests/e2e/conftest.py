"""Shared fixtures of the end-to-end suite.

Every run of a shipped installer happens in a private mount namespace whose
/tmp is a directory of the test's own, so a test sees exactly the scratch
directories and /tmp caches that its run left, and never touches the
machine's /tmp. HTTPS runs also get the test CA bind-mounted into the
system's default CA bundle there.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from installer import BOOTSTRAP, BUILD_DIR, SOURCE_DIR, make_installer, make_zip
# CHECK and download_failure stay importable from here, where tests found them.
from messages import CHECK, download_failure  # noqa: F401
from support import SYSTEM_CA_BUNDLE, setpriv_prefix

# The server fixtures (test_ca, nginx, fault_server, ...) live in servers.py.
pytest_plugins = ["servers"]

CACHE_RELATIVE = Path(".veltra/app_installer_cache/L2031c/tuxamd64")
_OWN_BASETEMP = pytest.StashKey[Path]()

# The agent that the tests install: records how it was called (its own path,
# its arguments, NUL-terminated) and a copy of the bundle, then exits as told.
RECORDING_AGENT = r"""#!/bin/sh
record=${QZ_TEST_RECORD:?}
{ printf '%s\0' "$0"; for a in "$@"; do printf '%s\0' "$a"; done; } > "$record"
[ -f "$2" ] && cp "$2" "$record.bundle"
[ -n "${QZ_TEST_AGENT_SIGNAL:-}" ] && kill -s "$QZ_TEST_AGENT_SIGNAL" $$
exit "${QZ_TEST_AGENT_EXIT:-0}"
"""


def pytest_configure(config: pytest.Config) -> None:
    # Under nohup, or from a shell without job control, a signal arrives here
    # ignored and every installer started would inherit that (and rightly keep
    # it ignored). The tests start installers as an interactive shell starts a
    # job: with these signals at their defaults. Python's own SIGINT handler
    # becomes the default across exec.
    for signum in (signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # tools/make-installer takes its binary helper from the build under test,
    # also where a test runs a copy of the script in a tree of its own, so it
    # never builds one in the middle of a test run. A build without it (the
    # portable one, which builds the bootstrap alone) leaves the tree's own.
    helper_build = BUILD_DIR if (BUILD_DIR / "make-installer-tool").exists() \
        else SOURCE_DIR / "build"
    os.environ["QZ_MAKE_INSTALLER_BUILD"] = str(helper_build)
    # Test files live outside /tmp, because each run gets a /tmp of its own,
    # and in a directory of this session's own, so that sessions can overlap.
    if not config.option.basetemp:
        base = Path(tempfile.mkdtemp(prefix="qz-e2e-", dir="/var/tmp"))
        base.chmod(0o755)  # tests that drop to nobody need to reach their files
        config.option.basetemp = str(base / "t")
        config.stash[_OWN_BASETEMP] = base


def pytest_unconfigure(config: pytest.Config) -> None:
    base = config.stash.get(_OWN_BASETEMP, None)
    if base is not None:
        subprocess.run(["chmod", "-R", "u+rwx", str(base)], stderr=subprocess.DEVNULL)
        shutil.rmtree(base, ignore_errors=True)


def pytest_sessionstart(session: pytest.Session) -> None:
    if not BOOTSTRAP.exists():
        pytest.exit(f"{BOOTSTRAP} is missing: build the project first", returncode=2)


@dataclass
class Run:
    """What one run of an installer did."""

    returncode: int
    stdout: bytes
    stderr: bytes
    tmp: Path
    record: Path

    @property
    def lines(self) -> list[str]:
        """Standard error as text lines (the bootstrap writes only there)."""
        return self.stderr.decode("utf-8", "surrogateescape").split("\n")[:-1]

    @property
    def agent_args(self) -> list[bytes] | None:
        """The arguments the agent received, without its own path; None when it never ran."""
        if not self.record.exists():
            return None
        return self.record.read_bytes().split(b"\0")[1:-1]

    @property
    def agent_path(self) -> str | None:
        if not self.record.exists():
            return None
        return self.record.read_bytes().split(b"\0")[0].decode("utf-8", "surrogateescape")

    @property
    def scratch_left(self) -> list[str]:
        return sorted(p.name for p in self.tmp.iterdir() if p.name.startswith("qz"))


@dataclass
class World:
    """A home, a private /tmp, a bundle and a recording agent for one test."""

    root: Path
    home: Path = field(init=False)
    tmp: Path = field(init=False)
    bundle: Path = field(init=False)
    agent: Path = field(init=False)
    record: Path = field(init=False)

    def __post_init__(self) -> None:
        # Runs that drop to another user must reach their files.
        for directory in (self.root.parent, self.root):
            directory.chmod(0o755)
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        for d in (self.home, self.tmp):
            d.mkdir()
        self.tmp.chmod(0o1777)
        self.bundle = make_zip(self.root / "bundle.zip", {"app/README": "sample\n"})
        self.agent = self.agent_archive("agent.zip", RECORDING_AGENT)
        self.record = self.root / "record"

    @property
    def cache(self) -> Path:
        return self.home / CACHE_RELATIVE

    def agent_archive(self, name: str, script: str, extra: dict | None = None) -> Path:
        files = {"install": script}
        files.update(extra or {})
        return make_zip(self.root / name, files)

    def installer(self, url: str = "https://127.0.0.1:9/agent.zip", agent: Path | None = None,
                  name: str = "setup.bin", bundle: Path | None = None,
                  public_key: Path | None = None, bootstrap: Path = BOOTSTRAP) -> Path:
        output = self.root / name
        make_installer(output, bundle or self.bundle, url, agent=agent, public_key=public_key,
                       bootstrap=bootstrap)
        return output

    def start(self, installer: Path, *args: str | bytes, env: dict | None = None,
              home: str | None | bool = True, ca_bundle: Path | None = None,
              as_nobody: bool = False, readonly_tmp: bool = False, tmp_options: str = "",
              tmpfs_size: str = "", etc_ssl: Path | None = None, var_tmp_options: str = "",
              home_tmpfs_size: str = "", wrapper: list[str] | None = None,
              **popen) -> subprocess.Popen:
        """Starts `installer` with its own /tmp (and the CA bundle when given),
        as the leader of a process group of its own, as a job of an
        interactive shell is. `home`: True for this world's home, None to
        unset HOME, or a path. `wrapper`: a command prefix that runs the
        installer in the same process, such as support.slowed_writes()."""
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QZ_") and k != "__QZ_BOOTSTRAP_INSTALLER_UNITTEST__"}
        full_env.pop("HOME", None)
        # The scratch directory goes where TMPDIR says: a test's runs use the
        # private /tmp unless the test names a place itself.
        full_env.pop("TMPDIR", None)
        # Trust comes from the system bundle unless a test names its own.
        for variable in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            full_env.pop(variable, None)
        # Loopback servers only: a proxy of the machine's must not get in between.
        for proxy in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            full_env.pop(proxy, None)
            full_env.pop(proxy.upper(), None)
        if home is True:
            full_env["HOME"] = str(self.home)
        elif home is not None:
            full_env["HOME"] = str(home)
        full_env["QZ_TEST_RECORD"] = str(self.record)
        if wrapper:
            full_env.update(untraced_leak_check())
        full_env.update(env or {})
        if self.record.exists():
            self.record.unlink()
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(
            namespace_command(self.tmp, ca_bundle, as_nobody=as_nobody,
                              readonly_tmp=readonly_tmp, tmp_options=tmp_options,
                              tmpfs_size=tmpfs_size, etc_ssl=etc_ssl,
                              var_tmp_options=var_tmp_options,
                              home_tmpfs=(self.home, home_tmpfs_size) if home_tmpfs_size else None)
            + list(wrapper or []) + [str(installer), *args],
            env=full_env, process_group=0, **popen)

    def finish(self, proc: subprocess.Popen, timeout: float = 120) -> Run:
        """Waits for a started installer; kills it if it outlives `timeout`."""
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return Run(proc.returncode, out, err, self.tmp, self.record)

    def run(self, installer: Path, *args: str | bytes, timeout: float = 120, **options) -> Run:
        """Runs `installer` to its end; options as for start()."""
        return self.finish(self.start(installer, *args, **options), timeout)


def namespace_command(private_tmp: Path, ca_bundle: Path | None = None, *,
                      as_nobody: bool = False, readonly_tmp: bool = False,
                      tmp_options: str = "", tmpfs_size: str = "",
                      etc_ssl: Path | None = None, var_tmp_options: str = "",
                      home_tmpfs: tuple[Path, str] | None = None) -> list[str]:
    """A command prefix that runs the rest in a mount namespace of its own,
    with `private_tmp` as /tmp (or a fresh tmpfs of `tmpfs_size`, which may
    go on with more tmpfs options, such as "1m,nr_inodes=3"), remounted
    with `tmp_options` (such as "ro" or "noexec"), and, optionally,
    `ca_bundle` as the system's default CA bundle, or `etc_ssl` in place of
    the whole /etc/ssl, with /var/tmp remounted with `var_tmp_options`, and
    with `home_tmpfs` (a directory and a size) covered by an empty tmpfs of
    that size (mode 0755), as root or as nobody.
    Every step execs, so signals sent to the Popen pid reach the installer."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /tmp")
    if readonly_tmp:
        tmp_options = ",".join(filter(None, [tmp_options, "ro"]))
    # Absolute paths: a test may run the installer with a PATH of its own.
    mount = shutil.which("mount")
    script = (f'if [ -n "$4" ]; then {mount} -t tmpfs -o "size=$4,mode=1777" tmpfs /tmp || exit 97; '
              f'else {mount} --bind "$1" /tmp || exit 97; fi; '
              f'if [ -n "$3" ]; then {mount} -o "remount,bind,$3" /tmp || exit 97; fi; '
              f'if [ -n "$2" ]; then {mount} --bind "$2" {SYSTEM_CA_BUNDLE} || exit 97; fi; '
              f'if [ -n "$5" ]; then {mount} --bind "$5" /etc/ssl || exit 97; fi; '
              f'if [ -n "$6" ]; then {mount} --bind /var/tmp /var/tmp && '
              f'{mount} -o "remount,bind,$6" /var/tmp || exit 97; fi; '
              f'if [ -n "$7" ]; then {mount} -t tmpfs -o "size=$8,mode=0755" tmpfs "$7" || exit 97; fi; '
              'shift 8; exec "$@"')
    prefix = [shutil.which("unshare"), "-m", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
              str(private_tmp), str(ca_bundle or ""), tmp_options, tmpfs_size,
              str(etc_ssl or ""), var_tmp_options,
              str(home_tmpfs[0]) if home_tmpfs else "", home_tmpfs[1] if home_tmpfs else ""]
    if as_nobody:
        prefix += setpriv_prefix("nobody", "nogroup")
    return prefix


def untraced_leak_check() -> dict[str, str]:
    """The environment that lets a sanitizer build run under ptrace
    (strace): LeakSanitizer cannot work there."""
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


@pytest.fixture
def world(tmp_path: Path) -> World:
    return World(tmp_path)


@pytest.fixture(scope="session")
def large_bundle(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A bundle of 32 MiB that does not compress, made once a session: the
    payload's unpack writes it 1 MiB at a time, which
    support.slowed_writes() stretches to over 6 s."""
    return make_zip(tmp_path_factory.mktemp("large") / "large-bundle.zip",
                    {"app/data": os.urandom(32 * 1024 * 1024)})


def curl_text(code: int) -> str:
    """This libcurl's own text for a result code, as the installer reports it."""
    import ctypes

    library = ctypes.CDLL("libcurl.so.4")
    library.curl_easy_strerror.restype = ctypes.c_char_p
    return library.curl_easy_strerror(code).decode()


def ship(output: Path, members: dict[str, bytes | None]) -> Path:
    """A shipped file made by hand: the bootstrap and a payload of exactly
    `members` (None makes a directory entry), for payloads that
    tools/make-installer would refuse to build."""
    archive = output.parent / f".payload-{output.name}.zip"
    add_to_payload(archive, members)
    with open(output, "wb") as out:
        out.write(BOOTSTRAP.read_bytes() + archive.read_bytes())
    archive.unlink()
    subprocess.run(["zip", "-q", "-A", str(output)], check=True)
    output.chmod(0o755)
    return output


def add_to_payload(installer: Path, members: dict[str, bytes | None]) -> None:
    """Adds members to a shipped file's payload (or to a new ZIP archive) with
    the real zip, which keeps the executable in front and the offsets right.
    None makes a directory entry."""
    staging = installer.parent / f".stage-{installer.name}"
    staging.mkdir()
    try:
        for name, content in members.items():
            path = staging / name
            if content is None:
                path.mkdir(parents=True)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(content)
        names = [n + "/" if members[n] is None else n for n in members]
        subprocess.run(["zip", "-q", "-0", str(installer), "--", *names], cwd=staging, check=True)
    finally:
        shutil.rmtree(staging)
