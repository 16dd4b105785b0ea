"""File content replies on the wire: whole files, ranges, multipart bodies and conditionals."""
import os
import re
import shutil
import socket
import string
import tempfile
import unittest

from harness import (
    Server,
    ServerTest,
    WireTest,
    assert_no_sanitizer_report,
    parse_head,
    read_all,
    read_reply,
    undate,
)

MTIME = 1700000000.7  # Tue, 14 Nov 2023 22:13:20.7 GMT
LAST_MODIFIED = b"Tue, 14 Nov 2023 22:13:20 GMT"
SECOND_BEFORE = "Tue, 14 Nov 2023 22:13:19 GMT"
SECOND_AFTER = "Tue, 14 Nov 2023 22:13:21 GMT"
TEXT = b"text/plain; charset=utf-8"
LETTERS = (string.ascii_lowercase * 40).encode()
NOTES = LETTERS[:1000]
HUNDRED = LETTERS[:100]


def request(target, method="GET", headers=(), close=True):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: localhost"]
    lines += ["%s: %s" % kv for kv in headers]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def head(status_line, *fields):
    """The expected head, Date in its place as "D"."""
    out = b"HTTP/1.1 " + status_line + b"\r\n"
    for name, value in fields:
        out += name + b": " + value + b"\r\n"
    return out + b"\r\n"


def ok_fields(length, content_type=TEXT, content_range=None):
    fields = [(b"Accept-Ranges", b"bytes"), (b"Content-Length", str(length).encode())]
    if content_range is not None:
        fields.append((b"Content-Range", content_range))
    fields += [
        (b"Content-Type", content_type),
        (b"Last-Modified", LAST_MODIFIED),
        (b"Date", b"D"),
        (b"Connection", b"close"),
    ]
    return fields


def error_fields(body, content_range=None):
    fields = [(b"Content-Range", content_range)] if content_range is not None else []
    fields += [
        (b"Content-Type", TEXT),
        (b"Last-Modified", LAST_MODIFIED),
        (b"X-Content-Type-Options", b"nosniff"),
        (b"Date", b"D"),
        (b"Content-Length", str(len(body)).encode()),
        (b"Connection", b"close"),
    ]
    return fields


