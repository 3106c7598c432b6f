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

_lock = threading.Lock()
_scripts = []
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


def _take_script(path):
    with _lock:
        for entry in _scripts:
            if entry.get("path", path) != path:
                continue
            times = entry.get("times", 1)
            if times > 0:
                entry["times"] = times - 1
                if entry["times"] == 0:
                    _scripts.remove(entry)
            return dict(entry)
    return None


def answer_scripted(request, url):
    """Answers the request by its script; True when the reply has been given."""
    entry = _take_script(url.path)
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
    with _lock:
        _scripts.append(value)
    request.send_json(200, {"ok": True})


@route("POST", "/__control/web/reset")
def control_reset(request, url):
    with _lock:
        _scripts.clear()
        _log.clear()
    request.send_json(200, {"ok": True})


@route("GET", "/__control/web/log")
def control_log(request, url):
    with _lock:
        requests = list(_log)
    request.send_json(200, {"requests": requests})
