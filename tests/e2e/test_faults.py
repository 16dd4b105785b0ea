"""Faults: clients that vanish, files that shrink, descriptors that run out.

After each, the server is still up, holds no descriptor it did not hold
before, and has written nothing but the access log lines it owes.
"""
import os
import re
import resource
import socket
import struct
import time
import unittest

from harness import (
    Server,
    ServerTest,
    fd_count,
    parse_head,
    read_all,
    read_reply,
    undate,
    wait_fd_count,
    warm_workers,
)

LONG = os.environ.get("DOVECOTE_LONG") == "1"


def request(target, close=True, method=b"GET", extra=b""):
    return (
        method
        + b" "
        + target
        + b" HTTP/1.1\r\nHost: a\r\n"
        + extra
        + (b"Connection: close\r\n" if close else b"")
        + b"\r\n"
    )


def vanish(sock, reset):
    """Closes the socket; with reset, the peer gets a RST instead of a FIN."""
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_head(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before the head: %r" % buf)
        buf += chunk
    return parse_head(buf)


class VanishingClients(ServerTest):
    COUNT = 1000 if LONG else 100  # of each kind, for each way of vanishing

    def populate(self, server):
        server.write("hello.html", "hello\n")
        with open(server.path("big.bin"), "wb") as f:
            f.truncate(8 << 20)  # far more than the socket buffers hold
        for i in range(2000):
            server.write("many/%04d-%s" % (i, "n" * 40), "")

    # Each kind: (what the client sends, whether it reads the head of a reply
    # before it vanishes, the path of the access log line the server owes).
    KINDS = {
        "in the request line": (b"GET /hel", False, None),
        "in the header block": (b"GET /hello.html HTTP/1.1\r\nHost: a\r\nX-A: b", False, None),
        # The body is discarded before the reply; the request was read, so
        # the handler answers it and logs it, though the reply cannot go out.
        "in a body": (
            request(b"/hello.html", False, b"POST", b"Content-Length: 100000\r\n") + b"x" * 5000,
            False,
            "/hello.html",
        ),
        "in a chunked body": (
            request(b"/hello.html", False, b"POST", b"Transfer-Encoding: chunked\r\n")
            + b"1000\r\n"
            + b"x" * 100,
            False,
            "/hello.html",
        ),
        "in a file reply": (request(b"/big.bin", False), True, "/big.bin"),
        "in a chunked listing": (request(b"/many/", False), True, "/many/"),
    }

    def test_clients_vanish_mid_request_and_mid_reply(self):
        warm_workers(self.server)
        fds = fd_count(self.server)
        owed = []
        for name, (data, read_first, logged) in self.KINDS.items():
            for reset in (False, True):
                with self.subTest(kind=name, reset=reset):
                    socks = [self.server.connect() for _ in range(self.COUNT)]
                    for s in socks:
                        s.sendall(data)
                    if read_first:
                        for s in socks:
                            read_head(s)
                    for s in socks:
                        vanish(s, reset)
                    if logged:
                        owed += [logged] * self.COUNT
        # Still serving, on new connections and kept ones.
        with self.server.connect() as s:
            for _ in range(3):
                s.sendall(request(b"/hello.html", close=False))
                reply, rest = read_reply(s)
                self.assertEqual((reply.status, reply.body, rest), (200, b"hello\n", b""))
        owed += ["/hello.html"] * 3
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)
        lines = self.server.access_lines(len(owed), timeout=30)
        time.sleep(0.2)
        lines = self.server.access_lines(len(owed), timeout=0)
        paths = sorted(
            re.search(r'"(?:GET|POST) (\S*) HTTP/1\.1" 200 -\n$', l).group(1) for l in lines
        )
        self.assertEqual(paths, sorted(owed))
        self.assertEqual(self.server.err.lines, [])

    def test_pipelined_requests_then_gone(self):
        warm_workers(self.server)
        fds = fd_count(self.server)
        for reset in (False, True):
            for _ in range(self.COUNT):
                s = self.server.connect()
                s.sendall(request(b"/big.bin", False) + request(b"/hello.html", False) * 10)
                vanish(s, reset)
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)
        self.assertEqual(self.server.err.lines, [])
        with self.server.connect() as s:
            s.sendall(request(b"/hello.html"))
            self.assertTrue(read_all(s).endswith(b"\r\n\r\nhello\n"))


