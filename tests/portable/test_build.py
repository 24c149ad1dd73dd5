"""What scripts/build-portable ships besides the bootstrap's behaviour: the
OpenSSL linked in is a 3.x release, libarchive and zlib are linked in rather
than loaded, the shipped file is stripped with its debug information beside
it under the same build ID, and the SPDX document beside it is valid and
describes it.
"""

from __future__ import annotations

import copy
import json
import re
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

from conftest import BOOTSTRAP, OUT_DIR, SOURCE_DIR

sys.path.append(str(SOURCE_DIR / "scripts" / "lib"))
import spdx  # noqa: E402

DEBUG_FILE = OUT_DIR / "bootstrap.debug"
SPDX_DOCUMENT = OUT_DIR / "bootstrap.spdx.json"
# libcrypto's OPENSSL_VERSION_TEXT, as the shipped file carries it.
VERSION_TEXT = re.compile(rb"OpenSSL (\d+)\.(\d+)\.(\d+)[a-z]? [^\0\n]*")


def linked_openssl() -> tuple[int, int, int]:
    texts = {m.group(0): m.groups() for m in VERSION_TEXT.finditer(BOOTSTRAP.read_bytes())}
    assert len(texts) == 1, f"expected one OpenSSL version text, found {sorted(texts)}"
    (version,) = texts.values()
    major, minor, patch = (int(part) for part in version)
    return major, minor, patch


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "--wide", *args], check=True, capture_output=True,
                          text=True).stdout


def build_id(path: Path) -> str:
    found = re.findall(r"Build ID: ([0-9a-f]+)", readelf("-n", str(path)))
    assert len(found) == 1
    return found[0]


def section_names(path: Path) -> set[str]:
    return set(re.findall(r"\]\s+(\.\S+)", readelf("-S", str(path))))


def spdx_document() -> dict[str, Any]:
    return json.loads(SPDX_DOCUMENT.read_text())


def test_links_openssl_3() -> None:
    major, _, _ = linked_openssl()
    assert major == 3


def test_links_libarchive_and_zlib_in() -> None:
    # Defined in the file's own symbols (bootstrap.debug keeps them), and no
    # shared object of either is asked for.
    defined = set(re.findall(r"^\s*\d+: [0-9a-f]+ +\d+ FUNC +\w+ +\w+ +\d+ (\S+)$",
                             readelf("-s", str(DEBUG_FILE)), re.MULTILINE))
    assert {"archive_read_support_format_zip_seekable", "inflate"} <= defined
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", readelf("-d", str(BOOTSTRAP)))
    assert needed and not [name for name in needed if "archive" in name or "libz" in name]


def test_stripped_with_debug_information_beside_it() -> None:
    shipped = section_names(BOOTSTRAP)
    assert not shipped & {".symtab", ".debug_info", ".debug_line"}
    assert ".debug_info" in section_names(DEBUG_FILE)
    assert build_id(BOOTSTRAP) == build_id(DEBUG_FILE)
    link = subprocess.run(["objcopy", "--dump-section", ".gnu_debuglink=/dev/stdout", str(BOOTSTRAP),
                           "/dev/null"], check=True, capture_output=True).stdout
    assert link.split(b"\0")[0] == b"bootstrap.debug"


def test_spdx_document_describes_the_shipped_file() -> None:
    document = spdx_document()
    assert spdx.problems(document, BOOTSTRAP) == []
    packages = {p["name"]: p for p in document["packages"]}
    assert {name: packages[name]["licenseDeclared"] for name in
            ("libcurl", "OpenSSL", "libsodium", "libarchive", "zlib", "libstdc++", "libgcc")} == {
        "libcurl": "curl", "OpenSSL": "Apache-2.0", "libsodium": "ISC",
        "libarchive": "BSD-2-Clause", "zlib": "Zlib",
        "libstdc++": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "libgcc": "GPL-3.0-or-later WITH GCC-exception-3.1"}
    major, minor, patch = linked_openssl()
    assert packages["OpenSSL"]["versionInfo"].startswith(f"{major}.{minor}.{patch}-")
    for name in ("OpenSSL", "libcurl", "libsodium", "libarchive", "zlib"):
        assert packages[name]["downloadLocation"].endswith(".dsc"), name
    links = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
             for r in document["relationships"]}
    for part in ("curl", "openssl", "libsodium", "libarchive", "zlib", "libstdcxx", "libgcc"):
        assert ("SPDXRef-File-bootstrap", "STATIC_LINK", f"SPDXRef-Package-{part}") in links
    assert ("SPDXRef-Package-libarchive", "DEPENDS_ON", "SPDXRef-Package-zlib") in links
    assert ("SPDXRef-Package-curl", "DEPENDS_ON", "SPDXRef-Package-zlib") in links
    assert ("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Package-bootstrap") in links


def _set(path: str, value: Any) -> Callable[[dict[str, Any]], None]:
    def change(document: dict[str, Any]) -> None:
        *parents, key = path.split(".")
        target: Any = document
        for part in parents:
            target = target[int(part)] if part.isdigit() else target[part]
        if value is None:
            del target[int(key) if key.isdigit() else key]
        else:
            target[int(key) if key.isdigit() else key] = value
    return change


@pytest.mark.parametrize("change, problem", [
    (_set("documentNamespace", None), "documentNamespace is missing"),
    (_set("documentNamespace", "https://example.invalid/doc#1"), "documentNamespace must be"),
    (_set("spdxVersion", "SPDX-2.2"), "spdxVersion"),
    (_set("creationInfo.created", "2026-12-16 08:00"), "created is not"),
    (_set("packages.1.downloadLocation", "curl_7.88.1.dsc"), "downloadLocation"),
    (_set("packages.2.licenseDeclared", "OpenSSL-3.0"), "unknown licence identifier"),
    (_set("files.0.checksums.1.checksumValue", "0" * 64), "does not match"),
    (_set("relationships.0.relatedSpdxElement", "SPDXRef-Package-nothing"), "names no element"),
    (_set("relationships.1.relationshipType", "LINKS"), "unknown type"),
    (_set("packages.0.filesAnalyzed", True), "packageVerificationCode is missing"),
], ids=["no-namespace", "namespace-fragment", "version", "created", "download-location",
        "licence", "checksum", "dangling-relationship", "relationship-type", "files-analyzed"])
def test_spdx_check_finds_broken_documents(change: Callable[[dict[str, Any]], None],
                                           problem: str) -> None:
    document = copy.deepcopy(spdx_document())
    change(document)
    found = spdx.problems(document, BOOTSTRAP)
    assert any(problem in p for p in found), found