class ContentReplies(WireTest):
    def populate(self, server):
        for name, data in (
            ("notes", NOTES),
            ("hundred", HUNDRED),
            ("three", b"abc"),
            ("empty", b""),
            ("page.html", b"plain words"),
        ):
            os.utime(server.write(name, data), (MTIME, MTIME))

    def test_whole_file(self):
        whole = head(b"200 OK", *ok_fields(1000)) + NOTES
        self.check_wire(
            [
                ("GET", request("/notes"), whole),
                ("HEAD", request("/notes", "HEAD"), head(b"200 OK", *ok_fields(1000))),
                ("POST", request("/notes", "POST"), whole),
                ("DELETE", request("/notes", "DELETE"), whole),
                (
                    "type by extension",
                    request("/page.html"),
                    head(b"200 OK", *ok_fields(11, b"text/html; charset=utf-8")) + b"plain words",
                ),
                ("empty file", request("/empty"), head(b"200 OK", *ok_fields(0))),
                (
                    "empty file, bytes=0-0",
                    request("/empty", headers=[("Range", "bytes=0-0")]),
                    head(b"200 OK", *ok_fields(0)),
                ),
                (
                    "bytes= alone",
                    request("/hundred", headers=[("Range", "bytes= , ,")]),
                    head(b"200 OK", *ok_fields(100)) + HUNDRED,
                ),
                (
                    "more than the file",
                    request("/hundred", headers=[("Range", "bytes=0-50,50-99")]),
                    head(b"200 OK", *ok_fields(100)) + HUNDRED,
                ),
            ]
        )

    def test_single_range(self):
        def partial(first, last):
            return (
                head(
                    b"206 Partial Content",
                    *ok_fields(last - first + 1, content_range=b"bytes %d-%d/100" % (first, last))
                )
                + HUNDRED[first : last + 1]
            )

        self.check_wire(
            [
                (
                    "bytes=0-999",
                    request("/hundred", headers=[("Range", "bytes=0-999")]),
                    partial(0, 99),
                ),
                (
                    "bytes=-20",
                    request("/hundred", headers=[("Range", "bytes=-20")]),
                    partial(80, 99),
                ),
                (
                    "bytes=-500",
                    request("/hundred", headers=[("Range", "bytes=-500")]),
                    partial(0, 99),
                ),
                (
                    "bytes=50-",
                    request("/hundred", headers=[("Range", "bytes=50-")]),
                    partial(50, 99),
                ),
                (
                    "one beyond the end",
                    request("/hundred", headers=[("Range", "bytes=0-9,200-300")]),
                    partial(0, 9),
                ),
                (
                    "HEAD",
                    request("/hundred", "HEAD", [("Range", "bytes=5-14")]),
                    head(b"206 Partial Content", *ok_fields(10, content_range=b"bytes 5-14/100")),
                ),
            ]
        )

    def test_multipart_byte_for_byte(self):
        data = self.server.exchange(request("/hundred", headers=[("Range", "bytes=0-9,20-29")]))
        status_line, headers, body = parse_head(data)
        self.assertEqual(status_line, b"HTTP/1.1 206 Partial Content")
        fields = dict(headers)
        self.assertEqual(fields["Content-Length"], "366")
        self.assertEqual(fields["Accept-Ranges"], "bytes")
        self.assertNotIn("Content-Range", fields)
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", fields["Content-Type"])
        self.assertIsNotNone(m, fields["Content-Type"])
        b = m.group(1).encode()
        want = (
            b"--"
            + b
            + b"\r\nContent-Range: bytes 0-9/100\r\nContent-Type: "
            + TEXT
            + b"\r\n\r\n"
            + HUNDRED[0:10]
            + b"\r\n--"
            + b
            + b"\r\nContent-Range: bytes 20-29/100\r\nContent-Type: "
            + TEXT
            + b"\r\n\r\n"
            + HUNDRED[20:30]
            + b"\r\n--"
            + b
            + b"--\r\n"
        )
        self.assertEqual(len(want), 366)
        self.assertEqual(body, want)

        again = parse_head(
            self.server.exchange(request("/hundred", headers=[("Range", "bytes=0-9,20-29")]))
        )[1]
        self.assertNotEqual(dict(again)["Content-Type"], fields["Content-Type"])

    def test_multipart_framing_keeps_the_connection(self):
        # Two replies on one connection: the second parses only if the first
        # sent exactly its Content-Length.
        with self.server.connect() as s:
            s.sendall(
                request("/hundred", headers=[("Range", "bytes=0-4,0-4,-3")], close=False)
                + request("/hundred", "HEAD", [("Range", "bytes=0-1,5-6")], close=False)
                + request("/hundred", headers=[("Range", "bytes=98-")])
            )
            first, rest = read_reply(s)
            second, rest = read_reply(s, head_request=True, buf=rest)
            third, rest = read_reply(s, buf=rest)
            self.assertEqual(rest + read_all(s), b"")
        self.assertEqual(first.status, 206)
        b = first.header("Content-Type").split("boundary=")[1].encode()
        part = lambda first_byte, last_byte: (
            b"Content-Range: bytes %d-%d/100\r\nContent-Type: " % (first_byte, last_byte)
            + TEXT
            + b"\r\n\r\n"
            + HUNDRED[first_byte : last_byte + 1]
        )
        self.assertEqual(
            first.body,
            b"--"
            + b
            + b"\r\n"
            + part(0, 4)
            + b"\r\n--"
            + b
            + b"\r\n"
            + part(0, 4)
            + b"\r\n--"
            + b
            + b"\r\n"
            + part(97, 99)
            + b"\r\n--"
            + b
            + b"--\r\n",
        )
        self.assertEqual(int(first.header("Content-Length")), len(first.body))
        self.assertEqual(second.status, 206)
        self.assertEqual(
            second.header("Content-Length"), str(64 + 30 + 41 + 2 + 2 + 66 + 30 + 41 + 2 + 2 + 68)
        )
        self.assertEqual((third.status, third.body), (206, HUNDRED[98:]))

    def test_unsatisfiable_ranges(self):
        overlap = b"invalid range: failed to overlap\n"
        invalid = b"invalid range\n"
        cases = [
            (
                "bytes=5- on 3 bytes",
                request("/three", headers=[("Range", "bytes=5-")]),
                head(b"416 Requested Range Not Satisfiable", *error_fields(overlap, b"bytes */3"))
                + overlap,
            )
        ]
        for value in ("Bytes=0-1", "bytes=1-0", "bytes=abc", "bytes=0-1,x"):
            cases.append(
                (
                    value,
                    request("/hundred", headers=[("Range", value)]),
                    head(b"416 Requested Range Not Satisfiable", *error_fields(invalid)) + invalid,
                )
            )
        self.check_wire(cases)

    def test_not_modified(self):
        not_modified = head(
            b"304 Not Modified",
            (b"Last-Modified", LAST_MODIFIED),
            (b"Date", b"D"),
            (b"Connection", b"close"),
        )
        self.check_wire(
            [
                (
                    "If-Modified-Since same second",
                    request("/notes", headers=[("If-Modified-Since", LAST_MODIFIED.decode())]),
                    not_modified,
                ),
                (
                    "If-Modified-Since in RFC 850 form",
                    request(
                        "/notes", headers=[("If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT")]
                    ),
                    not_modified,
                ),
                (
                    "If-Modified-Since in asctime form, HEAD",
                    request("/notes", "HEAD", [("If-Modified-Since", "Tue Nov 14 22:13:20 2023")]),
                    not_modified,
                ),
                (
                    "If-None-Match *",
                    request("/notes", headers=[("If-None-Match", "*")]),
                    not_modified,
                ),
            ]
        )

    def test_conditions_that_let_the_file_through(self):
        whole = head(b"200 OK", *ok_fields(1000)) + NOTES
        self.check_wire(
            [
                (
                    "If-Modified-Since a second before",
                    request("/notes", headers=[("If-Modified-Since", SECOND_BEFORE)]),
                    whole,
                ),
                (
                    "If-Modified-Since on POST",
                    request("/notes", "POST", [("If-Modified-Since", LAST_MODIFIED.decode())]),
                    whole,
                ),
                (
                    "If-Modified-Since not a date",
                    request("/notes", headers=[("If-Modified-Since", "yesterday")]),
                    whole,
                ),
                (
                    "If-None-Match with a tag",
                    request(
                        "/notes",
                        headers=[
                            ("If-None-Match", '"x"'),
                            ("If-Modified-Since", LAST_MODIFIED.decode()),
                        ],
                    ),
                    whole,
                ),
                ("If-Match *", request("/notes", "PUT", [("If-Match", '"x", *')]), whole),
            ]
        )

    def test_precondition_failed(self):
        failed = head(
            b"412 Precondition Failed",
            (b"Last-Modified", LAST_MODIFIED),
            (b"Date", b"D"),
            (b"Content-Length", b"0"),
            (b"Connection", b"close"),
        )
        self.check_wire(
            [
                (
                    "If-None-Match * on PUT",
                    request("/notes", "PUT", [("If-None-Match", "*")]),
                    failed,
                ),
                ("If-Match with a tag", request("/notes", headers=[("If-Match", '"x"')]), failed),
                (
                    "If-Match malformed before *",
                    request("/notes", headers=[("If-Match", "x, *")]),
                    failed,
                ),
                (
                    "If-Unmodified-Since a second before",
                    request("/notes", headers=[("If-Unmodified-Since", SECOND_BEFORE)]),
                    failed,
                ),
            ]
        )

    def test_if_range(self):
        ranged = [("Range", "bytes=0-9")]
        partial = (
            head(b"206 Partial Content", *ok_fields(10, content_range=b"bytes 0-9/1000"))
            + NOTES[:10]
        )
        whole = head(b"200 OK", *ok_fields(1000)) + NOTES
        self.check_wire(
            [
                (
                    "same second",
                    request("/notes", headers=ranged + [("If-Range", LAST_MODIFIED.decode())]),
                    partial,
                ),
                (
                    "a second after",
                    request("/notes", headers=ranged + [("If-Range", SECOND_AFTER)]),
                    whole,
                ),
                ("entity tag", request("/notes", headers=ranged + [("If-Range", '"x"')]), whole),
                (
                    "entity tag on POST",
                    request("/notes", "POST", ranged + [("If-Range", '"x"')]),
                    partial,
                ),
            ]
        )