class LongReplies(ServerTest):
    def populate(self, server):
        server.write("hello.html", "hello\n")
        with open(server.path("big.bin"), "wb") as f:
            f.truncate(8 << 20)

    def test_request_sent_while_a_long_reply_goes_out(self):
        # The next request arrives while the server still waits to write the
        # previous reply; it is answered once that reply is out.
        with self.server.connect(timeout=20) as s:
            s.sendall(request(b"/big.bin", False))
            _, headers, rest = read_head(s)
            time.sleep(0.2)
            s.sendall(request(b"/hello.html", False))
            left = int(dict(headers)["Content-Length"]) - len(rest)
            while left > 0:
                chunk = s.recv(min(left, 1 << 20))
                self.assertTrue(chunk, "closed inside the first reply")
                left -= len(chunk)
            second, tail = read_reply(s)
            self.assertEqual((second.status, second.body, tail), (200, b"hello\n", b""))


class ShrinkingFiles(ServerTest):
    SIZE = 64 << 20

    def populate(self, server):
        server.write("hello.html", "hello\n")
        with open(server.path("big.bin"), "wb") as f:
            f.truncate(self.SIZE)

    def test_multipart_reply_of_a_file_that_shrinks(self):
        warm_workers(self.server)
        fds = fd_count(self.server)
        half = self.SIZE // 2
        with self.server.connect(timeout=60) as s:
            s.sendall(
                request(b"/big.bin", False, extra=b"Range: bytes=0-%d,%d-\r\n" % (half - 1, half))
            )
            status, headers, rest = read_head(s)
            self.assertEqual(status, b"HTTP/1.1 206 Partial Content")
            declared = int(dict(headers)["Content-Length"])
            os.truncate(self.server.path("big.bin"), 8 << 20)
            received = len(rest)
            while True:
                chunk = s.recv(1 << 20)  # a timeout here means the server kept the connection
                if not chunk:
                    break
                received += len(chunk)
        self.assertLess(received, declared)
        self.assertGreater(received, 0)
        # The server goes on.
        with self.server.connect() as s:
            s.sendall(request(b"/hello.html"))
            self.assertTrue(read_all(s).endswith(b"\r\n\r\nhello\n"))
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)
        self.assertEqual(self.server.err.lines, [])

    def test_file_emptied_before_its_reply_starts(self):
        # Truncated between the status read and the first byte sent: the
        # client gets the head and nothing else, then the close.
        warm_workers(self.server)
        fds = fd_count(self.server)
        with self.server.connect(timeout=60) as s:
            s.sendall(request(b"/big.bin", False))
            status, headers, rest = read_head(s)
            os.truncate(self.server.path("big.bin"), 0)
            got = len(rest) + len(read_all(s))
        self.assertLess(got, self.SIZE)
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)
        self.assertEqual(self.server.err.lines, [])


ACCEPT_ERROR = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:(\d+): "
    r"accept4: too many open files; retrying in (\w+)\n$"
)
DELAYS = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]


