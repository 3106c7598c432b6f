"""Sync endpoint of the stand-in planner: GET and POST /api/v1/sync over a per-account record
store, with paging by cursor, `deleted_at` tombstones, `rejected` entries and 401 for an
unknown or revoked token.

Pull: GET /api/v1/sync?limit=N[&cursor=C] answers
  {"changes": {"tasks": [...], "meetings": [...], "focusSessions": [...], "profile": {...}},
   "hasMore": bool, "cursor": "<seq>"}
with the records changed after the cursor in the order they were last written; a record's
server `version` counts its writes. Push: POST /api/v1/sync with {"changes": {...}} stores every
record with a non-empty string `id` (a string `deleted_at` keeps it as a tombstone) and answers
{"ok": true, "rejected": [...], "cursor": "<seq>"}.

Control routes for the tests (POST unless noted, JSON bodies):
  /__control/sync/reset      forget every store, token, script, option and logged request
  /__control/sync/token      {"token", "account"}: accept this token for this account
  /__control/sync/revoke     {"token"}: answer 401 for this token from now on
  /__control/sync/seed       {"token" | "account", "tasks", "meetings", "focusSessions",
                              "profile", "generate": {"tasks": n, "meetings": n, "day": D}}
  /__control/sync/script     {"method": "GET"|"POST", "skip": n, "times": n (-1: always),
                              "delay_ms": n, "status": n, "json": value | "body": text,
                              "content_type": text, "pad": n, "close": bool}: the next matching
                              request (after `skip` others) is delayed and/or answered this way
                              instead; `pad` adds n spaces after the body; {"clear": true}
                              forgets every script
  /__control/sync/options    {"page_size": n|null, "endless": bool}: pages of this size
                              whatever the limit; keep announcing more pages past the end
  /__control/sync/reject     {"ids": [...]}: pushed records with these ids are rejected
  GET /__control/sync/log    {"requests": [{"seq", "method", "path", "query", "authorization",
                              "content_type", "body"}]}, "seq" ordering them with the web
                              client host's requests
  GET /__control/sync/store?account=A|token=T   the account's records, tombstones included
"""
import bisect
import json
import socket
import threading
import time
import urllib.parse

from registry import arrival, route
from scripted import Scripts

_lock = threading.RLock()
_stores = {}
_tokens = {}
_revoked = set()
_scripts = Scripts()
_options = {"page_size": None, "endless": False}
_reject_ids = set()
_log = []

KINDS = ("tasks", "meetings", "focusSessions")


class Store:
    """One account's records and profile, kept in the order they were last written."""

    def __init__(self):
        self.seq = 0
        self.entries = {}  # (kind, id) -> (seq, record); insertion order is seq order
        self._ordered = None  # (seqs, items) in seq order, made again after a write

    def put(self, kind, record):
        self.seq += 1
        key = (kind, record["id"])
        old = self.entries.pop(key, None)
        stored = dict(record)
        stored.pop("base_version", None)
        previous = old[1].get("version", 0) if old else 0
        stored["version"] = (previous if isinstance(previous, int) else 0) + 1
        self.entries[key] = (self.seq, stored)
        self._ordered = None

    def put_profile(self, patch):
        self.seq += 1
        old = self.entries.pop(("profile", ""), None)
        merged = dict(old[1]) if old else {}
        merged.update(patch)
        self.entries[("profile", "")] = (self.seq, merged)
        self._ordered = None

    def page(self, after, limit):
        if self._ordered is None:
            items = [(seq, kind, rec) for (kind, _), (seq, rec) in self.entries.items()]
            self._ordered = ([item[0] for item in items], items)
        seqs, items = self._ordered
        start = bisect.bisect_right(seqs, after)
        chosen = items[start:start + limit]
        changes = {kind: [] for kind in KINDS}
        for _, kind, rec in chosen:
            if kind == "profile":
                changes["profile"] = rec
            else:
                changes[kind].append(rec)
        last = chosen[-1][0] if chosen else after
        return changes, len(items) - start > limit, last

    def dump(self):
        out = {kind: [] for kind in KINDS}
        out["profile"] = None
        for (kind, _), (_, rec) in self.entries.items():
            if kind == "profile":
                out["profile"] = rec
            else:
                out[kind].append(rec)
        return out


def _fallback_account_for_token(token):
    """Stand-in rule used only while devserver/api_auth.py offers no account_for_token."""
    return "acct-" + token if token.startswith("lmr_") else None


