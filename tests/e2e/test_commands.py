"""How the installer runs its one command, the install agent's shell, and
what signals do to a run: a signal sent to the installer reaches the running
agent and its children, never the processes around the installer; the run
ends only after the agent has, and leaves nothing behind. A signal while the
installer unpacks (in process, no program run) ends the run as cleanly.
Ctrl-C and prompts work in a real terminal (tmux)."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import RECORDING_AGENT, World, namespace_command, untraced_leak_check
from fault_server import Reply
from installer import agent_script
from messages import DOWNLOAD_INTERRUPTED, FAILED, PAYLOAD_INTERRUPTED
from servers import Nginx
from support import slowed_writes, wait_for

AGENT_FAILED = ["Application install was not successful.", "Installation failed."]
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
SIGNAL_IDS = ["INT", "TERM", "HUP"]


def stat_fields(pid: int) -> list[str] | None:
    """The fields of /proc/PID/stat after the command name (state first), or
    None when there is no such process."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None


def alive(pid: int) -> bool:
    """Whether `pid` runs (a zombie that an adoptive parent has yet to reap
    does not)."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def group_of(pid: int) -> int:
    fields = stat_fields(pid)
    assert fields is not None, f"process {pid} is gone"
    return int(fields[2])


def live_members_of_group(pgid: int) -> list[int]:
    """Processes of a process group that are still alive."""
    return [int(p.name) for p in Path("/proc").glob("[0-9]*") if p.name.isdigit()
            and (fields := stat_fields(int(p.name))) is not None
            and int(fields[2]) == pgid and fields[0] != "Z"]


def command_name(pid: int) -> str | None:
    try:
        return Path(f"/proc/{pid}/comm").read_text().rstrip("\n")
    except OSError:
        return None


def children_of(pid: int) -> list[int]:
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(child) for child in text.split()]


# The slow commands record their pid, say that they started, and sleep in a
# child of their own, so that a signal must reach the whole command.
SLOW_AGENT = agent_script(r"""
echo $$ > "${QZ_TEST_RECORD:?}.pid"
: > "$QZ_TEST_RECORD.started"
sleep 60
exit 0
""")
# An agent that traps the signals to wind up, which takes it a moment, and
# then checks that its bundle is still there.
WINDING_AGENT = agent_script(r"""
record=${QZ_TEST_RECORD:?}
bundle=$2
wind_up() {
    sleep 0.5
    if [ -f "$bundle" ]; then state="bundle present"; else state="bundle gone"; fi
    echo "$1 $state" > "$record.trap"
    exit 9
}
for name in INT TERM HUP; do trap "wind_up $name" "$name"; done
echo $$ > "$record.pid"
: > "$record.started"
sleep 60
exit 0
""")


def slow_agent_installer(world: World, winding: bool = False) -> Path:
    """An installer that carries a slow (or winding) agent."""
    return world.installer(agent=world.agent_archive(
        "slow.zip", WINDING_AGENT if winding else SLOW_AGENT))


def unpack_begun(world: World) -> bool:
    """Whether the payload's unpack has made its first member: from then on
    the run is in the unpack, and support.slowed_writes() holds it there for
    seconds (the large bundle takes over 30 writes)."""
    return any(world.tmp.glob("qz*/bundle.zip"))


def started(world: World) -> bool:
    """Whether the slow command runs its `sleep`: from then on a signal to
    its group reaches both (before, it could fall between the shell's fork
    and the sleep's exec, and only end the sleep 60 s later)."""
    if not Path(f"{world.record}.started").exists():
        return False
    return any(command_name(child) == "sleep" for child in children_of(command_pid(world)))


def command_pid(world: World) -> int:
    return int(Path(f"{world.record}.pid").read_text())


def start_at_stage(world: World, stage: str, request: pytest.FixtureRequest):
    """Starts an installer and returns it once it is busy in `stage`, with the
    lines it must end with (all of them, for the unpack)."""
    if stage == "download":
        fault_server = request.getfixturevalue("fault_server")
        fault_server.route("/a.zip", head=Reply(200, stall=True))
        proc = world.start(world.installer(url=fault_server.url("/a.zip")))
        wait_for(lambda: fault_server.requests != [])
        return proc, DOWNLOAD_INTERRUPTED
    if stage == "unpacking":
        installer = world.installer(agent=world.agent,
                                    bundle=request.getfixturevalue("large_bundle"))
        proc = world.start(installer, wrapper=slowed_writes())
        wait_for(lambda: unpack_begun(world))
        return proc, PAYLOAD_INTERRUPTED
    proc = world.start(slow_agent_installer(world))
    wait_for(lambda: started(world))
    return proc, AGENT_FAILED


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("stage", ["unpacking", "download", "agent"])
def test_signal_ends_the_run_cleanly(world: World, request, stage, signum):
    proc, expected = start_at_stage(world, stage, request)
    command = command_pid(world) if stage == "agent" else None
    os.kill(proc.pid, signum)
    run = world.finish(proc, timeout=30)
    assert run.returncode == 255
    if stage == "unpacking":
        assert run.lines == expected
        assert run.agent_args is None
    else:
        assert run.lines[-len(expected):] == expected
    assert run.scratch_left == []
    # Nothing of the run outlives it.
    assert live_members_of_group(proc.pid) == []
    if command is not None:
        assert not alive(command)


def test_interrupt_sent_to_the_installers_group_reaches_the_agent(world: World, request):
    proc, expected = start_at_stage(world, "agent", request)
    agent = command_pid(world)
    os.killpg(proc.pid, signal.SIGINT)
    run = world.finish(proc, timeout=30)
    assert (run.returncode, run.lines[-2:]) == (255, expected)
    assert run.scratch_left == []
    assert not alive(agent)


# A script that runs the installer as one of its commands, as a supervisor,
# nohup or an installation script would: the installer does not lead its
# process group, the script does.
PARENT_SCRIPT = """#!/bin/sh
"$@"
exit $?
"""


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("leads_group", [True, False], ids=["own-group", "parents-group"])
def test_signal_reaches_the_agent_which_winds_up_before_the_run_ends(
        world: World, signum: int, leads_group: bool):
    installer = slow_agent_installer(world, winding=True)
    if leads_group:
        proc = world.start(installer)
    else:
        parent = world.root / "parent.sh"
        parent.write_text(PARENT_SCRIPT)
        parent.chmod(0o755)
        proc = world.start(parent, str(installer))
    wait_for(lambda: started(world))
    command = command_pid(world)
    command_group = group_of(command)
    if leads_group:
        target = proc.pid
    else:
        [target] = children_of(proc.pid)
        assert group_of(target) == proc.pid
    os.kill(target, signum)
    run = world.finish(proc, timeout=30)
    name = signal.Signals(signum).name[3:]
    trap = Path(f"{world.record}.trap")
    # The agent heard the signal and wound up before the installer ended:
    # it still had its bundle.
    assert trap.exists(), "the agent never heard of the signal"
    assert trap.read_text() == f"{name} bundle present\n"
    assert (run.returncode, run.lines[-2:]) == (255, AGENT_FAILED)
    # Nothing of the run is left, alive or on disk.
    assert run.scratch_left == []
    assert not alive(command)
    assert live_members_of_group(command_group) == []
    assert live_members_of_group(proc.pid) == []


# An interactive shell's job: the installer leads the pipeline's process
# group, and the user's tee is in it.
PIPELINE_SCRIPT = """#!/bin/bash
set -m
"$1" 2>&1 | tee "$2"
echo "${PIPESTATUS[*]}" > "$3"
"""


def test_terminating_the_installer_spares_the_tee_it_writes_to(world: World):
    installer = slow_agent_installer(world)
    script = world.root / "pipeline.sh"
    script.write_text(PIPELINE_SCRIPT)
    script.chmod(0o755)
    log = world.root / "log"
    statuses = world.root / "statuses"
    proc = world.start(script, str(installer), str(log), str(statuses))
    wait_for(lambda: started(world))
    [installer_pid] = [pid for pid in children_of(proc.pid)
                       if Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
                       == str(installer).encode()]
    assert group_of(installer_pid) == installer_pid
    os.kill(installer_pid, signal.SIGTERM)
    run = world.finish(proc, timeout=30)
    assert run.returncode == 0
    # The installer failed; tee lived on to the end and logged its messages.
    assert statuses.read_text() == "255 0\n"
    assert log.read_text().split("\n")[-3:] == AGENT_FAILED + [""]
    assert run.scratch_left == []


# The shell replaces itself with grep, which reads the state it inherited:
# the shell's own status, read while it waits for a child, would show what
# dash blocks for itself around that wait.
SIGNAL_STATE_AGENT = agent_script(r"""
exec grep -E '^Sig(Blk|Ign):' /proc/self/status > "${QZ_TEST_RECORD:?}.signals"
""")


@pytest.mark.parametrize("nohup", [False, True], ids=["plain", "nohup"])
def test_agent_starts_with_our_original_signal_state(world: World, nohup: bool):
    """Nothing blocked, the default action for every signal the installer
    handles or ignores for itself, but a SIGHUP ignored by nohup stays
    ignored."""
    agent = world.agent_archive("state.zip", SIGNAL_STATE_AGENT)

    def ignore_hangup():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    run = world.run(world.installer(agent=agent), preexec_fn=ignore_hangup if nohup else None)
    assert run.returncode == 0, run.lines
    state = dict(line.split(":\t") for line in
                 Path(f"{world.record}.signals").read_text().splitlines())
    assert int(state["SigBlk"], 16) == 0
    ignored = int(state["SigIgn"], 16)
    for signum in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGPIPE,
                   signal.SIGCHLD, signal.SIGTTOU):
        assert not ignored & (1 << (signum - 1)), signal.Signals(signum).name
    assert bool(ignored & (1 << (signal.SIGHUP - 1))) == nohup


