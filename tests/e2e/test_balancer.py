"""Three dovecote processes serving one folder behind HAProxy, run with the example
configuration in doc/: round robin, health checks, and requests sent again
elsewhere when an instance dies."""
import http.client
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import needs, Server, assert_no_sanitizer_report, free_port
from programs import Program, render, which
from test_clients import WGET_MIRROR, display_names, links_of, make_awkward_tree, read_tree

HAPROXY = which("haproxy")
WGET = which("wget")

BOUNDARY = re.compile(rb"\b[0-9a-f]{60}\b")

# What Debian's /etc/haproxy/haproxy.cfg keeps in its global section, without
# the chroot, the user and the daemon mode: HAProxy stays in the foreground as
# the test's child, its command socket in the test's directory.
GLOBAL_CFG = """\
global
    maxconn 4096
    nbthread 2
    stats socket {prefix}/admin.sock mode 600 level admin
"""


def mask(data):
    """Raw reply bytes with the Date value and any multipart boundary masked, and
    the header names in lower case, as HAProxy writes them; nothing else changes."""
    head, _, body = data.partition(b"\r\n\r\n")
    status, _, fields = head.partition(b"\r\n")
    fields = re.sub(rb"(?m)^([^:\r\n]+):", lambda m: m.group(1).lower() + b":", fields)
    fields = re.sub(rb"(?m)^date: [^\r\n]*", b"date: D", fields)
    return BOUNDARY.sub(b"B" * 60, status + b"\r\n" + fields + b"\r\n\r\n" + body)


def files(count):
    """count small files of distinct sizes and contents."""
    return {"f%03d.txt" % i: (b"%03d " % i) * (50 + 37 * i % 400) for i in range(count)}


