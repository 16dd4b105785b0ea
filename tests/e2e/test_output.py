"""The standard streams the server is handed: closed ones, and a pipe made
non-blocking with a slow reader. Every line goes where the operator looks,
whole, and nothing the server writes ever ends serving."""
import fcntl
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (
    BIN,
    SANITIZER_REPORT,
    Server,
    assert_no_sanitizer_report,
    free_port,
    read_all,
    read_reply,
)

TIME = r"\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d"
HELLO = (
    b"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 6\r\n"
    b"Content-Type: text/plain; charset=utf-8\r\n"
)


def request(target, close=True):
    return (
        b"GET "
        + target
        + b" HTTP/1.1\r\nHost: a\r\n"
        + (b"Connection: close\r\n" if close else b"")
        + b"\r\n"
    )


def wait_listening(server, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def closing(fds, limit=None):
    """A function for the child to run before exec: closes the descriptors and
    sets the limit on open files."""

    def run():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        for fd in fds:
            os.close(fd)

    return run


class ClosedStandardStreams(unittest.TestCase):
    """The parent closed some of descriptors 0, 1 and 2 (`>&-` and the like)."""

    def serve(self, fds, limit=None, wrap=()):
        server = Server(
            ["-b", "127.0.0.1"], banner=False, preexec_fn=closing(fds, limit), wrap=list(wrap)
        )
        server.start()
        self.addCleanup(
            lambda: (server.stop(), server.tmp.cleanup(), assert_no_sanitizer_report(self, server))
        )
        server.write("hello.txt", "hello\n")
        self.assertTrue(wait_listening(server), b"".join(server.err.lines))
        return server

    def test_closed_streams_are_opened_onto_dev_null(self):
        for fds in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=fds):
                server = self.serve(fds)
                # The log line of each request goes to /dev/null, never into the
                # listening socket, and the next request is served as well.
                for _ in range(2):
                    got = server.exchange(request(b"/hello.txt"))
                    self.assertTrue(got.startswith(HELLO), got[:200])
                    self.assertTrue(got.endswith(b"\r\n\r\nhello\n"), got[-200:])
                self.assertIsNone(server.proc.poll())
                for fd in fds:
                    self.assertEqual(
                        os.readlink("/proc/%d/fd/%d" % (server.proc.pid, fd)), "/dev/null"
                    )

    def test_closed_stderr_takes_accept_failures(self):
        # The first line on standard error is an accept failure for want of
        # descriptors; two workers, so the loops' own descriptors do not depend
        # on the number of cores.
        limit = 48
        if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < limit + 100:
            self.skipTest("the test itself needs %d descriptors" % (limit + 100))
        cpus = sorted(os.sched_getaffinity(0))[:2]
        server = self.serve((2,), limit, wrap=["taskset", "-c", ",".join(map(str, cpus))])
        held = []
        try:
            for _ in range(limit + 10):
                held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
            deadline = time.monotonic() + 10
            while (
                len(os.listdir("/proc/%d/fd" % server.proc.pid)) < limit
                and time.monotonic() < deadline
            ):
                time.sleep(0.02)
            self.assertEqual(len(os.listdir("/proc/%d/fd" % server.proc.pid)), limit)
            time.sleep(0.2)  # some retries, each with its line
            self.assertIsNone(server.proc.poll())
            waiting = held[limit:]
            for s in held[:limit]:
                s.close()
            for s in waiting:
                s.sendall(request(b"/hello.txt"))
            for s in waiting:
                got = read_all(s)
                self.assertTrue(got.startswith(HELLO), got[:200])
        finally:
            for s in held:
                s.close()
        self.assertIsNone(server.proc.poll())


class NonBlockingStandardOutput(unittest.TestCase):
    """Standard output is a pipe that the parent made non-blocking, one page
    large, and its reader is slow: every access log line arrives, whole, also
    those longer than the pipe holds."""

    CONNECTIONS = 4
    REQUESTS = 200  # on each connection
    LONG = 6000  # bytes of path in every 20th request

    def targets(self, c):
        for i in range(self.REQUESTS):
            t = "/c%d/%03d" % (c, i)
            yield t + ("/" + "x" * self.LONG if i % 20 == 0 else "")

    def test_no_line_is_dropped_or_cut(self):
        r, w = os.pipe()
        fcntl.fcntl(w, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        os.set_blocking(w, False)
        port = free_port()
        with tempfile.TemporaryDirectory() as cwd:
            proc = subprocess.Popen(
                [BIN, "-b", "127.0.0.1", str(port)],
                cwd=cwd,
                stdin=subprocess.DEVNULL,
                stdout=w,
                stderr=subprocess.PIPE,
            )
            os.close(w)
            err = []
            err_thread = threading.Thread(
                target=lambda: err.append(proc.stderr.read()), daemon=True
            )
            err_thread.start()
            received = bytearray()
            reading = threading.Event()
            done = threading.Event()

            def read_slowly():
                with os.fdopen(r, "rb", buffering=0) as pipe:
                    received.extend(pipe.readline())  # the banner
                    reading.wait()
                    while True:
                        chunk = pipe.read(512)
                        if not chunk:
                            break
                        received.extend(chunk)
                        time.sleep(0.001)
                done.set()

            reader = threading.Thread(target=read_slowly, daemon=True)
            reader.start()
            failures = []

            def client(c):
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                        buf = b""
                        for t in self.targets(c):
                            s.sendall(request(t.encode(), close=False))
                            reply, buf = read_reply(s, buf=buf)
                            # Nothing is there; a name that long cannot be.
                            if reply.status != (500 if len(t) > self.LONG else 404):
                                failures.append((t[:20], reply.status_line))
                except Exception as e:  # reported below
                    failures.append(repr(e))

            try:
                for _ in range(500):
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.02)
                clients = [
                    threading.Thread(target=client, args=(c,)) for c in range(self.CONNECTIONS)
                ]
                for t in clients:
                    t.start()
                # Nobody reads for a while: the pipe fills up and stays full.
                time.sleep(0.5)
                reading.set()
                for t in clients:
                    t.join(120)
                want = sorted(t for c in range(self.CONNECTIONS) for t in self.targets(c))
                deadline = time.monotonic() + 30
                while received.count(b"\n") < len(want) + 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)  # a line too many would come now
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                proc.wait()
                done.wait(10)
                err_thread.join(10)
                proc.stderr.close()
        self.assertEqual(failures, [])
        lines = bytes(received).decode().split("\n")
        self.assertEqual(
            lines[0], "Serving HTTP on 127.0.0.1 port %d (http://127.0.0.1:%d/) ..." % (port, port)
        )
        self.assertEqual(lines[-1], "")
        line = re.compile(
            r'127\.0\.0\.1 - - \[%s\] "GET (/c\d/\d{3}(/x{%d})?) HTTP/1\.1" 200 -'
            % (TIME, self.LONG)
        )
        paths = []
        for l in lines[1:-1]:
            m = line.fullmatch(l)
            self.assertIsNotNone(m, l[:200])
            paths.append(m.group(1))
        self.assertEqual(sorted(paths), want)
        self.assertIsNone(SANITIZER_REPORT.search(err[0]), err[0][:2000])


if __name__ == "__main__":
    unittest.main()
