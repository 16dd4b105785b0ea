"""HTTP/1.x connection conduct, byte for byte over raw sockets."""
import os
import socket
import threading
import time
import unittest

from harness import ServerTest, read_all, read_reply, parse_head, undate

CT = b"Content-Type: text/plain; charset=utf-8\r\n"


def refusal(status_line, body):
    return b"HTTP/1.1 " + status_line + b"\r\n" + CT + b"Connection: close\r\n\r\n" + body


BAD = refusal(b"400 Bad Request", b"400 Bad Request")


class Refusals(ServerTest):
    def populate(self, server):
        server.write("hello.txt", "hello\n")

    def test_refusals_byte_for_byte(self):
        cases = [
            (
                "missing Host on HTTP/1.1",
                b"GET / HTTP/1.1\r\n\r\n",
                refusal(
                    b"400 Bad Request: missing required Host header",
                    b"400 Bad Request: missing required Host header",
                ),
            ),
            ("two Host lines", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD),
            (
                "Host with a space",
                b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                refusal(
                    b"400 Bad Request: malformed Host header",
                    b"400 Bad Request: malformed Host header",
                ),
            ),
            (
                "header name with a space",
                b"GET / HTTP/1.1\r\nHost: a\r\nMy Header: 1\r\n\r\n",
                refusal(
                    b"400 Bad Request: invalid header name", b"400 Bad Request: invalid header name"
                ),
            ),
            ("header line without colon", b"GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", BAD),
            (
                "gzip, chunked",
                b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                refusal(b"501 Not Implemented", b"Unsupported transfer encoding"),
            ),
            (
                "HTTP/2.0",
                b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
                refusal(
                    b"505 HTTP Version Not Supported: unsupported protocol version",
                    b"505 HTTP Version Not Supported: unsupported protocol version",
                ),
            ),
            (
                "HTTP/0.9",
                b"GET / HTTP/0.9\r\n\r\n",
                refusal(
                    b"505 HTTP Version Not Supported: unsupported protocol version",
                    b"505 HTTP Version Not Supported: unsupported protocol version",
                ),
            ),
            ("HTTP/10.0", b"GET / HTTP/10.0\r\n\r\n", BAD),
            ("lower-case version", b"GET / http/1.1\r\nHost: a\r\n\r\n", BAD),
            ("invalid escape", b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", BAD),
            ("empty line before a GET", b"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", BAD),
            (
                "bad Content-Length",
                b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
                BAD,
            ),
            (
                "two Content-Length values",
                b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
                b"Content-Length: 2\r\n\r\nab",
                BAD,
            ),
            ("cut short", b"GET / HTTP/1.1\r\nHost: a\r\n", BAD),
        ]
        for name, request, want in cases:
            with self.subTest(name):
                with self.server.connect() as s:
                    s.sendall(request)
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_all(s), want)
        # None of them reached the handler.
        time.sleep(0.2)
        self.assertEqual(self.server.access_lines(0, timeout=0.1), [])

    def test_tls_handshake_gets_the_plain_400_once_a_line_ends(self):
        hello = (
            bytes.fromhex("16030100a5010000a10303")
            + bytes(range(32))
            + b"\x00\x02\x13\x01\x01\x00\n"
        )
        with self.server.connect() as s:
            s.sendall(hello)
            self.assertEqual(read_all(s), BAD)

    def test_oversized_head_gets_431_and_the_sending_side_closes(self):
        big = b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (1052672 + 10) + b"\r\n\r\n"
        with self.server.connect() as s:
            try:
                s.sendall(big)
            except (BrokenPipeError, ConnectionResetError):
                pass
            got = read_all(s)
        self.assertEqual(
            got,
            refusal(b"431 Request Header Fields Too Large", b"431 Request Header Fields Too Large"),
        )

    def test_head_just_under_the_limit_is_served(self):
        line = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\n"
        pad = 1048576 - len(line) - len(b"X: \r\n\r\n")
        req = line + b"X: " + b"a" * pad + b"\r\n\r\n"
        with self.server.connect() as s:
            s.sendall(req)
            reply, _ = read_reply(s)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, b"hello\n")

    def test_client_that_sends_nothing_gets_nothing(self):
        with self.server.connect() as s:
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(s), b"")


