"""Hostile input: raw requests and the exact reply each one gets.

Every request is followed on the same connection by a plain request. Where
the hostile one keeps the connection, the plain one must be answered right
after it (nothing of the first was read as a request, nothing of the second
was swallowed as a body); where it closes the connection, nothing more may
come back, so a request smuggled inside its body is never answered.
"""
import os
import re
import threading
import unittest
import urllib.parse

from harness import ServerTest, fd_count, read_all, undate, wait_fd_count, warm_workers

MTIME = 1704164645  # Tue, 02 Jan 2024 03:04:05 GMT
LAST_MODIFIED = b"Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
LIMIT = 1052672  # bytes a request line and header block may take


def file_reply(body, ctype=b"text/html; charset=utf-8", version=b"HTTP/1.1", connection=b""):
    return (
        version
        + b" 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n" % len(body)
        + b"Content-Type: "
        + ctype
        + b"\r\n"
        + LAST_MODIFIED
        + b"Date: D\r\n"
        + connection
        + b"\r\n"
        + body
    )


def error_reply(status, text, connection=b""):
    return (
        b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
        b"X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: %d\r\n" % (len(text) + 1)
        + connection
        + b"\r\n"
        + text
        + b"\n"
    )


def refusal(status_line, body):
    return (
        b"HTTP/1.1 " + status_line + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
        b"Connection: close\r\n\r\n" + body
    )


CLOSE = b"Connection: close\r\n"
HELLO = file_reply(b"hello\n")
HELLO_CLOSE = file_reply(b"hello\n", connection=CLOSE)
HELLO_10 = file_reply(b"hello\n", version=b"HTTP/1.0")
BAD = refusal(b"400 Bad Request", b"400 Bad Request")
TOO_LARGE = refusal(b"431 Request Header Fields Too Large", b"431 Request Header Fields Too Large")
UNSUPPORTED_TE = refusal(b"501 Not Implemented", b"Unsupported transfer encoding")
BAD_NAME = refusal(b"400 Bad Request: invalid header name", b"400 Bad Request: invalid header name")
INVALID_PATH = error_reply(b"400 Bad Request", b"invalid URL path")
NOT_FOUND = error_reply(b"404 Not Found", b"404 page not found")
SERVER_ERROR = error_reply(b"500 Internal Server Error", b"500 Internal Server Error")

# The plain request that follows each hostile one.
FOLLOW = b"GET /hello.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
# A request hidden in a body: answering it would show that the body was read
# as a request.
SMUGGLED = b"GET /sub HTTP/1.1\r\nHost: a\r\n\r\n"


def post(headers, body=b"", version=b"HTTP/1.1"):
    host = b"Host: a\r\n" if version == b"HTTP/1.1" else b""
    return (
        b"POST /hello.html "
        + version
        + b"\r\n"
        + host
        + b"".join(h + b"\r\n" for h in headers)
        + b"\r\n"
        + body
    )


def chunked_post(body):
    return post([b"Transfer-Encoding: chunked"], body)


def get(target, headers=()):
    return (
        b"GET "
        + target
        + b" HTTP/1.1\r\nHost: a\r\n"
        + b"".join(h + b"\r\n" for h in headers)
        + b"\r\n"
    )


