"""Directory listings under load, on loopback.

The memory that large listings take goes back to the system once they are
answered, simultaneous listings of one directory share one page, and a page
served again between requests is always the page that a fresh read gives.

Every loop is bounded. DOVECOTE_LONG=1 runs the full sizes by hand: a
directory of 100,000 entries (a page of 10 MB), 60 listings one after
another, and 300 at once, under a 4 GB address-space limit where the binary
is not built with a sanitizer.
"""
import email.utils
import os
import random
import resource
import socket
import sys
import threading
import time
import unittest

from harness import BIN, ServerTest, memory_kib, read_reply, undate, warm_workers

LONG = os.environ.get("DOVECOTE_LONG") == "1"
PAGE_HEAD = b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'
PAGE_TAIL = b"</pre>\n"


def note(text):
    """A figure for whoever reads the test log."""
    sys.stderr.write("\n  [listings] %s\n" % text)


def sanitized():
    """Whether the binary under test runs under a sanitizer, whose shadow
    memory takes terabytes of address space (so no address-space limit)."""
    with open(BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def thread_sanitized():
    """Whether the binary under test runs under ThreadSanitizer, whose shadow
    memory grows with every page the process has touched and is not given back
    with it, so that its RSS says nothing of the server's own."""
    with open(BIN, "rb") as f:
        return b"__tsan_init" in f.read()


def page(entries):
    """The listing page of (name, is a directory) entries with plain names
    (letters, digits, ".", "-" and "_"), sorted by name as bytes."""
    shown = [n + b"/" if is_dir else n for n, is_dir in sorted(entries)]
    return PAGE_HEAD + b"".join(b'<a href="%s">%s</a>\n' % (n, n) for n in shown) + PAGE_TAIL


def fresh_page(path):
    """The page of the directory as it is now, from a read of it here."""
    with os.scandir(os.fsencode(path)) as it:
        return page((e.name, e.is_dir(follow_symlinks=False)) for e in it)


def wire(body, modified):
    """The whole reply to GET of a long listing with Connection: close, its
    Date masked: the page in one chunk."""
    return (
        b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        b"Last-Modified: " + email.utils.formatdate(modified, usegmt=True).encode() + b"\r\n"
        b"Date: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    )


def request(target):
    return b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"


def receive_all(sock, first=b""):
    chunks = [first]
    while True:
        data = sock.recv(1 << 20)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def fetch(server, target):
    with server.connect(timeout=120) as s:
        s.sendall(request(target))
        return undate(receive_all(s))


def make_entries(directory, names):
    os.makedirs(directory, exist_ok=True)
    for name in names:
        os.close(os.open(os.path.join(directory, name), os.O_CREAT | os.O_WRONLY, 0o644))


def wait_until_old(path):
    """Sleeps until both times of path are more than a second old."""
    st = os.stat(path)
    left = max(st.st_mtime, st.st_ctime) + 1.2 - time.time()
    if left > 0:
        time.sleep(left)


class LargeListings(ServerTest):
    # Pages of 4 MB and more: larger than what the kernel takes into a
    # socket's buffer at once, so that a reply still holds most of its page
    # while a slow client reads it.
    ENTRIES = 100000 if LONG else 40000
    SEQUENTIAL = 60 if LONG else 20
    SIMULTANEOUS = 300
    NAME = b"entry-with-a-fairly-long-name-%08d.txt"  # lines of 100 bytes
    SLACK_KIB = 32 * 1024  # what the server may hold beyond its idle RSS once a load is over
    # The server runs on at most this many of the cores (its worker count
    # follows its affinity), so that how many loops build a page at once does
    # not depend on the machine.
    CORES = 4
    # The address sanitizer's quarantine holds every freed block back for a
    # while, which would look like memory kept here.
    server_env = dict(
        os.environ,
        ASAN_OPTIONS=":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"])
        ),
    )

    def populate(self, server):
        self.names = [self.NAME % i for i in range(self.ENTRIES)]
        make_entries(server.path("big"), [n.decode() for n in self.names])
        self.body = page((n, False) for n in self.names)

    def setUp(self):
        if thread_sanitized():
            self.skipTest("RSS under ThreadSanitizer is its shadow memory's")
        cores = sorted(os.sched_getaffinity(0))[: self.CORES]
        self.address_space = None if sanitized() else (4 << 30 if LONG else 1 << 30)

        def confine():
            os.sched_setaffinity(0, cores)
            if self.address_space:
                resource.setrlimit(resource.RLIMIT_AS, (self.address_space, self.address_space))

        self.server_preexec = confine
        super().setUp()

    def expected(self):
        return wire(self.body, os.stat(self.server.path("big")).st_mtime)

    def fetch_held(self, count):
        """count listings at once, each on its own connection, read only once
        every one of them has begun: (their replies, the server's RSS while
        it was sending them all)."""
        socks = []
        try:
            for _ in range(count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # A small window keeps each reply on the server's side until
                # it is read.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(120)
                s.connect(("127.0.0.1", self.server.port))
                s.sendall(request(b"/big/"))
                socks.append(s)
            # Once each connection has the start of its reply, every reply
            # has been made and none can have been sent whole.
            firsts = [s.recv(65536) for s in socks]
            meanwhile, _ = memory_kib(self.server)
            for s in socks:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            return [undate(receive_all(s, first)) for s, first in zip(socks, firsts)], meanwhile
        finally:
            for s in socks:
                s.close()

    def check_replies(self, replies, want, what):
        for k, got in enumerate(replies):
            self.assertTrue(got == want, "%s %d differs: %r" % (what, k, got[:300]))

    def check_load(self, idle):
        """Listings one after another, then many at once; the server's RSS
        a second later, and its peak."""
        want = self.expected()
        self.check_replies(
            [fetch(self.server, b"/big/") for _ in range(self.SEQUENTIAL)], want, "listing"
        )
        replies, _ = self.fetch_held(self.SIMULTANEOUS // 4)
        self.check_replies(replies, want, "simultaneous listing")
        _, peak = memory_kib(self.server)
        time.sleep(1)
        rss, _ = memory_kib(self.server)
        self.assertLessEqual(rss, idle + self.SLACK_KIB, "peak %d KiB" % peak)
        return rss, peak

    def test_memory_taken_for_large_listings_goes_back(self):
        big = self.server.path("big")
        warm_workers(self.server)
        idle, _ = memory_kib(self.server)
        # A directory whose time lies ahead is never old enough for its page
        # to be kept: every one of these listings is read and built afresh.
        ahead = time.time() + 86400
        os.utime(big, (ahead, ahead))
        rss, peak = self.check_load(idle)
        # Now one that is: its page may be kept, and its share of memory too.
        past = time.time() - 3600
        os.utime(big, (past, past))
        wait_until_old(big)
        rss2, peak2 = self.check_load(idle)
        note(
            "%d entries, idle RSS %d KiB; read afresh: peak %d KiB, after %d KiB; "
            "kept: peak %d KiB, after %d KiB" % (self.ENTRIES, idle, peak, rss, peak2, rss2)
        )
        self.assertEqual(self.server.err.lines, [])

    def test_simultaneous_listings_share_one_page(self):
        warm_workers(self.server)
        wait_until_old(self.server.path("big"))
        idle, _ = memory_kib(self.server)
        replies, meanwhile = self.fetch_held(self.SIMULTANEOUS)
        self.check_replies(replies, self.expected(), "listing")
        note(
            "%d at once of %d entries (a page of %d KiB): RSS %d KiB idle, %d KiB "
            "while all were being sent; address space %s"
            % (
                self.SIMULTANEOUS,
                self.ENTRIES,
                len(self.body) // 1024,
                idle,
                meanwhile,
                "limited to %d MiB" % (self.address_space >> 20)
                if self.address_space
                else "unlimited",
            )
        )
        # A page per loop at most, while the first is being built, and the one kept.
        self.assertLess(
            meanwhile - idle, (self.CORES + 2) * len(self.body) // 1024 + self.SLACK_KIB
        )
        self.assertEqual(self.server.err.lines, [])


def changes(path):
    """Every kind of change to a directory's entries, each applied to a
    directory of its own; the directories listed before and after."""

    def replace_file_by_directory():
        os.unlink(os.path.join(path("replaced"), "f002.txt"))
        os.mkdir(os.path.join(path("replaced"), "f002.txt"))

    return [
        ("file created", lambda: make_entries(path("created"), ["new.txt"])),
        ("directory created", lambda: os.mkdir(os.path.join(path("mkdir"), "new"))),
        (
            "file renamed",
            lambda: os.rename(
                os.path.join(path("renamed"), "f000.txt"), os.path.join(path("renamed"), "g000.txt")
            ),
        ),
        (
            "directory renamed",
            lambda: os.rename(
                os.path.join(path("dir-renamed"), "d000"), os.path.join(path("dir-renamed"), "e000")
            ),
        ),
        (
            "file renamed over another",
            lambda: os.rename(
                os.path.join(path("over"), "f000.txt"), os.path.join(path("over"), "f001.txt")
            ),
        ),
        (
            "file moved in",
            lambda: os.rename(
                os.path.join(path("created"), "f003.txt"),
                os.path.join(path("moved-in"), "f003-in.txt"),
            ),
        ),
        ("file removed", lambda: os.unlink(os.path.join(path("removed"), "f001.txt"))),
        ("directory removed", lambda: os.rmdir(os.path.join(path("rmdir"), "d001"))),
        ("file replaced by a directory", replace_file_by_directory),
        ("link created", lambda: os.symlink("d000", os.path.join(path("linked"), "l000"))),
    ]


CHANGED = [
    "created",
    "mkdir",
    "renamed",
    "dir-renamed",
    "over",
    "moved-in",
    "removed",
    "rmdir",
    "replaced",
    "linked",
]


class ListingsUnderChange(ServerTest):
    """A page served again is the page that a fresh read gives at that moment,
    whatever happens to the entries between requests or during a load."""

    FILES = 30
    DIRS = 5
    CLIENTS = 4
    ROUNDS = 3  # each a quiet second and more, then a burst of changes
    BURST = 40
    LIMIT = 20000  # requests per client, at most

    def fill(self, directory):
        make_entries(directory, ["f%03d.txt" % i for i in range(self.FILES)])
        for i in range(self.DIRS):
            os.mkdir(os.path.join(directory, "d%03d" % i))

    def populate(self, server):
        for name in CHANGED + ["live"]:
            self.fill(server.path(name))

    def get(self, sock, name):
        sock.sendall(b"GET /" + name.encode() + b"/ HTTP/1.1\r\nHost: a\r\n\r\n")
        reply, rest = read_reply(sock)
        self.assertEqual(rest, b"")
        return reply

    def check_listed(self, sock, name, what):
        path = self.server.path(name)
        reply = self.get(sock, name)
        with self.subTest(what, directory=name):
            self.assertEqual(reply.status_line, b"HTTP/1.1 200 OK")
            self.assertEqual(reply.body, fresh_page(path))
            self.assertEqual(
                reply.header("Last-Modified"),
                email.utils.formatdate(os.stat(path).st_mtime, usegmt=True),
            )

    def test_changes_between_requests_show_at_once(self):
        for name in CHANGED:
            wait_until_old(self.server.path(name))
        with self.server.connect() as s:
            # Twice each: the second may well be the page kept from the first.
            for name in CHANGED * 2:
                self.check_listed(s, name, "unchanged")
            for (what, change), name in zip(changes(self.server.path), CHANGED):
                change()
                self.check_listed(s, name, what)
            # Again within the second: nothing read so soon after a change is kept.
            for name in CHANGED:
                make_entries(self.server.path(name), ["soon.txt"])
                self.check_listed(s, name, "file created within the second")
                os.unlink(os.path.join(self.server.path(name), "soon.txt"))
                self.check_listed(s, name, "file removed within the second")
            for name in CHANGED:
                wait_until_old(self.server.path(name))
            for name in CHANGED * 2:
                self.check_listed(s, name, "settled again")
        self.assertEqual(self.server.err.lines, [])

    def test_every_page_during_changes_is_a_fresh_one(self):
        live = self.server.path("live")
        lock = threading.Lock()
        states = [fresh_page(live)]  # the page after each change, in order
        done = threading.Event()
        failures = []

        def change(rng, serial):
            names = os.listdir(live)
            files = [n for n in names if n.endswith(".txt")]
            dirs = [n for n in names if not n.endswith(".txt")]
            kind = rng.randrange(5)
            if kind == 0 or not files:
                make_entries(live, ["n%05d.txt" % serial])
            elif kind == 1:
                os.mkdir(os.path.join(live, "m%05d" % serial))
            elif kind == 2:
                os.rename(
                    os.path.join(live, rng.choice(files)), os.path.join(live, "r%05d.txt" % serial)
                )
            elif kind == 3:
                os.unlink(os.path.join(live, rng.choice(files)))
            elif dirs:
                os.rmdir(os.path.join(live, rng.choice(dirs)))

        def mutate():
            rng = random.Random(17)
            try:
                serial = 0
                for _ in range(self.ROUNDS):
                    wait_until_old(live)
                    time.sleep(0.2)  # listings meanwhile are served from a kept page
                    for _ in range(self.BURST):
                        with lock:
                            change(rng, serial)
                            states.append(fresh_page(live))
                        serial += 1
                        time.sleep(rng.choice((0, 0, 0.001, 0.01)))
            except OSError as e:
                failures.append(repr(e))
            finally:
                done.set()

        def client(k):
            served = 0
            try:
                with self.server.connect(timeout=30) as s:
                    while not done.is_set() and served < self.LIMIT:
                        with lock:
                            first = len(states) - 1
                        reply = self.get(s, "live")
                        with lock:
                            possible = states[first:]
                        served += 1
                        if reply.body not in possible:
                            failures.append(
                                "client %d, listing %d: a page of no state between "
                                "its request and its reply" % (k, served)
                            )
                            return
            except (OSError, AssertionError) as e:
                failures.append("client %d: %r" % (k, e))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(self.CLIENTS)]
        threads.append(threading.Thread(target=mutate))
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])
        self.assertEqual(len(states), 1 + self.ROUNDS * self.BURST)
        with self.server.connect() as s:
            self.assertEqual(self.get(s, "live").body, fresh_page(live))
        self.assertEqual(self.server.err.lines, [])


if __name__ == "__main__":
    unittest.main()