class AnsweredByTheLayer(ServerTest):
    def populate(self, server):
        server.write("hello.txt", "hello\n")

    def test_options_star(self):
        with self.server.connect() as s:
            s.sendall(
                b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
            )
            first, rest = read_reply(s)
            second, _ = read_reply(s, buf=rest)
        self.assertEqual(undate(first.status_line + b"\r\n"), b"HTTP/1.1 200 OK\r\n")
        self.assertEqual(first.names(), ["Date", "Content-Length"])
        self.assertEqual(first.header("Content-Length"), "0")
        self.assertEqual(second.body, b"hello\n")
        lines = self.server.access_lines(1)
        self.assertEqual(len(lines), 1)
        self.assertIn('"GET /hello.txt HTTP/1.1" 200 -', lines[0])

    def test_star_target_reaches_the_handler(self):
        got = self.server.exchange(b"GET * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 404 Not Found\r\n"), got)
        self.assertIn('"GET * HTTP/1.1" 200 -', self.server.access_lines(1)[0])

    def test_expectation_failed(self):
        got = self.server.exchange(
            b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n"
        )
        self.assertEqual(
            undate(got),
            b"HTTP/1.1 417 Expectation Failed\r\nDate: D\r\nContent-Length: 0\r\n"
            b"Connection: close\r\n\r\n",
        )

    def test_continue_is_never_sent_and_the_connection_closes(self):
        got = self.server.exchange(
            b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
            b"Content-Length: 5\r\n\r\nabcde"
        )
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
        self.assertNotIn(b"100 Continue", got)
        self.assertIn(b"\r\nConnection: close\r\n", got)
        self.assertTrue(got.endswith(b"hello\n"))

    def test_preface_is_answered_once_and_closed(self):
        got = self.server.exchange(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 404 Not Found\r\n"), got)
        self.assertIn(b"\r\nConnection: close\r\n", got)
        self.assertEqual(got.count(b"HTTP/1.1"), 1)
        self.assertIn('"PRI * HTTP/2.0" 200 -', self.server.access_lines(1)[0])

    def test_connect_is_handled_with_an_empty_path(self):
        got = self.server.exchange(
            b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
        )
        self.assertTrue(got.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), got)
        self.assertIn(b"\r\nLocation: ./\r\n", got)
        self.assertIn('"CONNECT  HTTP/1.1" 200 -', self.server.access_lines(1)[0])