# --- In a real terminal --------------------------------------------------------------------


class Terminal:
    """An interactive bash in a tmux pane of a private tmux server."""

    def __init__(self, root: Path):
        if shutil.which("tmux") is None:
            pytest.skip("needs tmux")
        self.socket = root / "tmux.sock"
        self.tmux("new-session", "-d", "-x", "150", "-y", "40",
                  "env", "-i", f"PATH={os.environ['PATH']}", "TERM=screen", "PS1=$ ",
                  "bash", "--norc", "--noprofile", "-i")

    def tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-S", str(self.socket), "-f", "/dev/null", *args],
                              check=True, capture_output=True, text=True).stdout

    def type(self, *keys: str) -> None:
        self.tmux("send-keys", "-t", "0", *keys)

    def screen(self) -> str:
        return self.tmux("capture-pane", "-p", "-t", "0")

    def close(self) -> None:
        subprocess.run(["tmux", "-S", str(self.socket), "kill-server"], capture_output=True)


@pytest.fixture
def terminal(world: World):
    term = Terminal(world.root)
    yield term
    term.close()


def type_installer_command(world: World, terminal: Terminal, installer: Path,
                           wrapper: list[str] | None = None) -> Path:
    """Types, at the shell's prompt, the command that runs `installer` with its
    own /tmp as a job of that shell (through `wrapper`, as for World.start),
    and returns the file that will receive its exit status."""
    variables = {"PATH": os.environ["PATH"], "HOME": str(world.home),
                 "QZ_TEST_RECORD": str(world.record), "TERM": "screen",
                 **(untraced_leak_check() if wrapper else {})}
    command = (["env", "-i"] + [f"{k}={v}" for k, v in variables.items()]
               + namespace_command(world.tmp) + list(wrapper or []) + [str(installer)])
    status = world.root / "status"
    terminal.type(shlex.join(command) + f"; echo $? > {shlex.quote(str(status))}", "Enter")
    return status


