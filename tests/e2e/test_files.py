"""File and directory replies on the wire: mapping, redirects, index files, listings, errors."""
import os
import re
import tempfile
import unittest
from urllib.parse import quote_from_bytes, unquote_to_bytes, urldefrag, urljoin

from harness import Server, WireTest, assert_no_sanitizer_report, get, read_reply, undate

MTIME = 1709647329  # Tue, 05 Mar 2024 14:02:09 GMT
LAST_MODIFIED = b"Tue, 05 Mar 2024 14:02:09 GMT"
PAGE_HEAD = b"<!doctype html>\n" b'<meta name="viewport" content="width=device-width">\n' b"<pre>\n"
PAGE_TAIL = b"</pre>\n"
HREF = re.compile(rb'<a href="([^"]*)">')


def page(*lines):
    return PAGE_HEAD + b"".join(l + b"\n" for l in lines) + PAGE_TAIL


def raw(target, method="GET", headers=()):
    lines = [b"%s %s HTTP/1.1" % (method.encode(), target), b"Host: localhost"]
    lines += [("%s: %s" % kv).encode() for kv in headers]
    lines.append(b"Connection: close")
    return b"\r\n".join(lines) + b"\r\n\r\n"


def error(status_line, text):
    body = text + b"\n"
    return (
        b"HTTP/1.1 " + status_line + b"\r\n"
        b"Content-Type: text/plain; charset=utf-8\r\n"
        b"X-Content-Type-Options: nosniff\r\n"
        b"Date: D\r\n"
        b"Content-Length: %d\r\n"
        b"Connection: close\r\n\r\n" % len(body)
    ) + body


def redirect(location):
    return (
        b"HTTP/1.1 301 Moved Permanently\r\n"
        b"Location: " + location + b"\r\n"
        b"Date: D\r\n"
        b"Content-Length: 0\r\n"
        b"Connection: close\r\n\r\n"
    )


def listing(body):
    return (
        b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: text/html; charset=utf-8\r\n"
        b"Last-Modified: " + LAST_MODIFIED + b"\r\n"
        b"Date: D\r\n"
        b"Content-Length: %d\r\n"
        b"Connection: close\r\n\r\n" % len(body)
    ) + body


class FilesTest(WireTest):
    server_args = ("-b", "127.0.0.1")


