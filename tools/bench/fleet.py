#!/usr/bin/python3
"""The fleet benchmark behind docs/fleet.md (run it through scripts/bench-fleet).

    fleet.py --bootstrap FILE [--runs N] [--agent-size SIZE] [--doc FILE]
             [--json FILE] [--template FILE]

N installers, each with a HOME and a TMPDIR of its own, start at once and
fetch their install agent through a caching edge nginx in front of an
origin nginx, both on 127.0.0.1 and both built from the snippets of
docs/publishing/ as they are: the recommended layout, where the agent URL
is an uncached redirect to an immutable directory per release. One series
with installers that carry no key, one with installers that verify a
minisign signature made with a key of this run; each series has servers and
homes of its own and three phases:

  first install   empty edge cache, empty homes, release v1;
  second day      every run again, nothing changed: each should send one
                  HEAD and no GET;
  new release     v2 uploaded and signed in a directory of its own, the
                  release line changed and the origin reloaded, as
                  docs/publishing.md says; then every run again.

What each phase cost is read from the access logs (the origin's: method,
request URI, status and body bytes; the edge's: the same and
$upstream_cache_status), the runs' exit statuses, and each HOME's agent
cache compared with what the origin serves. Everything lives in one
temporary directory under /var/tmp, removed at the end; the servers and
any installer still running are stopped first, also when the benchmark is
interrupted (SIGINT, SIGTERM, SIGHUP), and they get SIGTERM from the kernel
should this process die without that.
"""

from __future__ import annotations

import argparse
import base64
import ctypes
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

from plan import size_bytes, size_name

SOURCE_DIR = Path(__file__).resolve().parents[2]
SNIPPETS = SOURCE_DIR / "docs" / "publishing"
TEMPLATE = Path(__file__).resolve().with_name("fleet.md.in")

AGENT_PATH = "/downloads/InstallAgent.zip"
SIGNATURE_PATH = AGENT_PATH + ".minisig"
RELEASES_PATH = "/downloads/agent/"
SYNC_PATH = "/__fleet_log_sync"
# Where the bootstrap keeps its per-user agent cache, and the names in it
# (src/installer_names.h).
CACHE_RELATIVE = Path(".veltra/app_installer_cache/L2031c/tuxamd64")
AGENT_DIRECTORY = "installagent"
RECORD_NAME = ".validatestring"
STAGING_PREFIX = ".installagent-"
# A record or signing floor being replaced is written beside it under its
# name and six random characters, then renamed over it. (.signingfloor.lock
# stays: it is the lock file, not a replacement.)
REPLACEMENT = re.compile(r"\.(validatestring|signingfloor)\.[A-Za-z0-9]{6}")
PHASES = ("first install", "second day", "new release")
SERIES = ("unsigned", "signed")
# The agent's files beside the random blob that gives it its size.
AGENT_INSTALL = "exit 0\n"

# One worker, which answers requests in turn: Nginx.sync() relies on it. It
# holds every run's connection and the edge's to the origin at once.
_NGINX_CONFIG = """\
daemon off;
{user}
worker_processes 1;
events {{
    worker_connections 4096;
}}
pid "{dir}/nginx.pid";
error_log "{dir}/error.log" warn;

http {{
    default_type application/octet-stream;
    log_format fleet '$request_method $request_uri $status $body_bytes_sent{cache_status}';
    access_log "{dir}/access.log" fleet;
    client_body_temp_path "{dir}/temp/body";
    proxy_temp_path "{dir}/temp/proxy";
    fastcgi_temp_path "{dir}/temp/fastcgi";
    uwsgi_temp_path "{dir}/temp/uwsgi";
    scgi_temp_path "{dir}/temp/scgi";
{http_block}
    server {{
        listen 127.0.0.1:{sync_port};
{listen}
        # The benchmark's own request, which tells it that every request
        # answered before it is in the log (one worker answers them in turn).
        location = {sync_path} {{
            access_log off;
            return 204;
        }}
{server_block}    }}
}}
"""


