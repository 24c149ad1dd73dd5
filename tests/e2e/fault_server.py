"""An HTTP/1.1 server that misbehaves on purpose, for what nginx will not do.

A test describes each path's answer as data (a `Reply` per method), so a new
server behaviour is a new row in a table rather than new code: any status on
any method, header lines of an exact byte length or odd case, bodies cut off
mid-transfer, connections that never answer, redirect loops. Every request
that arrives is recorded, so a test can also prove what was *not* asked for.

Standard library only; importable without pytest.
"""

from __future__ import annotations

import http
import re
import socket
import ssl
import threading
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Mapping, Sequence

__all__ = ["FaultServer", "Received", "Reply", "etag_line_of_length"]

# A request head longer than this is not a client we are testing.
_MAX_REQUEST_HEAD = 64 * 1024


@dataclass(frozen=True)
class Reply:
    """What the server answers to one method on one path.

    Header lines go out in this order: the status line, `headers` (each as
    "Name: value" exactly as given, so the case of the name is kept), then
    `raw_header_lines` byte for byte (each must end with its own CRLF), then
    "Content-Length" unless one of the former already carries it.

    content_length: the length announced; None means len(body).
    drop_after: send only this many body bytes, then close the connection
        (an orderly FIN, so the client deterministically sees the body end
        early rather than a reset that may discard what it already received).
    stall: read the request, then answer nothing and hold the connection open
        until the server stops.
    stall_after_headers: send the status line and headers, then hold.
    hold_after: send only this many body bytes, then hold until the test
        calls FaultServer.release() (or the server stops), then send the rest:
        a transfer that lasts exactly as long as the test needs, with no timing.
    pause_at: body offsets, in order: send the body up to each one and wait
        there for one FaultServer.resume(), then send the rest: a transfer
        whose progress the test moves on step by step.
    close: announce "Connection: close" and close after the response.
    then_repeat, repeat_count, repeat_interval: after the body, send
        `then_repeat` `repeat_count` times more, waiting `repeat_interval`
        seconds before each: with no Content-Length and `close`, a body as
        long as a test needs that no length announces (an endless one, for
        the client), fast or trickling. Bounded, so the server always ends.
    send_content_length: False leaves out the automatic Content-Length.
    ranges: honour a request for `Range: bytes=N-` as a server with byte
        ranges does: when it carries no If-Range, or one equal to this
        reply's ETag, answer 206 with the body from N on and its
        Content-Range (416 when N lies at or past the body's end); otherwise
        (another tag: the file changed) answer as without. Everything else
        applies to the part sent: `drop_after` and `hold_after` count its
        bytes.
    """

    status: int
    headers: Sequence[tuple[str, str]] = ()
    raw_header_lines: Sequence[bytes] = ()
    body: bytes = b""
    content_length: int | None = None
    drop_after: int | None = None
    stall: bool = False
    stall_after_headers: bool = False
    hold_after: int | None = None
    pause_at: Sequence[int] = ()
    close: bool = False
    reason: str | None = None
    send_content_length: bool = True
    then_repeat: bytes = b""
    repeat_count: int = 0
    repeat_interval: float = 0.0
    ranges: bool = False

    @classmethod
    def redirect(cls, location: str, status: int = 302,
                 headers: Sequence[tuple[str, str]] = (), **kwargs) -> Reply:
        """A redirect to `location` (absolute URL or a path on this server)."""
        return cls(status, headers=[("Location", location), *headers], **kwargs)

    def for_request(self, headers: Mapping[str, str]) -> Reply:
        """The reply to a request with `headers` (names in lower case): a
        206 or 416 for a range it honours (see `ranges`), else itself."""
        wanted = re.fullmatch(r"bytes=(\d+)-", headers.get("range", ""))
        if not self.ranges or wanted is None:
            return self
        tag = next((value for name, value in self.headers if name.lower() == "etag"), None)
        if "if-range" in headers and headers["if-range"] != tag:
            return self
        start, whole = int(wanted[1]), len(self.body)
        if start >= whole:
            return Reply(416, headers=[("Content-Range", f"bytes */{whole}")])
        return replace(self, status=206, body=self.body[start:], content_length=None,
                       headers=[*self.headers,
                                ("Content-Range", f"bytes {start}-{whole - 1}/{whole}")])

    def head_bytes(self, with_body: bool) -> bytes:
        """The status line and header block, ending with the empty line."""
        reason = self.reason if self.reason is not None else _reason_phrase(self.status)
        lines = [f"HTTP/1.1 {self.status} {reason}\r\n".encode("latin-1")]
        lines += [f"{name}: {value}\r\n".encode("latin-1") for name, value in self.headers]
        lines += list(self.raw_header_lines)
        announces_length = any(line.lower().startswith(b"content-length:") for line in lines[1:])
        if (self.send_content_length and not announces_length
                and (with_body or self.status not in (204, 304))):
            length = len(self.body) if self.content_length is None else self.content_length
            lines.append(b"Content-Length: %d\r\n" % length)
        if self.close:
            lines.append(b"Connection: close\r\n")
        lines.append(b"\r\n")
        return b"".join(lines)


