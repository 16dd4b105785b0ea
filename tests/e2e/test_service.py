"""The systemd unit that cmake --install lays out: systemd's own checks of it
offline (systemd is not needed as PID 1), and its system call filter against
every call the server makes under strace."""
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

from harness import needs, BIN, Server, read_all, sanitizer_report
from programs import children, which

SYSTEMD_ANALYZE = which("systemd-analyze")
STRACE = which("strace")
CMAKE = which("cmake")
BUILD = os.path.dirname(os.path.abspath(BIN))
UNIT = "dovecote@.service"


def install(prefix):
    done = subprocess.run(
        [CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, timeout=120
    )
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    return os.path.join(prefix, "lib", "systemd", "system")


def service_settings(path):
    """[(key, value)] of the unit's [Service] section, in order."""
    settings, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif line and not line.startswith("#") and section == "[Service]":
                key, _, value = line.partition("=")
                settings.append((key, value))
    return settings


_groups = {}


def expand(name):
    """The system calls that a filter entry names: a call, or a @group with its
    nested groups, as this systemd defines them."""
    if not name.startswith("@"):
        return {name}
    if name not in _groups:
        done = subprocess.run(
            [SYSTEMD_ANALYZE, "syscall-filter", name],
            capture_output=True,
            text=True,
            timeout=60,
            check=True,
        )
        members = set()
        for line in done.stdout.splitlines()[1:]:
            line = line.strip()
            if line and not line.startswith("#"):
                members |= expand(line)
        _groups[name] = members
    return _groups[name]


def allowed_calls(settings):
    """The calls that the unit's SystemCallFilter= lines allow, merged as systemd
    merges them: the first line an allow list, each later line adding to it or,
    with ~, taking from it."""
    allowed = None
    for key, value in settings:
        if key != "SystemCallFilter":
            continue
        deny = value.startswith("~")
        names = set().union(*(expand(n) for n in value.lstrip("~").split()))
        if allowed is None:
            assert not deny, "the filter should be an allow list"
            allowed = names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


@needs("cmake")
@unittest.skipUnless(
    os.path.exists(os.path.join(BUILD, "cmake_install.cmake")),
    "the binary does not sit in a CMake build directory",
)
class Unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.prefix = tmp.name
        cls.units = install(cls.prefix)
        cls.unit = os.path.join(cls.units, UNIT)
        cls.settings = service_settings(cls.unit)

    def test_installed_under_lib_systemd_system_naming_the_installed_binary(self):
        self.assertEqual(os.listdir(self.units), [UNIT])
        [start] = [v for k, v in self.settings if k == "ExecStart"]
        self.assertEqual(
            start,
            os.path.join(self.prefix, "bin", "dovecote") + " -b ${ADDRESS} -d ${DIRECTORY} ${PORT}",
        )
        # The instance name is the directory (%f: unescaped, with a leading slash).
        self.assertIn(("Environment", "DIRECTORY=%f"), self.settings)

    def test_sandbox(self):
        settings = dict(self.settings)
        for key, value in [
            ("DynamicUser", "yes"),
            ("NoNewPrivileges", "yes"),
            ("ProtectSystem", "strict"),
            ("PrivateDevices", "yes"),
            ("PrivateTmp", "yes"),
            ("RestrictAddressFamilies", "AF_INET AF_INET6"),
        ]:
            with self.subTest(key):
                self.assertEqual(settings.get(key), value)

    @needs("systemd-analyze")
    def test_systemd_analyze_verify_finds_nothing(self):
        for instance in ("dovecote@srv-www.service", r"dovecote@srv-my\x2dfiles.service"):
            with self.subTest(instance):
                # verify also looks the Documentation= page up, in the installed tree.
                env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share", "man"))
                done = subprocess.run(
                    [SYSTEMD_ANALYZE, "verify", os.path.join(self.units, instance)],
                    capture_output=True,
                    env=env,
                    timeout=60,
                )
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))

    @needs("systemd-analyze")
    def test_systemd_rates_the_sandbox_ok(self):
        # systemd-analyze rates the exposure from 0 (none) to 100; "OK" ends at 20.
        done = subprocess.run(
            [
                SYSTEMD_ANALYZE,
                "security",
                "--offline=yes",
                "--threshold=20",
                "--no-pager",
                os.path.join(self.units, "dovecote@srv-www.service"),
            ],
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(
            done.stdout, r"Overall exposure level for dovecote@srv-www.service: 1?\d\.\d OK"
        )

    @needs("systemd-analyze")
    @needs("strace")
    def test_filter_allows_every_call_the_server_makes(self):
        allowed = allowed_calls(self.settings)
        for name in (
            "io_uring_setup",
            "io_uring_enter",
            "io_uring_register",
            "sendfile",
            "accept4",
        ):
            self.assertIn(name, allowed)
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            made = traced_run(trace)
        self.assertIn("sendfile", made)  # the trace saw the serving, not only the start
        self.assertEqual(sorted(made - allowed), [])


def exercise(server):
    """Every kind of work the server does: files whole and in ranges, listings
    short and chunked, redirects, conditionals, refusals, a client that goes
    away mid-reply, many clients at once, and running out of descriptors."""
    requests = [
        b"GET /notes.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"HEAD /notes.txt HTTP/1.0\r\n\r\n",
        b"GET /notes.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=2-5\r\nConnection: close\r\n\r\n",
        b"GET /notes.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1,4-6\r\nConnection: close\r\n\r\n",
        b"GET /notes.txt HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
        b"Connection: close\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /many/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /many HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /site/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /pipe HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /%2e%2e/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"BREW / HTTP/3.0\r\n\r\n",
        b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /big.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    ]
    for request in requests:
        assert server.exchange(request).startswith(b"HTTP/1.")
    # Kept alive, and read late: the server waits for the socket to drain.
    with server.connect() as s:
        s.sendall(
            b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\nGET /notes.txt HTTP/1.1\r\nHost: a\r\n"
            b"Connection: close\r\n\r\n"
        )
        time.sleep(0.3)
        read_all(s)
    # Gone in the middle of a large reply.
    with server.connect() as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
        s.recv(1000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    # Many clients at once.
    threads = [
        threading.Thread(target=lambda: [server.exchange(requests[i % 8]) for i in range(20)])
        for _ in range(16)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    # More connections than descriptors: accepting fails, waits and retries.
    idle = [server.connect() for _ in range(150)]
    assert b"http: Accept error: " in b"".join(server.err.wait_lines(1))
    for s in idle:
        s.close()
    assert server.exchange(requests[0]).startswith(b"HTTP/1.1 200 OK")


def traced_run(trace):
    """The names of the system calls that the server made, under strace -f, while
    serving a tree through exercise(), with its host name looked up (-b localhost)."""
    root = os.path.dirname(trace)
    www = os.path.join(root, "www")
    os.makedirs(os.path.join(www, "many"))
    os.makedirs(os.path.join(www, "site"))
    with open(os.path.join(www, "notes.txt"), "wb") as f:
        f.write(b"0123456789" * 10)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(os.urandom(8 << 20))
    with open(os.path.join(www, "site", "index.html"), "wb") as f:
        f.write(b"<p>site\n")
    for i in range(300):
        with open(os.path.join(www, "many", "entry-%03d.txt" % i), "wb") as f:
            f.write(b"x")
    os.mkfifo(os.path.join(www, "pipe"))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

    server = Server(
        ["-b", "localhost", "-d", www],
        cwd=root,
        wrap=[STRACE, "-f", "-qq", "-o", trace],
        preexec_fn=few_descriptors,
    )
    server.start()
    try:
        exercise(server)
    finally:
        # Ended as systemd ends it: SIGTERM to the server itself; strace then exits.
        for pid in children(server.proc.pid):
            os.kill(pid, signal.SIGTERM)
        server.proc.wait(30)
        server.stop()
    if sanitizer_report(server) is not None:
        raise AssertionError(
            "sanitizer report on the server's stderr: %r" % sanitizer_report(server)
        )
    made = set()
    with open(trace) as f:
        for line in f:
            m = re.match(r"\d+ +(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
            if m:
                made.add(m.group(1))
    return made


if __name__ == "__main__":
    unittest.main()