def test_ctrl_c_in_a_terminal_ends_the_agent_and_leaves_nothing(world: World, terminal):
    status = type_installer_command(world, terminal, slow_agent_installer(world, winding=True))
    wait_for(lambda: started(world))
    command = command_pid(world)
    command_group = group_of(command)
    terminal.type("C-c")
    wait_for(lambda: status.exists() and status.read_text() != "")
    assert status.read_text() == "255\n"
    assert Path(f"{world.record}.trap").read_text() == "INT bundle present\n"
    assert "Installation failed." in terminal.screen()
    assert world.tmp.exists() and [p for p in world.tmp.iterdir()
                                   if p.name.startswith("qz")] == []
    assert not alive(command)
    assert live_members_of_group(command_group) == []


def test_ctrl_c_in_a_terminal_while_unpacking_says_201_and_leaves_nothing(
        world: World, terminal, large_bundle: Path):
    installer = world.installer(agent=world.agent, bundle=large_bundle)
    status = type_installer_command(world, terminal, installer, wrapper=slowed_writes())
    wait_for(lambda: unpack_begun(world))
    terminal.type("C-c")
    wait_for(lambda: status.exists() and status.read_text() != "")
    assert status.read_text() == "255\n"
    # The terminal's echo of Ctrl-C, then the installer's lines alone (the
    # status line, if one was drawn by then, is gone), then the prompt.
    shown = [line.rstrip().removeprefix("^C") for line in terminal.screen().split("\n")
             if line.strip()]
    assert shown[-3:] == PAYLOAD_INTERRUPTED + ["$"], shown
    assert not world.record.exists()
    assert [p for p in world.tmp.iterdir() if p.name.startswith("qz")] == []