# (name, request, reply, kept): kept says the connection stays open, so FOLLOW
# is answered after the reply.
SMUGGLING = [
    (
        "Content-Length and Transfer-Encoding",
        post([b"Content-Length: 6", b"Transfer-Encoding: chunked"], b"0\r\n\r\n" + SMUGGLED),
        HELLO_CLOSE,
        False,
    ),
    (
        "Transfer-Encoding and a Content-Length that covers the smuggled request",
        post(
            [b"Transfer-Encoding: chunked", b"Content-Length: %d" % (5 + len(SMUGGLED))],
            b"0\r\n\r\n" + SMUGGLED,
        ),
        HELLO_CLOSE,
        False,
    ),
    (
        "HTTP/1.0 with Transfer-Encoding and Content-Length, keep-alive asked",
        post(
            [b"Connection: keep-alive", b"Content-Length: 5", b"Transfer-Encoding: chunked"],
            b"0\r\n\r\n" + SMUGGLED,
            version=b"HTTP/1.0",
        ),
        HELLO_10,
        False,
    ),
    (
        "HTTP/1.0 with Transfer-Encoding alone, keep-alive asked",
        post(
            [b"Connection: keep-alive", b"Transfer-Encoding: chunked"],
            b"0\r\n\r\n" + SMUGGLED,
            version=b"HTTP/1.0",
        ),
        HELLO_10,
        False,
    ),
    (
        "two differing Content-Length values",
        post([b"Content-Length: 0", b"Content-Length: %d" % len(SMUGGLED)], SMUGGLED),
        BAD,
        False,
    ),
    ("Content-Length with a plus sign", post([b"Content-Length: +6"], b"abcdef"), BAD, False),
    ("Content-Length with a minus sign", post([b"Content-Length: -6"], b"abcdef"), BAD, False),
    (
        "Content-Length with a space inside",
        post([b"Content-Length: 1 0"], b"abcdefghij"),
        BAD,
        False,
    ),
    (
        "Content-Length as a list of equal values",
        post([b"Content-Length: 6, 6"], b"abcdef"),
        BAD,
        False,
    ),
    (
        "Content-Length as a list",
        post([b"Content-Length: 6,%d" % (6 + len(SMUGGLED))], b"abcdef" + SMUGGLED),
        BAD,
        False,
    ),
    ("Content-Length in hexadecimal", post([b"Content-Length: 0x6"], b"abcdef"), BAD, False),
    (
        "Content-Length beyond 64 bits",
        post([b"Content-Length: 18446744073709551622"], b"abcdef"),
        BAD,
        False,
    ),
    (
        "Content-Length of 2^63",
        post([b"Content-Length: 9223372036854775808"], b"abcdef"),
        BAD,
        False,
    ),
    # Too long to discard: answered, then the sending side ends and the rest
    # is never read as a request.
    (
        "Content-Length of 2^63 - 1",
        post([b"Content-Length: 9223372036854775807"], SMUGGLED),
        HELLO_CLOSE,
        False,
    ),
    (
        "Content-Length with blanks around it",
        post([b"Content-Length: \t 6 \t"], b"abcdef"),
        HELLO,
        True,
    ),
    (
        "Transfer-Encoding with a leading comma",
        post([b"Transfer-Encoding: ,chunked"], b"0\r\n\r\n"),
        UNSUPPORTED_TE,
        False,
    ),
    (
        "Transfer-Encoding listed twice in one line",
        post([b"Transfer-Encoding: chunked, chunked"], b"0\r\n\r\n"),
        UNSUPPORTED_TE,
        False,
    ),
    (
        "two Transfer-Encoding lines",
        post([b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"], b"0\r\n\r\n"),
        UNSUPPORTED_TE,
        False,
    ),
    (
        "Transfer-Encoding on a continuation line",
        post([b"Transfer-Encoding:", b" chunked"], b"6\r\nabcdef\r\n0\r\n\r\n"),
        HELLO,
        True,
    ),
    (
        "Transfer-Encoding continued by another coding",
        post([b"Transfer-Encoding: chunked", b" , identity"], b"0\r\n\r\n"),
        UNSUPPORTED_TE,
        False,
    ),
    (
        "Transfer-Encoding with a space before the colon",
        post([b"Transfer-Encoding : chunked"], b"0\r\n\r\n" + SMUGGLED),
        BAD_NAME,
        False,
    ),
    (
        "Transfer-Encoding with a vertical tab",
        post([b"Transfer-Encoding: \x0bchunked"], b"0\r\n\r\n"),
        BAD,
        False,
    ),
]

# A chunked body is read while it is discarded, after the head was accepted:
# a fault in it is found there, the handler's reply announces the close, and
# nothing after the fault is read as a request.
CHUNKED_BODIES = [
    ("chunk size with an underscore", b"1_0\r\n" + b"a" * 16 + b"\r\n0\r\n\r\n", False),
    ("chunk size with a plus sign", b"+6\r\nabcdef\r\n0\r\n\r\n", False),
    ("chunk size with a minus sign", b"-6\r\nabcdef\r\n0\r\n\r\n", False),
    ("chunk size of 17 hex digits", b"00000000000000006\r\nabcdef\r\n0\r\n\r\n", False),
    ("chunk size of 2^64", b"10000000000000000\r\n", False),
    ("chunk size of 2^63", b"8000000000000000\r\n", False),
    ("chunk size in 0x form", b"0x6\r\nabcdef\r\n0\r\n\r\n", False),
    ("empty chunk size", b"\r\nabcdef\r\n0\r\n\r\n", False),
    ("chunk extension without its value", b"6;name=\r\nabcdef\r\n0\r\n\r\n", False),
    ("chunk extension without its name", b"6;\r\nabcdef\r\n0\r\n\r\n", False),
    ("blank before a chunk extension", b"6 ;a=b\r\nabcdef\r\n0\r\n\r\n", False),
    ("chunk data longer than its size", b"6\r\nabcdefX\r\n0\r\n\r\n", False),
    ("bare CR in a trailer line", b"6\r\nabcdef\r\n0\r\nX: a\rb\r\n\r\n", False),
    ("bare CR after the size", b"6\rabcdef\r\n0\r\n\r\n", False),
    # Well-formed ones keep the connection.
    ("16 hex digits", b"0000000000000006\r\nabcdef\r\n0\r\n\r\n", True),
    (
        "extensions, quoted, and a trailer",
        b'6;a=b;c="q\\"x"\r\nabcdef\r\n0\r\nTrailer: x\r\n\r\n',
        True,
    ),
    ("bare LF after the data", b"6\r\nabcdef\n0\r\n\r\n", False),
    ("bare LF ending size and trailer lines", b"6\nabcdef\r\n0\nTrailer: x\n\n", True),
]

CONTROL_BYTES = [
    ("NUL in the target", b"GET /hello.html\x00 HTTP/1.1\r\nHost: a\r\n\r\n", BAD, False),
    ("NUL in the method", b"G\x00T /hello.html HTTP/1.1\r\nHost: a\r\n\r\n", BAD, False),
    ("NUL in the version", b"GET /hello.html HTTP/1.1\x00\r\nHost: a\r\n\r\n", BAD, False),
    ("bare CR in the target", b"GET /hello\r.html HTTP/1.1\r\nHost: a\r\n\r\n", BAD, False),
    ("bare CR ending the request line", b"GET /hello.html HTTP/1.1\rHost: a\r\n\r\n", BAD, False),
    (
        "two CRs ending the request line",
        b"GET /hello.html HTTP/1.1\r\r\nHost: a\r\n\r\n",
        BAD,
        False,
    ),
    ("NUL in a header value", get(b"/hello.html", [b"X-A: a\x00b"]), BAD, False),
    ("bare CR in a header value", get(b"/hello.html", [b"X-A: a\rb"]), BAD, False),
    ("bare CR in the Host value", b"GET /hello.html HTTP/1.1\r\nHost: a\rb\r\n\r\n", BAD, False),
    ("DEL in a header value", get(b"/hello.html", [b"X-A: a\x7fb"]), BAD, False),
    ("NUL in a header name", get(b"/hello.html", [b"X\x00A: a"]), BAD, False),
    ("NUL in a continuation line", get(b"/hello.html", [b"X-A: a", b" \x00"]), BAD, False),
    (
        "tab and bytes from 0x80 in a value",
        get(b"/hello.html", [b"X-A: a\tb\x80\xff"]),
        HELLO,
        True,
    ),
    ("bare LF line ends", b"GET /hello.html HTTP/1.1\nHost: a\n\n", HELLO, True),
]


class Hostile(ServerTest):
    server_args = ("-d", "www")

    def populate(self, server):
        server.write("secret.html", "top secret\n")
        for name in ("www/hello.html", "www/sub/a.html"):
            path = server.write(name, "hello\n")
            os.utime(path, (MTIME, MTIME))
        os.makedirs(server.path("www", "crlf\r\nX-Injected: yes"))

    def exchange(self, request, follow=FOLLOW):
        """Sends the request and FOLLOW at once; returns every byte until the close."""
        with self.server.connect() as s:
            done = threading.Event()

            def send():
                try:
                    s.sendall(request + follow)
                except OSError:
                    pass  # the server stopped reading: the reply says why
                done.set()

            sender = threading.Thread(target=send)
            sender.start()
            got = read_all(s)
            sender.join(30)
        return undate(got)

    def check(self, rows):
        warm_workers(self.server)
        fds = fd_count(self.server)
        for name, request, want, kept in rows:
            with self.subTest(name):
                self.assertEqual(self.exchange(request), want + (HELLO_CLOSE if kept else b""))
        self.assertLessEqual(wait_fd_count(self.server, fds), fds)

    def test_smuggling_attempts(self):
        self.check(SMUGGLING)

    def test_malformed_chunked_bodies_close_after_the_reply(self):
        rows = [
            (
                name,
                chunked_post(body + (b"" if kept else SMUGGLED)),
                HELLO if kept else HELLO_CLOSE,
                kept,
            )
            for name, body, kept in CHUNKED_BODIES
        ]
        self.check(rows)

    def test_control_bytes_in_the_request_line_and_values(self):
        self.check(CONTROL_BYTES)

    def test_head_size_limit(self):
        def padded(total):
            # A request whose line and header block take exactly total bytes.
            start = b"GET /hello.html HTTP/1.1\r\nHost: a\r\nX-Pad: "
            return start + b"p" * (total - len(start) - 4) + b"\r\n\r\n"

        for total in (LIMIT - 1, LIMIT, LIMIT + 1):
            self.assertEqual(len(padded(total)), total)
        many = b"GET /hello.html HTTP/1.1\r\nHost: a\r\n"
        fitting = many + b"a:\r\n" * ((LIMIT - len(many) - 2) // 4) + b"\r\n"
        self.check(
            [
                ("one byte under the limit", padded(LIMIT - 1), HELLO, True),
                ("exactly the limit", padded(LIMIT), HELLO, True),
                ("one byte over the limit", padded(LIMIT + 1), TOO_LARGE, False),
                (
                    "a request line of 1 MiB",
                    b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: a\r\n\r\n",
                    SERVER_ERROR,
                    True,
                ),
                (
                    "a request line longer than the limit",
                    b"GET /" + b"a" * LIMIT + b" HTTP/1.1\r\n\r\n",
                    TOO_LARGE,
                    False,
                ),
                ("as many tiny header lines as fit", fitting, HELLO, True),
                (
                    "a million tiny header lines",
                    many + b"a:\r\n" * 1000000 + b"\r\n",
                    TOO_LARGE,
                    False,
                ),
            ]
        )

    def test_percent_escapes(self):
        self.check(
            [
                ("%2F is a separator", get(b"/sub%2Fa.html"), HELLO, True),
                ("%5C is no separator", get(b"/sub%5Ca.html"), NOT_FOUND, True),
                ("%2e%2e is a parent segment", get(b"/sub/%2e%2e/hello.html"), INVALID_PATH, True),
                ("%00 in the last segment", get(b"/hello.html%00"), SERVER_ERROR, True),
                ("%00 in a directory segment", get(b"/sub%00/a.html"), SERVER_ERROR, True),
                ("%0D%0A in a name", get(b"/hello.html%0D%0A"), NOT_FOUND, True),
                # The directory's name goes back in Location: its line end must
                # not start a header of its own.
                (
                    "%0D%0A in a redirect",
                    get(b"/crlf%0D%0AX-Injected:%20yes"),
                    b"HTTP/1.1 301 Moved Permanently\r\nLocation: ./crlf%0D%0AX-Injected: yes/\r\nDate: D\r\n"
                    b"Content-Length: 0\r\n\r\n",
                    True,
                ),
                ("an invalid escape", get(b"/hello%2.html"), BAD, False),
                ("an escape cut short", get(b"/hello.html%2"), BAD, False),
            ]
        )

    def test_parent_segments_never_leave_the_tree(self):
        refused = [
            b"/../secret.html",
            b"/..",
            b"/../",
            b"/%2e%2e/secret.html",
            b"/%2E%2E/secret.html",
            b"/.%2e/secret.html",
            b"/%2e./secret.html",
            b"/..%2fsecret.html",
            b"/..%2Fsecret.html",
            b"/..%5csecret.html",
            b"/..%5Csecret.html",
            b"/..\\secret.html",
            b"/sub/../../secret.html",
            b"/sub/..%2f..%2fsecret.html",
            b"/sub%2f..%2f..%2fsecret.html",
            b"//../secret.html",
            b"/./../secret.html",
            b"/sub\\..\\..\\secret.html",
            b"/%2e%2e%5c%2e%2e%5csecret.html",
            b"http://a/../secret.html",
            b"http://a/%2e%2e/secret.html",
            b"/../index.html",
            b"/%2e%2e",
            b"/..?x=1",
        ]
        missing = [
            b"/secret.html",
            b"//secret.html",
            b"/%252e%252e/secret.html",
            b"/..;/secret.html",
            b"/.../secret.html",
            b"/..../secret.html",
            b"/...",
            b"/.%2e./secret.html",
            b"/..#x",
        ]
        rows = [(t.decode("latin-1"), get(t), INVALID_PATH, True) for t in refused]
        rows += [(t.decode("latin-1"), get(t), NOT_FOUND, True) for t in missing]
        rows += [
            ("NUL after ..", get(b"/..%00/secret.html"), SERVER_ERROR, True),
            ("a space after ..", get(b"/.. /secret.html"), BAD, False),
        ]
        self.check(rows)


def link_target(display):
    """A listed entry's link target, by the escaping rules of the listing."""
    if display == b"*":
        return b"*"
    keep = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~$&+,/:;=@")
    out = b"".join(bytes([c]) if c in keep else b"%%%02X" % c for c in display)
    if b":" in out.split(b"/", 1)[0]:
        out = b"./" + out
    return out


def link_text(display):
    table = {
        ord("&"): b"&amp;",
        ord("<"): b"&lt;",
        ord(">"): b"&gt;",
        ord('"'): b"&#34;",
        ord("'"): b"&#39;",
    }
    return b"".join(table.get(c, bytes([c])) for c in display)


class HostileNames(ServerTest):
    FILES = [
        b"<b>\"x\"&'y'",
        b"a\x01b",
        b"tab\there",
        b"line\nbreak",
        b"cr\rx",
        b"100%",
        b"x:y",
        b"q?#",
        b"\xff\xfe",
        b"*",
        b"sp ace",
        b"del\x7f",
        b"\xc3\xa9t\xc3\xa9",
        b"<script>alert(1)<",
        b'a"onmouseover="x',
    ]
    DIRS = [b"<dir>", b"a:b", b"*"]

    def populate(self, server):
        base = os.fsencode(server.path("odd"))
        os.makedirs(base)
        for name in self.FILES:
            with open(os.path.join(base, name), "wb") as f:
                f.write(b"x")
        os.makedirs(os.path.join(base, b"sub"))
        for name in self.DIRS:
            os.makedirs(os.path.join(base, b"sub", name))

    def page(self, entries):
        lines = b"".join(
            b'<a href="' + link_target(d).replace(b"&", b"&amp;") + b'">' + link_text(d) + b"</a>\n"
            for d in entries
        )
        return (
            b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'
            + lines
            + b"</pre>\n"
        )

    def listing(self, target):
        with self.server.connect() as s:
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            got = read_all(s)
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        if b"Transfer-Encoding: chunked" in head:
            out = b""
            while True:
                size, _, body = body.partition(b"\r\n")
                n = int(size, 16)
                out, body = out + body[:n], body[n + 2 :]
                if n == 0:
                    return out
        return body

    def test_listing_escapes_markup_and_control_bytes(self):
        body = self.listing(b"/odd/")
        self.assertEqual(body, self.page(sorted(self.FILES + [b"sub/"])))
        # Two lines worked out by hand, so the rules above cannot drift.
        self.assertIn(
            b'<a href="%3Cb%3E%22x%22&amp;%27y%27">&lt;b&gt;&#34;x&#34;&amp;&#39;y&#39;</a>\n', body
        )
        self.assertIn(b'<a href="./x:y">x:y</a>\n', body)
        sub = self.listing(b"/odd/sub/")
        self.assertEqual(sub, self.page(sorted(d + b"/" for d in self.DIRS)))
        self.assertIn(b'<a href="%2A/">*/</a>\n', sub)
        self.assertIn(b'<a href="./a:b/">a:b/</a>\n', sub)

    def test_no_markup_escapes_the_page_and_every_link_leads_back(self):
        body = self.listing(b"/odd/")
        lines = body.split(b"</a>\n")[:-1]
        self.assertEqual(len(lines), len(self.FILES) + 1)
        for line in lines:
            line = line.split(b"<pre>\n")[-1]
            m = re.fullmatch(rb'<a href="([^"<>]*)">([^"<>]*)', line, re.S)
            self.assertIsNotNone(m, line)
            # The attribute's value as an HTML parser reads it.
            target = m.group(1).replace(b"&amp;", b"&")
            name = urllib.parse.unquote_to_bytes(target[2:] if target.startswith(b"./") else target)
            self.assertIn(name.rstrip(b"/"), self.FILES + [b"sub"])
            if name == b"sub/":
                continue
            # Requesting the link target (escaped once more for the request
            # line, as a browser does for bytes it may not send) fetches the
            # entry; names that are not valid UTF-8 are refused by rule.
            with self.subTest(name=name):
                quoted = urllib.parse.quote_from_bytes(name, safe="/:@&=+$,;~-._")
                with self.server.connect() as s:
                    s.sendall(
                        b"GET /odd/" + quoted.encode() + b" HTTP/1.1\r\nHost: a\r\n"
                        b"Connection: close\r\n\r\n"
                    )
                    got = read_all(s)
                try:
                    name.decode("utf-8")
                    self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:100])
                    self.assertTrue(got.endswith(b"\r\n\r\nx"), got[-100:])
                except UnicodeDecodeError:
                    self.assertTrue(got.startswith(b"HTTP/1.1 500 "), got[:100])


if __name__ == "__main__":
    unittest.main()
