#!/usr/bin/env python3
"""The SPDX 2.3 document of the portable bootstrap (bootstrap.spdx.json):
what the shipped file contains, with versions, licences and where each part's
source comes from. scripts/build-portable writes and checks it; the portable
tests check it again.

    spdx.py write --output FILE --binary BOOTSTRAP ...   (see --help)
    spdx.py check FILE [--binary BOOTSTRAP]

`check` validates what the SPDX 2.3 JSON schema requires of the parts this
document uses (no schema or validator is packaged for Debian), plus the
document's own promises: every reference resolves, checksums match the file.
Standard library only.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import uuid
from pathlib import Path
from typing import Any
from urllib.parse import quote

SPDX_VERSION = "SPDX-2.3"
TOOL = "Tool: qz-scripts-build-portable"
# Namespace of the deterministic document namespaces (uuid5 of the shipped
# file's SHA-256): the same file always gets the same document.
NAMESPACE_SEED = uuid.UUID("5d1c4b0e-2f6a-4c39-9a63-5b1f0c7d2e41")

DEBIAN_RELEASES = {"bullseye": "debian-11", "bookworm": "debian-12", "trixie": "debian-13"}
LICENSES = {
    "curl": "curl",
    "openssl": "Apache-2.0",
    "libsodium": "ISC",
    # libarchive's COPYING: its code under the two-clause BSD licence. The
    # files it names under other terms (the compress filter, RAR 5's BLAKE2s,
    # the date parser) belong to parts the bootstrap never calls, which the
    # link drops; the PPMd codec that the ZIP reader carries is in the public
    # domain.
    "libarchive": "BSD-2-Clause",
    "zlib": "Zlib",
    # GCC's runtime libraries: GPL 3 or later with the GCC Runtime Library
    # Exception 3.1, which is what lets them be linked into any program
    # (the deprecated short form of this is GPL-3.0-with-GCC-exception).
    "gcc": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "glibc": "LGPL-2.1-or-later",
}

# From the SPDX 2.3 JSON schema.
RELATIONSHIP_TYPES = {
    "VARIANT_OF", "COPY_OF", "PATCH_FOR", "TEST_DEPENDENCY_OF", "CONTAINED_BY", "DATA_FILE_OF",
    "OPTIONAL_COMPONENT_OF", "ANCESTOR_OF", "GENERATES", "CONTAINS", "OPTIONAL_DEPENDENCY_OF",
    "SPECIFICATION_FOR", "AMENDS", "DEPENDENCY_OF", "DEPENDENCY_MANIFEST_OF", "RUNTIME_DEPENDENCY_OF",
    "TEST_OF", "STATIC_LINK", "OTHER", "BUILD_DEPENDENCY_OF", "DESCRIBES", "METAFILE_OF",
    "REQUIREMENT_DESCRIPTION_FOR", "PREREQUISITE_FOR", "DOCUMENTATION_OF", "DEV_TOOL_OF",
    "PACKAGE_OF", "DEV_DEPENDENCY_OF", "BUILD_TOOL_OF", "TEST_TOOL_OF", "DESCENDANT_OF",
    "DESCRIBED_BY", "HAS_PREREQUISITE", "PROVIDED_DEPENDENCY_OF", "EXAMPLE_OF", "EXPANDED_FROM_ARCHIVE",
    "DYNAMIC_LINK", "FILE_ADDED", "FILE_DELETED", "FILE_MODIFIED", "GENERATED_FROM", "DISTRIBUTION_ARTIFACT",
    "DEPENDS_ON", "TEST_CASE_OF", "OTHER_TEST", "FILE_MODIFIED",
}
CHECKSUM_LENGTHS = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32}
SPDX_ID = re.compile(r"^SPDXRef-[A-Za-z0-9.\-]+$")
CREATED = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
CREATOR = re.compile(r"^(Person|Organization|Tool): .+")
# The licence identifiers this document may use: the SPDX list's ids for
# the parts above, and the document's own data licence.
KNOWN_LICENSE_TOKENS = {"curl", "Apache-2.0", "ISC", "BSD-2-Clause", "Zlib", "GPL-3.0-or-later",
                        "GCC-exception-3.1", "LGPL-2.1-or-later", "CC0-1.0", "WITH", "AND", "OR",
                        "NOASSERTION", "NONE"}
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE",
            "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}


def file_checksums(path: Path) -> list[dict[str, str]]:
    data = path.read_bytes()
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
            {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}]


def purl(name: str, version: str, distro: str) -> dict[str, str]:
    """A package URL naming a Debian source package, as scanners look them up."""
    return {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": f"pkg:deb/debian/{name}@{quote(version, safe='')}"
                                f"?arch=source&distro={distro}"}


def debian_package(spdx_id: str, name: str, source: str, version: str, suite: str, uri: str,
                   license_id: str, comment: str) -> dict[str, Any]:
    """A part built from Debian's source package SOURCE=VERSION of SUITE
    (and its -updates and -security suites), fetched from URI (its .dsc)."""
    distro = DEBIAN_RELEASES.get(suite, suite)
    return {
        "SPDXID": spdx_id,
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": uri or "NOASSERTION",
        "sourceInfo": f"Debian source package {source} {version} ({suite}, {suite}-updates or "
                      f"{suite}-security), with Debian's patches",
        "filesAnalyzed": False,
        "licenseConcluded": license_id,
        "licenseDeclared": license_id,
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "LIBRARY",
        "externalRefs": [purl(source, version, distro)],
        "comment": comment,
    }


def write(args: argparse.Namespace) -> None:
    binary = Path(args.binary)
    checksums = file_checksums(binary)
    sha256 = checksums[1]["checksumValue"]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    created = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
               else datetime.datetime.now(datetime.timezone.utc))
    curl_version, curl_suite, curl_uri, curl_features = args.curl
    openssl_version, openssl_suite, openssl_uri, openssl_text, openssl_configure = args.openssl
    sodium_version, sodium_suite, sodium_uri, sodium_text = args.libsodium
    libarchive_version, libarchive_suite, libarchive_uri, libarchive_text, libarchive_configure = (
        args.libarchive)
    zlib_version, zlib_suite, zlib_uri, zlib_text = args.zlib
    gcc_source, gcc_version, gcc_suite = args.gcc

    bootstrap = {
        "SPDXID": "SPDXRef-Package-bootstrap",
        "name": "qz-bootstrap",
        "versionInfo": args.bootstrap_version,
        "downloadLocation": "NOASSERTION",
        "sourceInfo": f"built from source commit {args.bootstrap_commit} by scripts/build-portable "
                      f"in a {DEBIAN_RELEASES.get(gcc_suite, gcc_suite)} ({gcc_suite}) system",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "INSTALL",
        "checksums": [checksums[1]],
        "comment": "The self-extracting installer's program (build-portable/bootstrap), stripped; "
                   "its debug information is bootstrap.debug, with the same GNU build ID.",
    }
    packages = [
        bootstrap,
        debian_package("SPDXRef-Package-curl", "libcurl", "curl", curl_version, curl_suite,
                       curl_uri, LICENSES["curl"],
                       f"Static library, HTTP and HTTPS only; features: {curl_features.strip()}"),
        debian_package("SPDXRef-Package-openssl", "OpenSSL", "openssl", openssl_version,
                       openssl_suite, openssl_uri, LICENSES["openssl"],
                       f"Static libssl and libcrypto ({openssl_text}); Configure options: "
                       f"{openssl_configure}"),
        debian_package("SPDXRef-Package-libsodium", "libsodium", "libsodium", sodium_version,
                       sodium_suite, sodium_uri, LICENSES["libsodium"],
                       f"Static library (libsodium {sodium_text}); its BLAKE2b hashes a signed "
                       "install agent as it arrives"),
        debian_package("SPDXRef-Package-libarchive", "libarchive", "libarchive", libarchive_version,
                       libarchive_suite, libarchive_uri, LICENSES["libarchive"],
                       f"Static library ({libarchive_text}), of which the ZIP reader is used; "
                       f"configure options: {libarchive_configure}"),
        debian_package("SPDXRef-Package-zlib", "zlib", "zlib", zlib_version, zlib_suite, zlib_uri,
                       LICENSES["zlib"],
                       f"Static library (zlib {zlib_text}); libarchive inflates deflated ZIP "
                       "members with it, libcurl decodes gzip- and deflate-encoded bodies"),
        debian_package("SPDXRef-Package-libstdcxx", "libstdc++", gcc_source, gcc_version, gcc_suite,
                       "", LICENSES["gcc"],
                       "GCC's C++ standard library, linked in (-static-libstdc++)"),
        debian_package("SPDXRef-Package-libgcc", "libgcc", gcc_source, gcc_version, gcc_suite,
                       "", LICENSES["gcc"],
                       "GCC's runtime support library, linked in (-static-libgcc)"),
        {
            "SPDXID": "SPDXRef-Package-glibc",
            "name": "GNU C Library",
            "versionInfo": f"{args.glibc} or later",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": LICENSES["glibc"],
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "LIBRARY",
            "comment": "Not contained: the running system's C library, loaded at run time. "
                       f"The bootstrap asks for no symbol version newer than GLIBC_{args.glibc}.",
        },
    ]
    files = [{
        "SPDXID": "SPDXRef-File-bootstrap",
        "fileName": "./bootstrap",
        "fileTypes": ["BINARY"],
        "checksums": checksums,
        "licenseConcluded": "NOASSERTION",
        "copyrightText": "NOASSERTION",
    }]
    relationships = [("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Package-bootstrap"),
                     ("SPDXRef-Package-bootstrap", "CONTAINS", "SPDXRef-File-bootstrap")]
    for part in ("curl", "openssl", "libsodium", "libarchive", "zlib", "libstdcxx", "libgcc"):
        relationships.append(("SPDXRef-File-bootstrap", "STATIC_LINK", f"SPDXRef-Package-{part}"))
        relationships.append(("SPDXRef-Package-bootstrap", "CONTAINS", f"SPDXRef-Package-{part}"))
    relationships.append(("SPDXRef-Package-curl", "DEPENDS_ON", "SPDXRef-Package-openssl"))
    relationships.append(("SPDXRef-Package-curl", "DEPENDS_ON", "SPDXRef-Package-zlib"))
    relationships.append(("SPDXRef-Package-libarchive", "DEPENDS_ON", "SPDXRef-Package-zlib"))
    relationships.append(("SPDXRef-File-bootstrap", "DYNAMIC_LINK", "SPDXRef-Package-glibc"))

    version = args.bootstrap_version
    document = {
        "spdxVersion": SPDX_VERSION,
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"qz-bootstrap-{version}",
        "documentNamespace": "https://spdx.org/spdxdocs/qz-bootstrap-"
                             f"{quote(version, safe='')}-{uuid.uuid5(NAMESPACE_SEED, sha256)}",
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": [TOOL],
            "comment": "Written by scripts/build-portable next to the file it describes.",
        },
        "documentDescribes": ["SPDXRef-Package-bootstrap"],
        "packages": packages,
        "files": files,
        "relationships": [{"spdxElementId": a, "relationshipType": t, "relatedSpdxElement": b}
                          for a, t, b in relationships],
    }
    Path(args.output).write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")


def problems(document: Any, binary: Path | None = None) -> list[str]:
    """Everything wrong with an SPDX 2.3 JSON document of the kind `write`
    makes; empty when it is valid."""
    found: list[str] = []

    def need(obj: dict[str, Any], where: str, *keys: str) -> None:
        for key in keys:
            if key not in obj or obj[key] in ("", None, []):
                found.append(f"{where}: {key} is missing")

    def license_ok(expression: Any, where: str) -> None:
        if not isinstance(expression, str):
            found.append(f"{where}: licence is not a string")
            return
        for token in re.findall(r"[^\s()]+", expression):
            if token not in KNOWN_LICENSE_TOKENS and not token.startswith("LicenseRef-"):
                found.append(f"{where}: unknown licence identifier {token!r}")

    def checksums_ok(items: Any, where: str) -> None:
        if not isinstance(items, list):
            found.append(f"{where}: checksums is not a list")
            return
        for item in items:
            algorithm, value = item.get("algorithm"), item.get("checksumValue", "")
            if algorithm not in CHECKSUM_LENGTHS:
                found.append(f"{where}: unknown checksum algorithm {algorithm!r}")
            elif not re.fullmatch(f"[0-9a-f]{{{CHECKSUM_LENGTHS[algorithm]}}}", value):
                found.append(f"{where}: {algorithm} is not a lowercase hex digest")

    if not isinstance(document, dict):
        return ["the document is not a JSON object"]
    need(document, "document", "spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace",
         "creationInfo")
    if document.get("spdxVersion") != SPDX_VERSION:
        found.append(f"document: spdxVersion is {document.get('spdxVersion')!r}, not {SPDX_VERSION}")
    if document.get("dataLicense") != "CC0-1.0":
        found.append("document: dataLicense must be CC0-1.0")
    if document.get("SPDXID") != "SPDXRef-DOCUMENT":
        found.append("document: SPDXID must be SPDXRef-DOCUMENT")
    namespace = document.get("documentNamespace", "")
    if not re.match(r"^[a-z][a-z0-9+.-]*://[^#\s]+$", str(namespace)):
        found.append("document: documentNamespace must be an absolute URI without '#'")
    info = document.get("creationInfo", {})
    if isinstance(info, dict):
        need(info, "creationInfo", "created", "creators")
        if not CREATED.match(str(info.get("created", ""))):
            found.append("creationInfo: created is not YYYY-MM-DDThh:mm:ssZ")
        for creator in info.get("creators", []):
            if not CREATOR.match(str(creator)):
                found.append(f"creationInfo: creator {creator!r} is not Person:, Organization: or Tool:")

    ids = {"SPDXRef-DOCUMENT"}
    for package in document.get("packages", []):
        where = f"package {package.get('name', '?')}"
        need(package, where, "SPDXID", "name", "downloadLocation")
        if package.get("filesAnalyzed", True):
            need(package, where, "packageVerificationCode")
        location = str(package.get("downloadLocation", ""))
        if location not in ("NONE", "NOASSERTION") and not re.match(r"^(https?|git\+\w+)://\S+$", location):
            found.append(f"{where}: downloadLocation {location!r} is not a URL, NONE or NOASSERTION")
        for key in ("licenseConcluded", "licenseDeclared"):
            if key in package:
                license_ok(package[key], where)
        if "checksums" in package:
            checksums_ok(package["checksums"], where)
        if "primaryPackagePurpose" in package and package["primaryPackagePurpose"] not in PURPOSES:
            found.append(f"{where}: unknown primaryPackagePurpose")
        ids.add(package.get("SPDXID", ""))
    for file in document.get("files", []):
        where = f"file {file.get('fileName', '?')}"
        need(file, where, "SPDXID", "fileName", "checksums")
        checksums_ok(file.get("checksums", []), where)
        if not any(c.get("algorithm") == "SHA1" for c in file.get("checksums", [])):
            found.append(f"{where}: a file needs a SHA1 checksum")
        if "licenseConcluded" in file:
            license_ok(file["licenseConcluded"], where)
        ids.add(file.get("SPDXID", ""))
        if binary is not None and file.get("fileName") == f"./{binary.name}":
            actual = {c["algorithm"]: c["checksumValue"] for c in file_checksums(binary)}
            for c in file.get("checksums", []):
                if actual.get(c.get("algorithm")) not in (None, c.get("checksumValue")):
                    found.append(f"{where}: {c.get('algorithm')} does not match {binary}")
    elements = document.get("packages", []) + document.get("files", [])
    for element in elements:
        if not SPDX_ID.match(str(element.get("SPDXID", ""))):
            found.append(f"{element.get('SPDXID')!r} is not an SPDX identifier")
    if len(ids) != len(elements) + 1:
        found.append("SPDX identifiers are not unique")
    if binary is not None and not any(f.get("fileName") == f"./{binary.name}"
                                      for f in document.get("files", [])):
        found.append(f"no file entry describes {binary.name}")

    described = set(document.get("documentDescribes", []))
    for relationship in document.get("relationships", []):
        need(relationship, "relationship", "spdxElementId", "relationshipType", "relatedSpdxElement")
        if relationship.get("relationshipType") not in RELATIONSHIP_TYPES:
            found.append(f"relationship: unknown type {relationship.get('relationshipType')!r}")
        for key in ("spdxElementId", "relatedSpdxElement"):
            if relationship.get(key) not in ids | {"NONE", "NOASSERTION"}:
                found.append(f"relationship: {relationship.get(key)!r} names no element")
        if (relationship.get("spdxElementId") == "SPDXRef-DOCUMENT"
                and relationship.get("relationshipType") == "DESCRIBES"):
            described.add(relationship.get("relatedSpdxElement"))
    if not described:
        found.append("document: it describes no element")
    return found


def check(args: argparse.Namespace) -> int:
    try:
        document = json.loads(Path(args.document).read_text())
    except (OSError, ValueError) as error:
        print(f"{args.document}: {error}", file=sys.stderr)
        return 1
    found = problems(document, Path(args.binary) if args.binary else None)
    for problem in found:
        print(f"{args.document}: {problem}", file=sys.stderr)
    return 1 if found else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    w = commands.add_parser("write", help="write the document")
    w.add_argument("--output", required=True)
    w.add_argument("--binary", required=True, help="the shipped bootstrap")
    w.add_argument("--bootstrap-version", required=True)
    w.add_argument("--bootstrap-commit", required=True)
    w.add_argument("--curl", nargs=4, required=True, metavar=("VERSION", "SUITE", "DSC_URI", "FEATURES"))
    w.add_argument("--openssl", nargs=5, required=True,
                   metavar=("VERSION", "SUITE", "DSC_URI", "VERSION_TEXT", "CONFIGURE"))
    w.add_argument("--libsodium", nargs=4, required=True,
                   metavar=("VERSION", "SUITE", "DSC_URI", "VERSION_TEXT"))
    w.add_argument("--libarchive", nargs=5, required=True,
                   metavar=("VERSION", "SUITE", "DSC_URI", "VERSION_TEXT", "CONFIGURE"))
    w.add_argument("--zlib", nargs=4, required=True,
                   metavar=("VERSION", "SUITE", "DSC_URI", "VERSION_TEXT"))
    w.add_argument("--gcc", nargs=3, required=True, metavar=("SOURCE", "VERSION", "SUITE"))
    w.add_argument("--glibc", required=True, help="newest GLIBC_ symbol version asked for")
    c = commands.add_parser("check", help="validate a document")
    c.add_argument("document")
    c.add_argument("--binary", help="the file the document describes; its checksums must match")
    args = parser.parse_args()
    if args.command == "write":
        write(args)
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
