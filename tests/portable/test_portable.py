"""The portable bootstrap in minimal Debian 11 and 12 systems that have a
shell and CA certificates, and no libcurl, libarchive or unzip: a shipped
installer that carries its agent, one that downloads it over HTTPS (also where
an OpenSSL configuration would break it, if it were read), and one whose
download is refused because the system does not trust the server. The agent
is the tests' own (conftest.AGENT_SCRIPT), which needs no unzip either.
"""

from __future__ import annotations

import shutil
from pathlib import Path


from conftest import AGENT_NAME, INSTALLED, SOURCE_DIR, Chroot, make_installer
from servers import Nginx, TestCA

CHECK = (
    ". Check your internet connectivity, proxy server, firewall, and virus scanner "
    "settings and rerun the installer."
)
# Where the installer lands inside the chroot, and where the test CA goes to
# be trusted, as an administrator would add a CA.
INSTALLER = "opt/qz-test/setup.bin"
LOCAL_CA = "usr/local/share/ca-certificates/qz-test-ca.crt"
PREFIX = "/opt/hello"
SAMPLE_FILE = "bin/hello"

INSTALL = '"/$1" --prefix "$2"'
# update-ca-certificates warns on stderr about the bundle in /etc/ssl/certs
# even when it succeeds; its output matters only when it fails.
TRUST_LOCAL_CAS_AND_INSTALL = ('update-ca-certificates >/tmp/update-ca.log 2>&1 || '
                               '{ cat /tmp/update-ca.log >&2; exit 99; }; '
                               f'exec {INSTALL}')


# An OpenSSL configuration that would break every download if the bootstrap
# read it: Ed448 the only signature algorithm offered, which the server's
# key cannot make, and a provider module that does not exist. (libcurl sets
# the protocol versions itself, so capping those would prove nothing.) The
# bootstrap's OpenSSL is static and reads none.
HOSTILE_OPENSSL_CNF = """\
openssl_conf = qz_hostile
[qz_hostile]
ssl_conf = qz_ssl
providers = qz_providers
[qz_ssl]
system_default = qz_system
[qz_system]
SignatureAlgorithms = ed448
[qz_providers]
qz_missing = qz_missing_provider
[qz_missing_provider]
module = /nonexistent/qz-missing.so
activate = 1
"""
HOSTILE_CNF = "opt/qz-test/openssl.cnf"
SYSTEM_CNF = "usr/lib/ssl/openssl.cnf"


def seed(upper: Path, installer: Path, ca: Path | None = None) -> None:
    """Puts files into the overlay's upper layer before it is mounted."""
    target = upper / INSTALLER
    target.parent.mkdir(parents=True)
    shutil.copy2(installer, target)
    if ca is not None:
        (upper / LOCAL_CA).parent.mkdir(parents=True)
        shutil.copy(ca, upper / LOCAL_CA)


def test_minimal_system_has_no_libcurl_libarchive_or_unzip(chroot: Chroot) -> None:
    # What the installs below rely on comes from the bootstrap alone: no
    # shared libcurl or libarchive, and no unzip on the search path.
    result = chroot.run('. /etc/os-release && echo "$VERSION_ID"; '
                        'ldconfig -p | grep -c -e libcurl -e libarchive || true; '
                        'command -v unzip || echo "no unzip"')
    assert (result.returncode, result.stdout, result.stderr) == (
        0, f"{chroot.version}\n0\nno unzip\n", "")


def test_installs_with_carried_agent(chroot: Chroot, payloads: dict[str, Path],
                                     tmp_path: Path) -> None:
    # Nothing listens on port 9: the carried agent is used, never the URL.
    installer = make_installer(tmp_path / "setup.bin", payloads["bundle"],
                               f"http://127.0.0.1:9/{AGENT_NAME}", agent=payloads["agent"])
    seed(tmp_path / "overlay" / "upper", installer)
    result = chroot.run(INSTALL, INSTALLER, PREFIX, overlay=tmp_path / "overlay")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, INSTALLED.format(prefix=PREFIX), "")
    installed = tmp_path / "overlay" / "upper" / PREFIX.lstrip("/") / SAMPLE_FILE
    assert installed.read_bytes() == (SOURCE_DIR / "examples" / "bundle" / SAMPLE_FILE).read_bytes()


def test_installs_with_agent_downloaded_over_https(chroot: Chroot, payloads: dict[str, Path],
                                                   nginx: Nginx, test_ca: TestCA,
                                                   tmp_path: Path) -> None:
    installer = make_installer(tmp_path / "setup.bin", payloads["bundle"],
                               nginx.https_url(f"/{AGENT_NAME}"))
    seed(tmp_path / "overlay" / "upper", installer, ca=test_ca.ca_cert)
    nginx.clear_requests()
    result = chroot.run(TRUST_LOCAL_CAS_AND_INSTALL, INSTALLER, PREFIX,
                        overlay=tmp_path / "overlay")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, INSTALLED.format(prefix=PREFIX), "")
    assert nginx.requests() == [("HEAD", f"/{AGENT_NAME}", 200), ("GET", f"/{AGENT_NAME}", 200)]
    installed = tmp_path / "overlay" / "upper" / PREFIX.lstrip("/") / SAMPLE_FILE
    assert installed.read_bytes() == (SOURCE_DIR / "examples" / "bundle" / SAMPLE_FILE).read_bytes()


def test_reads_no_openssl_configuration(chroot: Chroot, payloads: dict[str, Path], nginx: Nginx,
                                        test_ca: TestCA, tmp_path: Path) -> None:
    # Offered both ways a program linked with OpenSSL would find it: as the
    # system's openssl.cnf and through OPENSSL_CONF; only once the CA is
    # trusted, since update-ca-certificates runs the system's openssl.
    installer = make_installer(tmp_path / "setup.bin", payloads["bundle"],
                               nginx.https_url(f"/{AGENT_NAME}"))
    upper = tmp_path / "overlay" / "upper"
    seed(upper, installer, ca=test_ca.ca_cert)
    (upper / HOSTILE_CNF).write_text(HOSTILE_OPENSSL_CNF)
    script = TRUST_LOCAL_CAS_AND_INSTALL.replace(
        f"exec {INSTALL}",
        f"cp /{HOSTILE_CNF} /{SYSTEM_CNF} && OPENSSL_CONF=/{HOSTILE_CNF} exec {INSTALL}")
    nginx.clear_requests()
    result = chroot.run(script, INSTALLER, PREFIX, overlay=tmp_path / "overlay")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, INSTALLED.format(prefix=PREFIX), "")
    assert nginx.requests() == [("HEAD", f"/{AGENT_NAME}", 200), ("GET", f"/{AGENT_NAME}", 200)]


def test_untrusted_server_fails_verification(chroot: Chroot, payloads: dict[str, Path],
                                             nginx: Nginx, tmp_path: Path) -> None:
    installer = make_installer(tmp_path / "setup.bin", payloads["bundle"],
                               nginx.https_url(f"/{AGENT_NAME}"))
    seed(tmp_path / "overlay" / "upper", installer)
    nginx.clear_requests()
    result = chroot.run(INSTALL, INSTALLER, PREFIX, overlay=tmp_path / "overlay")
    assert (result.returncode, result.stdout) == (255, "")
    assert result.stderr.split("\n") == [
        "Error: Download process failed - SSL peer certificate or SSH remote key was not OK",
        "", CHECK, "Installation failed.", ""]
    assert nginx.requests() == []
    assert not (tmp_path / "overlay" / "upper" / PREFIX.lstrip("/")).exists()