GLOB_FILES = ("/usr/local/share/mime/globs2", "/usr/share/mime/globs2")
ODT = "application/vnd.oasis.opendocument.text"


def system_glob_line(glob):
    """The first line of the system's glob file that names glob, or None."""
    for path in GLOB_FILES:
        try:
            with open(path, "rb") as f:
                for line in f:
                    if line.rstrip(b"\n").endswith(b":" + glob):
                        return line
            return None  # the first glob file that opens is the only one read
        except OSError:
            continue
    return None


class ContentTypes(ServerTest):
    def populate(self, server):
        server.write("photo.JPG", b"not really a picture")
        server.write("README", b"Read me first.\n")
        server.write("page", b"  \n<!DOCTYPE html><p>hi")
        server.write("letter.odt", b"PK\x03\x04 an archive")

    def content_type(self, target):
        with self.server.connect() as s:
            s.sendall(request(target))
            reply, _ = read_reply(s)
        self.assertEqual(reply.status, 200)
        return reply.header("Content-Type")

    def test_by_extension_and_by_content(self):
        self.assertEqual(self.content_type("/photo.JPG"), "image/jpeg")
        self.assertEqual(self.content_type("/README"), TEXT.decode())
        self.assertEqual(self.content_type("/page"), "text/html; charset=utf-8")

    def test_extension_known_only_to_the_system_glob_file(self):
        line = system_glob_line(b"*.odt")
        if line is None or line.split(b":")[1] != ODT.encode():
            self.skipTest("no system glob file maps *.odt to %s" % ODT)
        self.assertEqual(self.content_type("/letter.odt"), ODT)


