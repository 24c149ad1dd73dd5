"""The suite's servers do what the bootstrap tests rely on them to do."""

from __future__ import annotations

import http.client
import os
import socket
import ssl
import subprocess
import sys

import pytest

# The fixtures (test_ca, nginx, fault_server, fault_server_tls) come from
# servers.py through conftest.py.
from servers import FaultServer, Nginx, Reply, TestCA, etag_line_of_length, run_with_test_ca
from support import wait_for


def trusting(test_ca: TestCA) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=str(test_ca.ca_cert))


def connect(scheme: str, port: int, test_ca: TestCA) -> http.client.HTTPConnection:
    if scheme == "https":
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                           context=trusting(test_ca))
    return http.client.HTTPConnection("127.0.0.1", port, timeout=10)


def fetch(connection: http.client.HTTPConnection, method: str, path: str
          ) -> tuple[int, dict[str, str], bytes]:
    connection.request(method, path)
    response = connection.getresponse()
    return response.status, dict(response.getheaders()), response.read()


# -- nginx -------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_nginx_serves_a_file_with_its_etag(nginx: Nginx, test_ca: TestCA, scheme: str) -> None:
    (nginx.docroot / "agent.zip").write_bytes(b"agent bytes")
    port = nginx.https_port if scheme == "https" else nginx.http_port
    connection = connect(scheme, port, test_ca)
    try:
        head = fetch(connection, "HEAD", "/agent.zip")
        get = fetch(connection, "GET", "/agent.zip")
    finally:
        connection.close()

    assert head[0] == get[0] == 200
    assert head[1]["ETag"] == get[1]["ETag"] == nginx.etag("agent.zip")
    assert (head[2], get[2]) == (b"", b"agent bytes")
    assert nginx.requests() == [("HEAD", "/agent.zip", 200), ("GET", "/agent.zip", 200)]


def test_nginx_fixed_locations_and_request_log(nginx: Nginx, test_ca: TestCA) -> None:
    (nginx.docroot / "agent.zip").write_bytes(b"agent bytes")
    (nginx.docroot / "forbidden").mkdir()
    (nginx.docroot / "forbidden" / "agent.zip").write_bytes(b"agent bytes")
    plain = connect("http", nginx.http_port, test_ca)
    tls = connect("https", nginx.https_port, test_ca)
    try:
        fetch(plain, "GET", "/agent.zip")
        nginx.clear_requests()
        answers = [
            fetch(plain, "HEAD", "/redirect/agent.zip"),
            fetch(tls, "HEAD", "/redirect/agent.zip"),
            fetch(plain, "GET", "/forbidden/agent.zip"),
            fetch(plain, "HEAD", "/missing.zip"),
        ]
    finally:
        plain.close()
        tls.close()

    assert [(status, headers.get("Location")) for status, headers, _ in answers] == [
        (301, nginx.http_url("/agent.zip")),
        (301, nginx.https_url("/agent.zip")),
        (403, None),
        (404, None),
    ]
    assert nginx.requests() == [
        ("HEAD", "/redirect/agent.zip", 301),
        ("HEAD", "/redirect/agent.zip", 301),
        ("GET", "/forbidden/agent.zip", 403),
        ("HEAD", "/missing.zip", 404),
    ]


# -- fault server --------------------------------------------------------------

@pytest.mark.parametrize("status", [405, 503])
def test_fault_server_answers_head_with_the_routed_status(fault_server: FaultServer,
                                                          status: int) -> None:
    fault_server.route("/agent.zip", head=Reply(status), get=Reply(200, body=b"agent"))
    connection = http.client.HTTPConnection("127.0.0.1", fault_server.port, timeout=10)
    try:
        assert fetch(connection, "HEAD", "/agent.zip")[0] == status
        assert fetch(connection, "HEAD", "/elsewhere.zip")[0] == 404
    finally:
        connection.close()
    assert fault_server.requests == [("HEAD", "/agent.zip"), ("HEAD", "/elsewhere.zip")]


