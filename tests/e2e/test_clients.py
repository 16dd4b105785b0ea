"""Real clients on loopback: curl, wget, aria2c and headless Chromium.

Each client's tests are skipped when the client is not installed; .ci/run installs them all
and sets DOVECOTE_REQUIRE_CLIENTS=1, which makes a missing client fail its tests instead."""
import collections
import hashlib
import html
import html.parser
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
from urllib.parse import quote, unquote, urljoin, urlsplit

from harness import Server, multipart_body, needs

CURL = shutil.which("curl")
# curl quiet but for errors, and never through a proxy from the environment.
CURL_QUIET = [CURL, "--silent", "--show-error", "--noproxy", "*"]
WGET = shutil.which("wget")
ARIA2C = shutil.which("aria2c")
CHROMIUM = shutil.which("chromium")
FFMPEG = shutil.which("ffmpeg")

MTIME = 1700000000  # Tue, 14 Nov 2023 22:13:20 GMT
LETTERS = bytes(range(ord("a"), ord("z") + 1)) * 40
NOTES = LETTERS[:1000]

# Names that every layer between the disk and a client's disk has to carry unchanged: the
# listing's escaping, the client's URL resolution and its choice of local file names.
AWKWARD_FILES = {
    "with space.txt": b"space\n",
    "a&b.txt": b"ampersand\n",
    "100%.txt": b"percent\n",
    "hash#tag.txt": b"hash\n",
    "what?.txt": b"question mark\n",
    "x:y.txt": b"colon\n",
    "it's.txt": b"apostrophe\n",
    'say "hi".txt': b"double quotes\n",
    "<angle>.txt": b"angle brackets\n",
    "back\\slash.txt": b"backslash\n",
    "*": b"star\n",
    "naïve café.txt": b"latin\n",
    "日本語.txt": b"cjk\n",
    ".hidden": b"leading dot\n",
    "..two": b"two leading dots\n",
    ".dotdir/inner.txt": b"inside a dot directory\n",
    "nested/one.txt": b"one\n",
    "nested/deeper/two & more.txt": b"two\n",
    "nested/deeper/dir?#%/three.txt": b"three\n",
    "site/index.html": b'<!doctype html>\n<a href="about.txt">about</a>\n',
    "site/about.txt": b"about\n",
}
AWKWARD_EMPTY_DIRS = ("empty",)
AWKWARD_LINKS = {"shortcut": "nested"}  # a symbolic link to a directory


def make_awkward_tree(root):
    for name, data in AWKWARD_FILES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for name in AWKWARD_EMPTY_DIRS:
        os.makedirs(os.path.join(root, name))
    for name, target in AWKWARD_LINKS.items():
        os.symlink(target, os.path.join(root, name))


def read_tree(root):
    """Every directory and file under root as a client sees them: symbolic links followed."""
    dirs, files = set(), {}
    for here, _, names in os.walk(root, followlinks=True):
        rel = os.path.relpath(here, root)
        if rel != ".":
            dirs.add(rel)
        for name in names:
            with open(os.path.join(here, name), "rb") as f:
                files[os.path.normpath(os.path.join(rel, name))] = f.read()
    return dirs, files


def display_names(directory):
    """The entries a listing of directory shows, in its order: byte order, "/" after a directory."""
    names = sorted(os.listdir(directory), key=os.fsencode)
    return [
        n + "/"
        if os.path.isdir(os.path.join(directory, n))
        and not os.path.islink(os.path.join(directory, n))
        else n
        for n in names
    ]


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []  # (href, text)
        self._href = None

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._href, self._text = dict(attrs).get("href"), []

    def handle_data(self, data):
        if self._href is not None:
            self._text.append(data)

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links.append((self._href, "".join(self._text)))
            self._href = None


def links_of(page):
    parser = Links()
    parser.feed(page.decode("utf-8") if isinstance(page, bytes) else page)
    parser.close()
    return parser.links


OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(url):
    """GET with redirects followed; returns (final URL, body)."""
    with OPENER.open(url, timeout=30) as reply:
        return reply.geturl(), reply.read()


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def kill_group(proc):
    """Ends the process group that proc leads (it was started in a session of its own)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def shut_write(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def parse_headers(block):
    """A raw head (status line and fields) as (status line, {lower-case name: value})."""
    lines = block.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
    return lines[0], fields


class ServedTree(unittest.TestCase):
    """One server on 127.0.0.1 per test, in a fresh directory that populate fills."""

    server_args = ("-b", "127.0.0.1")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, "served")
        os.mkdir(self.root)
        self.populate(self.root)
        self.server = Server(self.server_args, cwd=self.root).start()
        self.addCleanup(self.server.stop)
        self.base = "http://127.0.0.1:%d" % self.server.port

    def populate(self, root):
        pass

    def scratch(self, name):
        return os.path.join(self.tmp.name, name)


@needs("curl")
class Curl(ServedTree):
    def populate(self, root):
        with open(os.path.join(root, "notes.txt"), "wb") as f:
            f.write(NOTES)
        os.utime(os.path.join(root, "notes.txt"), (MTIME, MTIME))
        with open(os.path.join(root, "blob.bin"), "wb") as f:
            f.write(os.urandom(300000))
        os.mkdir(os.path.join(root, "docs"))

    def curl(self, *args):
        done = subprocess.run(
            [CURL, "--silent", "--show-error", "--noproxy", "*", *args],
            capture_output=True,
            timeout=60,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def get(self, path, *args):
        """(status line, fields, body) of one curl transfer."""
        head, body = self.scratch("head"), self.scratch("body")
        for name in (head, body):
            if os.path.exists(name):
                os.remove(name)
        self.curl("-D", head, "-o", body, *args, self.base + path)
        with open(head, "rb") as f:
            status_line, fields = parse_headers(f.read().rstrip(b"\r\n"))
        if not os.path.exists(body):  # curl makes no output file for a reply without body bytes
            return status_line, fields, b""
        with open(body, "rb") as f:
            return status_line, fields, f.read()

    def test_whole_file(self):
        status_line, fields, body = self.get("/blob.bin")
        self.assertEqual(status_line, "HTTP/1.1 200 OK")
        self.assertEqual(fields["content-length"], "300000")
        with open(os.path.join(self.root, "blob.bin"), "rb") as f:
            self.assertEqual(body, f.read())

    def test_head(self):
        status_line, fields, body = self.get("/notes.txt", "--head")
        self.assertEqual(status_line, "HTTP/1.1 200 OK")
        self.assertEqual(fields["content-length"], "1000")
        self.assertEqual(fields["accept-ranges"], "bytes")
        self.assertEqual(fields["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT")
        # curl's output file holds the head again for --head: no body bytes follow it.
        self.assertTrue(body.endswith(b"\r\n\r\n"), body)
        self.assertRegex(self.server.access_lines(1)[0], r'"HEAD /notes.txt HTTP/1.1" 200 -\n$')

    def test_single_range(self):
        status_line, fields, body = self.get("/notes.txt", "--range", "100-199")
        self.assertEqual(status_line, "HTTP/1.1 206 Partial Content")
        self.assertEqual(fields["content-range"], "bytes 100-199/1000")
        self.assertEqual(body, NOTES[100:200])

    def test_multipart_range(self):
        _, whole, _ = self.get("/notes.txt", "--head")
        status_line, fields, body = self.get("/notes.txt", "--range", "0-9,500-509")
        self.assertEqual(status_line, "HTTP/1.1 206 Partial Content")
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", fields["content-type"])
        self.assertIsNotNone(m, fields["content-type"])
        boundary, part_type = m.group(1).encode(), whole["content-type"].encode()
        self.assertEqual(body, multipart_body(boundary, part_type, NOTES, [(0, 9), (500, 509)]))
        self.assertEqual(fields["content-length"], str(len(body)))

    def test_if_modified_since(self):
        cases = [
            ("same second", "Tue, 14 Nov 2023 22:13:20 GMT", "HTTP/1.1 304 Not Modified", b""),
            ("later", "Wed, 15 Nov 2023 08:00:00 GMT", "HTTP/1.1 304 Not Modified", b""),
            ("a second earlier", "Tue, 14 Nov 2023 22:13:19 GMT", "HTTP/1.1 200 OK", NOTES),
        ]
        for name, date, want_status, want_body in cases:
            with self.subTest(name):
                status_line, fields, body = self.get("/notes.txt", "--time-cond", date)
                self.assertEqual(status_line, want_status)
                self.assertEqual(body, want_body)
                self.assertEqual(fields["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT")

    def test_kept_alive_connection_serves_several_urls(self):
        paths = ["/", "/docs", "/missing", "/notes.txt", "/docs/"]
        args = []
        for path in paths:
            args += ["-o", os.devnull, self.base + path]
        done = self.curl("--verbose", "--write-out", "%{http_code}\n", *args)
        self.assertEqual(done.stdout, b"200\n301\n404\n200\n200\n")
        self.assertEqual(
            done.stderr.count(b"Re-using existing connection"),
            len(paths) - 1,
            done.stderr.decode(errors="replace"),
        )
        lines = self.server.access_lines(len(paths))
        self.assertEqual([l.split('"')[1] for l in lines], ["GET %s HTTP/1.1" % p for p in paths])

    def test_http10(self):
        done = self.curl(
            "--http1.0", "--verbose", "-o", self.scratch("body"), self.base + "/notes.txt"
        )
        self.assertIn(b"> GET /notes.txt HTTP/1.0\r\n", done.stderr)
        self.assertIn(b"< HTTP/1.0 200 OK\r\n", done.stderr)
        self.assertNotIn(b"< Connection:", done.stderr)
        with open(self.scratch("body"), "rb") as f:
            self.assertEqual(f.read(), NOTES)
        self.assertRegex(
            self.server.access_lines(1)[0],
            r'^127\.0\.0\.1 - - \[[^]]+\] "GET /notes.txt HTTP/1.0" 200 -\n$',
        )

    def test_http10_keep_alive_reuses_the_connection(self):
        done = self.curl(
            "--http1.0",
            "--verbose",
            "-H",
            "Connection: keep-alive",
            "-o",
            os.devnull,
            self.base + "/notes.txt",
            "-o",
            os.devnull,
            self.base + "/",
        )
        self.assertIn(b"< Connection: keep-alive\r\n", done.stderr)
        self.assertEqual(
            done.stderr.count(b"Re-using existing connection"),
            1,
            done.stderr.decode(errors="replace"),
        )


@needs("curl")
@unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback on this machine")
class CurlIPv6(ServedTree):
    server_args = ()  # the default wildcard: one socket for IPv4 and IPv6 clients

    def populate(self, root):
        with open(os.path.join(root, "notes.txt"), "wb") as f:
            f.write(NOTES)

    def test_both_loopbacks_on_the_default_wildcard(self):
        for count, (host, ip) in enumerate((("[::1]", "::1"), ("127.0.0.1", "127.0.0.1")), 1):
            with self.subTest(host):
                done = subprocess.run(
                    [
                        *CURL_QUIET,
                        "--globoff",
                        "http://%s:%d/notes.txt" % (host, self.server.port),
                    ],
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual((done.returncode, done.stdout), (0, NOTES), done.stderr)
                line = self.server.access_lines(count)[-1]
                self.assertRegex(
                    line, r'^%s - - \[[^]]+\] "GET /notes.txt HTTP/1.1" 200 -\n$' % re.escape(ip)
                )


# wget needs three options to keep names as they are on disk:
#  --restrict-file-names=nocontrol, or it escapes bytes 0x80-0x9F, which are inside the UTF-8
#    of many non-ASCII names (日 is E6 97 A5), as %97 in the local name;
#  --trust-server-names, or it saves the listing behind a symbolic link's redirect (shortcut
#    -> shortcut/) as a plain file named shortcut, and then cannot make the directory
#    shortcut/ for the links inside it;
#  -nH (and --cut-dirs for a subtree), or it puts everything under a host:port folder.
WGET_MIRROR = [
    "--recursive",
    "--no-parent",
    "--level=inf",
    "-nH",
    "--trust-server-names",
    "--restrict-file-names=nocontrol",
    "-e",
    "robots=off",
    "--no-proxy",
    "-nv",
]


@needs("wget")
class WgetMirror(ServedTree):
    populate = staticmethod(make_awkward_tree)

    def mirror(self, path, *extra):
        dest = self.scratch("mirror")
        done = subprocess.run(
            [WGET, *WGET_MIRROR, *extra, "-P", dest, self.base + path],
            capture_output=True,
            timeout=120,
        )
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return dest

    def drop_listings(self, mirror, tree):
        """wget keeps the page of each directory URL as index.html; where the tree has no
        index.html, that page is the listing: check it lists the directory, then drop it."""
        for here, _, _ in os.walk(mirror):
            rel = os.path.relpath(here, mirror)
            if os.path.exists(os.path.join(tree, rel, "index.html")):
                continue
            page = os.path.join(here, "index.html")
            with open(page, "rb") as f:
                texts = [text for _, text in links_of(f.read())]
            self.assertEqual(texts, display_names(os.path.join(tree, rel)), rel)
            os.remove(page)

    def assertSameTree(self, mirror, tree):
        got_dirs, got_files = read_tree(mirror)
        want_dirs, want_files = read_tree(tree)
        self.assertEqual(sorted(got_dirs), sorted(want_dirs))
        self.assertEqual(sorted(got_files), sorted(want_files))
        for name, data in want_files.items():
            self.assertEqual(got_files[name], data, name)

    def test_mirror_of_the_whole_tree(self):
        mirror = self.mirror("/")
        self.drop_listings(mirror, self.root)
        self.assertSameTree(mirror, self.root)

    def test_mirror_of_a_subtree_stays_inside_it(self):
        mirror = self.mirror("/nested/", "--cut-dirs=1")
        self.drop_listings(mirror, os.path.join(self.root, "nested"))
        self.assertSameTree(mirror, os.path.join(self.root, "nested"))
        dirs, files = read_tree(os.path.join(self.root, "nested"))
        lines = self.server.access_lines(1 + len(dirs) + len(files))
        for line in lines:
            self.assertIn(' "GET /nested/', line)


@needs("aria2c")
class Aria2Segmented(ServedTree):
    SIZE = 64 << 20

    def populate(self, root):
        with open(os.path.join(root, "big.bin"), "wb") as f:
            for _ in range(self.SIZE >> 20):
                f.write(os.urandom(1 << 20))

    def test_segmented_download_over_several_connections(self):
        log = self.scratch("aria2.log")
        done = subprocess.run(
            [
                ARIA2C,
                "--max-connection-per-server=8",
                "--split=8",
                "--min-split-size=1M",
                "--file-allocation=none",
                "--allow-overwrite=true",
                "--auto-file-renaming=false",
                "--all-proxy=",
                "--console-log-level=warn",
                "--summary-interval=0",
                "--log=" + log,
                "--log-level=info",
                "--dir",
                self.scratch("down"),
                "--out",
                "big.bin",
                self.base + "/big.bin",
            ],
            capture_output=True,
            timeout=120,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(
            sha256(self.scratch("down/big.bin")), sha256(os.path.join(self.root, "big.bin"))
        )
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # aria2c may give up a segment's request once other connections have fetched its
        # bytes, so not every request it logs has an answer.
        asked = set(re.findall(r"^Range: bytes=(\d+-\d*)$", text, re.M))
        answered = re.findall(r"^Content-Range: bytes (\d+-\d+)/%d$" % self.SIZE, text, re.M)
        self.assertLessEqual(set(answered), asked)
        self.assertGreaterEqual(
            len([a for a in answered if not a.startswith("0-")]), 2, text[-3000:]
        )
        replies = len(re.findall(r"^HTTP/1.1 20[06] ", text, re.M))
        lines = self.server.access_lines(replies)
        self.assertGreaterEqual(len([l for l in lines if '"GET /big.bin HTTP/1.1"' in l]), replies)


def chromium_argv(profile):
    argv = [
        CHROMIUM,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile,
    ]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium will not start its sandbox as root
    return argv


def dump_dom(url):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        proc = subprocess.Popen(
            chromium_argv(profile) + ["--dump-dom", url],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        try:
            out, _ = proc.communicate(timeout=60)
        finally:
            kill_group(proc)
    if proc.returncode != 0 or not out:
        raise AssertionError("chromium --dump-dom %s gave status %s" % (url, proc.returncode))
    return out.decode("utf-8")


@needs("chromium")
class ChromiumListing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.root = cls.tmp.name
        make_awkward_tree(cls.root)
        cls.server = Server(["-b", "127.0.0.1"], cwd=cls.root).start()
        cls.addClassCleanup(cls.server.stop)
        cls.page = "http://127.0.0.1:%d/" % cls.server.port
        cls.links = links_of(dump_dom(cls.page))

    def test_page_shows_every_entry(self):
        self.assertEqual([text for _, text in self.links], display_names(self.root))

    def test_every_link_resolves_to_its_entry(self):
        for href, text in self.links:
            with self.subTest(text):
                url = urljoin(self.page, href)
                self.assertEqual(unquote(urlsplit(url).path), "/" + text)
                final, body = fetch(url)
                target = os.path.join(self.root, text)
                if not os.path.isdir(target):
                    with open(target, "rb") as f:
                        self.assertEqual(body, f.read())
                    continue
                # A directory, also one behind a symbolic link: its URL ends with "/".
                self.assertTrue(final.endswith("/"), final)
                index = os.path.join(target, "index.html")
                if os.path.exists(index):
                    with open(index, "rb") as f:
                        self.assertEqual(body, f.read())
                else:
                    self.assertEqual([t for _, t in links_of(body)], display_names(target))

    # A bare "&" in the href would let an HTML parser read "&copy" in x&copy.txt as the
    # character reference for "©"; the listing writes it as "&amp;" in the attribute.
    def test_link_to_a_name_that_reads_as_a_character_reference(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "x&copy.txt"), "wb") as f:
                f.write(b"copy\n")
            with Server(["-b", "127.0.0.1"], cwd=root) as server:
                page = "http://127.0.0.1:%d/" % server.port
                [(href, text)] = links_of(dump_dom(page))
        self.assertEqual(text, "x&copy.txt")
        self.assertEqual(unquote(urlsplit(urljoin(page, href)).path), "/x&copy.txt")


# Directories whose redirect (name -> name/) must be escaped for a client to come back to
# them: (name, query). "%41" sits beside "A", where the unescaped "%41/" would lead.
REDIRECTING_DIRS = [
    ("%41", ""),
    ("50%off", ""),
    ("q?dir", ""),
    ("q?dir", "x=1"),
    ("hash#dir", ""),
    ("a:b", ""),
    ("a\\b", ""),
    ("c\x01\x7f", ""),
    ("x:50%", ""),
    ("my docs", ""),
    ("naïve", ""),
]

FOLLOW_PAGE = """<!doctype html>
<pre id="out"></pre>
<script>
for (const url of %s) {
  const frame = document.createElement("iframe");
  frame.src = url;
  document.body.appendChild(frame);
}
// The page's load waits for every frame, redirects included.
window.addEventListener("load", () => {
  document.getElementById("out").textContent = JSON.stringify([...document.querySelectorAll("iframe")].map(
      (f) => [f.contentWindow.location.pathname + f.contentWindow.location.search,
              [...f.contentDocument.querySelectorAll("a")].map((a) => a.textContent)]));
});
</script>
"""


def dir_marker(name):
    return "in-" + name.encode().hex()


class DirectoryRedirects(ServedTree):
    """Each client asks for a directory without its "/" and follows the redirect."""

    def populate(self, root):
        for name, _ in REDIRECTING_DIRS:
            os.makedirs(os.path.join(root, name, dir_marker(name)), exist_ok=True)
        os.makedirs(os.path.join(root, "A", "wrong"))

    def urls(self):
        return [
            (name, query, self.base + "/" + quote(name, safe="") + ("?" + query if query else ""))
            for name, query in REDIRECTING_DIRS
        ]

    def assertListingOf(self, name, page):
        self.assertEqual([text for _, text in links_of(page)], [dir_marker(name) + "/"], name)

    @needs("curl")
    def test_curl(self):
        for name, query, url in self.urls():
            with self.subTest(name=name, query=query):
                done = subprocess.run(
                    [
                        *CURL_QUIET,
                        "--location",
                        "--write-out",
                        "\n%{url_effective}",
                        url,
                    ],
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                page, _, final = done.stdout.rpartition(b"\n")
                parts = urlsplit(final.decode())
                self.assertEqual((unquote(parts.path), parts.query), ("/" + name + "/", query))
                self.assertListingOf(name, page)

    @needs("wget")
    def test_wget(self):
        for name, query, url in self.urls():
            with self.subTest(name=name, query=query):
                done = subprocess.run(
                    [WGET, "--no-proxy", "-nv", "-O", "-", url], capture_output=True, timeout=60
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertListingOf(name, done.stdout)

    @needs("chromium")
    def test_chromium(self):
        urls = self.urls()
        with open(os.path.join(self.root, "follow.html"), "w") as f:
            f.write(FOLLOW_PAGE % json.dumps([url for _, _, url in urls]))
        dom = dump_dom(self.base + "/follow.html")
        found = re.search(r'<pre id="out">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(found, dom)
        rows = json.loads(html.unescape(found.group(1)))
        self.assertEqual(len(rows), len(urls), rows)
        for (name, query, _), (where, links) in zip(urls, rows):
            with self.subTest(name=name, query=query):
                path, _, search = where.partition("?")
                self.assertEqual((unquote(path), search), ("/" + name + "/", query))
                self.assertEqual(links, [dir_marker(name) + "/"])


class StallingProxy:
    """A loopback relay between Chromium and the server that records every request and reply
    head and stops relaying a connection's replies after its first `cap` bytes (the
    connection stays open). A stalled stream makes the browser fetch what it needs beyond it
    with a Range request of its own."""

    def __init__(self, upstream_port, cap):
        self.upstream_port, self.cap = upstream_port, cap
        self.requests = []  # (request line, {lower-case name: value})
        self.replies = []  # (request line, request fields, status line, reply fields)
        self.cond = threading.Condition()
        self.stop = threading.Event()
        self.sockets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stop.set()
        with self.cond:
            self.cond.notify_all()
            sockets = [self.listener] + self.sockets
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def wait_for(self, predicate, timeout):
        """Waits until a request line satisfies predicate; returns it, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line, _ in self.requests:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def _accept(self):
        while not self.stop.is_set():
            try:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                return
            with self.cond:
                self.sockets += [client, upstream]
            pending = collections.deque()
            threading.Thread(target=self._up, args=(client, upstream, pending), daemon=True).start()
            threading.Thread(
                target=self._down, args=(upstream, client, pending), daemon=True
            ).start()

    def _up(self, client, upstream, pending):
        buf = b""
        try:
            while data := client.recv(65536):
                upstream.sendall(data)
                buf += data
                # Browsers send no request bodies for what this test loads.
                while b"\r\n\r\n" in buf:
                    head, _, buf = buf.partition(b"\r\n\r\n")
                    line, fields = parse_headers(head)
                    with self.cond:
                        pending.append((line, fields))
                        self.requests.append((line, fields))
                        self.cond.notify_all()
        except OSError:
            pass
        shut_write(upstream)

    def _down(self, upstream, client, pending):
        buf, sent = b"", 0

        def more():
            nonlocal buf
            data = upstream.recv(65536)
            if not data:
                raise EOFError
            buf += data

        def relay(data):
            nonlocal sent
            allowed = data[: max(0, self.cap - sent)]
            client.sendall(allowed)
            sent += len(allowed)
            if len(allowed) < len(data):
                self.stop.wait()
                raise EOFError

        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    more()
                head, _, buf = buf.partition(b"\r\n\r\n")
                status_line, fields = parse_headers(head)
                with self.cond:
                    while not pending and not self.stop.is_set():
                        self.cond.wait()
                    if not pending:
                        return
                    request_line, request_fields = pending.popleft()
                    self.replies.append((request_line, request_fields, status_line, fields))
                relay(head + b"\r\n\r\n")
                status = int(status_line.split(" ")[1])
                if request_line.startswith("HEAD ") or status in (204, 304):
                    continue
                if "content-length" not in fields:
                    while True:  # chunked or ended by the close: relay to the end
                        relay(buf)
                        buf = b""
                        more()
                left = int(fields["content-length"])
                while left:
                    if not buf:
                        more()
                    piece, buf = buf[:left], buf[left:]
                    left -= len(piece)
                    relay(piece)
        except (EOFError, OSError):
            pass
        shut_write(client)


