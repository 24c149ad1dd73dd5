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

# An agent archive that cannot be unpacked, to the end of the run.
UNPACK_FAILED = ["Failed to unzip the install agent", "Failed to initialize the install agent.",
                 FAILED]


def download_failure(library_text: str) -> list[str]:
    """The lines of a failed request, as the installer prints them."""
    return [f"Error: Download process failed - {library_text}", "", CHECK]


def http_code(code: int) -> str:
    """The line for a server's error answer other than 404."""
    return f"Error: Download process failed. Received an HTTP code: {code}{CHECK}"
