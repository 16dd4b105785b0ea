"""Listening: the dual-stack wildcard, names and literals, failure texts, and
accepting when the process runs out of descriptors."""
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN, Server, free_port, get, read_all


def banner(address, port):
    return (
        "Serving HTTP on %s port %s (http://%s:%s/) ...\n" % (address, port, address, port)
    ).encode()


def run(argv, timeout=30):
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run(
            argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout
        )


def refused(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect((host, port))
        except ConnectionRefusedError:
            return True
    return False


class ProbedServer(Server):
    """A server whose readiness is checked on the loopback address it serves."""

    def __init__(self, probe="127.0.0.1", **kw):
        super().__init__(**kw)
        self.probe = probe

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                self.connect(self.probe, timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False


# Runs the command in a private mount namespace whose resolver knows only the
# hosts file given, so that no name can reach a name server off this machine.
CONFINE = r"""
d=$1; shift
mount --bind "$d/resolv.conf" /etc/resolv.conf &&
mount --bind "$d/nsswitch.conf" /etc/nsswitch.conf &&
mount --bind "$d/hosts" /etc/hosts || exit 97
grep -qx 'hosts: files' /etc/nsswitch.conf && grep -qx 'nameserver 127.0.0.1' /etc/resolv.conf || exit 97
exec "$@"
"""

HOSTS = """127.0.0.1 localhost
::1 localhost ip6-localhost
::1 only6.invalid
::1 both.invalid
127.0.0.1 both.invalid
"""


class Confined:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        files = {
            "resolv.conf": "nameserver 127.0.0.1\n",
            "nsswitch.conf": "hosts: files\n",
            "hosts": HOSTS,
        }
        for name, text in files.items():
            with open(os.path.join(self.dir.name, name), "w") as f:
                f.write(text)
        self.wrap = ["unshare", "-m", "sh", "-c", CONFINE, "sh", self.dir.name]

    def usable(self):
        """None when the namespace can be set up here, else the reason."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            return "a private mount namespace needs root and unshare"
        p = run(self.wrap + ["true"])
        if p.returncode != 0:
            return "no private mount namespace here: %r" % p.stderr
        return None


class Wildcard(unittest.TestCase):
    def test_default_serves_ipv4_and_ipv6_clients(self):
        with Server() as s:
            s.write("a.txt", "hello\n")
            for host in ("127.0.0.1", "::1"):
                reply = get(s, "/a.txt", host=host)
                self.assertEqual((reply.status, reply.body), (200, b"hello\n"), host)
            # The peer address of a mapped IPv4 client is printed as plain IPv4.
            hosts = sorted(line.split(" - - [")[0] for line in s.access_lines(2))
            self.assertEqual(hosts, ["127.0.0.1", "::1"])

    def test_open_file_limit_is_raised_to_the_hard_limit(self):
        def low_soft_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 4096))

        with Server(preexec_fn=low_soft_limit) as s:
            self.assertEqual(resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE), (4096, 4096))


class Addresses(unittest.TestCase):
    def test_bracketed_ipv6_listens_on_it_only(self):
        port = free_port(socket.AF_INET6, "::1")
        with ProbedServer(probe="::1", args=["-b", "[::1]", str(port)], port=port) as s:
            self.assertEqual(s.out.lines[0], banner("[::1]", port))
            self.assertEqual(get(s, "/", host="::1").status, 200)
            self.assertTrue(refused("127.0.0.1", port))

    def test_port_with_sign_and_zeros(self):
        port = free_port()
        with ProbedServer(args=["-b", "127.0.0.1", "+0%d" % port], port=port) as s:
            self.assertEqual(s.out.lines[0], banner("127.0.0.1", "+0%d" % port))
            self.assertEqual(get(s, "/").status, 200)


class Failures(unittest.TestCase):
    def check(self, address, port, line):
        p = run([BIN, "-b", address, port])
        self.assertEqual(p.stdout.decode(), (banner(address, port) + line + b"\n").decode())
        self.assertEqual(p.returncode, 1)

    def test_port_taken_on_the_wildcard(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            taken.bind(("::", 0))
            taken.listen()
            port = str(taken.getsockname()[1])
            p = run([BIN, port])
            self.assertEqual(
                p.stdout, banner("0.0.0.0", port) + b"OSError: [Errno 98] Address already in use\n"
            )
            self.assertEqual(p.returncode, 1)

    def test_failure_rows(self):
        rows = [
            (
                "0.0.0.0",
                "70000",
                b"socket.gaierror: [Errno -8] Servname not supported for ai_socktype",
            ),
            ("", "+70000", b"socket.gaierror: [Errno -8] Servname not supported for ai_socktype"),
            (
                "::1",
                "8000",
                b"Unknown error: listen tcp: address ::1:8000: too many colons in address",
            ),
            (
                "127.0.0.1:9000",
                "8000",
                b"Unknown error: listen tcp: address 127.0.0.1:9000:8000: too many colons in address",
            ),
            (
                "[::1",
                "8000",
                b"Unknown error: listen tcp: address [::1:8000: missing ']' in address",
            ),
            (
                "[::1]x",
                "8000",
                b"Unknown error: listen tcp: address [::1]x:8000: missing port in address",
            ),
            (
                "a[b",
                "8000",
                b"Unknown error: listen tcp: address a[b:8000: unexpected '[' in address",
            ),
            (
                "192.0.2.1",
                "8000",
                b"Unknown error: listen tcp 192.0.2.1:8000: bind: cannot assign requested address",
            ),
            (
                "[::ffff:192.0.2.1]",
                "0080",
                b"Unknown error: listen tcp 192.0.2.1:80: bind: cannot assign requested address",
            ),
        ]
        for address, port, line in rows:
            with self.subTest(address=address, port=port):
                self.check(address, port, line)


class Names(unittest.TestCase):
    """Names resolved only from a private hosts file."""

    @classmethod
    def setUpClass(cls):
        cls.confined = Confined()
        cls.reason = cls.confined.usable()

    @classmethod
    def tearDownClass(cls):
        cls.confined.dir.cleanup()

    def setUp(self):
        if self.reason:
            self.skipTest(self.reason)

    def test_unknown_name_is_no_such_host(self):
        p = run(self.confined.wrap + [BIN, "-b", "nonexistent.invalid", "8000"])
        self.assertEqual(
            p.stdout,
            banner("nonexistent.invalid", "8000")
            + b"Unknown error: listen tcp: lookup nonexistent.invalid: no such host\n",
        )
        self.assertEqual(p.returncode, 1)

    def test_localhost_listens_on_ipv4_only(self):
        with Server(["-b", "localhost"], wrap=self.confined.wrap) as s:
            self.assertEqual(get(s, "/").status, 200)
            self.assertTrue(refused("::1", s.port))

    def test_first_ipv4_address_of_a_name(self):
        with ProbedServer(args=["-b", "both.invalid"], wrap=self.confined.wrap) as s:
            self.assertEqual(get(s, "/").status, 200)
            self.assertTrue(refused("::1", s.port))

    def test_ipv6_only_name(self):
        port = free_port(socket.AF_INET6, "::1")
        with ProbedServer(
            probe="::1", args=["-b", "only6.invalid", str(port)], port=port, wrap=self.confined.wrap
        ) as s:
            self.assertEqual(get(s, "/", host="::1").status, 200)
            self.assertTrue(refused("127.0.0.1", port))


LOG = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:(\d+): "
    r"accept4: too many open files; retrying in (\w+)\n$"
)


class SoftLimitReachedAndRaised(unittest.TestCase):
    """The soft limit on open files set to what the server holds, so that the
    next accept finds no descriptor left; raising it again frees one up."""

    def lowest_free_descriptor(self, server):
        """Once the server holds no connection (bounded wait): the lowest
        descriptor number it has free, which is the soft limit that leaves it
        none to open."""
        fd_dir = "/proc/%d/fd" % server.proc.pid
        deadline = time.monotonic() + 10
        while True:
            links = {}
            for name in os.listdir(fd_dir):
                try:
                    links[int(name)] = os.readlink(os.path.join(fd_dir, name))
                except FileNotFoundError:
                    pass
            # The listener is the one socket left once connections are closed.
            sockets = sum(l.startswith("socket:") for l in links.values())
            if sockets == 1 or time.monotonic() > deadline:
                return next(n for n in range(len(links) + 1) if n not in links)
            time.sleep(0.02)

    def run_out(self, server):
        limits = resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE)
        free = self.lowest_free_descriptor(server)
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (free, limits[1]))
        return limits

    def delays(self, server, count):
        lines = server.err.wait_lines(count, timeout=30)
        self.assertGreaterEqual(len(lines), count, lines)
        found = []
        for line in lines:
            m = LOG.match(line.decode())
            self.assertIsNotNone(m, line)
            self.assertEqual(int(m.group(1)), server.port)
            found.append(m.group(2))
        return found

    def test_backoff_then_serving_goes_on(self):
        with Server() as s:
            s.write("a.txt", "hello\n")
            self.assertEqual(get(s, "/a.txt").status, 200)
            limits = self.run_out(s)
            with s.connect() as waiting:
                self.assertEqual(
                    self.delays(s, 10)[:10],
                    ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"],
                )
                resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE, limits)
                # The connection that waited in the backlog is served.
                waiting.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
                self.assertTrue(read_all(waiting).endswith(b"\r\n\r\nhello\n"))
            # A successful accept starts the delays from the beginning; without
            # it they would stay at 1s.
            self.run_out(s)
            logged = len(self.delays(s, 10))
            with s.connect():
                lines = self.delays(s, logged + 1)
                self.assertIn("5ms", lines[10:])


if __name__ == "__main__":
    unittest.main()
