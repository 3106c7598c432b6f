"""Scripted replies of the stand-in's test controls, counted the same way by every module."""
import threading


class Scripts:
    """Scripts in the order they were given, each a dict. A script lets `skip` of the requests
    it is for pass (default 0), then is taken by the next `times` of them (default 1; -1, or
    any count below 1, for every one) and then forgotten."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def add(self, entry):
        with self._lock:
            self._entries.append(entry)

    def clear(self):
        with self._lock:
            self._entries.clear()

    def take(self, matches=lambda entry: True):
        """A copy of the script that this request takes, or None. The first script for the
        request, as matches(entry) says, decides: when it still lets requests pass, none."""
        with self._lock:
            for entry in self._entries:
                if not matches(entry):
                    continue
                if entry.get("skip", 0) > 0:
                    entry["skip"] -= 1
                    return None
                times = entry.get("times", 1)
                if times > 0:
                    entry["times"] = times - 1
                    if entry["times"] == 0:
                        self._entries.remove(entry)
                return dict(entry)
        return None
