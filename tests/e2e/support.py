"""Small helpers that the end-to-end tests share: a bounded wait, the
command prefixes that drop to another user and that slow a program's
writes down, and where the system keeps its CA bundle."""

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


# How long every write() of a program run under slowed_writes() waits.
SLOWED_WRITE_SECONDS = 0.2


def slowed_writes() -> list[str]:
    """The command prefix that runs the rest with every write() it makes
    held for SLOWED_WRITE_SECONDS before it is carried out (strace's fault
    injection), so that a step made of writes, such as the payload's unpack
    (1 MiB a write), lasts as long as the test needs, with no timing luck.
    The program keeps its pid, process group and exit status: strace runs
    as a detached grandchild in a group of its own (-DD), so that a signal
    for the program's group never reaches it. Only the program itself is
    traced: the commands it starts (the agent) write at full speed.
    World.start and terminal.installer_command take it as `wrapper`, and
    turn off LeakSanitizer, which cannot work under ptrace."""
    import pytest

    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("needs strace")
    return [strace, "-DD", "-qq", "-o", "/dev/null", "-e", "trace=write",
            "-e", f"inject=write:delay_enter={int(SLOWED_WRITE_SECONDS * 1_000_000)}", "--"]
