"""Starts the built dovecote binary and speaks raw bytes to it."""
import functools
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get(
    "DOVECOTE_BIN", os.path.join(os.path.dirname(__file__), "../../build/test/dovecote")
)
# A ThreadSanitizer build stops at its first report with a status of its own,
# as the AddressSanitizer and UndefinedBehaviorSanitizer builds already do.
os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=1 exitcode=66")


def needs(*programs):
    """Skips a test case or class when one of programs is not installed. With
    DOVECOTE_REQUIRE_CLIENTS=1, which .ci/run sets once it has installed them all, the test
    fails instead: there a missing client is a fault of the machine, not a reason to skip."""
    missing = [
        p
        for p in programs
        if shutil.which(p) is None and shutil.which(p, path="/usr/sbin:/sbin") is None
    ]
    if not missing:
        return lambda obj: obj
    reason = " and ".join(missing) + (" is" if len(missing) == 1 else " are") + " not installed"
    if os.environ.get("DOVECOTE_REQUIRE_CLIENTS") != "1":
        return unittest.skip(reason)
    reason += ", and DOVECOTE_REQUIRE_CLIENTS=1 asks for every client"

    def fail(obj):
        if isinstance(obj, type):

            def setUpClass(cls):
                raise AssertionError(reason)

            obj.setUpClass = classmethod(setUpClass)
            return obj

        @functools.wraps(obj)
        def test(*args, **kwargs):
            raise AssertionError(reason)

        return test

    return fail


DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def undate(data):
    """The bytes with every Date field's value replaced by D."""
    return DATE.sub(b"Date: D\r\n", data)


def multipart_body(boundary, content_type, data, ranges):
    """The multipart/byteranges body of the inclusive (first, last) ranges of
    data, each part typed content_type, as the server frames it."""
    parts = [
        b"--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n%s\r\n"
        % (boundary, first, last, len(data), content_type, data[first : last + 1])
        for first, last in ranges
    ]
    return b"".join(parts) + b"--%s--\r\n" % boundary


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port nothing listens on, below the kernel's ephemeral range, so that
    the client sockets of tests running alongside cannot take it first."""
    for _ in range(1000):
        port = random.randint(10000, 30000)
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port")


class Stream:
    """Collects a pipe's lines in the background: every line, or with keep set
    only the first keep of them; count is the number of lines read."""

    def __init__(self, pipe, keep=None):
        self.lines = []
        self.count = 0
        self.keep = keep
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for line in iter(pipe.readline, b""):
            with self.cond:
                self.count += 1
                if self.keep is None or len(self.lines) < self.keep:
                    self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_lines(self, count, timeout=10.0):
        """Waits until at least count lines have arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.lines) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return list(self.lines)


class Server:
    """The binary running on a free loopback port in a directory of its own.

    args go before the port; the port is the last argument unless port is given
    (then args are used as they are)."""

    def __init__(
        self,
        args=(),
        cwd=None,
        port=None,
        env=None,
        preexec_fn=None,
        banner=True,
        wrap=(),
        keep_out=None,
        binary=BIN,
    ):
        self.tmp = None
        if cwd is None:
            self.tmp = tempfile.TemporaryDirectory()
            cwd = self.tmp.name
        self.cwd = cwd
        self.args = list(args)
        self.fixed_port = port
        self.env = env
        self.preexec_fn = preexec_fn
        self.expect_banner = banner
        self.wrap = list(wrap)
        self.keep_out = keep_out  # standard output lines to keep (None: all)
        self.binary = binary

    def start(self):
        for _ in range(20):
            self.port = self.fixed_port if self.fixed_port is not None else free_port()
            argv = (
                self.wrap
                + [self.binary]
                + self.args
                + ([] if self.fixed_port is not None else [str(self.port)])
            )
            self.proc = subprocess.Popen(
                argv,
                cwd=self.cwd,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=self.env,
                preexec_fn=self.preexec_fn,
            )
            self.out = Stream(self.proc.stdout, self.keep_out)
            self.err = Stream(self.proc.stderr)
            if not self.expect_banner:
                return self
            lines = self.out.wait_lines(1)
            if not lines:
                raise AssertionError("no banner; stderr: %r" % self.err.lines)
            if self._wait_listening():
                return self
            # Somebody else took the port between the probe and the bind.
            self.stop()
        raise AssertionError("could not start the server")

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.thread.join(5)
        self.err.thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self.tmp:
            self.tmp.cleanup()
        line = sanitizer_report(self)
        if exc[0] is None and line is not None:
            raise AssertionError("sanitizer report on the server's stderr: %r" % line)

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def write(self, name, data=b"", mode=None):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(p, mode)
        return p

    def access_lines(self, count, timeout=10.0):
        """The access log lines (the banner left out), once count have come."""
        return [
            l.decode("utf-8", "surrogateescape")
            for l in self.out.wait_lines(count + 1, timeout)[1:]
        ]

    def connect(self, host="127.0.0.1", timeout=10.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect((host, self.port))
        return s

    def exchange(self, data, host="127.0.0.1", timeout=10.0):
        """Sends data, then reads until the server closes (or the timeout)."""
        with self.connect(host, timeout) as s:
            s.sendall(data)
            return read_all(s)


def read_all(sock):
    chunks = []
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                break
            chunks.append(b)
    except socket.timeout:
        pass
    except ConnectionResetError:
        pass
    return b"".join(chunks)


class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.headers = headers  # list of (name, value) in wire order
        self.body = body

    @property
    def status(self):
        return int(self.status_line.split(b" ")[1])

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k for k, _ in self.headers]


