#!/usr/bin/env python3
"""Starts the stand-in planner (devserver/server.py) for a test, with the build's test
certificate, and ends it with the process that started it.

    standin.py --build-dir DIR --port N --ready-file FILE [--updates-dir DIR] [--verbose]

The server writes FILE once it listens. Used by the C++ fixtures (tests/support/standin.h)
and the whole-program harness alike.
"""
import argparse
import ctypes
import os
import signal
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PR_SET_PDEATHSIG = 1


def main():
    parent = os.getppid()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the build with devcerts/")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--updates-dir")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    certs = os.path.join(args.build_dir, "devcerts")
    cert, key = os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem")
    if not os.path.isfile(cert):
        sys.exit(f"standin: no test certificate in {certs}: is {args.build_dir} a local build?")

    # The setting outlives the exec below: the server goes when its starter does, also when
    # the starter crashes.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        sys.exit("standin: prctl: " + os.strerror(ctypes.get_errno()))
    if os.getppid() != parent:
        sys.exit("standin: the starting process has gone")

    argv = [sys.executable, os.path.join(SOURCE_DIR, "devserver", "server.py"),
            "--port", str(args.port), "--cert", cert, "--key", key,
            "--ready-file", args.ready_file]
    if args.updates_dir:
        argv += ["--updates-dir", args.updates_dir]
    if args.verbose:
        argv.append("--verbose")
    os.execv(sys.executable, argv)


if __name__ == "__main__":
    main()
