"""Real servers and certificates for the end-to-end suite, as pytest fixtures.

- `test_ca`: a throwaway certificate authority and the leaf certificates the
  TLS cases need (good, expired, wrong host, self-signed), made with the
  openssl command line.
- `run_with_test_ca`: runs a command that sees the system CA bundle plus the
  test CA, in a private mount namespace, so the bootstrap verifies HTTPS
  against its default store without the machine being changed.
- `nginx`: Debian's nginx serving a docroot over HTTP and HTTPS on 127.0.0.1.
- `fault_server`, `fault_server_tls`: the programmable misbehaving server from
  fault_server.py.
"""

from __future__ import annotations

import functools
import http.client
import os
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Mapping, Sequence

import pytest

from fault_server import FaultServer, Received, Reply, etag_line_of_length
from support import SYSTEM_CA_BUNDLE

__all__ = [
    "FaultServer", "Nginx", "Received", "Reply", "TestCA",
    "etag_line_of_length", "fault_server", "fault_server_tls", "make_test_ca", "nginx",
    "run_with_test_ca", "test_ca",
]

NGINX_BINARY = "/usr/sbin/nginx"


# -- test certificate authority ----------------------------------------------

@dataclass(frozen=True)
class TestCA:
    """Paths of the test CA and its certificates (PEM), all in `directory`.

    server:      signed by the CA for DNS:localhost and IP:127.0.0.1.
    expired:     signed by the CA for the same names, valid only in 2020.
    expiring:    signed by the CA for the same names, valid for 10 more days.
    other_host:  signed by the CA for DNS:other.example only.
    self_signed: for DNS:localhost and IP:127.0.0.1, signed by itself.
    bundle_with_ca: the system bundle followed by the CA certificate.
    """

    __test__ = False  # not a test class, despite its name

    directory: Path
    ca_cert: Path
    ca_key: Path
    server_cert: Path
    server_key: Path
    expired_cert: Path
    expired_key: Path
    expiring_cert: Path
    expiring_key: Path
    other_host_cert: Path
    other_host_key: Path
    self_signed_cert: Path
    self_signed_key: Path
    bundle_with_ca: Path


# `openssl ca` is the one OpenSSL 3.0 command that signs with an arbitrary
# validity period (-startdate/-enddate), which the expired certificate needs.
_CA_CONFIG = """\
[ca]
default_ca = test_ca

[test_ca]
database = index.txt
new_certs_dir = issued
rand_serial = yes
default_md = sha256
policy = any_subject
unique_subject = no
copy_extensions = none

[any_subject]
commonName = supplied

[localhost]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, IP:127.0.0.1

[other_host]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:other.example
"""