def _account_for_token(token):
    with _lock:
        if token in _revoked:
            return None
        if token in _tokens:
            return _tokens[token]
    try:
        import api_auth  # written separately; imported late so this module works without it
    except ImportError:
        api_auth = None
    lookup = getattr(api_auth, "account_for_token", None)
    if lookup is None:
        return _fallback_account_for_token(token)
    return lookup(token)


def _store(account):
    store = _stores.get(account)
    if store is None:
        store = _stores[account] = Store()
    return store


def _no_delay(request):
    """Replies go out as a head and a body in two writes: without this, Nagle's algorithm and the
    client's delayed ACK hold the body back some 40 ms on every request."""
    try:
        request.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


def _bearer(request):
    value = request.headers.get("Authorization", "")
    return value[len("Bearer "):] if value.startswith("Bearer ") else None


def _log_request(request, url, body):
    with _lock:
        _log.append({
            "seq": arrival(),
            "method": request.command,
            "path": url.path,
            "query": url.query,
            "authorization": request.headers.get("Authorization"),
            "content_type": request.headers.get("Content-Type"),
            "body": body.decode("utf-8", "replace"),
        })


def _take_script(method):
    """The scripted fault for this request, if any."""
    return _scripts.take(lambda entry: entry.get("method", method) == method)


def _apply_script(request, entry):
    """Answers by the script; True when the reply has been given (or withheld)."""
    if entry is None:
        return False
    if entry.get("delay_ms"):
        time.sleep(entry["delay_ms"] / 1000.0)
    if entry.get("close"):
        request.close_connection = True
        return True
    if "status" not in entry:
        return False
    headers = {}
    if "json" in entry:
        body = json.dumps(entry["json"], ensure_ascii=False).encode("utf-8")
    else:
        body = entry.get("body", "").encode("utf-8")
    body += b" " * int(entry.get("pad", 0))
    request.send_bytes(entry["status"], body, entry.get("content_type", "application/json"), headers)
    return True


def _authorised_account(request):
    token = _bearer(request)
    account = _account_for_token(token) if token else None
    if account is None:
        request.send_json(401, {"error": "unauthorized"})
    return account


@route("GET", "/api/v1/sync")
def pull(request, url):
    _no_delay(request)
    _log_request(request, url, b"")
    if _apply_script(request, _take_script("GET")):
        return
    account = _authorised_account(request)
    if account is None:
        return
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    try:
        limit = int(query.get("limit", ["200"])[0])
        cursor = query.get("cursor", [None])[0]
        after = int(cursor) if cursor is not None else 0
    except ValueError:
        return request.send_json(400, {"error": "bad limit or cursor"})
    if limit < 1 or after < 0:
        return request.send_json(400, {"error": "bad limit or cursor"})
    with _lock:
        limit = min(limit, 1000)
        if _options["page_size"]:
            limit = _options["page_size"]  # scripted pages may be larger than the cap
        store = _store(account)
        changes, more, last = store.page(after, limit)
        if _options["endless"] and not more:
            more, last = True, max(last, after) + 1
            store.seq = max(store.seq, last)
        reply = {"changes": changes, "hasMore": more, "cursor": str(last)}
    request.send_json(200, reply)


@route("POST", "/api/v1/sync")
def push(request, url):
    _no_delay(request)
    raw = request.read_body()
    _log_request(request, url, raw)
    if _apply_script(request, _take_script("POST")):
        return
    account = _authorised_account(request)
    if account is None:
        return
    try:
        body = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return request.send_json(400, {"error": "bad json"})
    changes = body.get("changes") if isinstance(body, dict) else None
    if not isinstance(changes, dict):
        return request.send_json(400, {"error": "no changes"})
    rejected = []
    with _lock:
        store = _store(account)
        for kind in KINDS:
            records = changes.get(kind, [])
            if not isinstance(records, list):
                rejected.append({"kind": kind, "reason": "not a list"})
                continue
            for record in records:
                rid = record.get("id") if isinstance(record, dict) else None
                if not isinstance(rid, str) or not rid:
                    rejected.append({"kind": kind, "id": rid, "reason": "invalid record"})
                elif rid in _reject_ids:
                    rejected.append({"kind": kind, "id": rid, "reason": "refused"})
                else:
                    store.put(kind, record)
        profile = changes.get("profile")
        if isinstance(profile, dict):
            store.put_profile(profile)
        elif profile is not None:
            rejected.append({"kind": "profile", "reason": "invalid record"})
        cursor = str(store.seq)
    request.send_json(200, {"ok": True, "rejected": rejected, "cursor": cursor})