PROMPTING_AGENT = agent_script(r"""
: > "${QZ_TEST_RECORD:?}.started"
printf 'Install the application? '
read answer
echo "$answer" > "$QZ_TEST_RECORD.answer"
""")


def test_agent_prompts_on_the_terminal(world: World, terminal):
    installer = world.installer(agent=world.agent_archive("ask.zip", PROMPTING_AGENT))
    status = type_installer_command(world, terminal, installer)
    wait_for(lambda: "Install the application?" in terminal.screen())
    terminal.type("yes", "Enter")
    wait_for(lambda: status.exists() and status.read_text() != "")
    assert status.read_text() == "0\n"
    assert Path(f"{world.record}.answer").read_text() == "yes\n"


def test_ctrl_z_suspends_the_whole_run_and_fg_resumes_it(world: World, terminal):
    """The agent stops at Ctrl-Z; the installer stops with it, so the shell
    sees its job stopped and gets the terminal back; `fg` continues both and
    the agent has the terminal again."""
    installer = world.installer(agent=world.agent_archive("ask.zip", PROMPTING_AGENT))
    status = type_installer_command(world, terminal, installer)
    wait_for(lambda: "Install the application?" in terminal.screen())
    terminal.type("C-z")
    # The shell goes on with the rest of the line: 128 + SIGTSTP, a stopped job.
    wait_for(lambda: status.exists() and status.read_text() != "")
    assert status.read_text() == f"{128 + signal.SIGTSTP}\n"
    assert "Stopped" in terminal.screen()
    status.unlink()
    terminal.type(f"fg; echo $? > {shlex.quote(str(status))}", "Enter")
    terminal.type("yes", "Enter")
    wait_for(lambda: status.exists() and status.read_text() != "")
    assert status.read_text() == "0\n"
    assert Path(f"{world.record}.answer").read_text() == "yes\n"
    assert [p for p in world.tmp.iterdir() if p.name.startswith("qz")] == []


# An agent that starts no program of its own, so that every program a run
# executes is one the installer started.
QUIET_AGENT = "#!/bin/sh\nexit 0\n"