def parse_head(data):
    """Splits raw bytes into (status line, headers, rest)."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no end of head in %r" % data[:200])
    lines = head.split(b"\r\n")
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(b": ")
        headers.append((k.decode(), v.decode("latin-1")))
    return lines[0], headers, rest


def read_reply(sock, head_request=False, buf=b""):
    """Reads one framed reply from a kept connection; returns (Reply, leftover)."""
    while b"\r\n\r\n" not in buf:
        b = sock.recv(65536)
        if not b:
            raise AssertionError("connection closed before the head: %r" % buf)
        buf += b
    status_line, headers, rest = parse_head(buf)
    reply = Reply(status_line, headers, b"")
    status = reply.status
    if head_request or status in (204, 304) or 100 <= status < 200:
        return reply, rest
    length = reply.header("Content-Length")
    if reply.header("Transfer-Encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            body += rest[:size]
            rest = rest[size + 2 :]
            if size == 0:
                break
        reply.body = body
        return reply, rest
    if length is None:
        reply.body = rest + read_all(sock)
        return reply, b""
    n = int(length)
    while len(rest) < n:
        b = sock.recv(65536)
        if not b:
            break
        rest += b
    reply.body = rest[:n]
    return reply, rest[n:]


def get(server, target, method="GET", headers=(), version="HTTP/1.1", host="127.0.0.1"):
    """One request on a new connection; returns the Reply."""
    lines = ["%s %s %s" % (method, target, version)]
    if version == "HTTP/1.1" and not any(k.lower() == "host" for k, _ in headers):
        lines.append("Host: localhost")
    lines += ["%s: %s" % kv for kv in headers]
    lines.append("Connection: close")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")
    with server.connect(host) as s:
        s.sendall(data)
        reply, _ = read_reply(s, head_request=(method == "HEAD"))
        return reply


class ServerTest(unittest.TestCase):
    """A test case with one server per test, started in a fresh directory."""

    server_args = ()
    server_env = None
    server_preexec = None  # run in the server's process before it starts
    keep_out = None

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.server = Server(
            self.server_args,
            cwd=tmp.name,
            env=self.server_env,
            keep_out=self.keep_out,
            preexec_fn=self.server_preexec,
        )
        self.server.tmp = tmp
        self.populate(self.server)
        self.server.start()

    def tearDown(self):
        self.server.stop()
        self.server.tmp.cleanup()
        assert_no_sanitizer_report(self, self.server)

    def populate(self, server):
        """Writes the fixture tree before the server starts."""


class WireTest(ServerTest):
    """Raw requests on new connections, each reply compared byte for byte with
    its Date masked."""

    def exchange(self, data):
        return undate(self.server.exchange(data))

    def check_wire(self, cases):
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.exchange(data), want)


SANITIZER_REPORT = re.compile(
    rb"ERROR: (Address|Leak|Memory)Sanitizer|WARNING: ThreadSanitizer|"
    rb": runtime error: |SUMMARY: \w+Sanitizer"
)


def sanitizer_report(server):
    """The first sanitizer report line on the server's stderr, or None."""
    for line in server.err.lines:
        if SANITIZER_REPORT.search(line):
            return line
    return None


def assert_no_sanitizer_report(test, server):
    """Fails the test when the stopped server's stderr holds a sanitizer report."""
    line = sanitizer_report(server)
    if line is not None:
        test.fail(
            "sanitizer report on the server's stderr: %r\n%s"
            % (line, b"".join(server.err.lines[:200]).decode("utf-8", "replace"))
        )


def fd_count(server):
    """How many descriptors the server process holds open."""
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def wait_fd_count(server, want, timeout=10.0):
    """Waits until the server holds at most want descriptors; returns the count.

    Connections that the client has closed take a moment to be noticed."""
    deadline = time.monotonic() + timeout
    while True:
        n = fd_count(server)
        if n <= want or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


def memory_kib(server):
    """(resident, peak resident) memory of the server process in KiB."""
    values = {}
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def raise_open_file_limit(want):
    """Raises this process's soft descriptor limit to want (at most the hard
    limit); returns the soft limit now in force."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def warm_workers(server, request=b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"):
    """Serves one connection on every worker of the server.

    Each worker's event loop opens its own few descriptors on its first
    connection; counting the server's descriptors only makes sense after."""
    for _ in range(len(os.sched_getaffinity(server.proc.pid)) + 1):
        server.exchange(request)
