r"""Runs whole-program tests against a built binary.

  /usr/bin/python3 tests/program/run.py --binary build/ci/src/lumra --build-dir build/ci \
      test_main_window.MainWindow
"""
import argparse
import os
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

# The beginning of the reason of a test that cannot run on this machine (tests/CMakeLists.txt).
CANNOT_RUN_HERE = "cannot run on this machine: "


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the built program")
    parser.add_argument("--build-dir", required=True, help="its build folder (local configuration)")
    parser.add_argument("tests", nargs="+", help="unittest names: module[.Class[.test]]")
    args = parser.parse_args()
    harness.use_build(args.binary, args.build_dir)
    if not os.access(harness.BINARY, os.X_OK):
        sys.exit(f"no program at {harness.BINARY}")
    suite = unittest.defaultTestLoader.loadTestsFromNames(args.tests)
    if suite.countTestCases() == 0:
        sys.exit("no tests matched")
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # A test may skip itself only when it cannot run on this machine, and says so; any other
    # skip is a failure.
    undeclared = [(test, reason) for test, reason in result.skipped
                  if not reason.startswith(CANNOT_RUN_HERE)]
    for test, reason in undeclared:
        print(f"skipped without saying it cannot run here: {test.id()}: {reason}")
    for test, reason in result.skipped:
        if reason.startswith(CANNOT_RUN_HERE):
            print(reason)
    sys.exit(0 if result.wasSuccessful() and not undeclared else 1)


if __name__ == "__main__":
    main()
