"""Route table of the stand-in's API host. Modules register with @route(method, path)."""
import itertools
import re

_routes = []  # (method, compiled pattern, handler)
_arrivals = itertools.count(1)


def arrival():
    """The order number of a request logged now, one count for every log of the stand-in, so
    that tests can order requests to different hosts."""
    return next(_arrivals)


def route(method, pattern):
    """Registers handler(request, url, **groups) for a method and a path regex (full match)."""
    compiled = re.compile(pattern)

    def wrap(fn):
        _routes.append((method, compiled, fn))
        return fn
    return wrap


def find(method, path):
    for m, pattern, fn in _routes:
        match = pattern.fullmatch(path)
        if match and (m == method or m == "*"):
            return lambda request, url, _fn=fn, _g=match.groupdict(): _fn(request, url, **_g)
    return None