def traced_run(world: World, installer: Path) -> tuple[list[str], list[str]]:
    """The programs that one successful run of `installer` executes, in
    order, by path, the installer itself left out, and the files that the
    installer's own process opens (strace -f)."""
    trace = world.root / "run.trace"
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("needs strace")
    # LeakSanitizer cannot work under ptrace: a sanitizer build is traced
    # without it.
    run = world.run(Path(strace), "-f", "-qq", "-e", "trace=execve,openat", "-e", "signal=none",
                    "-o", str(trace), str(installer), env=untraced_leak_check())
    assert (run.returncode, run.stderr) == (0, b"")
    lines = trace.read_text().splitlines()
    # A PATH search tries directories until an execve() succeeds.
    done = [line for line in lines if "execve(" in line and line.rstrip().endswith("= 0")]
    programs = [re.search(r'execve\("([^"]*)"', line).group(1) for line in done]
    assert programs[0] == str(installer)
    installer_pid = done[0].split()[0]
    opened = [re.search(r'openat\([^,]*, "([^"]*)"', line).group(1) for line in lines
              if line.split()[0] == installer_pid and "openat(" in line]
    return programs[1:], opened


def programs_started(world: World, installer: Path) -> list[str]:
    return traced_run(world, installer)[0]


def test_a_carried_agent_run_starts_the_agents_shell_alone(world: World):
    """The payload and the agent archive are unpacked in process."""
    agent = world.agent_archive("quiet.zip", QUIET_AGENT)
    programs, opened = traced_run(world, world.installer(agent=agent))
    assert programs == ["/bin/sh"]
    # Nothing of TLS is set up for a run that needs no network: no CA
    # certificates and no OpenSSL configuration are read. (A development
    # build links libcurl and libssl dynamically: the loader maps them at
    # start, which reads nothing of TLS.)
    assert [path for path in opened if ("ssl" in path or "cert" in path)
            and not re.search(r"\.so(\.[0-9]+)*$", path)] == []


def test_a_run_from_a_current_cache_starts_the_agents_shell_alone(world: World,
                                                                   nginx: Nginx):
    shutil.copy2(world.agent_archive("quiet.zip", QUIET_AGENT), nginx.docroot / "quiet.zip")
    installer = world.installer(url=nginx.http_url("/quiet.zip"))
    assert world.run(installer).returncode == 0
    assert programs_started(world, installer) == ["/bin/sh"]


# --- A signal while the agent archive unpacks -----------------------------------------------


@pytest.mark.parametrize("source", ["carried", "downloaded"])
def test_sigterm_while_the_agent_archive_unpacks_is_no_failed_unpack(world: World, nginx: Nginx,
                                                                     source: str):
    """The agent archive unpacks in writes of 256 KiB: 16 MiB of zeros (a
    small archive, quick to carry or fetch) make 64 writes, which
    support.slowed_writes() holds for seconds. An interrupted unpack is no
    failed one: the run ends as interrupted, and the cache keeps neither a
    half agent nor a record."""
    agent = world.agent_archive("zeros.zip", RECORDING_AGENT,
                                {"zeros": bytes(16 * 1024 * 1024)})
    if source == "carried":
        installer = world.installer(agent=agent)
        unpacked_into = world.tmp
    else:
        shutil.copy2(agent, nginx.docroot / "agent.zip")
        installer = world.installer(url=nginx.http_url("/agent.zip"))
        unpacked_into = world.cache
    proc = world.start(installer, wrapper=slowed_writes())
    wait_for(lambda: any(unpacked_into.glob("*/zeros")))
    os.kill(proc.pid, signal.SIGTERM)
    run = world.finish(proc, timeout=30)
    assert (run.returncode, run.lines) == (255, [FAILED])
    assert run.agent_args is None
    assert run.scratch_left == []
    if source == "downloaded":
        assert sorted(p.name for p in world.cache.iterdir()) == [".lock"]
