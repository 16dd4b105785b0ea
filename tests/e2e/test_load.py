"""Load on loopback: many idle connections, slow clients, parallel downloads.

Every loop is bounded. The bounds on time are generous (seconds where a
healthy server needs milliseconds): they catch a stall, not a slow machine.
DOVECOTE_LONG=1 runs larger variants by hand.
"""
import hashlib
import os
import re
import resource
import socket
import sys
import threading
import time
import unittest

from harness import (
    DATE,
    ServerTest,
    fd_count,
    memory_kib,
    raise_open_file_limit,
    read_all,
    read_reply,
    wait_fd_count,
    warm_workers,
)

LONG = os.environ.get("DOVECOTE_LONG") == "1"
LAST_MODIFIED = re.compile(
    rb"Last-Modified: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
)
STALL = 2.0  # seconds: far beyond what one request on loopback takes


def note(text):
    """A figure for whoever reads the test log."""
    sys.stderr.write("\n  [load] %s\n" % text)


def request(target, close=True):
    return (
        b"GET "
        + target
        + b" HTTP/1.1\r\nHost: a\r\n"
        + (b"Connection: close\r\n" if close else b"")
        + b"\r\n"
    )


def idle_count():
    """10,000 idle connections; by hand, as many as the descriptor limit allows."""
    if not LONG:
        return 10000
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 50000 if hard == resource.RLIM_INFINITY else max(10000, min(50000, hard - 600))


