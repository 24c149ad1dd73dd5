"""Ctrl-C, SIGTERM and SIGHUP end every wait of a run: a name that takes
forever to resolve, a server that accepts and never answers (plain, and in
the middle of the TLS handshake), a body that stalls, the cache held by
another run. Each run here is stopped by a signal while it waits and must
end at once as an interrupted run does: exit status 255, its scratch
directory removed, no process of its group left. The bound on how long it
may take is no measure of speed, only of a hang."""

from __future__ import annotations

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator

import pytest

from conftest import World
from fault_server import FaultServer, Reply
from messages import DOWNLOAD_INTERRUPTED, FAILED, WAITING
from support import wait_for

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]

# How long a run may take to end once signalled before it counts as hung;
# every wait it may be in ends within a second.
HANG_BOUND_SECONDS = 10

class SilentServer:
    """A TCP server on 127.0.0.1 that accepts every connection, reads what
    comes and never answers: a request, or a TLS ClientHello, waits forever."""

    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self._listener.getsockname()[1]
        self._connections: list[socket.socket] = []
        self._received = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._connections.append(conn)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn: socket.socket) -> None:
        try:
            while conn.recv(65536):
                self._received.set()
        except OSError:
            pass

    def received_bytes(self) -> bool:
        return self._received.is_set()

    def stop(self) -> None:
        for sock in [self._listener, *self._connections]:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        self._thread.join(timeout=5)


@pytest.fixture
def silent_server() -> Iterator[SilentServer]:
    server = SilentServer()
    yield server
    server.stop()


# openat(2) on x86-64, as /proc/<pid>/task/<tid>/syscall numbers it.
OPENAT = 257


class StalledLookup:
    """/etc/hosts replaced, in the run's mount namespace only, by a FIFO that
    nobody writes to: the C library's resolver opens it and waits for a
    writer, as it would for a name server that never answers. The run is in
    the middle of resolving once a thread of it (libcurl resolves in a
    thread of its own) waits in that open."""

    def __init__(self, directory: Path) -> None:
        self.fifo = directory / "hosts"
        os.mkfifo(self.fifo)

    def wrapper(self) -> list[str]:
        mount = shutil.which("mount")
        return [shutil.which("unshare"), "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                f'{mount} --bind "$1" /etc/hosts || exit 97; shift; exec "$@"', "sh",
                str(self.fifo)]

    @staticmethod
    def resolving(pid: int) -> bool:
        for task in Path(f"/proc/{pid}/task").glob("*"):
            try:
                if task.name != str(pid) and \
                        (task / "syscall").read_text().split()[0] == str(OPENAT):
                    return True
            except (FileNotFoundError, IndexError):
                pass
        return False


@dataclass
class Wait:
    """A run set up to wait: the URL its installer asks, a command prefix for
    the run, and a condition on the run's pid that holds once it waits."""

    url: str
    waiting: Callable[[int], bool]
    wrapper: list[str] | None = None


def silent_wait(scheme: str) -> Callable[..., Wait]:
    def setup(request: pytest.FixtureRequest, world: World) -> Wait:
        server = request.getfixturevalue("silent_server")
        return Wait(f"{scheme}://127.0.0.1:{server.port}/agent.zip",
                    lambda pid: server.received_bytes())
    return setup


def stalled_body(request: pytest.FixtureRequest, world: World) -> Wait:
    server: FaultServer = request.getfixturevalue("fault_server")
    agent = world.agent.read_bytes()
    server.route("/agent.zip",
                 head=Reply(200, headers=[("ETag", '"1"')], content_length=len(agent)),
                 get=Reply(200, body=agent, hold_after=100))
    return Wait(server.url("/agent.zip"), lambda pid: ("GET", "/agent.zip") in server.requests)


def stalled_lookup(request: pytest.FixtureRequest, world: World) -> Wait:
    lookup = StalledLookup(world.root)
    # Any name is looked up in /etc/hosts first; .test is never a real domain.
    return Wait("http://qz-stalled-lookup.test/agent.zip", lookup.resolving, lookup.wrapper())


WAITS = {
    "name-resolution": stalled_lookup,
    "http-no-answer": silent_wait("http"),
    "tls-handshake": silent_wait("https"),
    "stalled-body": stalled_body,
}


def assert_ends_interrupted(world: World, proc: subprocess.Popen, signum: int) -> list[str]:
    """Sends `signum` to the waiting run; returns its lines once it ended
    as an interrupted run ends."""
    proc.send_signal(signum)
    hung = False
    try:
        run = world.finish(proc, timeout=HANG_BOUND_SECONDS)  # kills a run that outlives it
    except subprocess.TimeoutExpired:
        hung = True
    assert not hung, f"still waiting {HANG_BOUND_SECONDS} s after {signal.Signals(signum).name}"
    assert run.returncode == 255
    assert run.scratch_left == []
    assert run.agent_args is None
    # Nothing of its process group is left behind.
    with pytest.raises(ProcessLookupError):
        os.killpg(proc.pid, 0)
    return run.lines


@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("setup", WAITS.values(), ids=WAITS.keys())
def test_a_signal_ends_a_wait_for_the_server(world: World, request: pytest.FixtureRequest,
                                             setup: Callable[..., Wait], signum: int):
    wait = setup(request, world)
    proc = world.start(world.installer(url=wait.url), wrapper=wait.wrapper)
    wait_for(lambda: wait.waiting(proc.pid) or proc.poll() is not None, timeout=60)
    assert proc.poll() is None, world.finish(proc).lines
    assert assert_ends_interrupted(world, proc, signum) == DOWNLOAD_INTERRUPTED


def lock_file_opened(pid: int, lock: Path) -> bool:
    fds = Path(f"/proc/{pid}/fd")
    try:
        return any(os.readlink(fd) == str(lock) for fd in fds.iterdir())
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_signal_ends_the_wait_for_the_cache(world: World, fault_server: FaultServer,
                                              signum: int):
    fault_server.route("/agent.zip", head=Reply(200, headers=[("ETag", '"1"')]),
                       get=Reply(200, body=world.agent.read_bytes()))
    installer = world.installer(url=fault_server.url("/agent.zip"))
    assert world.run(installer).returncode == 0
    lock = world.cache / ".lock"
    fault_server.clear_requests()
    # Another run holds the cache: this one waits for it (after the HEAD).
    with open(lock, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        proc = world.start(installer)
        wait_for(lambda: lock_file_opened(proc.pid, lock) or proc.poll() is not None, timeout=60)
        lines = assert_ends_interrupted(world, proc, signum)
    # Said at once or after a second of waiting: either way nothing else.
    assert lines in ([FAILED], [WAITING, FAILED])
    assert fault_server.requests == [("HEAD", "/agent.zip")]
