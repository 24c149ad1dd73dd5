"""Text from outside (a redirect's target, an ETag, a served name, TMPDIR)
reaches the terminal escaped: a control byte, a backslash and a byte of no
valid UTF-8 show as \\xNN, so that a server can neither clear the screen nor
print a success of its own under our error."""

from __future__ import annotations

import os
import re

import pytest

from conftest import World
from fault_server import FaultServer, Reply
from signing import make_key_pair, sign

ESC = b"\x1b"
SAFETY = ("The installer stopped for your safety and installed nothing. Please contact the "
          "vendor of this software.")
TRACE_LINE = re.compile(r"qz-trace \d+ ms: (.*)")

# Clears the screen, prints a green success and hides what follows, once
# percent-decoded: how a served name used to reach the message.
FAKE_SUCCESS = ("%1b%5b2J%1b%5bH%1b%5b32mInstallation%20completed%20successfully."
                "%1b%5b0m%1b%5b8m")


def assert_no_control_bytes(stderr: bytes) -> None:
    """Valid UTF-8 with no control but our own line feeds: no ESC, no CR, no
    C1 control, whether as UTF-8 or as a lone byte."""
    text = stderr.decode("utf-8")
    assert not [c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f)], \
        text


def traced(stderr: bytes) -> list[str]:
    lines = stderr.decode("utf-8", "surrogateescape").split("\n")
    return [m.group(1) for m in map(TRACE_LINE.fullmatch, lines) if m]


def test_a_redirect_to_a_hostile_name_shows_nothing_raw(world: World, fault_server: FaultServer,
                                                        tmp_path_factory: pytest.TempPathFactory):
    # The vendor's genuine agent, redirected to a name that a terminal would
    # obey once decoded, its signature beside the URL asked: the run goes on,
    # and the trace shows the final URL as it is written.
    vendor = make_key_pair(tmp_path_factory.mktemp("keys"), "vendor")
    signature = sign(world.agent, vendor).read_bytes()
    fault_server.route("/agent.zip", Reply.redirect("/" + FAKE_SUCCESS))
    fault_server.route("/" + FAKE_SUCCESS, head=Reply(200, headers=[("ETag", '"1"')]),
                       get=Reply(200, body=world.agent.read_bytes()))
    fault_server.route("/agent.zip.minisig", get=Reply(200, body=signature))
    installer = world.installer(url=fault_server.url("/agent.zip"),
                                public_key=vendor.public_key)

    run = world.run(installer, env={"QZ_BOOTSTRAP_TRACE": "1"})

    assert run.returncode == 0, run.stderr
    assert_no_control_bytes(run.stderr)
    assert any(FAKE_SUCCESS in d for d in traced(run.stderr)), run.stderr


def test_a_name_in_a_message_is_shown_as_written(world: World, fault_server: FaultServer,
                                                 tmp_path_factory: pytest.TempPathFactory):
    # A signature made for agent.zip, asked for under a name that a terminal
    # would obey once decoded: the refusal names it as the URL writes it.
    vendor = make_key_pair(tmp_path_factory.mktemp("keys"), "vendor")
    signature = sign(world.agent, vendor).read_bytes()
    fault_server.route("/" + FAKE_SUCCESS, head=Reply(200, headers=[("ETag", '"1"')]),
                       get=Reply(200, body=world.agent.read_bytes()))
    fault_server.route("/" + FAKE_SUCCESS + ".minisig", get=Reply(200, body=signature))
    installer = world.installer(url=fault_server.url("/" + FAKE_SUCCESS),
                                public_key=vendor.public_key)

    run = world.run(installer)

    assert run.returncode == 255
    assert run.lines == [
        "Error: The install agent's signature could not be verified (it was made for "
        f"agent.zip, not for {FAKE_SUCCESS}).", "", SAFETY, "Installation failed."]
    assert_no_control_bytes(run.stderr)
    assert run.agent_args is None


def test_the_trace_shows_a_hostile_etag_and_tmpdir_escaped(world: World,
                                                           fault_server: FaultServer):
    # ESC and CR inside the value: the line may still be recorded, and the
    # trace must show it without moving the cursor or clearing the screen.
    etag = b'"\x1b[2J\rfake\\"'
    # The GET carries it too, as a server's would: both answers are traced.
    header = [b"ETag: " + etag + b"\r\n"]
    fault_server.route("/agent.zip", head=Reply(200, raw_header_lines=header),
                       get=Reply(200, body=world.agent.read_bytes(), raw_header_lines=header))
    tmpdir = os.fsdecode(b"/nonexistent/\x1b[31m\xc2\x9b\x9bred\\")
    installer = world.installer(url=fault_server.url("/agent.zip"))

    run = world.run(installer, env={"QZ_BOOTSTRAP_TRACE": "1", "TMPDIR": tmpdir})

    assert run.returncode == 0, run.stderr
    assert_no_control_bytes(run.stderr)
    decisions = traced(run.stderr)
    # The request line shows the header's value, the cache record line the
    # header line as recorded: its CR end too.
    assert (f"HEAD {fault_server.url('/agent.zip')}: HTTP 200, Content-Length 0, Content-Type "
            r'none, Content-Encoding none, ETag "\x1b[2J\x0dfake\x5c", 0 redirects'
            in decisions), decisions
    shown_etag = r'ETag: "\x1b[2J\x0dfake\x5c"\x0d'
    assert any(d.startswith(f'cache record: wanted ETag line "{shown_etag}", URL ')
               for d in decisions), decisions
    shown_tmpdir = r"/nonexistent/\x1b[31m\xc2\x9b\x9bred\x5c"
    assert (f"scratch: TMPDIR ({shown_tmpdir}) was not used: {shown_tmpdir} does not exist."
            in decisions), decisions
