"""The man page renders cleanly and matches the binary; cmake --install lays out both."""
import os
import re
import subprocess
import tempfile
import unittest

from harness import BIN, needs

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(ROOT, "doc", "dovecote.1")
# man-db complains on standard error about a locale that is not installed.
ENV = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")


def help_page(binary):
    done = subprocess.run([binary, "--help"], capture_output=True, timeout=30)
    assert done.returncode == 0, done
    return done.stdout.decode()


class ManPage(unittest.TestCase):
    @needs("groff")
    def test_renders_without_warnings_and_names_every_option(self):
        done = subprocess.run(
            ["groff", "-man", "-Tutf8", "-ww", "-P-cbou", PAGE],
            capture_output=True,
            env=ENV,
            timeout=60,
        )
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        text = done.stdout.decode()
        for heading in (
            "NAME",
            "SYNOPSIS",
            "DESCRIPTION",
            "OPTIONS",
            "OUTPUT",
            "EXIT STATUS",
            "EXAMPLES",
        ):
            self.assertRegex(text, "(?m)^%s$" % heading)
        usage = help_page(BIN).splitlines()[0]
        self.assertIn(usage.removeprefix("usage: "), text)
        for option in re.findall(r"(?<![\w-])--?[a-z]+", help_page(BIN)):
            self.assertIn(option, text)

    @needs("man", "groff")
    def test_man_shows_it(self):
        done = subprocess.run(
            ["man", "--warnings", "-l", PAGE], capture_output=True, env=ENV, timeout=60
        )
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(b"dovecote - serve a directory tree", done.stdout)


class Install(unittest.TestCase):
    @needs("cmake")
    def test_prefix_gets_the_binary_and_the_man_page(self):
        build = os.path.dirname(os.path.abspath(BIN))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest("the binary does not sit in a CMake build directory")
        with tempfile.TemporaryDirectory() as prefix:
            done = subprocess.run(
                ["cmake", "--install", build, "--prefix", prefix], capture_output=True, timeout=120
            )
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(help_page(os.path.join(prefix, "bin", "dovecote")), help_page(BIN))
            with open(
                os.path.join(prefix, "share", "man", "man1", "dovecote.1"), "rb"
            ) as got, open(PAGE, "rb") as want:
                self.assertEqual(got.read(), want.read())


if __name__ == "__main__":
    unittest.main()
