"""Test controls of the stand-in's web-client host (app.*): every request to it is logged, and
tests can script its answers, for the program's reachability probe for example.

Control routes on the API host:
  POST /__control/web/script   {"path": text (default: any), "status": n, "location": text,
                                "delay_ms": n, "times": n (default 1; -1: always)}: the next
                                matching requests are delayed and/or answered with this status
                                (and a Location header when given) and an empty body instead
  POST /__control/web/reset    forget every script and logged request
  GET  /__control/web/log      {"requests": [{"seq", "method", "path", "user_agent",
                                "authorization"}]}, "seq" ordering them with the API host's
"""
import json
import threading
import time

from registry import arrival, route
from scripted import Scripts

_lock = threading.Lock()
_scripts = Scripts()
_log = []


def log_request(request, url):
    with _lock:
        _log.append({
            "seq": arrival(),
            "method": request.command,
            "path": url.path,
            "user_agent": request.headers.get("User-Agent"),
            "authorization": request.headers.get("Authorization"),
        })


def answer_scripted(request, url):
    """Answers the request by its script; True when the reply has been given."""
    entry = _scripts.take(lambda script: script.get("path", url.path) == url.path)
    if entry is None:
        return False
    if entry.get("delay_ms"):
        time.sleep(entry["delay_ms"] / 1000.0)
    if "status" not in entry:
        return False
    headers = {"Location": entry["location"]} if "location" in entry else None
    request.send_bytes(entry["status"], b"", "text/plain", headers)
    return True


@route("POST", "/__control/web/script")
def control_script(request, url):
    try:
        value = json.loads(request.read_body().decode("utf-8") or "{}")
    except (UnicodeDecodeError, ValueError):
        value = None
    if not isinstance(value, dict):
        return request.send_json(400, {"error": "control body must be a JSON object"})
    _scripts.add(value)
    request.send_json(200, {"ok": True})


@route("POST", "/__control/web/reset")
def control_reset(request, url):
    _scripts.clear()
    with _lock:
        _log.clear()
    request.send_json(200, {"ok": True})


@route("GET", "/__control/web/log")
def control_log(request, url):
    with _lock:
        requests = list(_log)
    request.send_json(200, {"requests": requests})