class Tree(FilesTest):
    def populate(self, server):
        root = server.cwd.encode()
        awkward = [
            b"awkward/" + n
            for n in (
                b"a b&c<1>.txt",
                b"what?.txt",
                b"100%",
                b"it's",
                b"x:y",
                b"*",
                b"\xff\xfename",
                b"a:b/inside/f",
            )
        ]
        for name in [b"notes.txt", b"docs/a.txt", b"docs/index.html", b"my docs/x"] + awkward:
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"content of " + os.path.basename(name))
        os.mkdir(os.path.join(root, b"awkward", b"\xffdir"))
        os.symlink(b"a:b", os.path.join(root, b"awkward", b"to-dir"))
        os.mkfifo(os.path.join(root, b"pipe"))
        for d in (b"awkward", b"docs", b"my docs"):
            os.utime(os.path.join(root, d), (MTIME, MTIME))

    def test_awkward_listing_byte_for_byte(self):
        body = page(
            b'<a href="*">*</a>',
            b'<a href="100%25">100%</a>',
            b'<a href="a%20b&amp;c%3C1%3E.txt">a b&amp;c&lt;1&gt;.txt</a>',
            b'<a href="./a:b/">a:b/</a>',
            b'<a href="it%27s">it&#39;s</a>',
            b'<a href="to-dir">to-dir</a>',
            b'<a href="what%3F.txt">what?.txt</a>',
            b'<a href="./x:y">x:y</a>',
            b'<a href="%FFdir/">\xffdir/</a>',
            b'<a href="%FF%FEname">\xff\xfename</a>',
        )
        self.check_wire(
            [
                ("GET", raw(b"/awkward/"), listing(body)),
                ("DELETE", raw(b"/awkward/", "DELETE"), listing(body)),
            ]
        )

    def test_links_resolve_as_a_browser_resolves_them(self):
        base = "/awkward/"
        reply = get(self.server, base)
        # The attribute values as an HTML parser reads them.
        hrefs = [h.replace(b"&amp;", b"&") for h in HREF.findall(reply.body)]
        self.assertEqual(len(hrefs), 10)
        for href in hrefs:
            target = urljoin(base, href.decode("ascii"))
            with self.subTest(target):
                reply = get(self.server, target)
                if href == b"to-dir":
                    # A link to a directory is listed as a file and redirects.
                    self.assertEqual(reply.status, 301)
                    self.assertEqual(reply.header("Location"), "to-dir/")
                    reply = get(self.server, urljoin(target, "to-dir/"))
                    self.assertEqual(reply.body, page(b'<a href="inside/">inside/</a>'))
                elif href == b"%FF%FEname":
                    self.assertEqual(reply.status, 500)  # not UTF-8: listed, not served
                elif href.endswith(b"/"):
                    self.assertEqual(reply.status, 200)
                    self.assertTrue(reply.body.startswith(PAGE_HEAD))
                else:
                    self.assertEqual(reply.status, 200)
                    name = unquote_to_bytes(href.decode("ascii").removeprefix("./"))
                    self.assertEqual(reply.body, b"content of " + name)

    def test_redirects(self):
        self.check_wire(
            [
                ("directory", raw(b"/docs"), redirect(b"docs/")),
                ("query", raw(b"/docs?sort=1"), redirect(b"docs/?sort=1")),
                ("empty query", raw(b"/docs?"), redirect(b"docs/")),
                ("decoded space", raw(b"/my%20docs"), redirect(b"my docs/")),
                ("index page", raw(b"/docs/index.html"), redirect(b"./")),
                ("missing index page", raw(b"/nowhere/index.html"), redirect(b"./")),
                ("index page query", raw(b"/index.html?x=1"), redirect(b"./?x=1")),
                ("absolute form", raw(b"http://localhost"), redirect(b"./")),
                ("absolute form query", raw(b"http://localhost?x=1"), redirect(b"./?x=1")),
            ]
        )

    def test_index_file_and_listing_conditionals(self):
        reply = get(self.server, "/docs/")
        self.assertEqual((reply.status, reply.body), (200, b"content of index.html"))
        self.assertEqual(reply.header("Content-Type"), "text/html; charset=utf-8")
        reply = get(
            self.server, "/my%20docs/", headers=[("If-Modified-Since", LAST_MODIFIED.decode())]
        )
        self.assertEqual(reply.status, 304)
        self.assertIsNone(reply.header("Last-Modified"))
        self.assertEqual(reply.body, b"")
        reply = get(
            self.server,
            "/my%20docs/",
            method="POST",
            headers=[("If-Modified-Since", LAST_MODIFIED.decode())],
        )
        self.assertEqual((reply.status, reply.body), (200, page(b'<a href="x">x</a>')))

    def test_errors(self):
        not_found = error(b"404 Not Found", b"404 page not found")
        internal = error(b"500 Internal Server Error", b"500 Internal Server Error")
        bad = error(b"400 Bad Request", b"invalid URL path")
        self.check_wire(
            [
                ("parent", raw(b"/a/../b"), bad),
                ("escaped slash", raw(b"/a/..%2Fb"), bad),
                ("escaped backslash", raw(b"/..%5Cx"), bad),
                ("escaped dots", raw(b"/%2e%2e/x"), bad),
                ("parent before index page", raw(b"/docs/../index.html"), bad),
                ("missing", raw(b"/missing.txt"), not_found),
                ("through a file", raw(b"/notes.txt/x"), not_found),
                ("NUL", raw(b"/x%00y"), internal),
                ("not UTF-8", raw(b"/%FF"), internal),
                ("case-sensitive index page", raw(b"/docs/INDEX.HTML"), not_found),
            ]
        )
        reply = get(self.server, "/notes.txt/")
        self.assertEqual((reply.status, reply.body), (200, b"content of notes.txt"))

    def test_pipe_without_writer_never_stalls(self):
        with self.server.connect() as s:
            s.sendall(raw(b"/pipe").replace(b"Connection: close\r\n", b"") + raw(b"/notes.txt"))
            first, rest = read_reply(s)
            second, _ = read_reply(s, buf=rest)
        self.assertEqual((first.status, first.body), (500, b"seeker can't seek\n"))
        self.assertEqual((second.status, second.body), (200, b"content of notes.txt"))


