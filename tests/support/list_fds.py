#!/usr/bin/python3
"""Lists the open descriptors of the process that runs it, to check what a child inherited.

  list_fds.py OUT

Writes one line per descriptor to OUT, "<number> <what it refers to>", in number order.
"""
import os
import sys


def open_descriptors():
    """{number: link text} of the descriptors this process holds; the listing's own
    descriptor, gone by the time its link is read, is left out."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass
    return found


def main():
    fds = open_descriptors()
    with open(sys.argv[1], "w") as out:
        for fd in sorted(fds):
            out.write(f"{fd} {fds[fd]}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