class ShrinkingFile(ServerTest):
    SIZE = 64 << 20
    KEPT = 32 << 20  # far more than loopback socket buffers hold

    def populate(self, server):
        with open(server.path("big"), "wb") as f:
            f.truncate(self.SIZE)

    def test_body_ends_early_and_the_connection_closes(self):
        with self.server.connect(timeout=60) as s:
            s.sendall(request("/big", close=False))
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before the head")
                buf += chunk
            _, headers, rest = parse_head(buf)
            self.assertEqual(dict(headers)["Content-Length"], str(self.SIZE))
            # The server cannot have sent more than the socket buffers hold yet.
            os.truncate(self.server.path("big"), self.KEPT)
            received = len(rest)
            while True:
                chunk = s.recv(1 << 20)  # a timeout here means the server kept the connection
                if not chunk:
                    break
                received += len(chunk)
        self.assertEqual(received, self.KEPT)


LARGEST = 2**63 - 1
OCTETS = b"application/octet-stream"  # what 512 zero bytes are taken for


def directory_for_a_file_of(size):
    """A new directory on a file system that takes a sparse file of size
    bytes (tmpfs, xfs and btrfs do, ext4 does not), or None."""
    for base in (tempfile.gettempdir(), "/dev/shm"):
        if not os.path.isdir(base):
            continue
        d = tempfile.mkdtemp(dir=base)
        try:
            with open(os.path.join(d, "probe"), "wb") as f:
                f.truncate(size)
        except OSError:
            shutil.rmtree(d)
            continue
        os.unlink(os.path.join(d, "probe"))
        return d
    return None