# -- control -------------------------------------------------------------------------------

def _control_body(request):
    raw = request.read_body()
    try:
        value = json.loads(raw.decode("utf-8")) if raw else {}
    except (UnicodeDecodeError, ValueError):
        value = None
    if not isinstance(value, dict):
        request.send_json(400, {"error": "control body must be a JSON object"})
        return None
    return value


def _control_account(value):
    if "account" in value:
        return value["account"]
    token = value.get("token")
    return _account_for_token(token) if isinstance(token, str) else None


def _generated(kind, n, day):
    records = []
    for i in range(1, n + 1):
        if kind == "tasks":
            records.append({
                "id": "task-%06d" % i, "title": "مهمة رقم %d" % i, "completed": i % 3 == 0,
                "due_date": day if i % 2 else "2000-01-01", "due_time": "%02d:%02d" % (8 + i % 10, i % 60),
                "duration_min": 30, "priority": i % 2, "labels": [], "sort_order": i,
                "source": "web", "workspace_id": "ws-1",
                "notes": 'lumra-desktop:{"cal":"","person":null,"project":"عمل","subs":[]}',
            })
        else:
            records.append({
                "id": "meet-%06d" % i, "title": "اجتماع %d" % i,
                "starts_at": "%sT%02d:%02d:00Z" % (day, 6 + i % 12, i % 60),
                "ends_at": "%sT%02d:%02d:00Z" % (day, 7 + i % 12, i % 60),
                "calendar_source": "google", "notes": 'lumra-desktop:{"who":"سارة"}',
            })
    return records


@route("POST", "/__control/sync/reset")
def control_reset(request, url):
    with _lock:
        _stores.clear()
        _tokens.clear()
        _revoked.clear()
        _scripts.clear()
        _reject_ids.clear()
        _log.clear()
        _options.update({"page_size": None, "endless": False})
    request.send_json(200, {"ok": True})


@route("POST", "/__control/sync/token")
def control_token(request, url):
    value = _control_body(request)
    if value is None:
        return
    with _lock:
        _tokens[value["token"]] = value["account"]
        _revoked.discard(value["token"])
    request.send_json(200, {"ok": True})


@route("POST", "/__control/sync/revoke")
def control_revoke(request, url):
    value = _control_body(request)
    if value is None:
        return
    with _lock:
        _revoked.add(value["token"])
    request.send_json(200, {"ok": True})


@route("POST", "/__control/sync/seed")
def control_seed(request, url):
    value = _control_body(request)
    if value is None:
        return
    account = _control_account(value)
    if account is None:
        return request.send_json(400, {"error": "no account"})
    generate = value.get("generate") or {}
    day = generate.get("day", time.strftime("%Y-%m-%d"))
    with _lock:
        store = _store(account)
        for kind in KINDS:
            records = list(value.get(kind, []))
            if kind in ("tasks", "meetings"):
                records += _generated(kind, int(generate.get(kind, 0)), day)
            for record in records:
                store.put(kind, record)
        if isinstance(value.get("profile"), dict):
            store.put_profile(value["profile"])
        count = len(store.entries)
    request.send_json(200, {"ok": True, "records": count})


@route("POST", "/__control/sync/script")
def control_script(request, url):
    value = _control_body(request)
    if value is None:
        return
    with _lock:
        if value.get("clear") is True:
            _scripts.clear()
        else:
            _scripts.add(value)
    request.send_json(200, {"ok": True})


@route("POST", "/__control/sync/options")
def control_options(request, url):
    value = _control_body(request)
    if value is None:
        return
    with _lock:
        for key in ("page_size", "endless"):
            if key in value:
                _options[key] = value[key]
    request.send_json(200, {"ok": True})


@route("POST", "/__control/sync/reject")
def control_reject(request, url):
    value = _control_body(request)
    if value is None:
        return
    with _lock:
        _reject_ids.update(value.get("ids", []))
    request.send_json(200, {"ok": True})


@route("GET", "/__control/sync/log")
def control_log(request, url):
    with _lock:
        requests = list(_log)
    request.send_json(200, {"requests": requests})


@route("GET", "/__control/sync/store")
def control_store(request, url):
    query = urllib.parse.parse_qs(url.query)
    account = _control_account({k: v[0] for k, v in query.items()})
    with _lock:
        store = _stores.get(account)
        value = store.dump() if store else {kind: [] for kind in KINDS} | {"profile": None}
    request.send_json(200, value)
