"""The exact lines the installer prints that more than one test expects,
written out once. The tests compare the installer's output with these, so
they are never taken from the program under test."""

from __future__ import annotations

FAILED = "Installation failed."

# What a run says, once, while it waits for another run to let go of the cache.
WAITING = "Waiting for another installation to finish\u2026"

# The advice that ends every download failure.
CHECK = (
    ". Check your internet connectivity, proxy server, firewall, and virus scanner "
    "settings and rerun the installer."
)

# The server answered 404.
NOT_REACHED = "Could not reach the download server" + CHECK

# An agent archive that cannot be opened as a file, or whose files cannot be
# written for another reason than room, to the end of the run.
UNPACK_FAILED = ["Failed to unzip the install agent", "Failed to initialize the install agent.",
                 FAILED]


# An agent archive that is damaged, cut or hostile (a member that would land
# outside its directory), to the end of the run.
AGENT_DAMAGED = ["Error: The install agent archive is damaged or incomplete.",
                 "Run the installer again; if this happens again, contact the vendor of this "
                 "software.",
                 "Failed to initialize the install agent.", FAILED]

# A payload that is damaged or cut anywhere, to the end of the run.
PAYLOAD_DAMAGED = ["Error: The installer is damaged or incomplete.",
                   "Download the installer again and run the new copy.", FAILED]

# A run interrupted (Ctrl-C, SIGTERM, SIGHUP) while it talks to the download
# server: no network failure, so no network advice.
DOWNLOAD_INTERRUPTED = [FAILED]

# A run interrupted (Ctrl-C, SIGTERM, SIGHUP) while the payload unpacks.
PAYLOAD_INTERRUPTED = ["Internal error: Failed to initialize application installer (201)",
                       FAILED]


def download_failure(library_text: str) -> list[str]:
    """The lines of a failed request, as the installer prints them."""
    return [f"Error: Download process failed - {library_text}", "", CHECK]


def http_code(code: int) -> str:
    """The line for a server's error answer other than 404."""
    return f"Error: Download process failed. Received an HTTP code: {code}{CHECK}"


# The archive's GET was answered with a web page (text/html or
# application/xhtml+xml): a captive portal's or a proxy's page, most likely.
WEB_PAGE = ("Error: The server sent a web page instead of the install agent: a proxy or captive "
            "portal may be in the way" + CHECK)


def not_an_archive(content_type: str) -> str:
    """The line for a body that does not begin as a ZIP archive and is no
    web page; `content_type` as shown ("none" when the answer had none)."""
    return f"Error: The server did not send an install agent archive (Content-Type {content_type})" \
        + CHECK


def undecodable(content_encoding: str) -> str:
    """The line for a body encoded in a way that the installer's libcurl cannot decode."""
    return (f"Error: The server sent the install agent encoded (Content-Encoding "
            f"{content_encoding}), which this installer cannot decode" + CHECK)