VIDEO_PAGE = b"""<!doctype html>
<video id="v" src="clip.webm" preload="metadata" muted></video>
<script>
const v = document.getElementById("v");
const report = (what) => fetch("report/" + what).catch(() => {});
v.addEventListener("loadedmetadata", () => { report("metadata"); v.currentTime = 55; });
v.addEventListener("seeked", () => report("seeked-" + Math.floor(v.currentTime)));
v.addEventListener("error", () => report("error-" + (v.error && v.error.code)));
</script>
"""


def make_webm(directory):
    """A one-minute VP8 clip of about 16 MiB, every frame a key frame, its index at the front.
    Twenty frames of noise are encoded once and looped by copying, which costs about a second."""
    piece = os.path.join(directory, "piece.webm")
    subprocess.run(
        [
            FFMPEG,
            "-loglevel",
            "error",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "gray",
            "-s",
            "320x240",
            "-r",
            "4",
            "-i",
            "-",
            "-pix_fmt",
            "yuv420p",
            "-c:v",
            "libvpx",
            "-qmin",
            "0",
            "-qmax",
            "4",
            "-b:v",
            "50M",
            "-deadline",
            "realtime",
            "-cpu-used",
            "8",
            "-g",
            "1",
            "-y",
            piece,
        ],
        input=os.urandom(320 * 240 * 20),
        capture_output=True,
        timeout=120,
        check=True,
    )
    subprocess.run(
        [
            FFMPEG,
            "-nostdin",
            "-loglevel",
            "error",
            "-stream_loop",
            "11",
            "-i",
            piece,
            "-c",
            "copy",
            "-cues_to_front",
            "1",
            "-y",
            os.path.join(directory, "clip.webm"),
        ],
        capture_output=True,
        timeout=120,
        check=True,
    )
    os.remove(piece)


