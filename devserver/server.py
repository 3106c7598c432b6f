#!/usr/bin/env python3
"""The stand-in planner: the API server, a minimal web client and an update host, over
https on loopback, for the local run and the tests.

Routing is by host name:
  api.*      the API: modules in devserver/api_*.py register their routes with @route
  app.*      the web client: files under devserver/webclient/
  updates.*  update manifests and packages: files under --updates-dir (tests fill it);
             a file <name>.redirect sends <name> on to the URL it holds

Tests script faults through POST /__control/... on the API host (see each module).
"""
import argparse
import importlib
import json
import os
import pkgutil
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import api_web  # noqa: E402
import registry  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LumraStandIn/1"
    # Replies go out as a head and a body; without this each reply waits for the peer's
    # delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devserver: " + (fmt % args) + "\n")

    # -- helpers used by the route modules --------------------------------------------
    def host_name(self):
        host = self.headers.get("Host", "")
        return host.rsplit(":", 1)[0] if not host.startswith("[") else host

    def read_body(self):
        return self._body

    def send_bytes(self, status, body, content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value, headers=None):
        self.send_bytes(status, json.dumps(value, ensure_ascii=False).encode("utf-8"),
                        "application/json", headers)

    # -- dispatch ---------------------------------------------------------------------
    def _dispatch(self):
        # The whole body is read first, whatever the route uses of it, so that the next
        # request on a kept-alive connection starts where it should.
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        self._body = self.rfile.read(length) if length > 0 else b""
        url = urllib.parse.urlsplit(self.path)
        host = self.host_name()
        label = host.split(".", 1)[0]
        if label == "api":
            handler = registry.find(self.command, url.path)
            if handler is None:
                return self.send_json(404, {"error": "not found"})
            return handler(self, url)
        if label == "app":
            api_web.log_request(self, url)
            if api_web.answer_scripted(self, url):
                return
            return self._serve_dir(os.path.join(HERE, "webclient"), url.path)
        if label == "updates":
            return self._serve_dir(self.server.updates_dir, url.path)
        return self.send_json(404, {"error": "unknown host"})

    def _serve_dir(self, root, path):
        if path in ("", "/"):
            path = "/index.html"
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        inside = full.startswith(os.path.realpath(root) + os.sep)
        # A file "<name>.redirect" moves <name> to the URL it holds (302).
        if inside and os.path.isfile(full + ".redirect"):
            with open(full + ".redirect", encoding="utf-8") as f:
                location = f.read().strip()
            return self.send_bytes(302, b"", "text/plain", {"Location": location})
        if not inside or not os.path.isfile(full):
            return self.send_bytes(404, b"not found", "text/plain")
        kinds = {".html": "text/html; charset=utf-8", ".js": "text/javascript",
                 ".css": "text/css", ".json": "application/json"}
        ext = os.path.splitext(full)[1]
        with open(full, "rb") as f:
            body = f.read()
        self.send_bytes(200, body, kinds.get(ext, "application/octet-stream"))

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _dispatch


def load_modules():
    for info in pkgutil.iter_modules([HERE]):
        if info.name.startswith("api_"):
            importlib.import_module(info.name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--updates-dir", default=os.path.join(HERE, "updates"))
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--ready-file", help="written once the server listens")
    args = parser.parse_args()

    load_modules()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.verbose = args.verbose
    server.updates_dir = args.updates_dir
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write(str(os.getpid()))
    sys.stderr.write(f"devserver: listening on https://127.0.0.1:{args.port}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