@needs("haproxy")
class Balanced(unittest.TestCase):
    FILES = files(60)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, "served")
        os.mkdir(self.root)
        self.populate(self.root)
        self.instances = []
        for _ in range(3):
            server = Server(["-b", "127.0.0.1"], cwd=self.root).start()
            self.addCleanup(self.stop_instance, server)
            self.instances.append(server)
        global_cfg = os.path.join(self.tmp.name, "global.cfg")
        with open(global_cfg, "w") as f:
            f.write(GLOBAL_CFG.format(prefix=self.tmp.name))
        for _ in range(5):
            self.port = free_port()
            cfg = os.path.join(self.tmp.name, "dovecote.cfg")
            with open(cfg, "w") as f:
                f.write(
                    render(
                        "haproxy.cfg",
                        [("bind :80", "bind 127.0.0.1:%d" % self.port)]
                        + [
                            ("127.0.0.1:%d" % (8001 + i), "127.0.0.1:%d" % server.port)
                            for i, server in enumerate(self.instances)
                        ],
                    )
                )
            self.haproxy = Program(
                [HAPROXY, "-db", "-f", global_cfg, "-f", cfg], self.tmp.name, "haproxy"
            )
            if self.haproxy.start(self.port):
                break
            # Another program took the port between the probe and HAProxy's bind.
        else:
            raise AssertionError("haproxy did not start: " + self.haproxy.text())
        self.addCleanup(self.haproxy.stop)
        self.assertEqual(self.haproxy.text(), "")  # not a warning about the configuration
        self.base = "http://127.0.0.1:%d" % self.port

    def stop_instance(self, server):
        server.stop()
        assert_no_sanitizer_report(self, server)

    def populate(self, root):
        make_awkward_tree(root)
        with open(os.path.join(root, "notes.txt"), "wb") as f:
            f.write(b"0123456789" * 100)
        for name, data in self.FILES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

    def logged(self, server):
        """The access log lines of one instance so far."""
        return [l.decode("utf-8", "surrogateescape") for l in server.out.lines[1:]]

    def server_states(self):
        """{server name: status} as HAProxy's command socket shows them."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.tmp.name, "admin.sock"))
            s.sendall(b"show stat\n")
            data = b""
            while more := s.recv(65536):
                data += more
        lines = data.decode().splitlines()
        names = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(names, line.split(","))) for line in lines[1:] if line]
        return {
            r["svname"]: r["status"]
            for r in rows
            if r["pxname"] == "dovecote" and r["svname"] != "BACKEND"
        }

    def wait_state(self, name, want, timeout=15.0):
        deadline = time.monotonic() + timeout
        while (state := self.server_states()[name]) != want and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(state, want, name)

    def exchange(self, port, data):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            chunks = []
            while more := s.recv(65536):
                chunks.append(more)
        return b"".join(chunks)

    @needs("wget")
    def test_mirror_through_the_balancer_is_complete(self):
        dest = os.path.join(self.tmp.name, "mirror")
        done = subprocess.run(
            [WGET, *WGET_MIRROR, "-P", dest, self.base + "/"], capture_output=True, timeout=120
        )
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        # wget keeps each listing as index.html; where the tree has none, check it and drop it.
        for here, _, _ in os.walk(dest):
            rel = os.path.relpath(here, dest)
            if not os.path.exists(os.path.join(self.root, rel, "index.html")):
                with open(os.path.join(here, "index.html"), "rb") as f:
                    self.assertEqual(
                        [t for _, t in links_of(f.read())],
                        display_names(os.path.join(self.root, rel)),
                    )
                os.remove(os.path.join(here, "index.html"))
        self.assertEqual(read_tree(dest), read_tree(self.root))
        # Every instance took its share, and the health checks wrote no lines.
        for server in self.instances:
            lines = self.logged(server)
            self.assertGreater(len(lines), 5)
            for line in lines:
                self.assertRegex(line, r'^127\.0\.0\.1 - - \[[^]]+\] "GET /.* HTTP/1\.1" 200 -\n$')

    def test_every_instance_gives_the_same_replies(self):
        cases = [
            ("listing", b"GET /nested/ HTTP/1.1\r\n"),
            ("single range", b"GET /notes.txt HTTP/1.1\r\nRange: bytes=10-19\r\n"),
            ("multipart range", b"GET /notes.txt HTTP/1.1\r\nRange: bytes=0-4,500-504\r\n"),
            ("directory redirect", b"GET /nested?x=1 HTTP/1.1\r\n"),
            ("index redirect", b"GET /site/index.html HTTP/1.1\r\n"),
            ("missing", b"GET /nothing HTTP/1.1\r\n"),
        ]
        for name, start in cases:
            with self.subTest(name):
                request = start + b"Host: localhost\r\nConnection: close\r\n\r\n"
                before = [len(self.logged(s)) for s in self.instances]
                direct = {mask(self.exchange(s.port, request)) for s in self.instances}
                self.assertEqual(len(direct), 1, direct)
                [want] = direct
                # Round robin: three requests in a row reach the three instances.
                for _ in self.instances:
                    self.assertEqual(mask(self.exchange(self.port, request)), want)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and [
                    len(self.logged(s)) for s in self.instances
                ] != [n + 2 for n in before]:
                    time.sleep(0.02)
                self.assertEqual(
                    [len(self.logged(s)) for s in self.instances], [n + 2 for n in before]
                )

    def test_killed_instance_loses_no_request(self):
        names = sorted(self.FILES)
        per_client, clients = 300, 4
        done = [0] * clients
        faults = []

        def client(k):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                for i in range(per_client):
                    name = names[(i * clients + k) % len(names)]
                    conn.request("GET", "/" + name)
                    reply = conn.getresponse()
                    body = reply.read()
                    if (reply.status, body) != (200, self.FILES[name]):
                        faults.append((name, reply.status, body[:80]))
                    done[k] += 1
            except (OSError, http.client.HTTPException) as e:
                faults.append((k, done[k], repr(e)))
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while sum(done) < clients * per_client // 4 and not faults and time.monotonic() < deadline:
            time.sleep(0.005)
        victim = self.instances[1]
        victim.proc.kill()
        victim.proc.wait()
        victim.out.thread.join(10)  # every line it wrote before it died
        served_before = [len(self.logged(s)) for s in self.instances]
        for t in threads:
            t.join(60)
        self.assertEqual(faults, [])
        self.assertEqual(done, [per_client] * clients)
        # The others carried on alone, and the health checks saw the instance go.
        self.assertEqual(len(self.logged(victim)), served_before[1])
        for i in (0, 2):
            self.assertGreater(
                len(self.logged(self.instances[i])), served_before[i] + per_client // 4
            )
        self.wait_state("dovecote2", "DOWN")

        # Started again on its port, it is back in the rotation.
        again = Server(
            ["-b", "127.0.0.1", str(victim.port)], cwd=self.root, port=victim.port
        ).start()
        self.addCleanup(self.stop_instance, again)
        self.wait_state("dovecote2", "UP")
        for _ in self.instances:
            self.assertEqual(
                self.exchange(
                    self.port, b"GET /f001.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                ).partition(b"\r\n\r\n")[2],
                self.FILES["f001.txt"],
            )
        self.assertRegex("".join(again.access_lines(1)), r'"GET /f001.txt HTTP/1.1" 200 -\n$')


if __name__ == "__main__":
    unittest.main()
