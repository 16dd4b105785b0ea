"""dovecote behind nginx terminating TLS, run with the example site file in doc/.

curl speaks HTTPS to nginx with a certificate made by openssl for the test;
nginx passes the requests to dovecote on the loopback."""
import hashlib
import os
import re
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import Server, free_port, get, multipart_body, needs, sanitizer_report
from programs import Program, make_certificate, render, which

NGINX = which("nginx")
OPENSSL = which("openssl")
CURL = which("curl")
# curl quiet but for errors, and never through a proxy from the environment.
CURL_QUIET = [CURL, "--silent", "--show-error", "--noproxy", "*"]

MTIME = 1700000000  # Tue, 14 Nov 2023 22:13:20 GMT
NOTES = bytes(range(ord("a"), ord("z") + 1)) * 40
BIG = 128 << 20  # far more than every socket buffer between dovecote and the client can hold
BLOCK = os.urandom(1 << 20)

# What Debian's /etc/nginx/nginx.conf puts around the sites it includes, with
# every file that nginx writes moved into the test's directory.
MAIN_CONF = """\
daemon off;
master_process on;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log notice;

events {{
    worker_connections 256;
}}

http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    access_log {prefix}/access.log;
    gzip on;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;

    include {prefix}/dovecote.conf;
}}
"""


