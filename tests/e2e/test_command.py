"""The command line: help, usage errors and their exit statuses."""
import subprocess
import tempfile
import unittest

from harness import BIN

USAGE = b"usage: dovecote [-h] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]\n"
CGI_USAGE = b"usage: dovecote [-h] [--cgi] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]\n"

HELP = (
    b"usage: dovecote [-h] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]\n"
    b"\n"
    b"positional arguments:\n"
    b"  port                  bind to this port (default: 8000)\n"
    b"\n"
    b"options:\n"
    b"  -h, --help            show this help message and exit\n"
    b"  -b ADDRESS, --bind ADDRESS\n"
    b"                        bind to this address (default: all interfaces)\n"
    b"  -d DIRECTORY, --directory DIRECTORY\n"
    b"                        serve this directory (default: current directory)\n"
    b"  -p VERSION, --protocol VERSION\n"
    b"                        conform to this HTTP version (default: HTTP/1.0)\n"
)


def run(*args):
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run(
            [BIN, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30
        )


class Help(unittest.TestCase):
    def test_help_page(self):
        for args in (["--help"], ["-h"], ["-b", "127.0.0.1", "-h", "8080"], ["-h", "80a"]):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.stdout, HELP)
                self.assertEqual(p.stderr, b"")
                self.assertEqual(p.returncode, 0)


class UsageErrors(unittest.TestCase):
    def check(self, args, out):
        with self.subTest(args=args):
            p = run(*args)
            self.assertEqual(p.stdout, out)
            self.assertEqual(p.stderr, b"")
            self.assertEqual(p.returncode, 2)

    def test_missing_values(self):
        for args, option in (
            (["-p"], b"-p/--protocol"),
            (["-d"], b"-d/--directory"),
            (["-b"], b"-b/--bind"),
            (["--directory=www"], b"-d/--directory"),
            (["my-dir"], b"-d/--directory"),
            (["8080", "--bind"], b"-b/--bind"),
        ):
            self.check(
                args,
                CGI_USAGE + b"dovecote: error: argument " + option + b": expected one argument\n",
            )

    def test_unrecognised(self):
        for arg in ("-x", "-", "--", "-P", "--cgi", "-8080"):
            self.check(
                [arg], USAGE + b"dovecote: error: unrecognized arguments: " + arg.encode() + b"\n"
            )

    def test_invalid_int(self):
        for arg in ("80a", "", "8 0", "1_000", "+", "9223372036854775808"):
            self.check(
                [arg],
                USAGE
                + b"dovecote: error: argument port: invalid int value: '"
                + arg.encode()
                + b"'\n",
            )

    def test_first_error_wins(self):
        self.check(["-x", "-h"], USAGE + b"dovecote: error: unrecognized arguments: -x\n")
        self.check(
            ["8080", "9x", "-h"],
            USAGE + b"dovecote: error: argument port: invalid int value: '9x'\n",
        )


if __name__ == "__main__":
    unittest.main()