# Directories whose names hold bytes that a client would read as something else in a
# redirect's Location: (name, request target, Location). Each directory holds one file named
# after its row, so that a listing shows which directory it is.
AWKWARD_DIRECTORIES = [
    (b"%41", b"/%2541", b"%2541/"),
    (b"50%off", b"/50%25off", b"50%25off/"),
    (b"q?dir", b"/q%3Fdir", b"q%3Fdir/"),
    (b"q?dir", b"/q%3Fdir?x=1", b"q%3Fdir/?x=1"),
    (b"hash#dir", b"/hash%23dir", b"hash%23dir/"),
    (b"a:b", b"/a%3Ab", b"./a:b/"),
    (b"a\\b", b"/a%5Cb", b"a%5Cb/"),
    (b"c\x01\x1f\x7f", b"/c%01%1F%7F", b"c%01%1F%7F/"),
    (b"x:50%", b"/x:50%25", b"./x:50%25/"),
    (b"my docs", b"/my%20docs", b"my docs/"),
    (b"na\xc3\xafve", b"/na%C3%AFve", b"na\xc3\xafve/"),
    (b"a&b=c;d", b"/a&b=c;d", b"a&b=c;d/"),
    (b"q?dir", b"/outer/q%3Fdir", b"q%3Fdir/"),
]


def marker(name):
    return b"in-" + name.hex().encode()


class DirectoryRedirects(FilesTest):
    def populate(self, server):
        root = server.cwd.encode()
        for name, target, _ in AWKWARD_DIRECTORIES:
            where = b"outer/" + name if target.startswith(b"/outer/") else name
            path = os.path.join(root, where)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, marker(name)), "wb"):
                pass
        # %41 read back as an escape would name this one instead.
        os.makedirs(os.path.join(root, b"A", b"wrong"))

    def test_location_byte_for_byte(self):
        self.check_wire(
            [
                (repr(target), raw(target), redirect(location))
                for _, target, location in AWKWARD_DIRECTORIES
            ]
        )

    def test_following_the_location_lists_the_same_directory(self):
        for name, target, _ in AWKWARD_DIRECTORIES:
            with self.subTest(target):
                redirected = get(self.server, target.decode("utf-8", "surrogateescape"))
                location = redirected.header("Location").encode("latin-1")
                # Resolved as a browser resolves it: a backslash read as "/", "./" and the
                # query kept, the fragment dropped; the client escapes the space and
                # non-ASCII bytes itself before it sends the URL.
                text = lambda b: b.decode("utf-8", "surrogateescape")
                joined = urldefrag(urljoin(text(target), text(location).replace("\\", "/"))).url
                followed = quote_from_bytes(
                    joined.encode("utf-8", "surrogateescape"), safe="/%:?=&;"
                )
                reply = get(self.server, followed)
                self.assertEqual(reply.status, 200, followed)
                self.assertEqual(
                    reply.body, page(b'<a href="%s">%s</a>' % (marker(name), marker(name)))
                )


