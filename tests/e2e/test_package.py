"""The Debian package that cpack -G DEB makes of the build: what it holds, what it
depends on, and the binary run from a scratch root it was unpacked into."""
import os
import re
import subprocess
import tempfile
import unittest

from harness import needs, BIN, Server, get
from programs import ROOT, which

CPACK = which("cpack")
DPKG_DEB = which("dpkg-deb")
DPKG = which("dpkg")
SHLIBDEPS = which("dpkg-shlibdeps")
READELF = which("readelf")
BUILD = os.path.dirname(os.path.abspath(BIN))
CONFIG = os.path.join(BUILD, "CPackConfig.cmake")

FILES = [
    "./usr/bin/dovecote",
    "./usr/lib/systemd/system/dovecote@.service",
    "./usr/share/man/man1/dovecote.1",
]


def run(argv, **kw):
    done = subprocess.run(argv, capture_output=True, timeout=300, **kw)
    if done.returncode != 0:
        raise AssertionError(
            "%s: %s" % (" ".join(argv), (done.stdout + done.stderr).decode(errors="replace"))
        )
    return done.stdout.decode()


def package_of(path):
    """The installed Debian package that holds path, under its name or the
    other name that the merged /usr gives it."""
    real = os.path.realpath(path)
    for name in dict.fromkeys([path, real, real.removeprefix("/usr"), "/usr" + path]):
        done = subprocess.run([DPKG, "-S", name], capture_output=True, text=True, timeout=60)
        if done.returncode == 0:
            return done.stdout.split(":")[0]
    raise AssertionError("no package holds " + path)


def needed_packages(binary):
    """The packages of the shared libraries that the binary itself names."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", run([READELF, "-d", binary]))
    paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]), re.M))
    return {package_of(paths[name]) for name in needed}


@needs("cpack", "dpkg-deb")
@needs("dpkg-shlibdeps")
@unittest.skipUnless(os.path.exists(CONFIG), "the binary does not sit in a CMake build directory")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = tmp.name
        run([CPACK, "-G", "DEB", "-B", os.path.join(cls.tmp, "out"), "--config", CONFIG])
        [cls.deb] = [
            os.path.join(cls.tmp, "out", n)
            for n in os.listdir(os.path.join(cls.tmp, "out"))
            if n.endswith(".deb")
        ]
        cls.root = os.path.join(cls.tmp, "root")
        run([DPKG, "-x", cls.deb, cls.root])

    def test_file_name(self):
        arch = run([DPKG, "--print-architecture"]).strip()
        self.assertEqual(os.path.basename(self.deb), "dovecote_0.1_%s.deb" % arch)

    def test_holds_the_binary_the_man_page_and_the_unit(self):
        listing = run([DPKG_DEB, "-c", self.deb]).splitlines()
        entries = {line.split()[5]: (line.split()[0], line.split()[1]) for line in listing}
        self.assertEqual(
            sorted(p for p, (mode, _) in entries.items() if not mode.startswith("d")), FILES
        )
        self.assertEqual(entries["./usr/bin/dovecote"], ("-rwxr-xr-x", "root/root"))
        for path in FILES[1:]:
            self.assertEqual(entries[path], ("-rw-r--r--", "root/root"), path)

    def test_man_page_and_unit_are_the_sources(self):
        with open(os.path.join(self.root, "usr/share/man/man1/dovecote.1"), "rb") as got, open(
            os.path.join(ROOT, "doc", "dovecote.1"), "rb"
        ) as want:
            self.assertEqual(got.read(), want.read())
        with open(os.path.join(self.root, "usr/lib/systemd/system/dovecote@.service")) as got, open(
            os.path.join(ROOT, "packaging", "dovecote@.service.in")
        ) as want:
            self.assertEqual(
                got.read(), want.read().replace("@DOVECOTE_BINARY@", "/usr/bin/dovecote")
            )

    @needs("readelf")
    def test_depends_on_the_packages_of_the_linked_libraries(self):
        fields = run([DPKG_DEB, "-f", self.deb, "Package", "Version", "Architecture", "Depends"])
        self.assertRegex(fields, r"^Package: dovecote\nVersion: 0\.1\nArchitecture: \S+\nDepends: ")
        depends = fields.split("Depends: ", 1)[1].strip().split(", ")
        for dependency in depends:
            self.assertRegex(dependency, r"^[a-z0-9.+-]+( \(>= [^)]+\))?$")
        self.assertEqual({d.split()[0] for d in depends}, needed_packages(BIN))
        # The lowest version that has every symbol the binary uses.
        self.assertRegex(fields, r"\blibc6 \(>= 2\.\d+\)")

    def test_binary_runs_from_the_scratch_root(self):
        binary = os.path.join(self.root, "usr", "bin", "dovecote")
        self.assertEqual(run([binary, "--help"]), run([BIN, "--help"]))
        with tempfile.TemporaryDirectory() as www:
            with open(os.path.join(www, "notes.txt"), "wb") as f:
                f.write(b"from the package\n")
            with Server(["-b", "127.0.0.1"], cwd=www, binary=binary) as server:
                reply = get(server, "/notes.txt")
                self.assertEqual((reply.status, reply.body), (200, b"from the package\n"))
                self.assertRegex(server.access_lines(1)[0], r'"GET /notes.txt HTTP/1.1" 200 -\n$')


if __name__ == "__main__":
    unittest.main()