class IdleConnections(ServerTest):
    IDLE = idle_count()

    def populate(self, server):
        server.write("hello.html", "hello\n")

    def setUp(self):
        need = self.IDLE + 600
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest("needs a hard limit of %d descriptors, have %d" % (need, hard))
        # The server inherits the hard limit and raises its own soft limit to it.
        raise_open_file_limit(need)
        super().setUp()

    def timed_get(self):
        start = time.monotonic()
        with self.server.connect() as s:
            s.sendall(request(b"/hello.html"))
            reply, _ = read_reply(s)
        self.assertEqual(reply.body, b"hello\n")
        return time.monotonic() - start

    def test_idle_connections_never_delay_the_others(self):
        warm_workers(self.server)
        base_fds = fd_count(self.server)
        base_rss, _ = memory_kib(self.server)
        idle = []
        times = []
        try:
            for i in range(self.IDLE):
                idle.append(socket.create_connection(("127.0.0.1", self.server.port)))
                if i % 1000 == 999:
                    # Answered while the idle ones pile up.
                    times.append(self.timed_get())
                    self.assertLess(times[-1], STALL)
            self.assertGreaterEqual(
                wait_until_fds(self.server, base_fds + self.IDLE), base_fds + self.IDLE
            )
            rss, _ = memory_kib(self.server)
            note(
                "%d fresh idle connections: RSS %d KiB more, %.2f KiB each"
                % (self.IDLE, rss - base_rss, (rss - base_rss) / self.IDLE)
            )
            times += [self.timed_get() for _ in range(50)]
            self.assertLess(max(times), STALL)
            note("slowest of %d requests beside them: %.1f ms" % (len(times), max(times) * 1000))
            # A keep-alive client goes on at its pace.
            with self.server.connect() as s:
                for _ in range(50):
                    s.sendall(request(b"/hello.html", close=False))
                    reply, rest = read_reply(s)
                    self.assertEqual((reply.body, rest), (b"hello\n", b""))
            # The idle connections were served all along: each one answers,
            # and then idles again as a kept connection.
            step = max(1, self.IDLE // 500)
            sample = idle[::step]
            for s in sample:
                s.sendall(request(b"/hello.html", close=False))
            for s in sample:
                s.settimeout(10)
                reply, rest = read_reply(s)
                self.assertEqual((reply.body, rest), (b"hello\n", b""))
            rest_of_them = [s for i, s in enumerate(idle) if i % step]
            for s in rest_of_them:
                s.sendall(request(b"/hello.html", close=False))
            for s in rest_of_them:
                s.settimeout(10)
                reply, rest = read_reply(s)
                self.assertEqual((reply.body, rest), (b"hello\n", b""))
            after, peak = memory_kib(self.server)
            note(
                "the same connections kept after one request each: RSS %d KiB over the start, "
                "%.2f KiB each; peak %d KiB"
                % (after - base_rss, (after - base_rss) / self.IDLE, peak)
            )
        finally:
            for s in idle:
                s.close()
        self.assertLessEqual(wait_fd_count(self.server, base_fds, timeout=30), base_fds)
        self.assertEqual(self.server.err.lines, [])


def wait_until_fds(server, want, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        n = fd_count(server)
        if n >= want or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


class SlowClients(ServerTest):
    SLOW = 1000 if LONG else 200
    NORMAL = 8
    INTERVAL = 0.05
    FACTOR = 5  # the loaded rate may fall this far below the unloaded one

    def populate(self, server):
        server.write("hello.html", "hello\n")
        for i in range(self.SLOW):
            server.write("slow/%03d.html" % i, "slow client %d\n" % i)

    def normal_clients(self, keep_going):
        """NORMAL threads running keep-alive requests while keep_going() holds;
        returns (requests answered, seconds)."""
        counts = [0] * self.NORMAL
        failures = []

        def run(k):
            try:
                with self.server.connect() as s:
                    while keep_going(counts[k]):
                        s.sendall(request(b"/hello.html", close=False))
                        reply, rest = read_reply(s)
                        if reply.body != b"hello\n" or rest:
                            failures.append(reply.status_line)
                            return
                        counts[k] += 1
            except OSError as e:
                failures.append(e)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(self.NORMAL)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        elapsed = time.monotonic() - start
        self.assertEqual(failures, [])
        return sum(counts), elapsed

    def test_slow_clients_cost_the_others_little_and_all_get_their_reply(self):
        warm_workers(self.server)
        fds = fd_count(self.server)
        done0, took0 = self.normal_clients(lambda n: n < 300)
        rate0 = done0 / took0

        slow = []
        for i in range(self.SLOW):
            s = self.server.connect(timeout=30)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            slow.append((s, request(b"/slow/%03d.html" % i)))
        sending = threading.Event()
        sending.set()
        failures = []

        def drip():
            try:
                longest = max(len(r) for _, r in slow)
                for k in range(longest):
                    for s, r in slow:
                        if k < len(r):
                            s.send(r[k : k + 1])
                    time.sleep(self.INTERVAL)
            except OSError as e:
                failures.append(e)
            sending.clear()

        dripper = threading.Thread(target=drip)
        dripper.start()
        done1, took1 = self.normal_clients(lambda n: sending.is_set())
        dripper.join(120)
        self.assertEqual(failures, [])
        rate1 = done1 / took1
        note(
            "8 keep-alive clients: %.0f requests/s alone, %.0f beside %d slow clients"
            % (rate0, rate1, self.SLOW)
        )
        self.assertGreater(rate1 * self.FACTOR, rate0)

        for i, (s, _) in enumerate(slow):
            with s:
                got = LAST_MODIFIED.sub(
                    b"Last-Modified: M\r\n", DATE.sub(b"Date: D\r\n", read_all(s))
                )
            body = b"slow client %d\n" % i
            self.assertEqual(
                got,
                b"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n"
                b"Content-Type: text/html; charset=utf-8\r\nLast-Modified: M\r\n"
                b"Date: D\r\nConnection: close\r\n\r\n" % len(body) + body,
            )
        _, peak = memory_kib(self.server)
        note("peak RSS with %d slow clients: %d KiB" % (self.SLOW, peak))
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)
        self.assertEqual(self.server.err.lines, [])


class ParallelDownloads(ServerTest):
    SIZE = 64 << 20
    CLIENTS = 16

    def populate(self, server):
        # Every 4 KiB block differs, so a block sent twice or out of place shows.
        block = os.urandom(4096)
        data = b"".join(i.to_bytes(8, "big") + block[8:] for i in range(self.SIZE // 4096))
        server.write("big.bin", data)
        self.digest = hashlib.sha256(data).hexdigest()

    def download(self, results, k):
        try:
            with self.server.connect(timeout=60) as s:
                s.sendall(request(b"/big.bin"))
                buf = b""
                while b"\r\n\r\n" not in buf:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise AssertionError("closed before the head")
                    buf += chunk
                head, _, rest = buf.partition(b"\r\n\r\n")
                h = hashlib.sha256(rest)
                received = len(rest)
                view = memoryview(bytearray(1 << 20))
                while True:
                    n = s.recv_into(view)
                    if n == 0:
                        break
                    h.update(view[:n])
                    received += n
                results[k] = (head.split(b"\r\n")[0], received, h.hexdigest())
        except Exception as e:  # reported below, with the client's number
            results[k] = e

    def test_every_byte_arrives_on_every_connection(self):
        warm_workers(self.server)
        fds = fd_count(self.server)
        rounds = 4 if LONG else 1
        for _ in range(rounds):
            results = [None] * self.CLIENTS
            threads = [
                threading.Thread(target=self.download, args=(results, k))
                for k in range(self.CLIENTS)
            ]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
            for k, r in enumerate(results):
                with self.subTest(client=k):
                    self.assertEqual(r, (b"HTTP/1.1 200 OK", self.SIZE, self.digest))
        _, peak = memory_kib(self.server)
        note("peak RSS with %d downloads of %d MiB: %d KiB" % (self.CLIENTS, self.SIZE >> 20, peak))
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)
        self.assertEqual(self.server.err.lines, [])


class CountingSocket:
    """A socket whose recv counts the bytes it returns."""

    def __init__(self, sock):
        self.sock = sock
        self.received = 0

    def recv(self, n):
        data = self.sock.recv(n)
        self.received += len(data)
        return data


class RetainedMemory(ServerTest):
    """Requests of every kind, pipelined on a few kept connections: the server's
    resident memory after many of them is what it was after a few."""

    CONNECTIONS = 8
    # The address sanitizer's allocator grows its pools for a few hundred
    # thousand requests before it settles (without the listing in the batch,
    # 10,000 were too few for it); the figure to compare with is the settled one.
    WARM = 300000
    MANY = 10000000 if LONG else 1000000
    # An allocator that holds freed blocks back (the address sanitizer's
    # quarantine) would look like a leak here.
    server_env = dict(
        os.environ,
        ASAN_OPTIONS=":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"])
        ),
    )
    keep_out = 10

    BATCH = [
        (b"GET /small.css HTTP/1.1\r\nHost: a\r\n\r\n", False),
        (b"HEAD /small.css HTTP/1.1\r\nHost: a\r\n\r\n", True),
        (b"GET /dir/ HTTP/1.1\r\nHost: a\r\n\r\n", False),
        (b"GET /dir HTTP/1.1\r\nHost: a\r\n\r\n", False),
        (b"GET /missing?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", False),
        (b"GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=0-99,5000-5099\r\n\r\n", False),
        (b"GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=-10\r\n\r\n", False),
        (
            b"GET /small.css HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
            False,
        ),
        (
            b"POST /small.css HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            False,
        ),
    ]

    def populate(self, server):
        server.write("small.css", b"a" * 1024)
        server.write("big.bin", os.urandom(65536))
        for i in range(50):
            server.write("dir/entry-%02d.txt" % i, b"x")

    def batch_length(self, s):
        """Sends one batch request by request; the bytes its replies take."""
        counted = CountingSocket(s)
        for data, head in self.BATCH:
            s.sendall(data)
            reply, rest = read_reply(counted, head_request=head)
            self.assertEqual(rest, b"")
            self.assertIn(reply.status, (200, 206, 301, 304, 404))
        return counted.received

    def run_batches(self, s, batches, length, failures):
        data = b"".join(d for d, _ in self.BATCH)

        def send():
            for start in range(0, batches, 1000):
                s.sendall(data * min(1000, batches - start))

        sender = threading.Thread(target=send)
        sender.start()
        want = length * batches
        got = 0
        view = memoryview(bytearray(1 << 20))
        while got < want:
            n = s.recv_into(view)
            if n == 0:
                break
            got += n
        sender.join(60)
        if got != want:
            failures.append("%d bytes of replies, want %d" % (got, want))

    def load(self, conns, lengths, requests):
        batches = requests // len(self.BATCH) // len(conns)
        failures = []
        threads = [
            threading.Thread(target=self.run_batches, args=(s, batches, n, failures))
            for s, n in zip(conns, lengths)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        self.assertEqual(failures, [])
        return batches * len(self.BATCH) * len(conns)

    def test_memory_after_many_requests_is_memory_after_few(self):
        conns = [self.server.connect(timeout=60) for _ in range(self.CONNECTIONS)]
        try:
            lengths = [self.batch_length(s) for s in conns]
            served = len(self.BATCH) * len(conns) + self.load(conns, lengths, self.WARM)
            warm, _ = memory_kib(self.server)
            served += self.load(conns, lengths, self.MANY)
            after, peak = memory_kib(self.server)
        finally:
            for s in conns:
                s.close()
        note(
            "RSS after %d requests %d KiB, after %d more %d KiB; peak %d KiB"
            % (self.WARM, warm, self.MANY, after, peak)
        )
        # A leak of even a few bytes per request shows as megabytes here.
        self.assertLess(after - warm, 4096)
        # Every request owes its access log line, and nothing else is written.
        deadline = time.monotonic() + 30
        while self.server.out.count < served + 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.out.count, served + 1)
        self.assertEqual(self.server.err.lines, [])


if __name__ == "__main__":
    unittest.main()