class Prefixes(unittest.TestCase):
    def serve(self, args, cwd):
        server = Server(["-b", "127.0.0.1", *args], cwd=cwd)
        server.start()
        self.addCleanup(lambda: (server.stop(), assert_no_sanitizer_report(self, server)))
        return server

    def test_relative_absolute_and_empty_prefixes(self):
        with tempfile.TemporaryDirectory() as cwd:
            os.makedirs(os.path.join(cwd, "www/sub"))
            with open(os.path.join(cwd, "www/a"), "wb") as f:
                f.write(b"www a")
            with open(os.path.join(cwd, "www*"), "wb") as f:
                f.write(b"www star")
            relative = self.serve(["-d", "www"], cwd)
            self.assertEqual(
                get(relative, "/").body, page(b'<a href="a">a</a>', b'<a href="sub/">sub/</a>')
            )
            self.assertEqual(get(relative, "/a").body, b"www a")
            # The entry "*" inside www, which there is not; never www* beside it.
            self.assertEqual(get(relative, "*").status, 404)
            absolute = self.serve(["-d", os.path.join(cwd, "www")], "/")
            self.assertEqual(get(absolute, "/a").body, b"www a")
            empty = self.serve(["-d", ""], cwd)
            self.assertIn(b'<a href="tmp/">tmp/</a>\n', get(empty, "/").body)
            self.assertEqual(get(empty, os.path.join(cwd, "www/a")).body, b"www a")

    def test_star_target_names_the_entry_inside_the_directory(self):
        def star(body):
            return (
                b"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n"
                b"Content-Type: text/plain; charset=utf-8\r\nLast-Modified: " % len(body)
                + LAST_MODIFIED
                + b"\r\nDate: D\r\nConnection: close\r\n\r\n"
                + body
            )

        not_found = error(b"404 Not Found", b"404 page not found")
        with tempfile.TemporaryDirectory() as cwd:
            os.makedirs(os.path.join(cwd, "www"))
            os.makedirs(os.path.join(cwd, "bare"))
            for name, body in (
                ("www/*", b"inside www\n"),
                ("www*", b"beside www\n"),
                ("bare*", b"beside bare\n"),
                ("*", b"in the working directory\n"),
            ):
                os.utime(self.write(cwd, name, body), (MTIME, MTIME))
            cases = [
                ("www", star(b"inside www\n")),
                ("www/", star(b"inside www\n")),
                (os.path.join(cwd, "www"), star(b"inside www\n")),
                ("bare", not_found),
                (None, star(b"in the working directory\n")),  # the default ./
            ]
            # An empty prefix names /*, at the root of the file system.
            if not os.path.lexists("/*"):
                cases.append(("", not_found))
            for prefix, want in cases:
                with self.subTest(prefix=prefix):
                    server = self.serve(["-d", prefix] if prefix is not None else [], cwd)
                    got = undate(
                        server.exchange(b"GET * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    )
                    self.assertEqual(got, want)
                    self.assertRegex(
                        server.access_lines(1)[0],
                        r'^127\.0\.0\.1 - - \[[^]]*\] "GET \* HTTP/1\.1" 200 -\n$',
                    )

    @staticmethod
    def write(cwd, name, body):
        path = os.path.join(cwd, name)
        with open(path, "wb") as f:
            f.write(body)
        return path


class Unprivileged(FilesTest):
    """The server runs under uid and gid 65534, so permissions apply to it."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        os.chmod(tmp.name, 0o755)
        self.server = Server(
            ["-b", "127.0.0.1"],
            cwd=tmp.name,
            wrap=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
        )
        self.server.tmp = tmp
        self.server.write("secret.txt", b"secret", mode=0o600)
        self.server.write("open.txt", b"open", mode=0o644)
        os.makedirs(self.server.path("closed"), mode=0o700)
        self.server.start()

    def test_refused_permission_is_403(self):
        forbidden = error(b"403 Forbidden", b"403 Forbidden")
        self.check_wire(
            [("file", raw(b"/secret.txt"), forbidden), ("directory", raw(b"/closed/"), forbidden)]
        )
        reply = get(self.server, "/open.txt")
        self.assertEqual((reply.status, reply.body), (200, b"open"))


if __name__ == "__main__":
    unittest.main()