class Interrupted(Exception):
    def __init__(self, signum: int):
        super().__init__(f"interrupted by signal {signum}")
        self.signum = signum


def log(message: str) -> None:
    print(f"bench-fleet: {message}", file=sys.stderr, flush=True)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # A child of this benchmark (an nginx master, an installer) gets SIGTERM
    # when the benchmark dies, even by SIGKILL, so that none outlives it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def free_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


def include(path: Path) -> str:
    return f'        include "{path}";\n'


class Nginx:
    """One nginx under `directory`: its configuration, logs, pid and
    temporary files live there; it listens on 127.0.0.1 only."""

    def __init__(self, directory: Path, name: str):
        self.directory = directory
        self.name = name
        self.access_log = directory / "access.log"
        self.sync_port = 0
        self.port = 0
        self.process: subprocess.Popen | None = None
        self.offset = 0
        (directory / "temp").mkdir(parents=True, exist_ok=True)

    def config(self, listen: str, server_block: str, http_block: str = "",
               cache_status: bool = False) -> str:
        return _NGINX_CONFIG.format(
            user="user root root;" if os.geteuid() == 0 else "", dir=self.directory,
            sync_port=self.sync_port, sync_path=SYNC_PATH, listen=listen,
            http_block=http_block, server_block=server_block,
            cache_status=" $upstream_cache_status" if cache_status else "")

    def start(self, write_config) -> None:
        # A free port can be taken before nginx binds it: then nginx exits
        # at once, and other ports are tried.
        for _ in range(5):
            self.sync_port, self.port = free_port(), free_port()
            (self.directory / "nginx.conf").write_text(write_config())
            with (self.directory / "stderr.log").open("ab") as stderr:
                self.process = subprocess.Popen(
                    ["nginx", "-p", f"{self.directory}/", "-c", "nginx.conf",
                     "-e", str(self.directory / "error.log")],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                    preexec_fn=_die_with_parent)
            if self._serving():
                self.access_log.touch()
                return
            self.stop()
        raise RuntimeError(f"the {self.name} nginx did not start: "
                           + (self.directory / "stderr.log").read_text()
                           + _read(self.directory / "error.log"))

    def _serving(self) -> bool:
        for _ in range(200):
            if self.process.poll() is not None:
                return False
            try:
                self.sync()
                return True
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
        return False

    def sync(self) -> None:
        """Returns once every request that nginx has answered is in its log:
        it logs a request as it sends the answer's last bytes, and its one
        worker has then answered this later request too."""
        answer = request("127.0.0.1", self.sync_port, "GET", SYNC_PATH)
        if answer[0] != 204:
            raise RuntimeError(f"the {self.name} nginx answered {answer[0]} to {SYNC_PATH}")

    def reload(self) -> None:
        self.process.send_signal(signal.SIGHUP)

    def mark(self) -> None:
        """Requests from now on are the next phase's."""
        self.sync()
        self.offset = self.access_log.stat().st_size

    def entries(self) -> list[list[str]]:
        """The log's lines since mark(), split into fields."""
        self.sync()
        with self.access_log.open("rb") as file:
            file.seek(self.offset)
            return [line.split(" ") for line in file.read().decode("latin-1").splitlines()]

    def stop(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            # Fast shutdown; the master reaps its workers before it exits.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def _read(path: Path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


def request(host: str, port: int, method: str, path: str) -> tuple[int, str | None]:
    connection = http.client.HTTPConnection(host, port, timeout=10)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Location")
    finally:
        connection.close()


def run_tool(*argv: str | Path, cwd: Path | None = None) -> None:
    result = subprocess.run([str(a) for a in argv], cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed:\n{result.stderr}")


# ---------------------------------------------------------------- inputs

@dataclass
class Release:
    """An agent archive as made for a release: its files and the archive."""

    name: str
    archive: Path
    files: dict[str, str]  # member -> SHA-256 of its bytes


def make_release(directory: Path, name: str, blob_bytes: int) -> Release:
    """An agent archive (stored, as the existing benchmark makes them) whose
    `install` succeeds at once, with `release` naming its release and `blob`
    of random bytes giving it its size."""
    stage = directory / f"stage-{name}"
    stage.mkdir()
    contents = {"install": AGENT_INSTALL.encode(), "release": f"{name}\n".encode(),
                "blob": os.urandom(blob_bytes)}
    for member, data in contents.items():
        (stage / member).write_bytes(data)
    (stage / "install").chmod(0o755)
    archive = directory / f"{name}.zip"
    run_tool("zip", "-q", "-0", "-X", "-m", archive, *contents, cwd=stage)
    stage.rmdir()
    return Release(name, archive, {m: hashlib.sha256(d).hexdigest() for m, d in contents.items()})


def make_tls(directory: Path) -> tuple[Path, Path, Path]:
    """A CA of this run and its certificate for 127.0.0.1: (CA certificate,
    server certificate, server key)."""
    directory.mkdir(mode=0o700)
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_tool("openssl", "req", "-x509", *new_key, "-keyout", directory / "ca.key",
             "-out", directory / "ca.pem", "-days", "30", "-subj", "/CN=qz fleet CA for one run",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run_tool("openssl", "req", *new_key, "-keyout", directory / "server.key",
             "-out", directory / "server.csr", "-subj", "/CN=127.0.0.1")
    (directory / "server.ext").write_text(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    run_tool("openssl", "x509", "-req", "-in", directory / "server.csr",
             "-CA", directory / "ca.pem", "-CAkey", directory / "ca.key", "-CAcreateserial",
             "-days", "30", "-extfile", directory / "server.ext", "-out", directory / "server.pem")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


def key_fingerprint(public_key: Path) -> str:
    """SHA-256 of the key id and key bytes, as a cache record holds it."""
    blob = base64.b64decode(public_key.read_text().split("\n")[1])
    return hashlib.sha256(blob[2:]).hexdigest()


def etag_of(path: Path) -> str:
    """The ETag nginx sends for a file: its mtime and size in hex."""
    stat = path.stat()
    return f'"{int(stat.st_mtime):x}-{stat.st_size:x}"'


# ---------------------------------------------------------------- one series

@dataclass
class PhaseResult:
    series: str
    phase: str
    release: str
    runs: int
    seconds: float
    failures: list[str]
    inconsistent: list[str]
    on_release: int
    origin: list[list[str]]
    edge: list[list[str]]


class Series:
    """Servers, installer and homes for one series of three phases."""

    def __init__(self, work: Path, name: str, args, releases: dict[str, Release], tls,
                 key: tuple[Path, Path], verify: bool):
        self.work = work / name
        self.name = name
        self.args = args
        self.releases = releases
        self.ca, self.cert, self.cert_key = tls
        # The vendor signs every release it publishes; only the signed
        # series' installers carry the public key and check.
        self.key = key
        self.verify = verify
        self.docroot = self.work / "origin" / "docroot"
        self.docroot.mkdir(parents=True)
        self.release_file = self.work / "origin" / "release.conf"
        self.release_template = (SNIPPETS / "origin-release.conf").read_text()
        self.origin = Nginx(self.work / "origin", "origin")
        self.edge = Nginx(self.work / "edge", "edge")
        self.etags: dict[str, str] = {}
        self.current = ""

    # -- the vendor's side

    def upload(self, release: str, stamp: int) -> None:
        """Copies a release's archive into its own directory at the origin
        and signs it there, as the rollout in docs/publishing.md does. Each
        release gets a modification time of its own, as a real upload does:
        nginx's ETag is the mtime and the size, and two releases of one size
        uploaded within a second would otherwise share it."""
        directory = self.docroot / "downloads" / "agent" / release
        directory.mkdir(parents=True)
        served = directory / "InstallAgent.zip"
        shutil.copyfile(self.releases[release].archive, served)
        os.utime(served, (stamp, stamp))
        run_tool("minisign", "-S", "-s", self.key[1], "-m", served)
        os.utime(directory / "InstallAgent.zip.minisig", (stamp, stamp))
        self.etags[etag_of(served)] = release

    def point_to(self, release: str) -> None:
        text = self.release_template.replace("set $agent_release v1;",
                                             f"set $agent_release {release};")
        if release != "v1" and text == self.release_template:
            raise RuntimeError("origin-release.conf no longer holds `set $agent_release v1;`")
        self.release_file.write_text(text)
        self.current = release

    def start_servers(self) -> None:
        origin_block = include(self.release_file) + include(SNIPPETS / "origin.conf")
        self.origin.start(lambda: self.origin.config(
            f"        listen 127.0.0.1:{self.origin.port};\n        root \"{self.docroot}\";",
            origin_block))
        archive = self.releases["v1"].archive.stat().st_size
        # edge.conf's zone from docs/publishing.md, with this run's paths and
        # port; max_size holds the agent's archive many times over.
        max_size = max(1 << 30, 8 * archive)
        http_block = (f"    upstream agent_origin {{\n"
                      f"        server 127.0.0.1:{self.origin.port};\n"
                      f"    }}\n"
                      f'    proxy_cache_path "{self.edge.directory}/cache" '
                      f"keys_zone=agent_cache:1m max_size={max_size} inactive=30d "
                      f"use_temp_path=off;\n")
        edge_block = include(SNIPPETS / "edge-redirects.conf") + include(SNIPPETS / "edge.conf")
        self.edge.start(lambda: self.edge.config(
            f"        listen 127.0.0.1:{self.edge.port} ssl;\n"
            f'        ssl_certificate "{self.cert}";\n'
            f'        ssl_certificate_key "{self.cert_key}";',
            edge_block, http_block, cache_status=True))

    def publish(self, release: str, stamp: int) -> None:
        """Uploads and signs the release, points the agent URL at it, reloads
        the origin and waits, bounded, until its redirect names the release."""
        self.upload(release, stamp)
        self.point_to(release)
        self.origin.reload()
        wanted = f"{RELEASES_PATH}{release}/InstallAgent.zip"
        for _ in range(400):
            try:
                if request("127.0.0.1", self.origin.port, "HEAD", AGENT_PATH)[1] == wanted:
                    return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        raise RuntimeError(f"the origin does not redirect to {wanted} after its reload")

    # -- the users' side

    def make_installer(self, bundle: Path) -> Path:
        installer = self.work / "setup.bin"
        argv = [SOURCE_DIR / "tools" / "make-installer", "--bootstrap", self.args.bootstrap,
                "--bundle", bundle, "--url", f"https://127.0.0.1:{self.edge.port}{AGENT_PATH}",
                "--output", installer]
        if self.verify:
            argv[-2:-2] = ["--agent-public-key", self.key[0]]
        run_tool(*argv)
        return installer

    def run_phase(self, phase: str, installer: Path, running: list) -> PhaseResult:
        self.origin.mark()
        self.edge.mark()
        log(f"{self.name}: {phase}: {self.args.runs} installers at once")
        processes = []
        # Each run waits in a shell, reading the pipe, until the last one is
        # started, then execs the installer: they all start at once when the
        # pipe closes, however long starting them one by one took.
        gate, opener = os.pipe()
        try:
            for number in range(self.args.runs):
                home, tmp = self.home(number), self.work / "tmp" / f"{number:03}"
                for directory in (home, tmp):
                    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
                env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home),
                       "TMPDIR": str(tmp), "SSL_CERT_FILE": str(self.ca), "LC_ALL": "C"}
                with (self.work / f"stderr-{number:03}").open("wb") as stderr:
                    process = subprocess.Popen(
                        ["/bin/sh", "-c", 'read _; exec "$0" </dev/null', installer],
                        env=env, stdin=gate, stdout=subprocess.DEVNULL, stderr=stderr,
                        preexec_fn=_die_with_parent)
                processes.append(process)
                running.append(process)
        finally:
            os.close(gate)
            started = time.monotonic()
            os.close(opener)
        failures = []
        for number, process in enumerate(processes):
            status = process.wait()
            running.remove(process)
            if status != 0:
                first = _read(self.work / f"stderr-{number:03}").splitlines()[:1]
                failures.append(f"exit {status}: {(first or [''])[0]}")
        elapsed = time.monotonic() - started
        inconsistent, on_release = self.check_caches()
        return PhaseResult(self.name, phase, self.current, self.args.runs, elapsed, failures,
                           inconsistent, on_release, self.origin.entries(),
                           self.edge.entries())

    def home(self, number: int) -> Path:
        return self.work / "homes" / f"{number:03}"

    def check_caches(self) -> tuple[list[str], int]:
        """Each HOME's record and agent agree: the record names the agent URL
        and an ETag that the origin serves for one release, the agent
        installed is that release's files byte for byte, and no staging
        directory, half-written record or scratch directory is left. Returns
        what is wrong (one line per HOME) and how many hold the current
        release."""
        wrong, current = [], 0
        url = f"https://127.0.0.1:{self.edge.port}{AGENT_PATH}"
        for number in range(self.args.runs):
            problem, release = self.check_cache(number, url)
            if problem:
                wrong.append(f"HOME {number:03}: {problem}")
            elif release == self.current:
                current += 1
        return wrong, current

    def check_cache(self, number: int, url: str) -> tuple[str, str]:
        cache = self.home(number) / CACHE_RELATIVE
        left = sorted(p.name for p in (self.work / "tmp" / f"{number:03}").iterdir())
        if left:
            return f"scratch left in its TMPDIR: {', '.join(left)}", ""
        if not cache.is_dir():
            return "no cache", ""
        leftovers = sorted(p.name for p in cache.iterdir()
                           if p.name.startswith(STAGING_PREFIX) or REPLACEMENT.fullmatch(p.name))
        if leftovers:
            return f"left in the cache: {', '.join(leftovers)}", ""
        record = cache / RECORD_NAME
        if not record.is_file():
            return "no record", ""
        lines = record.read_text(errors="replace").split("\n")
        if len(lines) < 3 or not lines[0].startswith("ETag: ") or lines[1] != url:
            return f"record not for this agent URL: {lines[:2]!r}", ""
        if self.verify and lines[2] != key_fingerprint(self.key[0]):
            return "record does not name the key of this run", ""
        if not self.verify and lines[2] != "":
            return "record of an unsigned run names a key", ""
        tag = lines[0][len("ETag: "):].removesuffix("\r")
        release = self.etags.get(tag)
        if release is None:
            return f"record's ETag {tag} is no release the origin serves", ""
        agent = cache / AGENT_DIRECTORY
        found = {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
                 for p in agent.iterdir()} if agent.is_dir() else {}
        if found != self.releases[release].files:
            names = found.get("release") and (agent / "release").read_text().strip()
            return f"record names {release}, agent holds {names or 'other files'}", ""
        return "", release


# ---------------------------------------------------------------- counting

def file_of(uri: str) -> str:
    if uri == AGENT_PATH:
        return "agent URL (redirect)"
    if uri == SIGNATURE_PATH:
        return "signature URL (redirect)"
    if uri.startswith(RELEASES_PATH):
        release, _, name = uri[len(RELEASES_PATH):].partition("/")
        if name == "InstallAgent.zip":
            return f"{release} archive"
        if name == "InstallAgent.zip.minisig":
            return f"{release} signature"
    return uri


def expected_origin_gets(series: str, phase: str, release: str) -> dict[str, int]:
    """Release files, and the origin GETs each should cost in the phase: one
    per file per release, paid by the phase that first meets the release;
    the signature only where runs verify one."""
    if phase == "second day":
        return {}
    wanted = {f"{release} archive": 1}
    if series == "signed":
        wanted[f"{release} signature"] = 1
    return wanted


def summarize(result: PhaseResult) -> dict:
    origin = Counter()
    origin_bytes = Counter()
    for method, uri, status, sent in (entry[:4] for entry in result.origin):
        origin[(method, file_of(uri), status)] += 1
        origin_bytes[(method, file_of(uri), status)] += int(sent)
    edge = Counter()
    edge_bytes = Counter()
    for method, uri, status, sent, cache in (entry[:5] for entry in result.edge):
        edge[(method, file_of(uri), status, cache)] += 1
        edge_bytes[(method, file_of(uri), status, cache)] += int(sent)
    release_gets = Counter()
    for (method, name, status), count in origin.items():
        if method == "GET" and not name.endswith("(redirect)"):
            release_gets[name] += count
    wanted = expected_origin_gets(result.series, result.phase, result.release)
    return {
        "series": result.series, "phase": result.phase, "release": result.release,
        "runs": result.runs, "seconds": round(result.seconds, 3),
        "failures": len(result.failures), "failure_lines": result.failures,
        "inconsistent_caches": len(result.inconsistent),
        "inconsistent_lines": result.inconsistent,
        "on_current_release": result.on_release,
        "origin": [{"method": k[0], "file": k[1], "status": int(k[2]), "requests": v,
                    "bytes": origin_bytes[k]} for k, v in sorted(origin.items())],
        "edge": [{"method": k[0], "file": k[1], "status": int(k[2]), "cache": k[3],
                  "requests": v, "bytes": edge_bytes[k]} for k, v in sorted(edge.items())],
        "origin_release_gets": dict(sorted(release_gets.items())),
        "expected_release_gets": wanted,
        "origin_heads": sum(v for k, v in origin.items() if k[0] == "HEAD"),
        "origin_gets": sum(v for k, v in origin.items() if k[0] == "GET"),
        "edge_heads": sum(v for k, v in edge.items() if k[0] == "HEAD"),
        "edge_gets": sum(v for k, v in edge.items() if k[0] == "GET"),
        "origin_bytes": sum(origin_bytes.values()),
    }


def targets(phase: dict) -> list[dict]:
    """The targets of one phase, each with what was wanted, seen and met."""
    rows = []

    def add(target: str, wanted, seen) -> None:
        rows.append({"series": phase["series"], "phase": phase["phase"], "target": target,
                     "wanted": wanted, "seen": seen, "met": wanted == seen})

    wanted = phase["expected_release_gets"]
    seen = phase["origin_release_gets"]
    add("origin GETs per release file", _files(wanted), _files(seen))
    add("failures", 0, phase["failures"])
    add("inconsistent caches", 0, phase["inconsistent_caches"])
    # A release reaches the next run at once, whatever the edge holds.
    add(f"agents on the release the agent URL leads to ({phase['release']})",
        phase["runs"], phase["on_current_release"])
    if phase["phase"] == "second day":
        # One HEAD per run (it follows the redirect through the edge, which
        # answers the release file from its cache) and no GET anywhere.
        add("runs that sent one HEAD and no GET: origin HEADs, edge GETs",
            f"{phase['runs']}, 0", f"{phase['origin_heads']}, {phase['edge_gets']}")
    return rows


def _files(counts: dict[str, int]) -> str:
    shown = [f"{name}: {count}" for name, count in sorted(counts.items()) if count]
    return ", ".join(shown) or "none"


# ---------------------------------------------------------------- report

def md_table(header: list[str], rows: list[list]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def human_bytes(count: int) -> str:
    if count >= 1 << 20:
        return f"{count / (1 << 20):.1f} MiB"
    if count >= 1 << 10:
        return f"{count / (1 << 10):.1f} KiB"
    return f"{count} B"


def cell_text(text: str) -> str:
    """Outside text in a table cell: no control bytes, no cell breaks."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text).replace("|", "\\|")


def write_report(results: dict, template: Path, doc: Path | None) -> str:
    """Fills the template into `doc` (when given) and returns the two
    tables that sum the run up: results and targets."""
    phases = results["phases"]
    summary = md_table(
        ["Series", "Phase", "Runs", "Failures", "Inconsistent caches", "On the current release",
         "Origin requests (HEAD / GET)", "Origin bytes", "Origin GETs of release files",
         "Edge requests (HEAD / GET)", "Edge cache status", "Wall time"],
        [[p["series"], p["phase"], p["runs"], p["failures"], p["inconsistent_caches"],
          f"{p['on_current_release']} ({p['release']})",
          f"{p['origin_heads']} / {p['origin_gets']}", human_bytes(p["origin_bytes"]),
          _files(p["origin_release_gets"]), f"{p['edge_heads']} / {p['edge_gets']}",
          ", ".join(f"{status} {count}" for status, count in sorted(Counter(
              e["cache"] for e in p["edge"] for _ in range(e["requests"])).items())),
          f"{p['seconds']:.1f} s"] for p in phases])
    origin_rows, edge_rows = [], []
    for p in phases:
        for e in p["origin"]:
            origin_rows.append([p["series"], p["phase"], e["method"], e["file"], e["status"],
                                e["requests"], human_bytes(e["bytes"])])
        for e in p["edge"]:
            edge_rows.append([p["series"], p["phase"], e["method"], e["file"], e["status"],
                              e["cache"], e["requests"], human_bytes(e["bytes"])])
    verdicts = [t for p in phases for t in targets(p)]
    targets_table = md_table(
        ["Series", "Phase", "Target", "Wanted", "Seen", "Verdict"],
        [[t["series"], t["phase"], t["target"], t["wanted"], t["seen"],
          "**met**" if t["met"] else "**missed**"] for t in verdicts])
    problems = []
    for p in phases:
        for line in p["failure_lines"][:5] + p["inconsistent_lines"][:5]:
            problems.append(f"* {p['series']}, {p['phase']}: {cell_text(line)}")
    facts = results["facts"]
    values = {
        **facts,
        "summary_table": summary,
        "targets_table": targets_table,
        "origin_table": md_table(["Series", "Phase", "Method", "File", "Status", "Requests",
                                  "Body bytes"], origin_rows),
        "edge_table": md_table(["Series", "Phase", "Method", "File", "Status", "Cache",
                                "Requests", "Body bytes"], edge_rows),
        "verdict": ("Every target was met." if all(t["met"] for t in verdicts)
                    else f"{sum(not t['met'] for t in verdicts)} of {len(verdicts)} targets "
                         "were missed; see the notes below."),
        "problems": "\n".join(problems) if problems else "None: every run exited 0 and "
                    "every cache was consistent.",
    }
    if doc:
        doc.write_text(string.Template(template.read_text()).substitute(values))
    return f"{summary}\n\n{targets_table}\n\n{values['verdict']}\n"


def machine_facts(args, archive_bytes: int) -> dict[str, str]:
    def first_line(*argv: str) -> str:
        try:
            out = subprocess.run(argv, capture_output=True, text=True)
        except OSError:
            return "not found"
        return (out.stdout + out.stderr).strip().split("\n")[0]

    bootstrap = Path(args.bootstrap).resolve()
    try:
        shown = str(bootstrap.relative_to(SOURCE_DIR))
    except ValueError:
        shown = str(bootstrap)
    cpu = ""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "runs": str(args.runs),
        "agent_size": size_name(args.agent_size),
        "archive_bytes": f"{archive_bytes:,}",
        "bootstrap": shown,
        "bootstrap_origin": args.bootstrap_origin,
        "cpu": cpu or "unknown",
        "cores": str(os.cpu_count()),
        "load": " ".join(Path("/proc/loadavg").read_text().split(" ")[:3]),
        "nginx": first_line("nginx", "-v").replace("nginx version: ", ""),
        "minisign": first_line("minisign", "-v"),
    }


# ---------------------------------------------------------------- main

def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bootstrap", required=True)
    parser.add_argument("--bootstrap-origin", default="named on the command line")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--agent-size", default="20M")
    parser.add_argument("--doc", type=Path)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--template", type=Path, default=TEMPLATE)
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    blob_bytes = size_bytes(args.agent_size)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_interrupted)
    running: list[subprocess.Popen] = []
    servers: list[Nginx] = []
    work = Path(tempfile.mkdtemp(prefix="qz-fleet.", dir="/var/tmp"))
    try:
        # The directories above each HOME and TMPDIR must be the user's or
        # root's and closed to others, or the installer keeps no cache there.
        work.chmod(0o711)
        log(f"working in {work}")
        return run(args, work, blob_bytes, running, servers)
    except Interrupted as interruption:
        log(str(interruption))
        return 128 + interruption.signum
    except RuntimeError as error:
        log(f"error: {error}")
        return 1
    finally:
        # Nothing may interrupt the clean-up itself.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        for process in running:
            if process.poll() is None:
                process.terminate()
        for process in running:
            process.wait()
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


def _raise_interrupted(signum, _frame) -> None:
    raise Interrupted(signum)


def run(args, work: Path, blob_bytes: int, running: list, servers: list) -> int:
    inputs = work / "inputs"
    inputs.mkdir()
    log(f"making two releases of a {size_name(args.agent_size)} agent, a CA and a signing key")
    releases = {name: make_release(inputs, name, blob_bytes) for name in ("v1", "v2")}
    tls = make_tls(work / "tls")
    keys = work / "keys"
    keys.mkdir(mode=0o700)
    run_tool("minisign", "-G", "-W", "-p", keys / "agent.pub", "-s", keys / "agent.key")
    key = (keys / "agent.pub", keys / "agent.key")
    bundle_stage = inputs / "bundle"
    bundle_stage.mkdir()
    (bundle_stage / "README").write_text("sample\n")
    bundle = inputs / "bundle.zip"
    run_tool("zip", "-q", "-X", bundle, "README", cwd=bundle_stage)
    facts = machine_facts(args, releases["v1"].archive.stat().st_size)

    phases = []
    for name in SERIES:
        series = Series(work, name, args, releases, tls, key, verify=name == "signed")
        # v1 was uploaded a while ago; v2 is uploaded now.
        now = int(time.time())
        series.upload("v1", now - 3600)
        series.point_to("v1")
        servers += [series.origin, series.edge]
        series.start_servers()
        installer = series.make_installer(bundle)
        for phase in PHASES:
            if phase == "new release":
                series.publish("v2", max(now, int(time.time())))
            phases.append(summarize(series.run_phase(phase, installer, running)))
            _log_phase(phases[-1])
        series.edge.stop()
        series.origin.stop()
        shutil.rmtree(series.work / "homes", ignore_errors=True)

    results = {"facts": facts, "phases": phases,
               "targets": [t for p in phases for t in targets(p)]}
    if args.json:
        args.json.write_text(json.dumps(results, indent=1) + "\n")
    # The tables on standard output, the whole report in the document.
    print(write_report(results, args.template, args.doc), end="")
    if args.doc:
        log(f"wrote {args.doc}")
    missed = [t for t in results["targets"] if not t["met"]]
    for t in missed:
        log(f"missed: {t['series']}, {t['phase']}: {t['target']}: wanted {t['wanted']}, "
            f"seen {t['seen']}")
    return 0


def _log_phase(phase: dict) -> None:
    log(f"{phase['series']}: {phase['phase']}: {phase['failures']} failed, "
        f"{phase['inconsistent_caches']} inconsistent, origin GETs of release files: "
        f"{_files(phase['origin_release_gets'])}, {phase['seconds']:.1f} s")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
