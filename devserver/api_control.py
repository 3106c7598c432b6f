"""Shared control endpoints of the stand-in."""
from registry import route


@route("GET", "/__control/health")
def health(request, url):
    request.send_json(200, {"ok": True})