class Persistence(ServerTest):
    def populate(self, server):
        server.write("hello.txt", "hello\n")
        for count, name in ((25, "long"), (16, "short")):
            for i in range(count):
                server.write("%s/%s%03d" % (name, "n" * 47, i), "")

    def test_http10_keep_alive(self):
        with self.server.connect() as s:
            for _ in range(3):
                s.sendall(b"GET /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                reply, rest = read_reply(s)
                self.assertEqual(rest, b"")
                self.assertEqual(reply.header("Connection"), "keep-alive")
                self.assertTrue(reply.status_line.startswith(b"HTTP/1.0 200"))
        got = self.server.exchange(b"GET /hello.txt HTTP/1.0\r\n\r\n")
        self.assertNotIn(b"Connection:", got)
        self.assertTrue(got.endswith(b"hello\n"))

    def test_long_listing_is_chunked_or_unframed_short_one_has_a_length(self):
        with self.server.connect() as s:
            s.sendall(b"GET /long/ HTTP/1.1\r\nHost: a\r\n\r\n")
            chunked, _ = read_reply(s)
        self.assertEqual(chunked.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(chunked.header("Content-Length"))
        self.assertGreater(len(chunked.body), 2048)
        unframed = self.server.exchange(b"GET /long/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        status, headers, body = parse_head(unframed)
        self.assertEqual(body, chunked.body)
        self.assertNotIn("Content-Length", dict(headers))
        self.assertNotIn("Connection", dict(headers))
        with self.server.connect() as s:
            s.sendall(b"GET /short/ HTTP/1.1\r\nHost: a\r\n\r\n")
            short, _ = read_reply(s)
        self.assertEqual(int(short.header("Content-Length")), len(short.body))
        self.assertLessEqual(len(short.body), 2048)

    def test_small_post_body_is_discarded_and_line_ends_after_it_skipped(self):
        with self.server.connect() as s:
            s.sendall(
                b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"
                + b"x" * 1000
                + b"\r\nGET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
            )
            first, rest = read_reply(s)
            second, _ = read_reply(s, buf=rest)
        self.assertIsNone(first.header("Connection"))
        self.assertEqual(second.body, b"hello\n")

    def test_chunked_post_body_is_discarded(self):
        with self.server.connect() as s:
            s.sendall(
                b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\r\nabcde\r\n0\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
            )
            first, rest = read_reply(s)
            second, _ = read_reply(s, buf=rest)
        self.assertIsNone(first.header("Connection"))
        self.assertEqual(second.body, b"hello\n")

    def test_large_post_body_closes(self):
        with self.server.connect() as s:
            s.sendall(b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n")
            got = read_all(s)
        self.assertIn(b"\r\nConnection: close\r\n", got)
        self.assertTrue(got.endswith(b"hello\n"))

    def test_ambiguous_framing_is_answered_then_closed(self):
        smuggled = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
        got = self.server.exchange(
            b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"0\r\n\r\n" + smuggled
        )
        self.assertEqual(got.count(b"HTTP/1.1 200 OK"), 1)
        self.assertIn(b"\r\nConnection: close\r\n", got)
        got10 = self.server.exchange(
            b"POST /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
            b"Content-Length: 0\r\n\r\n" + smuggled
        )
        self.assertEqual(got10.count(b" 200 OK"), 1)

    def test_close_token_closes_with_connection_close(self):
        got = self.server.exchange(
            b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n"
        )
        self.assertIn(b"\r\nConnection: close\r\n", got)

    def test_multipart_of_many_ranges_streams_to_its_length(self):
        self.server.write("big.bin", bytes(range(256)) * 40)
        ranges = ",".join("%d-%d" % (i, i) for i in range(0, 10240, 20))
        with self.server.connect() as s:
            s.sendall(
                b"GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=" + ranges.encode() + b"\r\n\r\n"
                b"GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
            )
            reply, rest = read_reply(s)
            after, _ = read_reply(s, buf=rest)
        self.assertEqual(reply.status, 206)
        boundary = reply.header("Content-Type").split("boundary=")[1].encode()
        self.assertEqual(reply.body.count(b"--" + boundary + b"\r\n"), 512)
        self.assertTrue(reply.body.endswith(b"\r\n--" + boundary + b"--\r\n"))
        self.assertEqual(after.body, b"hello\n")

    def test_thousand_pipelined_requests_answered_in_order(self):
        names = []
        for i in range(20):
            self.server.write("p%02d.txt" % i, "file %d\n" % i)
        reqs = b""
        for i in range(1000):
            reqs += b"GET /p%02d.txt HTTP/1.1\r\nHost: a\r\n\r\n" % (i % 20)
            names.append(b"file %d\n" % (i % 20))
        with self.server.connect() as s:
            s.sendall(reqs)
            buf = b""
            for want in names:
                reply, buf = read_reply(s, buf=buf)
                self.assertEqual(reply.body, want)


HELLO = (
    b"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 6\r\n"
    b"Content-Type: text/plain; charset=utf-8\r\nLast-Modified: Tue, 05 Mar 2024 14:02:09 GMT\r\n"
    b"Date: D\r\n\r\nhello\n"
)
HELLO_CLOSE = HELLO.replace(b"Date: D\r\n", b"Date: D\r\nConnection: close\r\n")
OPTIONS_OK = b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"
OPTIONS_CLOSE = b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
NEXT = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
OPTIONS = b"OPTIONS * HTTP/1.1\r\nHost: a\r\n"
POST = b"POST /hello.txt HTTP/1.1\r\nHost: a\r\n"


def with_length(head, length, sent=None):
    """head, a Content-Length of length, and sent bytes of the body (all of it by default)."""
    return head + b"Content-Length: %d\r\n\r\n" % length + b"x" * (length if sent is None else sent)


def one_chunk(head, size):
    """head and a chunked body of one chunk of size bytes: on the wire, its size line,
    size bytes, CR LF and the last chunk, 0 CR LF CR LF."""
    return (
        head
        + b"Transfer-Encoding: chunked\r\n\r\n"
        + b"%x\r\n" % size
        + b"x" * size
        + b"\r\n0\r\n\r\n"
    )


class BodiesThatCameWithTheirHead(ServerTest):
    """The discard limits hold for a body's whole length, however much of it the server
    read along with the head."""

    def populate(self, server):
        server.write("hello.txt", "hello\n")
        os.utime(server.path("hello.txt"), (1709647329, 1709647329))

    def converse(self, data):
        """Sends data from a thread of its own (the server may stop reading, and close,
        before all of it is sent) and returns what arrives until the server's end of
        the stream, which must come within the socket's timeout."""
        with self.server.connect(timeout=20) as s:

            def send():
                try:
                    s.sendall(data)
                except OSError:
                    pass

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            chunks = []
            try:
                while b := s.recv(65536):
                    chunks.append(b)
            except ConnectionResetError:
                pass  # the reply has come; a lingering close may reset unread bytes
            except socket.timeout:
                self.fail("the connection was not closed; got %r" % b"".join(chunks)[:300])
            sender.join(20)
        return undate(b"".join(chunks))

    def check(self, cases):
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.converse(data), want)

    def test_whole_bodies_sent_with_the_head_and_a_next_request(self):
        self.check(
            [
                (
                    "OPTIONS *, 4,096 bytes",
                    with_length(OPTIONS, 4096) + NEXT,
                    OPTIONS_OK + HELLO_CLOSE,
                ),
                ("OPTIONS *, 4,097 bytes", with_length(OPTIONS, 4097) + NEXT, OPTIONS_CLOSE),
                ("OPTIONS *, 5,000 bytes", with_length(OPTIONS, 5000) + NEXT, OPTIONS_CLOSE),
                (
                    "OPTIONS *, chunked, 4,096 bytes on the wire",
                    one_chunk(OPTIONS, 4084) + NEXT,
                    OPTIONS_OK + HELLO_CLOSE,
                ),
                (
                    "OPTIONS *, chunked, 4,097 bytes on the wire",
                    one_chunk(OPTIONS, 4085) + NEXT,
                    OPTIONS_CLOSE,
                ),
                (
                    "OPTIONS * on HTTP/1.0, 5,000 bytes",
                    with_length(b"OPTIONS * HTTP/1.0\r\n", 5000) + NEXT,
                    b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                ),
                (
                    "OPTIONS * on HTTP/1.0, 4,096 bytes",
                    with_length(b"OPTIONS * HTTP/1.0\r\n", 4096) + NEXT,
                    b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
                ),
                ("POST, 262,143 bytes", with_length(POST, 262143) + NEXT, HELLO + HELLO_CLOSE),
                ("POST, 262,144 bytes", with_length(POST, 262144) + NEXT, HELLO_CLOSE),
                ("POST, 263,000 bytes", with_length(POST, 263000) + NEXT, HELLO_CLOSE),
                (
                    "POST, chunked, 262,144 bytes on the wire",
                    one_chunk(POST, 262130) + NEXT,
                    HELLO + HELLO_CLOSE,
                ),
                (
                    "POST, chunked, 262,145 bytes on the wire",
                    one_chunk(POST, 262131) + NEXT,
                    HELLO_CLOSE,
                ),
            ]
        )

    def test_rest_of_a_body_over_the_limit_is_not_waited_for(self):
        # Of each body only its first 1,000 bytes are sent: the server must neither wait
        # for the rest before it replies nor before it closes.
        self.check(
            [
                ("OPTIONS *, 5,000 bytes", with_length(OPTIONS, 5000, 1000), OPTIONS_CLOSE),
                ("POST, 263,000 bytes", with_length(POST, 263000, 1000), HELLO_CLOSE),
                (
                    "POST on HTTP/1.0, closing anyway, 263,000 bytes",
                    with_length(b"POST /hello.txt HTTP/1.0\r\n", 263000, 1000),
                    HELLO.replace(b"HTTP/1.1", b"HTTP/1.0"),
                ),
            ]
        )


if __name__ == "__main__":
    unittest.main()
