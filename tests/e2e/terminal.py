"""A real terminal for a test: a private tmux server whose one pane runs a
command, and what its screen shows. Standard library only."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import World, namespace_command, untraced_leak_check
from support import wait_for


def installer_command(world: World, installer: Path, env: dict[str, str],
                      term: str | None = "inherit", wrapper: list[str] | None = None,
                      **namespace) -> str:
    """Shell text that runs `installer` as World.start would, with only
    PATH, HOME, the agent's record and `env`. `term`: "inherit" passes the
    pane's own TERM, None leaves TERM unset, anything else is TERM's value.
    `wrapper`: as for World.start."""
    full_env = {"PATH": os.environ["PATH"], "HOME": str(world.home),
                "QZ_TEST_RECORD": str(world.record),
                **(untraced_leak_check() if wrapper else {}), **env}
    words = ["env", "-i", *(f"{k}={v}" for k, v in full_env.items())]
    if term is not None and term != "inherit":
        words.append(f"TERM={term}")
    words += [*namespace_command(world.tmp, **namespace), *(wrapper or []), str(installer)]
    text = " ".join(shlex.quote(w) for w in words)
    if term == "inherit":
        text = text.replace("env -i ", 'env -i "TERM=$TERM" ', 1)
    return text


class Terminal:
    """`command` running in a fresh 200x50 tmux terminal (UTF-8), followed by
    "exit=<status>" on the screen once it ends."""

    def __init__(self, root: Path, command: str):
        if shutil.which("tmux") is None:
            pytest.skip("needs tmux for a terminal")
        self.socket = root / "tmux.sock"
        script = root / "in-terminal.sh"
        script.write_text(f"{command}\necho exit=$?\nsleep 600\n")
        self._tmux("new-session", "-d", "-x", "200", "-y", "50", "sh", str(script))

    def _tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-u", "-S", str(self.socket), "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=True).stdout

    def screen(self) -> list[str]:
        """The screen's non-empty lines, trailing blanks removed."""
        shown = self._tmux("capture-pane", "-p")
        return [line.rstrip() for line in shown.split("\n") if line.strip()]

    def wait_for_line(self, predicate, timeout: float = 60) -> str:
        """The first screen line for which `predicate` holds, once there is one."""
        seen: list[str] = []

        def found() -> str | None:
            seen[:] = self.screen()
            return next((line for line in seen if predicate(line)), None)

        return wait_for(found, timeout, interval=0.1,
                        message=lambda: f"not shown; the terminal shows {seen}")

    def wait_until_ended(self, timeout: float = 60) -> list[str]:
        """The screen once the command has ended."""
        self.wait_for_line(lambda line: line.startswith("exit="), timeout)
        return self.screen()

    def close(self) -> None:
        subprocess.run(["tmux", "-S", str(self.socket), "kill-server"], capture_output=True)

    def __enter__(self) -> Terminal:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()
