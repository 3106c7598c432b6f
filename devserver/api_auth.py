"""Sign-in side of the stand-in API: start, code exchange and logout.

GET  /api/v1/auth/{provider}/start?success=URL
     503 when the provider is not enabled, 400 when URL is not an allowed return address,
     else 302 to URL with a fresh one-time `code` added to its query.
POST /api/v1/auth/exchange   {"code": ...} -> {"token": "lmr_...", "expiresAt", "account"}
POST /api/v1/auth/logout     Authorization: Bearer TOKEN -> revokes the token

Allowed return addresses: entries of LUMRA_OAUTH_REDIRECTS (comma-separated; defaults
below). A return URL is allowed when it equals an entry or begins with an entry followed
by "/" or "?".

Test controls (POST, JSON bodies):
  /__control/auth/reset        back to the defaults, forgetting codes and tokens
  /__control/auth/redirects    {"allowed": [...]}    the allowed return addresses
  /__control/auth/providers    {"enabled": [...]}    the enabled providers
  /__control/auth/account      {"account": {...}, "expiresAt": "..."}  what exchanges return
  /__control/auth/start        {"status": N, "times": K}  the next K start requests answer
                               N (no redirect); times defaults to 1
  /__control/auth/exchange     {"status": N, "body": TEXT, "pad": P, "times": K}  the next K
                               exchanges answer this status and raw body, followed by P
                               spaces
  /__control/auth/delay        {"start": seconds, "exchange": seconds}
  /__control/auth/issue        {"account": {...}} -> {"token": ...}  a token without a sign-in
GET  /__control/auth/log       {"starts": [...], "exchanges": [...], "logouts": [...]}; a logout
                               entry records its Content-Type and Content-Length headers
"""
import json
import os
import secrets
import threading
import time
import urllib.parse

from registry import route
from scripted import Scripts

TOKEN_PREFIX = "lmr_"
PROVIDERS = ("google", "apple")
DEFAULT_REDIRECTS = ("http://127.0.0.1:47623", "http://localhost:47623", "lumra://auth/callback")
DEFAULT_ACCOUNT = {"id": "acc-1", "name": "مستخدم لومرا", "email": "user@example.com"}
CODE_LIFETIME = 600  # seconds

_lock = threading.Lock()


def _initial_redirects():
    env = os.environ.get("LUMRA_OAUTH_REDIRECTS")
    if env:
        return [item.strip() for item in env.split(",") if item.strip()]
    return list(DEFAULT_REDIRECTS)


def _fresh_state():
    return {
        "redirects": _initial_redirects(),
        "providers": list(PROVIDERS),
        "account": dict(DEFAULT_ACCOUNT),
        "expires_at": "2099-01-01T00:00:00.000Z",
        "codes": {},     # code -> (account, expiry time)
        "tokens": {},    # token -> account id
        "accounts": {},  # account id -> account object
        "start_faults": Scripts(),     # {"status"}
        "exchange_faults": Scripts(),  # {"status", "body"}
        "delay": {"start": 0.0, "exchange": 0.0},
        "log": {"starts": [], "exchanges": [], "logouts": []},
    }


_state = _fresh_state()


def account_for_token(token):
    """The account id of a live token issued here, or None (unknown or logged out)."""
    with _lock:
        return _state["tokens"].get(token)


def _issue_token(account):
    token = TOKEN_PREFIX + secrets.token_urlsafe(32)
    _state["tokens"][token] = account.get("id") or account.get("accountId") or "acc-1"
    _state["accounts"][_state["tokens"][token]] = account
    return token


def _allowed(return_url):
    for entry in _state["redirects"]:
        if return_url == entry or return_url.startswith(entry.rstrip("/") + "/") \
                or return_url.startswith(entry + "?"):
            return True
    return False


def _json_body(request):
    try:
        value = json.loads(request.read_body() or b"null")
    except ValueError:
        return None
    return value