class LargestFile(unittest.TestCase):
    """A sparse file of 2^63-1 bytes, the largest a file can be. Ranges that
    take all or nearly all of it leave no room in a signed 64-bit count for
    the multipart framing: they get the whole file, as ranges that ask for
    more than the file holds do."""

    def setUp(self):
        d = directory_for_a_file_of(LARGEST)
        if d is None:
            self.skipTest(
                "no file system under %s or /dev/shm takes a file of 2^63-1 bytes"
                % tempfile.gettempdir()
            )
        self.addCleanup(shutil.rmtree, d)
        with open(os.path.join(d, "huge"), "wb") as f:
            f.truncate(LARGEST)
        os.utime(os.path.join(d, "huge"), (MTIME, MTIME))
        self.server = Server(["-b", "127.0.0.1"], cwd=d)
        self.server.start()
        self.addCleanup(lambda: (self.server.stop(), assert_no_sanitizer_report(self, self.server)))

    def head_of(self, method, ranges):
        """The head of the reply and the first body bytes after it; the rest
        of the body is not waited for."""
        with self.server.connect() as s:
            s.sendall(request("/huge", method, [("Range", ranges)] if ranges else []))
            buf = b""
            while b"\r\n\r\n" not in buf or (
                method == "GET" and len(buf.partition(b"\r\n\r\n")[2]) < 300
            ):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        head_bytes, sep, body = buf.partition(b"\r\n\r\n")
        self.assertTrue(sep, buf[:300])
        return undate(head_bytes + sep), body

    def test_ranges_whose_multipart_length_does_not_fit(self):
        whole = head(b"200 OK", *ok_fields(LARGEST, OCTETS))
        # 0-0,394- would make a body of 2^63 bytes, one more than fits.
        for ranges in ("bytes=0-0,1-", "bytes=0-0,394-", "bytes=-1,0-9223372036854775500"):
            for method in ("HEAD", "GET"):
                with self.subTest(method=method, ranges=ranges):
                    got, body = self.head_of(method, ranges)
                    self.assertEqual(got, whole)
                    self.assertEqual(body[:300], b"" if method == "HEAD" else bytes(300))

    def test_largest_lengths_that_still_fit(self):
        for method in ("HEAD", "GET"):
            with self.subTest(method=method, ranges="bytes=1-"):
                got, body = self.head_of(method, "bytes=1-")
                self.assertEqual(
                    got,
                    head(
                        b"206 Partial Content",
                        *ok_fields(
                            LARGEST - 1, OCTETS, b"bytes 1-9223372036854775806/9223372036854775807"
                        )
                    ),
                )
            with self.subTest(method=method, ranges="bytes=0-0,395-"):
                got, body = self.head_of(method, "bytes=0-0,395-")
                m = re.search(rb"boundary=([0-9a-f]{60})\r\n", got)
                self.assertIsNotNone(m, got)
                b = m.group(1)
                first = (
                    b"--" + b + b"\r\nContent-Range: bytes 0-0/9223372036854775807\r\n"
                    b"Content-Type: " + OCTETS + b"\r\n\r\n\0"
                )
                second = (
                    b"\r\n--"
                    + b
                    + b"\r\nContent-Range: bytes 395-9223372036854775806/9223372036854775807"
                    b"\r\nContent-Type: " + OCTETS + b"\r\n\r\n"
                )
                length = len(first) + len(second) + (LARGEST - 395) + len(b"\r\n--" + b + b"--\r\n")
                self.assertEqual(length, LARGEST)  # not a byte to spare
                fields = ok_fields(length, b"multipart/byteranges; boundary=" + b)
                self.assertEqual(got, head(b"206 Partial Content", *fields))
                if method == "GET":
                    self.assertEqual(body[: len(first + second) + 100], first + second + bytes(100))


if __name__ == "__main__":
    unittest.main()
