#!/usr/bin/env python3
"""Side-by-side benchmark of dovecote, nginx, lighttpd and h2o on the same fixture tree.

Started by bench/run, which installs the tools first; bench/README.md says
what every figure means. Only loopback traffic, every load bounded in time,
and only the processes started here are ever signalled.
"""

import argparse
import errno
import http.client
import os
import re
import resource
import selectors
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.dirname(BENCH_DIR)
REPORT_LUA = os.path.join(BENCH_DIR, "report.lua")
NGINX_TEMPLATE = os.path.join(BENCH_DIR, "nginx.conf.in")
LIGHTTPD_TEMPLATE = os.path.join(BENCH_DIR, "lighttpd.conf.in")
H2O_TEMPLATE = os.path.join(BENCH_DIR, "h2o.conf.in")

LARGE_SIZE = 256 << 20
RANGE_ONE = "bytes=1048576-1048675"
RANGE_TWO = "bytes=0-99,1048576-1048675"
MANY_ENTRIES = 10_000
CLK_TCK = os.sysconf("SC_CLK_TCK")


def say(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- workloads


class Workload:
    def __init__(self, key, title, path, connections, kind, headers=(), check=None):
        self.key = key
        self.title = title
        self.path = path
        self.connections = connections
        self.kind = kind  # "rate": requests/s; "bulk": MB/s
        self.headers = list(headers)
        self.check = check or {}


WORKLOADS = [
    Workload(
        "small-64",
        "1 KiB file, keep-alive, 64 connections",
        "/small.css",
        64,
        "rate",
        check={"status": 200, "length": 1024},
    ),
    Workload(
        "small-512",
        "1 KiB file, keep-alive, 512 connections",
        "/small.css",
        512,
        "rate",
        check={"status": 200, "length": 1024},
    ),
    Workload(
        "page",
        "16 KiB page, keep-alive, 64 connections",
        "/page.html",
        64,
        "rate",
        check={"status": 200, "length": 16384},
    ),
    Workload(
        "large-1",
        "256 MiB file, 1 connection",
        "/large.pdf",
        1,
        "bulk",
        check={"status": 200, "length": LARGE_SIZE},
    ),
    Workload(
        "large-16",
        "256 MiB file, 16 connections",
        "/large.pdf",
        16,
        "bulk",
        check={"status": 200, "length": LARGE_SIZE},
    ),
    Workload(
        "listing",
        "10,000-entry listing, 64 connections",
        "/many/",
        64,
        "rate",
        check={"status": 200, "contains": [b"file-00000.txt", b"file-09999.txt"]},
    ),
    Workload(
        "few",
        "small listing (6 entries), 64 connections",
        "/few/",
        64,
        "rate",
        check={"status": 200, "contains": [b"notes.txt", b">sub"]},
    ),
    Workload(
        "close",
        "new connection per request (1 KiB file, Connection: close), 64 clients",
        "/small.css",
        64,
        "rate",
        headers=["Connection: close"],
        check={"status": 200, "length": 1024, "header": ("connection", "close")},
    ),
    Workload(
        "range",
        "100-byte range of the 256 MiB file, 64 connections",
        "/large.pdf",
        64,
        "rate",
        headers=[f"Range: {RANGE_ONE}"],
        check={
            "status": 206,
            "length": 100,
            "header": ("content-range", f"bytes 1048576-1048675/{LARGE_SIZE}"),
        },
    ),
    Workload(
        "multirange",
        "multipart range (two 100-byte ranges), 64 connections",
        "/large.pdf",
        64,
        "rate",
        headers=[f"Range: {RANGE_TWO}"],
        check={
            "status": 206,
            "type": "multipart/byteranges",
            "contains": [
                f"bytes 0-99/{LARGE_SIZE}".encode(),
                f"bytes 1048576-1048675/{LARGE_SIZE}".encode(),
            ],
        },
    ),
]
WORKLOAD_KEYS = [w.key for w in WORKLOADS] + ["idle"]
QUICK_KEYS = ["small-64", "page", "large-16", "close"]

# (key, name, format, lower is better)
RATE_METRICS = [
    ("rps", "requests/s", "{:,.0f}", False),
    ("p99", "p99 latency, ms (lower is better)", "{:.2f}", True),
    ("cpu_req", "CPU µs per request (lower is better)", "{:.1f}", True),
    ("vcs_req", "voluntary context switches per request (lower is better)", "{:.3f}", True),
    ("ics_req", "involuntary context switches per request (lower is better)", "{:.3f}", True),
]
BULK_METRICS = [
    ("mbps", "MB/s", "{:,.0f}", False),
    ("cpu_gb", "CPU ms per GB (lower is better)", "{:.1f}", True),
    ("vcs_gb", "voluntary context switches per GB (lower is better)", "{:,.0f}", True),
    ("ics_gb", "involuntary context switches per GB (lower is better)", "{:,.0f}", True),
]
IDLE_METRICS = [
    (
        "rss_fresh",
        "server RSS per idle connection that sent nothing, bytes (lower is better)",
        "{:,.0f}",
        True,
    ),
    (
        "rss_used",
        "server RSS per idle connection after one request, bytes (lower is better)",
        "{:,.0f}",
        True,
    ),
    (
        "latency",
        "one request meanwhile on a new connection, median ms (lower is better)",
        "{:.2f}",
        True,
    ),
]


# ------------------------------------------------------------ process facts


def readStat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields


def cpuSeconds(pids):
    """User plus system time of every thread of these processes."""
    total = 0
    for pid in pids:
        try:
            fields = readStat(pid)
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def contextSwitches(pids):
    """Voluntary and involuntary context switches of every live thread of these processes."""
    vol = invol = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            vol += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            invol += int(line.split()[1])
            except OSError:
                continue
    return vol, invol


def rssKiB(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def fdCount(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            continue
    return total


def childrenOf(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        pass
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if int(readStat(int(name))[1]) == pid:
                    found.append(int(name))
            except (OSError, IndexError, ValueError):
                continue
    return found


def alive(pid):
    try:
        return readStat(pid)[0] != "Z"
    except OSError:
        return False


def freePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpuList(cpus):
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(parts)


def parseCpuList(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.update(range(int(a), int(b) + 1))
        elif part:
            cpus.add(int(part))
    return sorted(cpus)


# ------------------------------------------------------------------ servers


def pinned(cores, command):
    """The command under taskset on these cores, or as it is when nothing is pinned."""
    return (["taskset", "-c", cpuList(cores)] if cores else []) + command


def fillTemplate(template, fields, path):
    with open(template) as f:
        text = f.read()
    for key, value in fields.items():
        text = text.replace(f"@{key}@", value)
    with open(path, "w") as f:
        f.write(text)
    return path


class Server:
    """One server process tree started by the harness, signalled by pid only.

    cores: the cores it is pinned to, or None for none; workers: how many
    event loops, threads or processes it runs (one per core it may use)."""

    forks = False  # whether its workers are processes of their own

    def __init__(self, label, workdir, www, cores, binary=None, workers=None):
        self.label = label
        self.workdir = workdir
        self.www = www
        self.cores = cores
        self.workers = workers or (len(cores) if cores else os.cpu_count())
        self.binary = binary
        self.port = None
        self.proc = None
        self.known = set()
        self.command = None
        self.log = os.path.join(workdir, "access.log")

    def pids(self):
        if self.forks:
            return [self.proc.pid] + childrenOf(self.proc.pid)
        return [self.proc.pid]

    def launch(self, command, stdout=None):
        os.makedirs(self.workdir, exist_ok=True)
        self.command = command
        err_path = os.path.join(self.workdir, "stderr.log")
        # O_APPEND, so that truncating a log between runs leaves no hole.
        with open(err_path, "ab") as err, open(stdout or err_path, "ab") as out:
            self.proc = subprocess.Popen(
                command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True
            )
        self.waitReady(expected_pids=1 + self.workers if self.forks else 1)

    def waitReady(self, expected_pids=1, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(
                    f"{self.label} exited with status {self.proc.returncode}"
                    f" before serving:{self.outputTail()}"
                )
            if len(self.pids()) >= expected_pids:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        self.known.update(self.pids())
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise BenchError(
            f"{self.label} does not accept connections on port {self.port}"
            f" after {timeout:.0f} s:{self.outputTail()}"
        )

    def outputTail(self):
        """The last lines the server wrote, since its directory goes with the harness."""
        text = ""
        for name in sorted(os.listdir(self.workdir)):
            if name.endswith(".log") and name != "access.log":
                with open(os.path.join(self.workdir, name), "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace").strip()
                if tail:
                    text += f"\n--- {name}\n{tail}"
        return text or " (no output)"

    def stop(self):
        if self.proc is None:
            return
        self.known.update(p for p in self.pids() if alive(p))
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        # Workers left behind by a master that did not get to end them.
        for pid in self.known - {self.proc.pid}:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.proc = None

    def logLines(self):
        with open(self.log, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))

    def truncateLog(self):
        os.truncate(self.log, 0)


class Dovecote(Server):
    def version(self):
        built = os.path.join(ROOT_DIR, "build", "release", "dovecote")
        if os.path.realpath(self.binary) != os.path.realpath(built):
            return f"{self.label} {self.binary}"
        rev = subprocess.run(
            ["git", "-C", ROOT_DIR, "describe", "--always", "--dirty"],
            capture_output=True,
            text=True,
        ).stdout.strip()
        # A binary inside this checkout is named relative to it, so that a table
        # copied into the documentation names no path of the machine it ran on.
        shown = os.path.relpath(self.binary, ROOT_DIR)
        if shown.startswith(".."):
            shown = self.binary
        return f"{self.label} {rev or 'unknown revision'} ({shown})"

    def start(self):
        self.port = freePort()
        # It runs one loop per core of its affinity, so the pinning sets its
        # worker count.
        self.launch(
            pinned(self.cores, [self.binary, "-b", "127.0.0.1", "-d", self.www, str(self.port)]),
            stdout=self.log,
        )


class ForkingServer(Server):
    """A peer whose workers are processes of their own, with a connection and
    a descriptor limit per worker."""

    forks = True

    def __init__(self, label, workdir, www, cores, binary, connections, nofile, workers=None):
        super().__init__(label, workdir, www, cores, binary, workers)
        self.connections = connections
        self.nofile = nofile


class Nginx(ForkingServer):
    def version(self):
        v = subprocess.run([self.binary, "-v"], capture_output=True, text=True).stderr.strip()
        return v.replace("nginx version: ", "")

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.port = freePort()
        built = subprocess.run([self.binary, "-V"], capture_output=True, text=True).stderr
        temp = []
        for kind, module in [
            ("client_body", None),
            ("proxy", "proxy"),
            ("fastcgi", "fastcgi"),
            ("uwsgi", "uwsgi"),
            ("scgi", "scgi"),
        ]:
            if module and f"--without-http_{module}_module" in built:
                continue
            temp.append(f"    {kind}_temp_path {self.workdir}/{kind};")
        mime = "/etc/nginx/mime.types"
        conf = fillTemplate(
            NGINX_TEMPLATE,
            {
                "USER": "user root;" if os.geteuid() == 0 else "",
                "WORKERS": str(self.workers),
                "NOFILE": str(self.nofile),
                "PREFIX": self.workdir,
                "CONNECTIONS": str(self.connections),
                "MIME_TYPES": f"include {mime};" if os.path.exists(mime) else "",
                "TEMP_PATHS": "\n".join(temp),
                "PORT": str(self.port),
                "BACKLOG": str(somaxconn()),
                "ROOT": self.www,
            },
            os.path.join(self.workdir, "nginx.conf"),
        )
        open(self.log, "ab").close()
        self.launch(pinned(self.cores, [self.binary, "-p", self.workdir + "/", "-c", conf]))


class Lighttpd(ForkingServer):
    def version(self):
        v = subprocess.run([self.binary, "-v"], capture_output=True, text=True).stdout
        return v.split(" - ")[0].strip()

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.port = freePort()
        conf = fillTemplate(
            LIGHTTPD_TEMPLATE,
            {
                "WORKERS": str(self.workers),
                "NOFILE": str(self.nofile),
                "PREFIX": self.workdir,
                "CONNECTIONS": str(self.connections),
                "PORT": str(self.port),
                "BACKLOG": str(somaxconn()),
                "ROOT": self.www,
            },
            os.path.join(self.workdir, "lighttpd.conf"),
        )
        open(self.log, "ab").close()
        self.launch(pinned(self.cores, [self.binary, "-D", "-f", conf]))


class H2o(Server):
    def __init__(self, label, workdir, www, cores, binary, connections, workers=None):
        super().__init__(label, workdir, www, cores, binary, workers)
        self.connections = connections

    def version(self):
        v = subprocess.run([self.binary, "-v"], capture_output=True, text=True).stdout
        return v.splitlines()[0].replace(" version ", "/") if v else "h2o"

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.port = freePort()
        conf = fillTemplate(
            H2O_TEMPLATE,
            {
                "USER": "user: root" if os.geteuid() == 0 else "",
                "WORKERS": str(self.workers),
                "PREFIX": self.workdir,
                "CONNECTIONS": str(self.connections),
                "PORT": str(self.port),
                "ROOT": self.www,
            },
            os.path.join(self.workdir, "h2o.conf"),
        )
        open(self.log, "ab").close()
        self.launch(pinned(self.cores, [self.binary, "-m", "worker", "-c", conf]))


def somaxconn():
    try:
        with open("/proc/sys/net/core/somaxconn") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 4096


# ------------------------------------------------------------------ fixture


def buildFixture(www):
    os.makedirs(www)
    rule = ".cell { margin: 0 auto; padding: 4px 8px; color: #333; }\n"
    css = (rule * (1024 // len(rule) + 1))[:1023] + "\n"
    with open(os.path.join(www, "small.css"), "w") as f:
        f.write(css)
    head = "<!DOCTYPE html>\n<html><head><title>page</title></head><body>\n"
    tail = "</body></html>\n"
    para = "<p>The quick brown fox jumps over the lazy dog, again and again.</p>\n"
    body = (para * (16384 // len(para) + 1))[: 16384 - len(head) - len(tail)]
    with open(os.path.join(www, "page.html"), "w") as f:
        f.write(head + body + tail)
    block = os.urandom(1 << 20)
    with open(os.path.join(www, "large.pdf"), "wb") as f:
        for _ in range(LARGE_SIZE // len(block)):
            f.write(block)
    many = os.path.join(www, "many")
    os.makedirs(many)
    for i in range(MANY_ENTRIES):
        with open(os.path.join(many, f"file-{i:05d}.txt"), "w") as f:
            f.write(f"entry {i}\n")
    few = os.path.join(www, "few")
    os.makedirs(os.path.join(few, "sub"))
    for name in ["notes.txt", "photo.png", "index.css", "data.json", "readme"]:
        with open(os.path.join(few, name), "w") as f:
            f.write(name + "\n")
    for dirpath, dirnames, filenames in os.walk(www):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)


# ----------------------------------------------------------------- checking


def fetch(port, path, headers, keep=4 << 20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers=dict(h.split(": ", 1) for h in headers))
        resp = conn.getresponse()
        body, length = b"", 0
        while True:
            chunk = resp.read(1 << 20)
            if not chunk:
                break
            length += len(chunk)
            if len(body) < keep:
                body += chunk[: keep - len(body)]
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, length, body
    finally:
        conn.close()


def checkWorkload(server, w):
    """Whether the server gives the reply the workload is meant to measure."""
    try:
        status, headers, length, body = fetch(server.port, w.path, w.headers)
    except (OSError, http.client.HTTPException) as e:
        return f"no reply ({e})"
    want = w.check
    faults = []
    if status != want["status"]:
        faults.append(f"status {status}, not {want['status']}")
    if "length" in want and length != want["length"]:
        faults.append(f"body of {length} bytes, not {want['length']}")
    if "type" in want and not headers.get("content-type", "").startswith(want["type"]):
        faults.append(f"Content-Type {headers.get('content-type')!r}")
    if "header" in want:
        name, value = want["header"]
        if headers.get(name, "").lower() != value.lower():
            faults.append(f"{name}: {headers.get(name)!r}")
    for text in want.get("contains", []):
        if text not in body:
            faults.append(f"body lacks {text.decode()!r}")
    return "; ".join(faults)


# ------------------------------------------------------------------ wrk runs


class Load:
    """wrk with this many threads, pinned to these cores or to none."""

    def __init__(self, wrk, cores, threads):
        self.wrk = wrk
        self.cores = cores
        self.threads = threads

    def run(self, server, w, seconds):
        timeout = 60 if w.kind == "bulk" else 10
        cmd = pinned(
            self.cores,
            [
                self.wrk,
                "-t",
                str(min(self.threads, w.connections)),
                "-c",
                str(w.connections),
                "-d",
                f"{seconds}s",
                "--timeout",
                f"{timeout}s",
                "-s",
                REPORT_LUA,
            ],
        )
        for h in w.headers:
            cmd += ["-H", h]
        cmd.append(f"http://127.0.0.1:{server.port}{w.path}")
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + timeout + 60)
        match = re.search(r"^WRK_RESULT (.*)$", done.stdout, re.M)
        if done.returncode != 0 or not match:
            raise BenchError(f"wrk failed ({done.returncode}): {done.stdout}{done.stderr}")
        return {k: int(v) for k, v in (p.split("=") for p in match.group(1).split())}


def record(r, server, workload, results, notes):
    """One run's figures r, added to results; what went wrong in it, to notes."""
    results[workload.key][server.label].append(r)
    if r["errors"]:
        notes.append(f"{server.label}, {workload.title}: wrk counted errors {r['errors']}")
    if workload.kind == "rate" and r["lines"] < r["requests"]:
        notes.append(
            f"{server.label}, {workload.title}: {r['lines']:,} access log lines"
            f" for {r['requests']:,} requests"
        )


def measure(load, server, w, seconds, warmup):
    if warmup:
        load.run(server, w, warmup)
    time.sleep(0.3)
    server.truncateLog()
    pids = server.pids()
    before = cpuSeconds(pids)
    vol0, invol0 = contextSwitches(pids)
    r = load.run(server, w, seconds)
    time.sleep(0.3)
    pids = server.pids()
    cpu = cpuSeconds(pids) - before
    vol1, invol1 = contextSwitches(pids)
    # A server may hold log lines back for a while (lighttpd does).
    lines = server.logLines()
    deadline = time.monotonic() + 3
    while lines < r["requests"] and time.monotonic() < deadline:
        time.sleep(0.2)
        lines = server.logLines()
    server.truncateLog()
    secs = r["duration_us"] / 1e6
    errors = {k: r[k] for k in ("connect", "read", "write", "status", "timeout") if r[k]}
    out = {"requests": r["requests"], "errors": errors, "lines": lines}
    if w.kind == "rate":
        n = r["requests"]
        out["rps"] = n / secs
        out["p99"] = r["p99_us"] / 1000
        out["cpu_req"] = cpu * 1e6 / n if n else None
        out["vcs_req"] = (vol1 - vol0) / n if n else None
        out["ics_req"] = (invol1 - invol0) / n if n else None
    else:
        gb = r["bytes"] / 1e9
        out["mbps"] = r["bytes"] / secs / 1e6
        out["cpu_gb"] = cpu * 1e3 / gb if gb else None
        out["vcs_gb"] = (vol1 - vol0) / gb if gb else None
        out["ics_gb"] = (invol1 - invol0) / gb if gb else None
    return out


# --------------------------------------------------------- idle connections


def openIdle(port, count, deadline):
    """count connected sockets that have sent nothing."""
    socks = []
    sel = selectors.DefaultSelector()
    try:
        for start in range(0, count, 500):
            batch = []
            for _ in range(min(500, count - start)):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.setblocking(False)
                err = s.connect_ex(("127.0.0.1", port))
                if err not in (0, errno.EINPROGRESS):
                    raise BenchError(f"connect: {os.strerror(err)}")
                batch.append(s)
                sel.register(s, selectors.EVENT_WRITE)
            pending = len(batch)
            while pending:
                if time.monotonic() > deadline:
                    raise BenchError("idle connections: connect timed out")
                for key, _ in sel.select(timeout=1):
                    s = key.fileobj
                    sel.unregister(s)
                    pending -= 1
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise BenchError(f"idle connection: {os.strerror(err)}")
    except BaseException:
        for s in socks:
            s.close()
        raise
    finally:
        sel.close()
    return socks


def oneRequestEach(socks, port, path, deadline):
    """A kept-alive request and its whole reply on every socket."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    try:
        for start in range(0, len(socks), 1000):
            state = {}
            for s in socks[start : start + 1000]:
                s.send(request)
                state[s] = b""
                sel.register(s, selectors.EVENT_READ)
            while state:
                if time.monotonic() > deadline:
                    raise BenchError("idle connections: replies timed out")
                for key, _ in sel.select(timeout=1):
                    s = key.fileobj
                    data = s.recv(65536)
                    if not data:
                        raise BenchError("idle connection closed by the server")
                    buf = state[s] + data
                    end = buf.find(b"\r\n\r\n")
                    if end >= 0:
                        m = re.search(rb"\r\ncontent-length: *(\d+)", buf[:end], re.I)
                        if m and len(buf) >= end + 4 + int(m.group(1)):
                            sel.unregister(s)
                            del state[s]
                            continue
                    state[s] = buf
    finally:
        sel.close()


def timedRequest(port, path):
    """Milliseconds for one request on a new connection, or None without a whole reply."""
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(
                f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Connection: close\r\n\r\n".encode()
            )
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
    except OSError:
        return None
    if not reply.startswith(b"HTTP/1.1 200"):
        return None
    return (time.perf_counter() - t0) * 1000


def waitFds(server, target, above, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = fdCount(server.pids())
        if (n >= target) if above else (n <= target):
            return n
        time.sleep(0.1)
    return fdCount(server.pids())


def idleTest(server, count, notes):
    for _ in range(20):
        timedRequest(server.port, "/small.css")
    time.sleep(0.5)
    base_fds = fdCount(server.pids())
    base_rss = rssKiB(server.pids())
    deadline = time.monotonic() + 120
    out = {}
    try:
        socks = openIdle(server.port, count, deadline)
    except BenchError as e:
        return {"fault": str(e)}
    try:
        got = waitFds(server, base_fds + count, True, 30) - base_fds
        if got < count:
            notes.append(f"{server.label}: holds {got} of {count} fresh idle connections")
        time.sleep(1)
        out["rss_fresh"] = (rssKiB(server.pids()) - base_rss) * 1024 / count
        times = [timedRequest(server.port, "/small.css") for _ in range(11)]
        answered = [t for t in times if t is not None]
        if len(answered) < len(times):
            notes.append(
                f"{server.label}: {len(times) - len(answered)} of {len(times)}"
                " requests beside the idle connections got no reply"
            )
        out["latency"] = statistics.median(answered) if answered else None
        oneRequestEach(socks, server.port, "/small.css", deadline)
        time.sleep(1)
        out["rss_used"] = (rssKiB(server.pids()) - base_rss) * 1024 / count
    except BenchError as e:
        out["fault"] = str(e)
    finally:
        for s in socks:
            s.close()
    server.truncateLog()
    waitFds(server, base_fds + 16, False, 30)
    return out


# ------------------------------------------------------------------- report


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


def cell(fmt, value):
    return "–" if value is None else fmt.format(value)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def table(labels, results, idle, idle_count, selected):
    """One row per workload and metric, a column per server, and the first
    server's ratios to nginx and to the best of the others."""
    first, others = labels[0], labels[1:]
    against = "nginx" if "nginx" in others else (others[0] if others else None)
    head = f"| workload | metric | {' | '.join(labels)} |"
    align = "|---|---|" + "---:|" * len(labels)
    if against:
        head += f" {first}/{against} |"
        align += "---:|"
    if len(others) > 1:
        head += f" {first}/best other |"
        align += "---|"
    rows = [head, align]

    def row(title, name, fmt, lower, values):
        line = f"| {title} | {name} | " + " | ".join(cell(fmt, values[l]) for l in labels) + " |"
        mine = values[first]
        if against:
            theirs = values[against]
            line += f" {mine / theirs:.2f} |" if mine is not None and theirs else " – |"
        if len(others) > 1:
            known = [(values[l], l) for l in others if values[l] is not None]
            if mine is None or not known:
                line += " – |"
            else:
                best, who = min(known) if lower else max(known)
                line += f" {mine / best:.2f} ({who}) |" if best else " – |"
        rows.append(line)

    for w in WORKLOADS:
        if w.key not in selected:
            continue
        for key, name, fmt, lower in RATE_METRICS if w.kind == "rate" else BULK_METRICS:
            row(
                w.title,
                name,
                fmt,
                lower,
                {l: median([r[key] for r in results[w.key][l]]) for l in labels},
            )
    if "idle" in selected:
        for key, name, fmt, lower in IDLE_METRICS:
            row(
                f"{idle_count:,} idle connections",
                name,
                fmt,
                lower,
                {l: idle[l].get(key) for l in labels},
            )
    return "\n".join(rows)


# ----------------------------------------------------------- configurations


class Config:
    def __init__(self, key, title, server_cores, client_cores, threads, workers, how):
        self.key = key
        self.title = title
        self.server_cores = server_cores  # None: nothing pinned
        self.client_cores = client_cores
        self.threads = threads
        self.workers = workers
        self.how = how


CONFIG_KEYS = ["default", "pinned", "2core"]


def plan(key, avail, args):
    """The cores of one configuration, from the cores the harness may use."""
    n = len(avail)
    if key == "default":
        return Config(
            key,
            f"default: every core the process may use ({n}), nothing pinned",
            None,
            None,
            args.wrk_threads or 4,
            n,
            f"servers unpinned, {n} workers each; wrk unpinned on the same machine",
        )
    want = 4 if key == "pinned" else 2
    if key == "pinned" and args.server_cores:
        server = parseCpuList(args.server_cores)
        client = (
            parseCpuList(args.client_cores)
            if args.client_cores
            else [c for c in avail if c not in server][: 2 * len(server)]
        )
    elif n >= 8:
        # The 2-core servers get the same wrk cores as the 4-core ones, so
        # only the server's side changes between the two.
        server, client = avail[:want], avail[4:12]
    elif n >= 2:
        half = min(want, n // 2)
        server, client = avail[:half], avail[half:]
    else:
        server = client = avail
    if not client:
        raise BenchError("no core left for wrk")
    title = (
        f"pinned: servers on {len(server)} cores"
        if key == "pinned"
        else f"2 cores: servers pinned to {len(server)} cores, as on a small machine"
    )
    return Config(
        key,
        title,
        server,
        client,
        args.wrk_threads or len(client),
        len(server),
        f"servers pinned to cores {cpuList(server)} ({len(server)} workers each),"
        f" wrk pinned to cores {cpuList(client)}",
    )


# --------------------------------------------------------------------- main


def raiseFdLimit(idle):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < idle + 256:
        raise BenchError(
            f"the descriptor limit {hard} is too low for {idle:,} idle connections;"
            " lower --idle or raise the hard limit (ulimit -Hn)"
        )
    return hard


def buildDovecote():
    build = os.path.join(ROOT_DIR, "build", "release")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        say("configuring the release build (cmake --preset release)")
        subprocess.run(
            ["cmake", "--preset", "release"], cwd=ROOT_DIR, check=True, stdout=sys.stderr
        )
    say("building the release build (cmake --build --preset release)")
    subprocess.run(
        ["cmake", "--build", "--preset", "release"], cwd=ROOT_DIR, check=True, stdout=sys.stderr
    )
    return os.path.join(build, "dovecote")


SERVER_KEYS = ["dovecote", "nginx", "lighttpd", "h2o"]


def parseArgs():
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__.splitlines()[0])
    p.add_argument("--duration", type=int, default=5, help="seconds per measured run (5)")
    p.add_argument("--warmup", type=int, default=1, help="seconds of load before each run (1)")
    p.add_argument(
        "--rounds",
        type=int,
        default=3,
        help="measure every workload this many times per server; tables show medians (3)",
    )
    p.add_argument(
        "--quick",
        action="store_true",
        help="a few minutes: workloads " + ",".join(QUICK_KEYS) + ", 3-second runs, one round",
    )
    p.add_argument("--idle", type=int, default=10_000, help="idle connections (10000)")
    p.add_argument(
        "--only", default="", help="comma-separated workloads: " + ",".join(WORKLOAD_KEYS)
    )
    p.add_argument(
        "--configs",
        default=",".join(CONFIG_KEYS),
        help="comma-separated configurations: " + ",".join(CONFIG_KEYS),
    )
    p.add_argument(
        "--servers",
        default=",".join(SERVER_KEYS),
        help="comma-separated servers, dovecote first: " + ",".join(SERVER_KEYS),
    )
    p.add_argument("--dovecote", help="binary to measure (default: build/release/dovecote, built)")
    p.add_argument("--baseline", help="a second dovecote binary, measured as 'baseline' in turn")
    p.add_argument(
        "--server-cores", help="cores for each server in the pinned configuration, e.g. 0-3"
    )
    p.add_argument("--client-cores", help="cores for wrk in the pinned configuration, e.g. 4-11")
    p.add_argument(
        "--wrk-threads", type=int, help="wrk threads (4 unpinned, else one per wrk core)"
    )
    p.add_argument("--output", help="also write the tables to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    p.add_argument("--self-test", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    explicit = {a.split("=")[0] for a in sys.argv[1:]}
    if args.quick:
        if "--duration" not in explicit:
            args.duration = 3
        if "--rounds" not in explicit:
            args.rounds = 1
    selected = [k for k in args.only.split(",") if k] or (
        QUICK_KEYS if args.quick else WORKLOAD_KEYS
    )
    unknown = [k for k in selected if k not in WORKLOAD_KEYS]
    if unknown:
        p.error("unknown workload " + ", ".join(unknown))
    args.selected = selected
    args.config_keys = [k for k in args.configs.split(",") if k]
    unknown = [k for k in args.config_keys if k not in CONFIG_KEYS]
    if unknown:
        p.error("unknown configuration " + ", ".join(unknown))
    args.server_keys = [k for k in args.servers.split(",") if k]
    unknown = [k for k in args.server_keys if k not in SERVER_KEYS]
    if unknown:
        p.error("unknown server " + ", ".join(unknown))
    return args


def onSignal(signum, frame):
    raise KeyboardInterrupt


def findBinary(name):
    for path in [shutil.which(name), f"/usr/sbin/{name}", f"/usr/bin/{name}"]:
        if path and os.access(path, os.X_OK):
            return path
    return None


def makeServers(args, config, tmp, www, binaries, connections, nofile):
    def at(label):
        return os.path.join(tmp, f"{config.key}-{label}")

    cores, workers = config.server_cores, config.workers
    if args.self_test:
        return [
            Nginx(label, at(label), www, cores, binaries["nginx"], connections, nofile, workers)
            for label in ("nginx-A", "nginx-B")
        ]
    servers = []
    for key in args.server_keys:
        if key == "dovecote":
            servers.append(Dovecote("dovecote", at(key), www, cores, binaries["dovecote"], workers))
            if args.baseline:
                servers.append(
                    Dovecote("baseline", at("baseline"), www, cores, binaries["baseline"], workers)
                )
        elif key == "nginx":
            servers.append(
                Nginx(key, at(key), www, cores, binaries[key], connections, nofile, workers)
            )
        elif key == "lighttpd":
            servers.append(
                Lighttpd(key, at(key), www, cores, binaries[key], connections, nofile, workers)
            )
        elif key == "h2o":
            servers.append(H2o(key, at(key), www, cores, binaries[key], connections, workers))
    return servers


def runConfig(args, config, tmp, www, binaries, connections, nofile, wrk, available):
    # The harness keeps off the servers' cores where they are pinned.
    os.sched_setaffinity(0, config.client_cores or available)
    servers = makeServers(args, config, tmp, www, binaries, connections, nofile)
    try:
        for s in servers:
            s.start()
            say(f"[{config.key}] {s.label} listens on 127.0.0.1:{s.port}: {' '.join(s.command)}")
        labels = [s.label for s in servers]
        load = Load(wrk, config.client_cores, config.threads)
        notes = []

        for w in WORKLOADS:
            if w.key in args.selected:
                for s in servers:
                    fault = checkWorkload(s, w)
                    if fault:
                        notes.append(f"{s.label} does not serve '{w.title}' as expected: {fault}")
                        say(notes[-1])
                    s.truncateLog()

        idle = {label: {} for label in labels}
        if "idle" in args.selected:
            for s in servers:
                say(f"[{config.key}] {s.label}: {args.idle:,} idle connections")
                idle[s.label] = idleTest(s, args.idle, notes)
                if "fault" in idle[s.label]:
                    notes.append(f"{s.label}, idle connections: {idle[s.label]['fault']}")
                    say(notes[-1])

        results = {w.key: {label: [] for label in labels} for w in WORKLOADS}
        for rnd in range(args.rounds):
            order = servers if rnd % 2 == 0 else servers[::-1]
            for w in WORKLOADS:
                if w.key not in args.selected:
                    continue
                for s in order:
                    say(
                        f"[{config.key}] round {rnd + 1}/{args.rounds} {s.label}: {w.title}"
                        f" ({args.duration} s)"
                    )
                    record(measure(load, s, w, args.duration, args.warmup), s, w, results, notes)
        for s in servers:
            if s.proc.poll() is not None:
                notes.append(f"{s.label} exited during the run (status {s.proc.returncode})")
        versions = ", ".join(
            [s.version() for s in servers]
            + [
                subprocess.run([wrk, "-v"], capture_output=True, text=True)
                .stdout.split(" Copyright")[0]
                .strip()
                or "wrk"
            ]
        )
        rev = subprocess.run(
            ["git", "-C", ROOT_DIR, "describe", "--always", "--dirty"],
            capture_output=True,
            text=True,
        ).stdout.strip()
        lines = [
            f"### {config.title}",
            "",
            f"Commit {rev or 'unknown'}; made with `{shlex.join(['bench/run'] + sys.argv[1:])}`.",
            f"Machine: {os.cpu_count()} cores, {len(available)} of them available here;"
            f" {config.how}, wrk with {config.threads} threads.",
            f"Runs: {args.duration} s each after {args.warmup} s of warm-up, {args.rounds} round(s),"
            f" servers in turns, each figure the median of the rounds; {versions}.",
            "",
            table(labels, results, idle, args.idle, args.selected),
        ]
        if notes:
            lines += ["", "Notes:"] + [f"- {n}" for n in notes]
        return "\n".join(lines)
    finally:
        for s in servers:
            s.stop()


def main():
    args = parseArgs()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, onSignal)
    wrk = findBinary("wrk")
    if not wrk or not shutil.which("taskset"):
        raise BenchError("wrk and taskset are needed (bench/run installs them)")
    binaries = {}
    for key in ["nginx"] if args.self_test else [k for k in args.server_keys if k != "dovecote"]:
        binaries[key] = findBinary(key)
        if not binaries[key]:
            raise BenchError(
                f"no {key} binary (bench/run installs it; or leave it out of --servers)"
            )
    if not args.self_test and "dovecote" in args.server_keys:
        binaries["dovecote"] = os.path.abspath(args.dovecote) if args.dovecote else buildDovecote()
        if args.baseline:
            binaries["baseline"] = os.path.abspath(args.baseline)
        for key in ("dovecote", "baseline"):
            if key in binaries and not os.access(binaries[key], os.X_OK):
                raise BenchError(f"no dovecote binary at {binaries[key]}")
    hard = raiseFdLimit(args.idle if "idle" in args.selected else 0)
    available = sorted(os.sched_getaffinity(0))
    configs = [plan(k, available, args) for k in args.config_keys]

    tmp = tempfile.mkdtemp(prefix="dovecote-bench-")
    os.chmod(tmp, 0o755)
    try:
        www = os.path.join(tmp, "www")
        say(f"building the fixture tree in {www}")
        buildFixture(www)
        connections = args.idle + 4096
        # Running as root, nginx and lighttpd raise their limits themselves;
        # otherwise they get no more than the hard limit.
        nofile = 2 * connections if os.geteuid() == 0 else hard
        texts = []
        for config in configs:
            text = runConfig(args, config, tmp, www, binaries, connections, nofile, wrk, available)
            print(text + "\n", flush=True)
            texts.append(text)
            if args.output:
                with open(args.output, "w") as f:
                    f.write("\n\n".join(texts) + "\n")
    finally:
        os.sched_setaffinity(0, available)
        if args.keep:
            say(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def runMain(main):
    """Runs a benchmark's main: a failure is one line on stderr and status 1."""
    try:
        main()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("bench: interrupted; the servers it started are stopped", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    runMain(main)
