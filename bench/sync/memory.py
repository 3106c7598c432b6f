"""Memory of a signed-in program by the size of its mirror: the UI process's anonymous PSS
against the heap that the mirror alone holds.

  /usr/bin/python3 bench/sync/memory.py [--build-dir build/local] [--runs 3]
      [--records 0,10000,60000]

For each size the stand-in is seeded with that many records (a sixth of them meetings) in pages
large enough that one pull of 30 requests holds them all, a session is stored in the keyring,
and the program (<build>/src/lumra) starts with a fresh HOME. Once the start's pulls are over
(the stand-in has answered one whole pull and then nothing for a few seconds), the glance widget
is opened (lumra://glance) and, when the stand-in is quiet again, the UI process's Pss_Anon
(from smaps_rollup) is read; again after the widget's refresh has pulled a second time (its
mirror older than 20 s). The mirror alone is measured by bench_sync --child mirror: the heap
in use after a pull of the same pages, less before (malloc's own count, no page rounding).

Figures per 10,000 records: the growth from the smallest size to each larger one, scaled to
10,000 records, for the process and for the mirror alone, and their ratio (target: at most 2).
The machine's load average is printed before and after. A benchmark, not a test: the program
runs unchanged in a private world (Xvfb, a session bus with an unlocked keyring, the stand-in on
the local build's port), which run.py-style tests use too.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

import harness  # noqa: E402

TARGET = 2.0
ACCOUNT = {"id": "acc-memory", "name": "مستخدم لومرا", "email": "memory@example.com"}
BENCH_TOKEN = "lmr_bench_token"  # what bench_sync's mirror measure signs in with
PULL_REQUESTS = 30
QUIET_SECONDS = 3.0
REFRESH_AFTER = 21.0  # the widget's mirror is pulled again once it is older than 20 s


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rollup(pid):
    """{field: kB} of /proc/<pid>/smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