@route("GET", r"/api/v1/auth/(?P<provider>[^/]+)/start")
def start(request, url, provider):
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    success = (query.get("success") or [""])[0]
    with _lock:
        _state["log"]["starts"].append({"provider": provider, "success": success,
                                        "userAgent": request.headers.get("User-Agent")})
        delay = _state["delay"]["start"]
        fault = _state["start_faults"].take()
    if delay:
        time.sleep(delay)
    if fault is not None:
        return request.send_json(fault["status"], {"error": "scripted start status"})
    with _lock:
        if provider not in _state["providers"]:
            return request.send_json(503, {"error": "provider not enabled"})
        if not success or not _allowed(success):
            return request.send_json(400, {"error": "return address not allowed"})
        code = secrets.token_urlsafe(24)
        _state["codes"][code] = (dict(_state["account"]), time.time() + CODE_LIFETIME)
    parts = urllib.parse.urlsplit(success)
    query_text = parts.query + ("&" if parts.query else "") + "code=" + code
    location = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query_text, ""))
    request.send_bytes(302, b"", "text/plain", {"Location": location})


@route("POST", r"/api/v1/auth/exchange")
def exchange(request, url):
    body = _json_body(request)
    code = body.get("code") if isinstance(body, dict) else None
    with _lock:
        _state["log"]["exchanges"].append({"code": code,
                                           "contentType": request.headers.get("Content-Type"),
                                           "authorization": request.headers.get("Authorization")})
        delay = _state["delay"]["exchange"]
        fault = _state["exchange_faults"].take()
    if delay:
        time.sleep(delay)
    if fault is not None:
        return request.send_bytes(fault["status"], fault["body"].encode("utf-8"),
                                  "application/json")
    with _lock:
        entry = _state["codes"].pop(code, None) if isinstance(code, str) else None
        if entry is None or entry[1] < time.time():
            return request.send_json(400, {"error": "رمز الدخول ما عاد صالح"})
        account = entry[0]
        token = _issue_token(account)
        expires_at = _state["expires_at"]
    request.send_json(200, {"token": token, "expiresAt": expires_at, "account": account})


@route("POST", r"/api/v1/auth/logout")
def logout(request, url):
    header = request.headers.get("Authorization") or ""
    token = header[len("Bearer "):] if header.startswith("Bearer ") else None
    request.read_body()
    with _lock:
        known = token is not None and token in _state["tokens"]
        _state["log"]["logouts"].append({"known": known, "hadToken": token is not None,
                                         "contentType": request.headers.get("Content-Type"),
                                         "contentLength": request.headers.get("Content-Length")})
        if known:
            del _state["tokens"][token]
    if not known:
        return request.send_json(401, {"error": "not signed in"})
    request.send_json(200, {"ok": True})


# -- test controls ---------------------------------------------------------------------

@route("POST", r"/__control/auth/reset")
def control_reset(request, url):
    global _state
    request.read_body()
    with _lock:
        _state = _fresh_state()
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/redirects")
def control_redirects(request, url):
    body = _json_body(request) or {}
    with _lock:
        _state["redirects"] = [str(item) for item in body.get("allowed", [])]
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/providers")
def control_providers(request, url):
    body = _json_body(request) or {}
    with _lock:
        _state["providers"] = [str(item) for item in body.get("enabled", [])]
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/account")
def control_account(request, url):
    body = _json_body(request) or {}
    with _lock:
        if "account" in body:
            _state["account"] = body["account"]
        if "expiresAt" in body:
            _state["expires_at"] = body["expiresAt"]
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/start")
def control_start(request, url):
    body = _json_body(request) or {}
    fault = {"status": int(body["status"]), "times": int(body.get("times", 1))}
    with _lock:
        if fault["times"] > 0:  # a count below 1 scripts nothing here
            _state["start_faults"].add(fault)
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/exchange")
def control_exchange(request, url):
    body = _json_body(request) or {}
    fault = {"status": int(body["status"]),
             "body": str(body.get("body", "")) + " " * int(body.get("pad", 0)),
             "times": int(body.get("times", 1))}
    with _lock:
        if fault["times"] > 0:  # a count below 1 scripts nothing here
            _state["exchange_faults"].add(fault)
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/delay")
def control_delay(request, url):
    body = _json_body(request) or {}
    with _lock:
        for key in ("start", "exchange"):
            if key in body:
                _state["delay"][key] = float(body[key])
    request.send_json(200, {"ok": True})


@route("POST", r"/__control/auth/issue")
def control_issue(request, url):
    body = _json_body(request) or {}
    with _lock:
        token = _issue_token(body.get("account") or dict(DEFAULT_ACCOUNT))
    request.send_json(200, {"token": token})


@route("GET", r"/__control/auth/log")
def control_log(request, url):
    with _lock:
        log = json.loads(json.dumps(_state["log"]))
    request.send_json(200, log)
