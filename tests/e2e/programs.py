"""Debian programs that the deployment tests run beside dovecote (nginx, HAProxy,
openssl), and the example configurations in doc/ that they are run with.

Each program runs in the foreground as a child of the test, with every file it
writes in a directory of the test's own, and is stopped by its process id."""
import os
import shutil
import signal
import socket
import subprocess
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(ROOT, "doc")


def which(name):
    """The program's path, also where sbin is not on PATH (as for a plain user)."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def render(name, replacements):
    """The text of doc/name with each (old, new) pair replaced.

    Every old text must appear exactly once, so that the tests keep running the
    example as it is written: a change to the example that a replacement no
    longer matches fails here instead of going untested."""
    with open(os.path.join(DOC, name), encoding="utf-8") as f:
        text = f.read()
    for old, new in replacements:
        count = text.count(old)
        if count != 1:
            raise AssertionError("doc/%s holds %r %d times, not once" % (name, old, count))
        text = text.replace(old, new)
    return text


def make_certificate(directory, name="localhost"):
    """A self-signed certificate for name and 127.0.0.1; returns (certificate, key)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    done = subprocess.run(
        [
            which("openssl"),
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "2",
            "-subj",
            "/CN=" + name,
            "-addext",
            "subjectAltName=DNS:%s,IP:127.0.0.1" % name,
            "-keyout",
            key,
            "-out",
            cert,
        ],
        capture_output=True,
        timeout=60,
    )
    if done.returncode != 0:
        raise AssertionError("openssl req failed: %r" % done.stderr)
    return cert, key


def connectable(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def stat(pid):
    """(state, parent pid, start time) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1]), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def children(pid):
    """{process id: start time} of the processes whose parent is pid. The start
    time tells a child from a later process that got the same id."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit() and (s := stat(int(name))) is not None and s[1] == pid:
            found[int(name)] = s[2]
    return found


class Program:
    """A program in the foreground, its standard output and error in one file."""

    def __init__(self, argv, workdir, name):
        self.argv = argv
        self.output = os.path.join(workdir, name + ".out")
        self.proc = None
        self.known = {}

    def start(self, port, timeout=15.0):
        """Starts it and waits until port takes connections; False if it exits first."""
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(
                self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out
            )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if connectable(port):
                self.known.update(children(self.proc.pid))
                return True
            time.sleep(0.02)
        self.stop()
        raise AssertionError(
            "%s does not listen on port %d: %s" % (self.argv[0], port, self.text())
        )

    def text(self):
        with open(self.output, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Ends it by its pid (its worker processes with it) and waits for it."""
        if self.proc is None:
            return
        self.known.update(children(self.proc.pid))
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Workers that their master did not get to end.
        for pid, started in self.known.items():
            s = stat(pid)
            if s is not None and s[0] != "Z" and s[2] == started:
                os.kill(pid, signal.SIGKILL)
        self.proc = None