class Run:
    def __init__(self, world, build):
        self.world, self.build = world, build

    def control(self, path, body=None, method="POST"):
        status, value = self.world.stand_in(method, path, body)
        if status != 200:
            raise harness.HarnessError(f"{path}: {status} {value}")
        return value

    def requests(self):
        return len(self.control("/__control/sync/log", method="GET")["requests"])

    def gets(self):
        log = self.control("/__control/sync/log", method="GET")["requests"]
        return sum(1 for r in log if r["method"] == "GET")

    def wait_quiet(self, program, what):
        """Waits until the stand-in has had no sync request for QUIET_SECONDS."""
        count, since = self.requests(), time.monotonic()
        deadline = since + 300
        while time.monotonic() - since < QUIET_SECONDS:
            if not program.running():
                raise harness.HarnessError(f"the program exited:\n{program.stderr()}")
            if time.monotonic() > deadline:
                raise harness.HarnessError(f"no quiet after {what}")
            time.sleep(0.25)
            now = self.requests()
            if now != count:
                count, since = now, time.monotonic()

    def seed(self, records):
        token = self.control("/__control/auth/issue", {"account": ACCOUNT})["token"]
        page = max(1, -(-records // PULL_REQUESTS))
        self.control("/__control/sync/reset", {})
        self.control("/__control/sync/token", {"token": BENCH_TOKEN, "account": ACCOUNT["id"]})
        self.control("/__control/sync/options", {"page_size": page, "endless": False})
        meetings = records // 6
        self.control("/__control/sync/seed", {"account": ACCOUNT["id"], "generate": {
            "tasks": records - meetings, "meetings": meetings}})
        stored = {"accountId": ACCOUNT["id"], "email": ACCOUNT["email"],
                  "expiresAt": "2099-01-01T00:00:00.000Z", "label": ACCOUNT["name"],
                  "token": token}
        self.world.keyring_store({"service": harness.APP_ID, "username": "session"},
                                 json.dumps(stored, ensure_ascii=False, separators=(",", ":")))
        return max(1, -(-records // page)) if records else 1

    def mirror_bytes(self, records):
        """Heap bytes a pulled mirror holds, by bench_sync in a process of its own."""
        tool = os.path.join(self.build, "bench", "sync", "bench_sync")
        origin = f"https://api.lumra.localhost:{harness.DEV_PORT}"
        done = subprocess.run([tool, "--child", "mirror", origin], capture_output=True,
                              text=True, timeout=300, env={**os.environ, "HOME": self.world.home})
        if done.returncode != 0:
            raise harness.HarnessError(f"bench_sync --child mirror failed: {done.stderr}")
        held, size = (int(x) for x in done.stdout.split())
        if held != records:
            raise harness.HarnessError(f"the mirror holds {held} records of {records}")
        return size

    def program(self, records, pages):
        """(Pss_Anon kB after the start and the widget, after the widget's refresh pull)."""
        home = tempfile.mkdtemp(prefix="home.", dir=self.world.root)
        before = self.gets()
        program = self.world.launch(env={"HOME": home})
        try:
            self.world.wait_for_window(program, harness.MAIN_TITLE, viewable=True, timeout=60)
            harness.wait_until(lambda: self.gets() >= before + pages, 300, "the start's pull")
            self.wait_quiet(program, "the start")
            self.world.open_by_link(program, "lumra://glance", harness.GLANCE_TITLE, timeout=60,
                                    env={"HOME": home})
            self.wait_quiet(program, "the widget")
            opened = rollup(program.pid)["Pss_Anon"]
            pulled = self.gets()
            time.sleep(REFRESH_AFTER)
            harness.wait_until(lambda: self.gets() >= pulled + pages, 300,
                               "the widget's refresh pull")
            self.wait_quiet(program, "the refresh")
            refreshed = rollup(program.pid)["Pss_Anon"]
            return opened, refreshed
        finally:
            program.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"),
                        help="a build of the local configuration without sanitizers")
    parser.add_argument("--runs", type=int, default=3, help="starts per size")
    parser.add_argument("--records", default="0,10000,60000",
                        help="sizes, comma-separated, the smallest first")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    binary = os.path.join(build, "src", "lumra")
    tool = os.path.join(build, "bench", "sync", "bench_sync")
    for path in (binary, tool):
        if not os.path.exists(path):
            sys.exit(f"{path} is not built (cmake --build --preset local)")
    harness.use_build(binary, build)
    sizes = [int(s) for s in args.records.split(",")]

    print(f"load average before: {load_average()}   ({os.cpu_count()} cores)", flush=True)
    results = {}
    with harness.World(keyring=True, devserver=True) as world:
        run = Run(world, build)
        for records in sizes:
            opened, refreshed, mirror = [], [], []
            for _ in range(args.runs):
                pages = run.seed(records)
                mirror.append(run.mirror_bytes(records) / 1024)
                a, b = run.program(records, pages)
                opened.append(a)
                refreshed.append(b)
                print(f"  {records:7d} records: Pss_Anon {a} kB after the widget opened, "
                      f"{b} kB after its refresh; mirror alone {mirror[-1]:.0f} kB", flush=True)
            results[records] = (statistics.median(opened), statistics.median(refreshed),
                                statistics.median(mirror))
    print(f"load average after:  {load_average()}")

    print("\nUI process Pss_Anon and the mirror alone (medians, MiB)")
    print(f"{'records':>8}  {'widget opened':>14}  {'after refresh':>14}  {'mirror alone':>13}")
    for records in sizes:
        a, b, m = results[records]
        print(f"{records:8d}  {a / 1024:14.1f}  {b / 1024:14.1f}  {m / 1024:13.1f}")
    base = sizes[0]
    print(f"\nper 10,000 records, from {base} records (MiB; target: the process at most "
          f"{TARGET:.0f} x the mirror)")
    for records in sizes[1:]:
        scale = 10000 / (records - base)
        a, b, m = (v * scale / 1024 - w * scale / 1024
                   for v, w in zip(results[records], results[base]))
        print(f"  {base}->{records}: widget opened {a:5.1f} ({a / m:.2f} x), after refresh "
              f"{b:5.1f} ({b / m:.2f} x), mirror alone {m:5.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