@needs("chromium")
@needs("ffmpeg")
class ChromiumVideo(unittest.TestCase):
    # The first response is cut off after 6 MiB, well past what the browser reads to load
    # the clip's metadata (about 2 MiB here) and far before the seek target at 55 s (about
    # 15 MiB): the frame there can only come from a Range request answered correctly.
    CAP = 6 << 20

    def test_seek_is_served_by_a_range_request(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory(
            ignore_cleanup_errors=True
        ) as profile:
            make_webm(root)
            size = os.path.getsize(os.path.join(root, "clip.webm"))
            with open(os.path.join(root, "video.html"), "wb") as f:
                f.write(VIDEO_PAGE)
            server = Server(["-b", "127.0.0.1"], cwd=root).start()
            proxy = StallingProxy(server.port, self.CAP)
            browser = subprocess.Popen(
                chromium_argv(profile) + ["http://127.0.0.1:%d/video.html" % proxy.port],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                start_new_session=True,
            )
            try:
                outcome = proxy.wait_for(
                    lambda line: re.match(r"GET /report/(seeked|error)", line), 60
                )
            finally:
                kill_group(browser)
                proxy.close()
            try:
                # The cut-off reply is logged once the server's write to the closed relay fails.
                lines = server.access_lines(len(proxy.requests))
            finally:
                server.stop()

        seen = "\n".join(line + " " + fields.get("range", "") for line, fields in proxy.requests)
        self.assertEqual(outcome, "GET /report/seeked-55 HTTP/1.1", seen)
        clip = [
            fields.get("range")
            for line, fields in proxy.requests
            if line == "GET /clip.webm HTTP/1.1"
        ]
        self.assertEqual(clip[0], "bytes=0-", seen)
        starts = [
            int(m.group(1)) for r in clip[1:] if (m := re.fullmatch(r"bytes=(\d+)-", r or ""))
        ]
        self.assertTrue(any(start > self.CAP for start in starts), seen)
        for request_line, asked, status_line, fields in proxy.replies:
            if request_line == "GET /clip.webm HTTP/1.1":
                start = int(re.fullmatch(r"bytes=(\d+)-", asked["range"]).group(1))
                self.assertEqual(status_line, "HTTP/1.1 206 Partial Content")
                self.assertEqual(
                    fields["content-range"], "bytes %d-%d/%d" % (start, size - 1, size)
                )
        self.assertEqual(len([l for l in lines if '"GET /clip.webm HTTP/1.1"' in l]), len(clip))


if __name__ == "__main__":
    unittest.main()