@pytest.mark.parametrize("length", [62, 63, 64])
def test_fault_server_sends_a_header_line_of_exact_length(fault_server: FaultServer,
                                                          length: int) -> None:
    line = etag_line_of_length(length)
    fault_server.route("/agent.zip", head=Reply(200, raw_header_lines=[line]))
    with socket.create_connection(("127.0.0.1", fault_server.port), timeout=10) as client:
        client.sendall(b"HEAD /agent.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        received = b""
        while not received.endswith(b"\r\n\r\n"):
            received += client.recv(4096)

    assert len(line) == length
    assert received == b"HTTP/1.1 200 OK\r\n" + line + b"Content-Length: 0\r\n\r\n"


def test_fault_server_keeps_the_connection_for_a_get_after_head(fault_server: FaultServer
                                                                ) -> None:
    fault_server.route("/agent.zip",
                       head=Reply(200, headers=[("etag", '"v1"')], body=b"agent"),
                       get=Reply(500, body=b"broken"))
    connection = http.client.HTTPConnection("127.0.0.1", fault_server.port, timeout=10)
    try:
        head = fetch(connection, "HEAD", "/agent.zip")
        get = fetch(connection, "GET", "/agent.zip")
    finally:
        connection.close()

    assert head == (200, {"etag": '"v1"', "Content-Length": "5"}, b"")
    assert get == (500, {"Content-Length": "6"}, b"broken")
    first, second = fault_server.received
    assert first.connection == second.connection


def test_fault_server_drops_the_connection_mid_body(fault_server: FaultServer) -> None:
    fault_server.route("/agent.zip", Reply(200, body=b"0123456789", drop_after=4))
    connection = http.client.HTTPConnection("127.0.0.1", fault_server.port, timeout=10)
    try:
        connection.request("GET", "/agent.zip")
        response = connection.getresponse()
        with pytest.raises(http.client.IncompleteRead) as cut:
            response.read()
    finally:
        connection.close()
    assert (cut.value.partial, cut.value.expected) == (b"0123", 6)


def test_fault_server_stops_with_a_stalled_connection_open() -> None:
    server = FaultServer().start()
    try:
        server.route("/agent.zip", Reply(200, stall=True))
        client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        client.sendall(b"GET /agent.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        wait_for(lambda: server.requests, timeout=10, interval=0.01)
        assert server.requests == [("GET", "/agent.zip")]
    finally:
        server.stop()
    with client:
        assert client.recv(4096) == b""


def test_fault_server_tls_is_verified_by_the_test_ca(fault_server_tls: FaultServer,
                                                     test_ca: TestCA) -> None:
    fault_server_tls.route("/agent.zip", Reply(200, body=b"agent"))
    connection = connect("https", fault_server_tls.port, test_ca)
    try:
        assert fetch(connection, "GET", "/agent.zip") == (200, {"Content-Length": "5"}, b"agent")
    finally:
        connection.close()
    assert fault_server_tls.url("/agent.zip").startswith("https://127.0.0.1:")


# -- the system CA store with the test CA in it ------------------------------

# Verifies against the default store only, as libcurl does.
DEFAULT_STORE_CLIENT = """
import http.client, ssl, sys
connection = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[1]),
                                         context=ssl.create_default_context(), timeout=10)
try:
    connection.request("HEAD", "/agent.zip")
    print(connection.getresponse().status)
except ssl.SSLCertVerificationError as error:
    print(error.verify_message)
"""


def test_run_with_test_ca_trusts_the_ca_inside_only(nginx: Nginx, test_ca: TestCA) -> None:
    (nginx.docroot / "agent.zip").write_bytes(b"agent bytes")
    command = [sys.executable, "-c", DEFAULT_STORE_CLIENT, str(nginx.https_port)]

    inside = run_with_test_ca(command, test_ca, capture_output=True, text=True)
    env = {name: value for name, value in os.environ.items()
           if name not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    outside = subprocess.run(command, capture_output=True, text=True, env=env)

    assert (inside.returncode, inside.stdout, inside.stderr) == (0, "200\n", "")
    assert (outside.returncode, outside.stdout) == (0, "unable to get local issuer certificate\n")