def _reason_phrase(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def etag_line_of_length(length: int, name: str = "ETag") -> bytes:
    """A header line `name: "0123…"` + CRLF of exactly `length` bytes.

    The quoted value repeats the hex digits, so a test can rebuild it with
    line[len(name) + 2:-2].
    """
    framing = len(name) + len(': ""\r\n')
    if length < framing:
        raise ValueError(f"a {name} line is at least {framing} bytes")
    digits = "0123456789abcdef" * (length // 16 + 1)
    line = f'{name}: "{digits[:length - framing]}"\r\n'.encode("ascii")
    assert len(line) == length
    return line


@dataclass(frozen=True)
class Received:
    """One request as it arrived. `connection` numbers the TCP connections in
    accept order, so a test can tell whether a GET reused the HEAD's."""

    method: str
    path: str
    headers: Mapping[str, str] = field(repr=False)
    connection: int


class _Route:
    def __init__(self, default: Reply | None, per_method: Mapping[str, Reply | Sequence[Reply]]):
        self.default = default
        # A sequence is answered in turn, its last reply from then on.
        self.per_method = {method: list(reply) if isinstance(reply, (list, tuple)) else [reply]
                           for method, reply in per_method.items()}

    def reply_for(self, method: str) -> Reply:
        replies = self.per_method.get(method)
        if replies is None:
            if self.default is None:
                allowed = ", ".join(sorted(self.per_method))
                return Reply(405, headers=[("Allow", allowed)])
            return self.default
        return replies.pop(0) if len(replies) > 1 else replies[0]


class FaultServer:
    """Threaded HTTP/1.1 server on 127.0.0.1, optionally TLS.

    Use as a context manager or call start()/stop(). Routes may be set or
    replaced at any time; unknown paths answer 404. Connections are
    persistent (HTTP/1.1), as libcurl reuses one for a GET after a HEAD.
    """

    def __init__(self, tls_cert: Path | str | None = None, tls_key: Path | str | None = None):
        if (tls_cert is None) != (tls_key is None):
            raise ValueError("tls_cert and tls_key go together")
        self._tls: ssl.SSLContext | None = None
        if tls_cert is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(str(tls_cert), str(tls_key))
        self._lock = threading.Lock()
        self._routes: dict[str, _Route] = {}
        self._received: list[Received] = []
        self._connections: set[socket.socket] = set()
        self._connection_count = 0
        self._threads: list[threading.Thread] = []
        self._stopping = threading.Event()
        self._released = threading.Event()
        self._resumed = threading.Semaphore(0)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True,
                                          name=f"fault-server-{self.port}")

    # -- programming and inspecting -----------------------------------------

    @property
    def scheme(self) -> str:
        return "https" if self._tls else "http"

    def url(self, path: str = "/") -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def route(self, path: str, reply: Reply | None = None, *,
              head: Reply | Sequence[Reply] | None = None,
              get: Reply | Sequence[Reply] | None = None,
              methods: Mapping[str, Reply | Sequence[Reply]] | None = None) -> None:
        """Answer `path` (query string ignored) with `head`/`get`/`methods[M]`
        for those methods and `reply` for any other; a method with no reply
        at all answers 405. A list of replies for a method is answered one
        request after another, its last reply from then on."""
        per_method = dict(methods or {})
        if head is not None:
            per_method["HEAD"] = head
        if get is not None:
            per_method["GET"] = get
        with self._lock:
            self._routes[path] = _Route(reply, per_method)

    @property
    def received(self) -> list[Received]:
        with self._lock:
            return list(self._received)

    @property
    def requests(self) -> list[tuple[str, str]]:
        """(method, request-target) of every request so far, in arrival order."""
        return [(r.method, r.path) for r in self.received]

    def release(self) -> None:
        """Lets every reply held by `hold_after` go on, now and from now on."""
        self._released.set()

    def resume(self) -> None:
        """Lets one reply paused at one of its `pause_at` offsets go on."""
        self._resumed.release()

    def clear_requests(self) -> None:
        with self._lock:
            self._received.clear()

    # -- life cycle ----------------------------------------------------------

    def start(self) -> FaultServer:
        self._acceptor.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        # shutdown() wakes a thread blocked in accept()/recv(); close() alone does not.
        _shut(self._listener)
        self._listener.close()
        if self._acceptor.is_alive():
            self._acceptor.join(timeout=5)
        # Only now is the set of connections final.
        with self._lock:
            connections = list(self._connections)
        for conn in connections:
            _shut(conn)
        for thread in self._threads:
            thread.join(timeout=5)

    def __enter__(self) -> FaultServer:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- serving -------------------------------------------------------------

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._connection_count += 1
                number = self._connection_count
                self._connections.add(conn)
            thread = threading.Thread(target=self._serve_connection, args=(conn, number),
                                      daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve_connection(self, raw: socket.socket, number: int) -> None:
        conn = raw
        try:
            if self._tls is not None:
                # A client that rejects our certificate ends here, having sent
                # no request; that is an expected outcome, not a server error.
                conn = self._tls.wrap_socket(raw, server_side=True,
                                             do_handshake_on_connect=False)
                # The wrapper took over the descriptor: stop() must now shut it.
                with self._lock:
                    self._connections.add(conn)
                if self._stopping.is_set():
                    return
                conn.do_handshake()
            buffer = b""
            while not self._stopping.is_set():
                request, buffer = _read_request(conn, buffer)
                if request is None:
                    return
                method, target, version, headers = request
                with self._lock:
                    self._received.append(Received(method, target, headers, number))
                    route = self._routes.get(target.split("?", 1)[0])
                    # Under the lock: a route's sequence of replies is shared.
                    reply = route.reply_for(method) if route else Reply(404, body=b"Not Found\n")
                reply = reply.for_request(headers)
                if not self._answer(conn, method, reply):
                    return
                if reply.close or _client_closes(version, headers):
                    return
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            with self._lock:
                self._connections.discard(raw)
                self._connections.discard(conn)
            _shut(conn)
            conn.close()

    def _answer(self, conn: socket.socket, method: str, reply: Reply) -> bool:
        """Send `reply`; False when the connection must not be used again."""
        if reply.stall:
            self._stopping.wait()
            return False
        with_body = method != "HEAD" and reply.status not in (204, 304)
        conn.sendall(reply.head_bytes(with_body))
        if reply.stall_after_headers:
            self._stopping.wait()
            return False
        if not with_body:
            return True
        if reply.drop_after is not None:
            conn.sendall(reply.body[:reply.drop_after])
            return False
        if reply.pause_at:
            sent = 0
            for offset in reply.pause_at:
                conn.sendall(reply.body[sent:offset])
                sent = offset
                while not self._resumed.acquire(timeout=0.1):
                    if self._stopping.is_set():
                        return False
            conn.sendall(reply.body[sent:])
            return True
        if reply.hold_after is not None:
            conn.sendall(reply.body[:reply.hold_after])
            while not (self._released.wait(0.1) or self._stopping.is_set()):
                pass
            if not self._released.is_set():
                return False
            conn.sendall(reply.body[reply.hold_after:])
            return True
        conn.sendall(reply.body)
        for _ in range(reply.repeat_count):
            if self._stopping.wait(reply.repeat_interval):
                return False
            conn.sendall(reply.then_repeat)
        return True


def _read_request(conn: socket.socket, buffer: bytes
                  ) -> tuple[tuple[str, str, str, dict[str, str]] | None, bytes]:
    """Read one request head (and discard any body); None on a closed connection."""
    while b"\r\n\r\n" not in buffer:
        if len(buffer) > _MAX_REQUEST_HEAD:
            raise ValueError("request head too long")
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    head, buffer = buffer.split(b"\r\n\r\n", 1)
    request_line, *header_lines = head.decode("latin-1").split("\r\n")
    method, target, version = request_line.split(" ", 2)
    headers: dict[str, str] = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    remaining = int(headers.get("content-length", "0"))
    while len(buffer) < remaining:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    return (method, target, version, headers), buffer[remaining:]


def _client_closes(version: str, headers: Mapping[str, str]) -> bool:
    tokens = {t.strip().lower() for t in headers.get("connection", "").split(",")}
    if version == "HTTP/1.0":
        return "keep-alive" not in tokens
    return "close" in tokens


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass

