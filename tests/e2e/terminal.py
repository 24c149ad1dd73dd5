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
    """`command` running in a fresh tmux terminal (UTF-8) of `width` columns,
    200 unless given, and 50 rows, followed by "exit=<status>" on the screen
    once it ends."""

    def __init__(self, root: Path, command: str, width: int = 200):
        if shutil.which("tmux") is None:
            pytest.skip("needs tmux for a terminal")
        self.socket = root / "tmux.sock"
        script = root / "in-terminal.sh"
        # The shell that runs `command` outlives a Ctrl-C or SIGTERM meant for
        # it (a trapped signal is back at its default in the command), so
        # that the command's exit status is shown all the same.
        script.write_text(f"trap : INT TERM\n{command}\necho exit=$?\nsleep 600\n")
        self._tmux("new-session", "-d", "-x", str(width), "-y", "50", "sh", str(script))

    def _tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-u", "-S", str(self.socket), "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=True).stdout

    def screen(self) -> list[str]:
        """The screen's non-empty lines, trailing blanks removed."""
        shown = self._tmux("capture-pane", "-p")
        return [line.rstrip() for line in shown.split("\n") if line.strip()]

    def with_scrollback(self) -> list[str]:
        """The non-empty lines of the scrollback and then of the screen,
        trailing blanks removed: all that the terminal still holds."""
        shown = self._tmux("capture-pane", "-p", "-S", "-")
        return [line.rstrip() for line in shown.split("\n") if line.strip()]

    def resize(self, width: int) -> None:
        """Makes the terminal `width` columns wide, as a user dragging its
        window's edge would."""
        self._tmux("resize-window", "-x", str(width))

    def press(self, key: str) -> None:
        """Types `key` (tmux's name for it, such as "C-c") at the terminal."""
        self._tmux("send-keys", key)

    def signal(self, signum: int) -> None:
        """Sends `signum` to the process group of the command (that of the
        shell that runs it, which outlives it)."""
        os.killpg(int(self._tmux("display-message", "-p", "#{pane_pid}")), signum)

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
