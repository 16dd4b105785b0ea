"""Lists and runs end-to-end cases one by one, for CTest.

    runner.py --list     prints the id of every case in test_*.py, one a line
    runner.py ID...      runs those cases; the exit status is 0 when they passed, SKIPPED when
                         every one of them was skipped, and 1 when any failed

Each case is one CTest test, so that a skipped case shows as skipped in CTest's summary
instead of hiding inside a file that passed."""
import os
import sys
import unittest

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests

HERE = os.path.dirname(os.path.abspath(__file__))


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def main(argv):
    sys.path.insert(0, HERE)
    loader = unittest.TestLoader()
    if argv == ["--list"]:
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
        if loader.errors:
            print("\n".join(loader.errors), file=sys.stderr)
            return 1
        for test in cases(suite):
            print(test.id())
        return 0
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    suite = loader.loadTestsFromNames(argv)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
