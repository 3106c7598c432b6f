"""A scripted stand-in for the user's web browser, for the sign-in tests: opened by xdg-open
through BROWSER with one URL, it loads that URL from the stand-in planner, follows its
redirect to the program's loopback listener as a browser would, and writes one JSON line per
step to its log.

  scripted_browser.py --cert CERT --log LOG [--hold FILE] URL

Its first step also lists the descriptors it was started with. With --hold it waits after
that step until FILE exists before it goes on.

The planner's .localhost names don't resolve through the C library, so connections go to
loopback with the host named in SNI and in the Host header.
"""
import argparse
import http.client
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from list_fds import open_descriptors  # noqa: E402


def log(path, **entry):
    with open(path, "a") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def fetch(url, cert):
    """(status, headers, body text) of a GET of url, without following redirects."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=20,
                                           context=context)
        raw = socket.create_connection(("127.0.0.1", parts.port or 443), 20)
        conn.sock = context.wrap_socket(raw, server_hostname=parts.hostname)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=20)
        conn.sock = socket.create_connection(("127.0.0.1", parts.port or 80), 20)
    try:
        conn.request("GET", target, headers={"Host": parts.netloc, "User-Agent": "scripted"})
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read().decode("utf-8", "replace")
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--hold")
    parser.add_argument("url")
    args = parser.parse_args()
    fds = open_descriptors()
    log(args.log, step="opened", url=args.url, fds={str(fd): fds[fd] for fd in sorted(fds)})
    if args.hold:
        deadline = time.monotonic() + 60
        while not os.path.exists(args.hold) and time.monotonic() < deadline:
            time.sleep(0.05)
    url, hops = args.url, 0
    while hops < 5:
        try:
            status, headers, body = fetch(url, args.cert)
        except OSError as e:
            log(args.log, step="failed", url=url, error=str(e))
            return 1
        location = headers.get("Location")
        log(args.log, step="loaded", url=url, status=status, location=location, body=body)
        if not (300 <= status < 400 and location):
            return 0
        url, hops = urllib.parse.urljoin(url, location), hops + 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