class MoreClientsThanDescriptors(unittest.TestCase):
    """A server whose hard limit on open files is low, and clients that open
    more connections than it can hold."""

    LIMIT = 64
    CLIENTS = LIMIT + 20  # the last 20 wait in the backlog until others close

    def start(self):
        # Two workers, whatever the machine has, so the descriptors that the
        # event loops hold do not depend on the number of cores.
        cpus = sorted(os.sched_getaffinity(0))[:2]
        limit = self.LIMIT
        server = Server(
            ["-b", "127.0.0.1"],
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
            wrap=["taskset", "-c", ",".join(map(str, cpus))],
        )
        return server

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < self.CLIENTS + 100:
            self.skipTest("the test itself needs %d descriptors" % (self.CLIENTS + 100))

    def test_accept_backs_off_and_serving_resumes(self):
        with self.start() as server:
            server.write("hello.html", "hello\n")
            # Each event loop opens its own descriptors on its first
            # connection; count only after that.
            warm_workers(server, request(b"/hello.html"))
            self.assertEqual(
                resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE), (self.LIMIT, self.LIMIT)
            )
            base = fd_count(server)
            held = []
            try:
                for _ in range(self.CLIENTS):
                    held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
                # The backlog takes what the server cannot accept; it logs the
                # failures and keeps trying.
                lines = server.err.wait_lines(4, timeout=30)
                self.assertGreaterEqual(len(lines), 4, lines)
                self.assertEqual(fd_count(server), self.LIMIT, server.err.lines)
                # Connections that go away make room for those that wait.
                waiting = held[self.LIMIT :]
                for s in held[: self.LIMIT]:
                    s.close()
                for s in waiting:
                    s.sendall(request(b"/hello.html"))
                for s in waiting:
                    got = read_all(s)
                    self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200])
                    self.assertTrue(got.endswith(b"\r\n\r\nhello\n"), got[-200:])
            finally:
                for s in held:
                    s.close()
            with server.connect() as s:
                s.sendall(request(b"/hello.html"))
                self.assertTrue(read_all(s).endswith(b"\r\n\r\nhello\n"))
            self.assertLessEqual(wait_fd_count(server, base), base)
            delays = []
            for line in server.err.lines:
                m = ACCEPT_ERROR.match(line.decode())
                self.assertIsNotNone(m, line)
                self.assertEqual(int(m.group(1)), server.port)
                delays.append(m.group(2))
            # Runs of failures in a row, each begun anew after an accept that
            # worked: 5ms, 10ms, 20ms and so on up to 1s.
            self.assertEqual(delays[0], "5ms")
            for before, after in zip(delays, delays[1:]):
                step = DELAYS.index(before)
                self.assertIn(after, ("5ms", DELAYS[min(step + 1, len(DELAYS) - 1)]), delays)

    def test_a_file_opened_without_descriptors_left_is_500(self):
        with self.start() as server:
            server.write("hello.html", "hello\n")
            warm_workers(server, request(b"/hello.html"))
            kept = server.connect()
            held = []
            try:
                for _ in range(self.CLIENTS):
                    held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
                self.assertGreaterEqual(len(server.err.wait_lines(1, timeout=30)), 1)
                self.assertEqual(fd_count(server), self.LIMIT, server.err.lines)
                # The file exists; it cannot be opened for want of a descriptor.
                kept.sendall(request(b"/hello.html"))
                got = undate(read_all(kept))
                self.assertEqual(
                    got,
                    b"HTTP/1.1 500 Internal Server Error\r\n"
                    b"Content-Type: text/plain; charset=utf-8\r\n"
                    b"X-Content-Type-Options: nosniff\r\n"
                    b"Date: D\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
                    b"500 Internal Server Error\n",
                )
            finally:
                kept.close()
                for s in held:
                    s.close()
            with server.connect() as s:
                s.sendall(request(b"/hello.html"))
                self.assertTrue(read_all(s).endswith(b"\r\n\r\nhello\n"))
            lines = server.access_lines(len(os.sched_getaffinity(server.proc.pid)) + 3)
            self.assertIn('"GET /hello.html HTTP/1.1" 200 -\n', lines[-2])


class TooFewDescriptorsToStart(unittest.TestCase):
    """A hard limit on open files below what one event loop per core needs
    (each holds three descriptors of its own)."""

    def test_the_server_serves_or_fails_cleanly(self):
        cpus = len(os.sched_getaffinity(0))
        # Standard streams, listener and accept readiness take five; the
        # loops would need three each, and the last one finds none.
        limit = 3 * cpus + 3
        with Server(
            ["-b", "127.0.0.1"],
            banner=False,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
        ) as s:
            deadline = time.monotonic() + 10
            status = None
            while time.monotonic() < deadline and status is None:
                status = s.proc.poll()
                try:
                    with socket.create_connection(("127.0.0.1", s.port), timeout=1) as c:
                        c.sendall(request(b"/"))
                        if read_all(c).startswith(b"HTTP/1.1 "):
                            break
                except OSError:
                    time.sleep(0.05)
            status = s.proc.poll()
        # Serving, or a failure reported with status 1; never a signal.
        self.assertIn(status, (None, 1), b"".join(s.err.lines))


if __name__ == "__main__":
    unittest.main()