@needs("nginx")
@needs("openssl")
class BehindNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.root = os.path.join(tmp.name, "served")
        cls.prefix = os.path.join(tmp.name, "nginx")
        os.mkdir(cls.root)
        os.mkdir(cls.prefix)
        # nginx's workers drop root for nobody, and must reach their temporary files.
        os.chmod(tmp.name, 0o755)
        cls.populate(cls.root)
        cls.cert, key = make_certificate(tmp.name)
        cls.dovecote = Server(["-b", "127.0.0.1"], cwd=cls.root).start()
        cls.addClassCleanup(cls.stop_dovecote)
        for _ in range(5):
            cls.port = free_port()
            with open(os.path.join(cls.prefix, "dovecote.conf"), "w") as f:
                f.write(
                    render(
                        "nginx-site.conf",
                        [
                            ("server 127.0.0.1:8000;", "server 127.0.0.1:%d;" % cls.dovecote.port),
                            ("listen 443 ssl http2;", "listen 127.0.0.1:%d ssl http2;" % cls.port),
                            ("listen [::]:443 ssl http2;", ""),
                            ("/etc/ssl/certs/files.example.org.pem", cls.cert),
                            ("/etc/ssl/private/files.example.org.key", key),
                        ],
                    )
                )
            conf = os.path.join(cls.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(MAIN_CONF.format(prefix=cls.prefix))
            cls.nginx = Program(
                [
                    NGINX,
                    "-p",
                    cls.prefix + "/",
                    "-e",
                    os.path.join(cls.prefix, "error.log"),
                    "-c",
                    conf,
                ],
                tmp.name,
                "nginx",
            )
            if cls.nginx.start(cls.port):
                break
            # Another program took the port between the probe and nginx's bind.
        else:
            raise AssertionError("nginx did not start: " + cls.nginx.text())
        cls.addClassCleanup(cls.nginx.stop)
        cls.base = "https://127.0.0.1:%d" % cls.port

    @classmethod
    def stop_dovecote(cls):
        cls.dovecote.stop()
        line = sanitizer_report(cls.dovecote)
        if line is not None:
            raise AssertionError("sanitizer report on dovecote's stderr: %r" % line)

    @staticmethod
    def populate(root):
        with open(os.path.join(root, "notes.txt"), "wb") as f:
            f.write(NOTES)
        os.utime(os.path.join(root, "notes.txt"), (MTIME, MTIME))
        with open(os.path.join(root, "blob.bin"), "wb") as f:
            f.write(os.urandom(3 << 20))
        with open(os.path.join(root, "big.bin"), "wb") as f:
            for _ in range(BIG // len(BLOCK)):
                f.write(BLOCK)
        # More entries than fit in 2 KiB, so that dovecote sends the listing chunked.
        os.mkdir(os.path.join(root, "docs"))
        for i in range(100):
            with open(os.path.join(root, "docs", "chapter-%03d.txt" % i), "w") as f:
                f.write("chapter %d\n" % i)

    def setUp(self):
        self.log_from = len(self.dovecote.out.lines)
        self.error_log = os.path.join(self.prefix, "error.log")
        self.error_from = os.path.getsize(self.error_log)

    def tearDown(self):
        with open(self.error_log, "rb") as f:
            f.seek(self.error_from)
            new = f.read().decode("utf-8", "replace")
        self.assertNotRegex(new, r"\[(error|crit|alert|emerg)\]")

    def dovecote_lines(self, count):
        """The access log lines that dovecote wrote during this test, once count have come."""
        lines = self.dovecote.out.wait_lines(self.log_from + count)
        return [l.decode() for l in lines[self.log_from :]]

    def curl(self, path, *args):
        """(status, {lower-case field: value}, body, curl's --write-out text) of one transfer."""
        with tempfile.TemporaryDirectory() as out:
            head, body = os.path.join(out, "head"), os.path.join(out, "body")
            done = subprocess.run(
                [
                    *CURL_QUIET,
                    "--cacert",
                    self.cert,
                    "-D",
                    head,
                    "-o",
                    body,
                    "--write-out",
                    "%{http_code} %{url_effective}",
                    *args,
                    self.base + path,
                ],
                capture_output=True,
                timeout=60,
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(head, "rb") as f:
                # With redirects followed, the last head is the last reply's.
                block = f.read().rstrip(b"\r\n").split(b"\r\n\r\n")[-1]
            fields = {}
            for line in block.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            data = b""
            if os.path.exists(body):
                with open(body, "rb") as f:
                    data = f.read()
            code, url = done.stdout.decode().split(" ", 1)
            return int(code), fields, data, url

    @needs("curl")
    def test_file_is_byte_identical(self):
        status, fields, body, _ = self.curl("/blob.bin")
        self.assertEqual(status, 200)
        with open(os.path.join(self.root, "blob.bin"), "rb") as f:
            want = f.read()
        self.assertEqual(fields["content-length"], str(len(want)))
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(want).hexdigest())

    @needs("curl")
    def test_single_range(self):
        status, fields, body, _ = self.curl("/notes.txt", "--range", "100-199")
        self.assertEqual(
            (status, fields["content-range"], body), (206, "bytes 100-199/1040", NOTES[100:200])
        )

    @needs("curl")
    def test_multipart_range(self):
        status, fields, body, _ = self.curl("/notes.txt", "--range", "0-9,500-509")
        self.assertEqual(status, 206)
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", fields["content-type"])
        self.assertIsNotNone(m, fields["content-type"])
        boundary = m.group(1).encode()
        self.assertEqual(
            body,
            multipart_body(boundary, b"text/plain; charset=utf-8", NOTES, [(0, 9), (500, 509)]),
        )

    @needs("curl")
    def test_not_modified(self):
        status, fields, body, _ = self.curl(
            "/notes.txt", "--time-cond", "Tue, 14 Nov 2023 22:13:20 GMT"
        )
        self.assertEqual(
            (status, fields["last-modified"], body), (304, "Tue, 14 Nov 2023 22:13:20 GMT", b"")
        )

    @needs("curl")
    def test_listing_is_dovecotes_own(self):
        status, fields, body, _ = self.curl("/docs/")
        self.assertEqual((status, fields["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(body, get(self.dovecote, "/docs/").body)
        self.assertIn(b'<a href="chapter-099.txt">chapter-099.txt</a>', body)

    @needs("curl")
    def test_directory_redirect_resolves_through_the_proxy(self):
        status, fields, _, _ = self.curl("/docs")
        self.assertEqual((status, fields["location"]), (301, "docs/"))
        status, _, body, url = self.curl("/docs", "--location")
        self.assertEqual((status, url), (200, self.base + "/docs/"))
        self.assertEqual(body, get(self.dovecote, "/docs/").body)

    @needs("curl")
    def test_access_logs_show_each_hop(self):
        # The client comes from another loopback address than nginx's own.
        done = subprocess.run(
            [
                CURL,
                "--silent",
                "--noproxy",
                "*",
                "--cacert",
                self.cert,
                "--interface",
                "127.0.0.3",
                "-o",
                os.devnull,
                self.base + "/notes.txt",
            ],
            capture_output=True,
            timeout=60,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        [line] = self.dovecote_lines(1)
        self.assertRegex(line, r'^127\.0\.0\.1 - - \[[^]]+\] "GET /notes.txt HTTP/1.1" 200 -\n$')
        with open(os.path.join(self.prefix, "access.log")) as f:
            self.assertRegex(
                f.read().splitlines()[-1],
                r'^127\.0\.0\.3 - - \[.*\] "GET /notes.txt HTTP/2.0" 200 ',
            )

    def test_large_file_streams_at_the_clients_pace(self):
        context = ssl.create_default_context(cafile=self.cert)
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        raw.settimeout(30)
        raw.connect(("127.0.0.1", self.port))
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or len(data) < 2 * len(BLOCK):
                more = s.recv(1 << 16)
                self.assertTrue(more, "closed after %d bytes" % len(data))
                data += more
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertIn(b"\r\nContent-Length: %d\r\n" % BIG, head)
            # The client stops reading. Had nginx taken the file in, dovecote would
            # have sent all of it by now and logged the request.
            time.sleep(1.5)
            self.assertEqual(self.dovecote.out.lines[self.log_from :], [])
            got = len(body)
            digest = hashlib.sha256(body)
            while more := s.recv(1 << 20):
                digest.update(more)
                got += len(more)
        self.assertEqual(got, BIG)
        self.assertEqual(
            digest.hexdigest(), hashlib.sha256(BLOCK * (BIG // len(BLOCK))).hexdigest()
        )
        [line] = self.dovecote_lines(1)
        self.assertIn('"GET /big.bin HTTP/1.1" 200 -', line)


if __name__ == "__main__":
    unittest.main()
