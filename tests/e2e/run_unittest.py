"""Runs one unittest name for ctest, so a skip shows as a skip.

Exit 0 when it passed, 1 when it failed, 77 (ctest's SKIP_RETURN_CODE) when
everything it ran was skipped. A class entry with only some methods skipped
passes, and says which ones it skipped.
"""
import sys
import unittest

SKIPPED = 77


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) >= result.testsRun:
        return SKIPPED
    for test, reason in result.skipped:
        print(f"skipped: {test}: {reason}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
