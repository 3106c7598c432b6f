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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the built program")
    parser.add_argument("--build-dir", required=True, help="its build folder (local configuration)")
    parser.add_argument("tests", nargs="+", help="unittest names: module[.Class[.test]]")
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    harness.BUILD_DIR = os.path.abspath(args.build_dir)
    if not os.access(harness.BINARY, os.X_OK):
        sys.exit(f"no program at {harness.BINARY}")
    suite = unittest.defaultTestLoader.loadTestsFromNames(args.tests)
    if suite.countTestCases() == 0:
        sys.exit("no tests matched")
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
