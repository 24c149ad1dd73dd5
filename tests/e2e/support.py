"""Small helpers that the end-to-end tests share: a bounded wait, the
command prefix that drops to another user, and where the system keeps its
CA bundle."""

from __future__ import annotations

import shutil
import time
from pathlib import Path
from typing import Callable, TypeVar

# Where Debian's libcurl, OpenSSL and Python look for trusted roots by default;
# tests bind their own bundle over it in a private mount namespace.
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")

T = TypeVar("T")


def wait_for(condition: Callable[[], T], timeout: float = 30, interval: float = 0.05,
             message: str | Callable[[], str] = "condition not reached in time") -> T:
    """Calls `condition` every `interval` seconds until it returns a true
    value, and returns that value. Races stay bounded: after `timeout`
    seconds it raises AssertionError with `message` (or what it returns)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(interval)


def setpriv_prefix(user: str, group: str | None = None) -> list[str]:
    """The command prefix that runs the rest as `user` and `group` (by
    default the group named like the user) without supplementary groups:
    setpriv, by absolute path, so that a test's own PATH cannot change it."""
    return [shutil.which("setpriv") or "/usr/bin/setpriv", f"--reuid={user}",
            f"--regid={group or user}", "--clear-groups", "--"]
