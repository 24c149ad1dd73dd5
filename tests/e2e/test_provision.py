"""Where the agent comes from: an archive carried in the payload, the per-user
cache, or a download; and where that cache lies."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from conftest import CACHE_RELATIVE, RECORDING_AGENT, World, ship
from fault_server import FaultServer
from messages import AGENT_DAMAGED, NOT_REACHED, UNPACK_FAILED
from servers import Nginx

# A recording agent that also says which archive it came from.
MARKED_AGENT = RECORDING_AGENT.replace(
    'exit "${QZ_TEST_AGENT_EXIT:-0}"',
    'cat "$(dirname "$0")/marker" > "$record.marker"\nexit "${QZ_TEST_AGENT_EXIT:-0}"')

def marked(world: World, marker: str) -> bytes:
    return world.agent_archive(f"{marker}.zip", MARKED_AGENT, {"marker": marker}).read_bytes()


def marker_of(world: World) -> str:
    return Path(str(world.record) + ".marker").read_text()


def fill_cache(world: World, nginx: Nginx) -> Path:
    """Installs once from nginx, leaving a current agent in the cache."""
    shutil.copy2(world.agent_archive("cached.zip", MARKED_AGENT, {"marker": "cache"}),
                 nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    assert world.run(installer).returncode == 0
    nginx.clear_requests()
    return installer


@pytest.mark.parametrize("carried, expected", [
    (["InstallAgent.zip", "InstallAgent_L2031c_tuxamd64.zip"], "InstallAgent.zip"),
    (["InstallAgent_L2031c_tuxamd64.zip"], "InstallAgent_L2031c_tuxamd64.zip"),
    (["InstallAgent_.zip"], "InstallAgent_.zip"),
])
def test_carried_archive_beats_cache_and_network(world: World, nginx: Nginx, carried, expected):
    fill_cache(world, nginx)
    members = {"bundle.zip": world.bundle.read_bytes(),
               "installAgentURL.txt": nginx.http_url("/agent.zip").encode()}
    members.update({name: marked(world, name) for name in carried})
    run = world.run(ship(world.root / "carried.bin", members))
    assert (run.returncode, run.stderr) == (0, b"")
    assert marker_of(world) == expected
    assert run.agent_path.startswith("/tmp/qz") and run.agent_path.endswith("/install")
    assert nginx.requests() == []


def test_other_names_are_not_taken(world: World, fault_server: FaultServer):
    members = {"bundle.zip": world.bundle.read_bytes(),
               "installAgentURL.txt": fault_server.url("/agent.zip").encode()}
    for name in ("installagent_a.zip", "InstallAgent_a.ZIP", "InstallAgent_a.zip.bak",
                 "InstallAgent.zip.bak", "xInstallAgent_a.zip"):
        members[name] = world.agent.read_bytes()
    run = world.run(ship(world.root / "names.bin", members))
    assert run.lines == [NOT_REACHED, "Installation failed."]
    assert fault_server.requests == [("HEAD", "/agent.zip")]


def test_directory_with_an_archive_name_fails_to_unpack(world: World, fault_server: FaultServer):
    shipped = ship(world.root / "dir.bin", {
        "bundle.zip": world.bundle.read_bytes(),
        "installAgentURL.txt": fault_server.url("/agent.zip").encode(),
        "InstallAgent_a.zip": None})
    run = world.run(shipped)
    assert run.returncode == 255
    # A directory is no archive to open, and nothing is run on it.
    assert run.lines == UNPACK_FAILED
    assert fault_server.requests == []


@pytest.mark.parametrize("home", [None, ""], ids=["unset", "empty"])
def test_cache_moves_to_tmp_without_home(world: World, nginx: Nginx, home):
    shutil.copy2(world.agent, nginx.docroot / "agent.zip")
    installer = world.installer(url=nginx.http_url("/agent.zip"))
    first = world.run(installer, home=home)
    assert (first.returncode, first.stderr) == (0, b"")
    # The run's own /tmp, which is world.tmp: the machine's /tmp is untouched.
    entry = world.tmp / CACHE_RELATIVE / "installagent" / "install"
    assert entry.exists()
    assert first.agent_path == str(Path("/tmp") / CACHE_RELATIVE / "installagent" / "install")
    assert not (world.home / ".veltra").exists()
    nginx.clear_requests()
    second = world.run(installer, home=home)
    assert second.returncode == 0
    assert nginx.requests() == [("HEAD", "/agent.zip", 200)]


def test_failed_unpack_into_the_cache_reports_both_lines(world: World, nginx: Nginx):
    # It begins as a ZIP archive, and is none.
    (nginx.docroot / "agent.zip").write_bytes(b"PK\x03\x04 this is not a zip archive")
    run = world.run(world.installer(url=nginx.http_url("/agent.zip")))
    assert run.returncode == 255
    assert run.lines == AGENT_DAMAGED
