"""Server start, a served file with its access log line, listen failures."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN, Server, free_port, get, read_all

TIME = r"\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4} \d\d:\d\d:\d\d"


def banner(address, port):
    return (
        "Serving HTTP on %s port %s (http://%s:%s/) ...\n" % (address, port, address, port)
    ).encode()


def log_line(ip, method, path, proto):
    return r"%s - - \[%s\] \"%s %s %s\" 200 -\n" % (
        re.escape(ip),
        TIME,
        method,
        re.escape(path),
        proto,
    )


def run(args, timeout=30, **kw):
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run(
            [BIN, *args],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
            **kw,
        )


class Banner(unittest.TestCase):
    def test_loopback(self):
        with Server(["-b", "127.0.0.1"]) as s:
            self.assertEqual(s.out.lines[0], banner("127.0.0.1", s.port))

    def test_empty_bind_address_serves_all_interfaces(self):
        with Server(["-b", ""]) as s:
            self.assertEqual(
                s.out.lines[0], b"Serving HTTP on  port %d (http://:%d/) ...\n" % (s.port, s.port)
            )

    def test_port_as_typed(self):
        port = free_port()
        with Server(["-b", "127.0.0.1", "+0%d" % port], port=port) as s:
            self.assertEqual(s.out.lines[0], banner("127.0.0.1", "+0%d" % port))


class Serving(unittest.TestCase):
    def test_file_and_its_log_line(self):
        with Server(["-b", "127.0.0.1"]) as s:
            s.write("docs/a.txt", b"hello\n")
            reply = get(s, "/docs/a.txt")
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.body, b"hello\n")
            self.assertRegex(
                s.access_lines(1)[0],
                "^" + log_line("127.0.0.1", "GET", "/docs/a.txt", "HTTP/1.1") + "$",
            )

    def test_log_lines(self):
        with Server() as s:
            s.write("a b.txt", b"x")
            # Each line is written once its reply is out, by whichever worker
            # served it: wait for one before the next request, to keep order.
            requests = [
                ("/a%20b.txt?q=1", dict(method="HEAD", version="HTTP/1.0")),
                # Refused or missing, it is logged with 200 all the same.
                ("/missing", {}),
                ("/x%0Ay%1B[2J%7F", {}),
                ("/", dict(host="::1")),
            ]
            for n, (target, kw) in enumerate(requests, 1):
                get(s, target, **kw)
                s.access_lines(n)
            lines = s.access_lines(4)
            self.assertEqual(len(lines), 4, lines)
            self.assertRegex(
                lines[0], "^" + log_line("127.0.0.1", "HEAD", "/a b.txt", "HTTP/1.0") + "$"
            )
            self.assertRegex(
                lines[1], "^" + log_line("127.0.0.1", "GET", "/missing", "HTTP/1.1") + "$"
            )
            self.assertRegex(
                lines[2],
                "^" + log_line("127.0.0.1", "GET", r"/x\x0ay\x1b[2J\x7f", "HTTP/1.1") + "$",
            )
            self.assertRegex(lines[3], "^" + log_line("::1", "GET", "/", "HTTP/1.1") + "$")

    def test_log_escapes_what_a_terminal_would_act_on(self):
        # (request target, the path as the line shows it)
        cases = [
            (b"/%C2%9B2J", r"/\xc2\x9b2J"),  # U+009B, CSI on xterm
            (b"/%C2%9D0;title%07", r"/\xc2\x9d0;title\x07"),  # U+009D, OSC
            (b"/%9B2J", r"/\x9b2J"),  # CSI on an 8-bit terminal; not UTF-8
            (b"/%E2%80%AEtxt.exe", r"/\xe2\x80\xaetxt.exe"),  # right-to-left override
            (b"/%E2%81%A6x%E2%81%A9", r"/\xe2\x81\xa6x\xe2\x81\xa9"),  # isolate, pop isolate
            (b"/lit%5Cx0a", r"/lit\x5cx0a"),  # not the same line as /lit%0A
            (b"/lit%0A", r"/lit\x0a"),
            (b"/caf%C3%A9%20%22q%22'", '/caf\u00e9 "q"\''),  # as received
        ]
        with Server(["-b", "127.0.0.1"]) as s:
            for n, (target, _) in enumerate(cases, 1):
                with s.connect() as c:
                    c.sendall(
                        b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                    )
                    read_all(c)
                s.access_lines(n)
            lines = s.access_lines(len(cases))
        self.assertEqual(len(lines), len(cases), lines)
        for (target, logged), line in zip(cases, lines):
            with self.subTest(target=target):
                self.assertRegex(line, "^" + log_line("127.0.0.1", "GET", logged, "HTTP/1.1") + "$")

    def test_directory_prefix_is_joined_as_typed(self):
        with tempfile.TemporaryDirectory() as cwd:
            os.makedirs(os.path.join(cwd, "www/docs"))
            with open(os.path.join(cwd, "www/docs/a.txt"), "wb") as f:
                f.write(b"in www\n")
            with Server(["-b", "127.0.0.1", "-d", "www", "-p", "2.0"], cwd=cwd) as s:
                reply = get(s, "/docs/a.txt")
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, b"in www\n")

    # The worker threads block SIGPIPE (sendfile to a gone peer raises it) and
    # they write the access log; the process must end by the signal all the same.
    def test_broken_stdout_pipe_ends_the_process_by_its_signal(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as cwd:
            proc = subprocess.Popen(
                [BIN, "-b", "127.0.0.1", str(port)],
                cwd=cwd,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
            )
            try:
                self.assertEqual(proc.stdout.readline(), banner("127.0.0.1", port))
                # Nobody reads the access log any more.
                proc.stdout.close()
                for _ in range(500):
                    try:
                        c = socket.create_connection(("127.0.0.1", port), timeout=10)
                        break
                    except ConnectionRefusedError:
                        time.sleep(0.02)
                with c:
                    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    read_all(c)
                try:
                    status = proc.wait(10)
                except subprocess.TimeoutExpired:
                    status = None
                self.assertEqual(status, -signal.SIGPIPE)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()

    def pipelined(self, s, count):
        """count kept-alive requests on one connection, their replies read whole."""
        s.write("a.txt", b"hello\n")
        with s.connect() as c:
            c.sendall(
                b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" * (count - 1)
                + b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            )
            self.assertEqual(read_all(c).count(b"\r\n\r\nhello\n"), count)

    # Every reply that went out has its access log line written before a
    # termination signal ends the process, and it still ends by the signal.
    def test_termination_signals_end_the_process_after_its_log_lines(self):
        burst = 3000
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), Server(["-b", "127.0.0.1"]) as s:
                s.write("a.txt", b"hello\n")
                got = b""
                with s.connect() as c:
                    c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" * burst)
                    # The signal comes while the replies are still being sent.
                    while got.count(b"hello\n") < 50:
                        got += c.recv(65536)
                    s.proc.send_signal(sig)
                    try:
                        while chunk := c.recv(65536):
                            got += chunk
                    except ConnectionResetError:
                        pass
                self.assertEqual(s.proc.wait(10), -sig)
                s.out.thread.join(5)
                replies = got.count(b"\r\n\r\nhello\n")
                lines = s.access_lines(burst, timeout=0.5)
                # A reply can have gone out just before the signal, while its
                # line was still being made.
                self.assertGreaterEqual(len(lines), replies - 1)
                self.assertLessEqual(len(lines), burst)
                for line in lines:
                    self.assertRegex(
                        line, "^" + log_line("127.0.0.1", "GET", "/a.txt", "HTTP/1.1") + "$"
                    )
                self.assertEqual(s.err.lines, [])

    def test_an_ignored_hang_up_stays_ignored(self):
        ignore = lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)
        with Server(["-b", "127.0.0.1"], preexec_fn=ignore) as s:
            s.proc.send_signal(signal.SIGHUP)
            self.pipelined(s, 3)
            self.assertEqual(len(s.access_lines(3)), 3)
            self.assertIsNone(s.proc.poll())


class ListenFailures(unittest.TestCase):
    def check(self, args, address, port, line, **kw):
        p = run(args, **kw)
        self.assertEqual(p.stdout, banner(address, port) + line + b"\n")
        self.assertEqual(p.returncode, 1)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.check(
                ["-b", "127.0.0.1", str(port)],
                "127.0.0.1",
                port,
                b"OSError: [Errno 98] Address already in use",
            )

    def test_port_out_of_range(self):
        for port in ("70000", "+70000"):
            self.check(
                ["-b", "127.0.0.1", port],
                "127.0.0.1",
                port,
                b"socket.gaierror: [Errno -8] Servname not supported for ai_socktype",
            )

    def test_permission_denied(self):
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 80:
                self.skipTest("unprivileged users may bind port 80 here")
        if os.geteuid() != 0:
            argv = []
        else:
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        with tempfile.TemporaryDirectory() as cwd:
            os.chmod(cwd, 0o755)
            p = subprocess.run(
                argv + [BIN, "-b", "127.0.0.1", "80"],
                cwd=cwd,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=30,
            )
        self.assertEqual(
            p.stdout, banner("127.0.0.1", "80") + b"PermissionError: [Errno 13] Permission denied\n"
        )
        self.assertEqual(p.returncode, 1)

    def test_other_failures_are_reported_whole(self):
        self.check(
            ["-b", "::1", "8000"],
            "::1",
            "8000",
            b"Unknown error: listen tcp: address ::1:8000: too many colons in address",
        )


if __name__ == "__main__":
    unittest.main()