_NEW_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(directory: Path, *args: str) -> None:
    result = subprocess.run(["openssl", *args], cwd=directory, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")


def make_test_ca(directory: Path) -> TestCA:
    """Create a fresh CA and its certificates in `directory`."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "ca.cnf").write_text(_CA_CONFIG)
    (directory / "index.txt").write_text("")
    (directory / "issued").mkdir(exist_ok=True)

    _openssl(directory, "req", "-x509", *_NEW_EC_KEY, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "3650", "-subj", "/CN=QZ End-to-End Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(name: str, common_name: str, extensions: str, *validity: str) -> None:
        _openssl(directory, "req", *_NEW_EC_KEY, "-keyout", f"{name}.key",
                 "-out", f"{name}.csr", "-subj", f"/CN={common_name}")
        _openssl(directory, "ca", "-batch", "-notext", "-config", "ca.cnf",
                 "-cert", "ca.pem", "-keyfile", "ca.key", "-extensions", extensions,
                 "-in", f"{name}.csr", "-out", f"{name}.pem", *validity)

    issue("server", "localhost", "localhost", "-days", "3650")
    issue("expired", "localhost", "localhost",
          "-startdate", "20200101000000Z", "-enddate", "20200201000000Z")
    issue("expiring", "localhost", "localhost", "-days", "10")
    issue("other-host", "other.example", "other_host", "-days", "3650")
    _openssl(directory, "req", "-x509", *_NEW_EC_KEY, "-keyout", "self-signed.key",
             "-out", "self-signed.pem", "-days", "3650", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")

    bundle = directory / "bundle-with-ca.crt"
    system = SYSTEM_CA_BUNDLE.read_bytes() if SYSTEM_CA_BUNDLE.exists() else b""
    bundle.write_bytes(system + (directory / "ca.pem").read_bytes())

    return TestCA(
        directory=directory,
        ca_cert=directory / "ca.pem", ca_key=directory / "ca.key",
        server_cert=directory / "server.pem", server_key=directory / "server.key",
        expired_cert=directory / "expired.pem", expired_key=directory / "expired.key",
        expiring_cert=directory / "expiring.pem", expiring_key=directory / "expiring.key",
        other_host_cert=directory / "other-host.pem", other_host_key=directory / "other-host.key",
        self_signed_cert=directory / "self-signed.pem",
        self_signed_key=directory / "self-signed.key",
        bundle_with_ca=bundle,
    )


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory: pytest.TempPathFactory) -> TestCA:
    return make_test_ca(tmp_path_factory.mktemp("test-ca"))


# -- commands that trust the test CA -----------------------------------------

# Arguments reach the command as "$@", never through the shell's parser.
_BIND_BUNDLE_AND_EXEC = f'mount --bind "$1" {SYSTEM_CA_BUNDLE} && shift && exec "$@"'

# These would point verification away from the default store being tested.
_CA_OVERRIDE_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")


def _with_test_ca_bundle(bundle: Path, cmd: Sequence[str | os.PathLike]) -> list[str]:
    return ["unshare", "-m", "--propagation", "private", "--",
            "sh", "-c", _BIND_BUNDLE_AND_EXEC, "sh", str(bundle), *map(str, cmd)]


@functools.lru_cache(maxsize=None)
def _private_mount_problem(bundle: Path) -> str | None:
    """Why a private mount namespace cannot be had here, or None if it can."""
    if os.geteuid() != 0:
        return "binding a CA bundle in a private mount namespace needs root"
    if not SYSTEM_CA_BUNDLE.is_file():
        return f"{SYSTEM_CA_BUNDLE} is missing (package ca-certificates)"
    probe = subprocess.run(_with_test_ca_bundle(bundle, ["true"]),
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot bind a CA bundle in a private mount namespace: {probe.stderr.strip()}"
    return None


def run_with_test_ca(cmd: Sequence[str | os.PathLike], test_ca: TestCA,
                     **run_kwargs) -> subprocess.CompletedProcess:
    """subprocess.run(cmd, **run_kwargs), with the test CA trusted by default.

    Inside a private mount namespace, `test_ca.bundle_with_ca` is bound over
    the system CA bundle, so only `cmd` and its children see it. The CA
    override variables (SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE) are
    removed from the environment given (or inherited). Skips the calling test
    where a mount namespace cannot be made.
    """
    problem = _private_mount_problem(test_ca.bundle_with_ca)
    if problem is not None:
        pytest.skip(problem)
    given_env: Mapping[str, str] | None = run_kwargs.pop("env", None)
    env = dict(os.environ if given_env is None else given_env)
    for name in _CA_OVERRIDE_VARIABLES:
        env.pop(name, None)
    return subprocess.run(_with_test_ca_bundle(test_ca.bundle_with_ca, cmd), env=env,
                          **run_kwargs)


# -- nginx -----------------------------------------------------------------

_SYNC_PATH = "/__qz_log_sync"

_NGINX_CONFIG = """\
daemon off;
master_process on;
worker_processes 1;
{user}
pid "{dir}/nginx.pid";
error_log "{dir}/logs/error.log" warn;

events {{
    worker_connections 64;
}}

http {{
    default_type application/octet-stream;
    log_format requests '$request_method $request_uri $status';
    access_log "{dir}/logs/access.log" requests;

    client_body_temp_path "{dir}/temp/body";
    proxy_temp_path "{dir}/temp/proxy";
    fastcgi_temp_path "{dir}/temp/fastcgi";
    uwsgi_temp_path "{dir}/temp/uwsgi";
    scgi_temp_path "{dir}/temp/scgi";

    server {{
        listen 127.0.0.1:{http_port};
        listen 127.0.0.1:{https_port} ssl;
        server_name _;
        ssl_certificate "{cert}";
        ssl_certificate_key "{key}";
        root "{docroot}";

        location /redirect/ {{
            rewrite ^/redirect/(.*)$ /$1 permanent;
        }}
        location /forbidden/ {{
            return 403;
        }}
        location = {sync_path} {{
            access_log off;
            return 204;
        }}
    }}
}}
"""


def free_port() -> int:
    """A port on 127.0.0.1 that nothing listens on just now."""
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


class Nginx:
    """Debian's nginx with a private prefix under `directory`, serving
    `docroot` on 127.0.0.1 over HTTP (`http_port`) and HTTPS (`https_port`,
    with `cert`/`key`).

    /redirect/NAME answers 301 to /NAME on the same scheme and port,
    /forbidden/... answers 403, a missing file 404. ETags are nginx's own.
    """

    def __init__(self, directory: Path, cert: Path, key: Path):
        self.directory = directory
        self.docroot = directory / "docroot"
        self.cert = cert
        self.key = key
        self.access_log = directory / "logs" / "access.log"
        self.error_log = directory / "logs" / "error.log"
        self.stderr_log = directory / "logs" / "stderr.log"
        self.http_port = 0
        self.https_port = 0
        self._process: subprocess.Popen | None = None
        self._log_offset = 0
        for sub in ("docroot", "logs", "temp"):
            (directory / sub).mkdir(parents=True, exist_ok=True)

    def http_url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.http_port}{path}"

    def https_url(self, path: str = "/") -> str:
        return f"https://127.0.0.1:{self.https_port}{path}"

    def etag(self, name: str) -> str:
        """The ETag nginx sends for docroot/`name`, quotes included."""
        stat = (self.docroot / name).stat()
        return f'"{int(stat.st_mtime):x}-{stat.st_size:x}"'

    def requests(self) -> list[tuple[str, str, int]]:
        """(method, request URI, status) of every request since the last clear."""
        self._sync_log()
        with self.access_log.open("rb") as log:
            log.seek(self._log_offset)
            lines = log.read().decode("latin-1").splitlines()
        entries = []
        for line in lines:
            method, rest = line.split(" ", 1)
            uri, status = rest.rsplit(" ", 1)
            entries.append((method, uri, int(status)))
        return entries

    def clear_requests(self) -> None:
        self._sync_log()
        self._log_offset = self.access_log.stat().st_size

    def _sync_log(self) -> None:
        # nginx logs a request in the same event handler that sends its last
        # bytes, and its single worker handles events one at a time: once it
        # has answered a later request, every finished request is on disk.
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)
        try:
            connection.request("GET", _SYNC_PATH)
            response = connection.getresponse()
            response.read()
            if response.status != 204:
                raise RuntimeError(f"nginx answered {response.status} to {_SYNC_PATH}")
        finally:
            connection.close()

    def start(self) -> Nginx:
        # A free port can be taken by someone else before nginx binds it;
        # then nginx exits at once and we try other ports.
        for _ in range(5):
            self.http_port, self.https_port = free_port(), free_port()
            self._write_config()
            with self.stderr_log.open("ab") as stderr:
                self._process = subprocess.Popen(
                    [NGINX_BINARY, "-p", f"{self.directory}/", "-c", "nginx.conf",
                     "-e", str(self.error_log)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
            if self._wait_until_serving():
                self.access_log.touch()
                return self
            self._process.wait()
        raise RuntimeError(f"nginx did not start:\n{self.stderr_log.read_text()}"
                           f"{self.error_log.read_text() if self.error_log.exists() else ''}")

    def _write_config(self) -> None:
        user = "user root root;" if os.geteuid() == 0 else ""
        (self.directory / "nginx.conf").write_text(_NGINX_CONFIG.format(
            user=user, dir=self.directory, docroot=self.docroot, cert=self.cert, key=self.key,
            http_port=self.http_port, https_port=self.https_port, sync_path=_SYNC_PATH))

    def _wait_until_serving(self) -> bool:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            try:
                self._sync_log()
                with socket.create_connection(("127.0.0.1", self.https_port), timeout=5):
                    return True
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
        self.stop()
        return False

    def stop(self) -> None:
        if self._process is None or self._process.poll() is not None:
            return
        self._process.send_signal(signal.SIGTERM)  # fast shutdown: open connections are dropped
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()

    def __enter__(self) -> Nginx:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


@pytest.fixture
def nginx(tmp_path_factory: pytest.TempPathFactory, test_ca: TestCA) -> Iterator[Nginx]:
    with Nginx(tmp_path_factory.mktemp("nginx"), test_ca.server_cert, test_ca.server_key) as server:
        yield server


# -- fault-injecting servers -------------------------------------------------

@pytest.fixture
def fault_server() -> Iterator[FaultServer]:
    with FaultServer() as server:
        yield server


@pytest.fixture
def fault_server_tls(test_ca: TestCA) -> Iterator[FaultServer]:
    with FaultServer(tls_cert=test_ca.server_cert, tls_key=test_ca.server_key) as server:
        yield server
