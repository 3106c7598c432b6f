"""Pool benchmark: the UI process's private memory and threads after a burst of stalled page
calls, while a widget keeps calling every 5 s.

  /usr/bin/python3 bench/pool/run.py [--build-dir build/local] [--calls 64] [--after 120]
                                     [--trickle SECONDS] [--env NAME=VALUE ...]

The program runs signed in with 3,000 tasks due today, with the mini widget shown, in a private
world (Xvfb with openbox, a session bus with a keyring, the stand-in planner). After a warm-up,
the stand-in holds its next sync reply for 20 s while the mini widget is activated `--calls`
times: each activation is a refresh call, which waits on a worker thread of its own for the
held pull and then builds its answer from the 3,000 tasks. From then on only the widget's own
refresh every 5 s calls, or, with `--trickle`, one more activation every that many seconds (the
tray clicked twice a second, say, with `--trickle 0.5`). The UI process's Pss_Anon (smaps_rollup: its private anonymous memory,
which other processes' use of shared libraries does not move) and its thread count are printed
every 10 s, from before the burst to `--after` seconds past the held reply; then the level
at the end against the level before the burst, and glibc's arenas (64 MiB-aligned heap
reservations in the process's maps). `--env` runs the program with extra variables
(GLIBC_TUNABLES=glibc.malloc.tcache_count=0, say) for comparisons; the program sets the
bound of the arenas itself, over MALLOC_ARENA_MAX.
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

import harness  # noqa: E402

TASKS = 3000
HOLD_MS = 20000  # below the client's 25 s limit: the held pull succeeds
ACCOUNT = {"id": "acc-pool", "name": "مستخدم لومرا", "email": "pool@example.com"}
MINI = "نافذة مصغّرة فوق النوافذ"
HEAP_SIZE = 64 << 20  # glibc's reservation for each arena after the main one


def smaps_kb(pid, field):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in smaps_rollup")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def anonymous_regions(pid):
    """The process's mappings in address order: [start, end, kind, Anonymous kB], where kind
    is the permissions of an anonymous mapping, the name of a named one ([heap], [stack]) or
    "file"."""
    regions = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if parts[0].endswith(":"):
                if parts[0] == "Anonymous:" and regions:
                    regions[-1][3] = int(parts[1])
                continue
            start, end = (int(v, 16) for v in parts[0].split("-"))
            name = " ".join(parts[5:])
            kind = "file" if name and not name.startswith("[") else name or parts[1]
            regions.append([start, end, kind, 0])
    return regions


def arena_heaps(regions):
    """The indexes of the regions that hold a heap of one of glibc's arenas besides the main
    one: a 64 MiB-aligned reservation of 64 MiB, read and write from its start (the kernel may
    join that part to a mapping just below it) and inaccessible after."""
    heaps = set()
    for i, (start, end, perms, _) in enumerate(regions):
        if not perms.startswith("rw"):
            continue
        base = -(-start // HEAP_SIZE) * HEAP_SIZE  # the first aligned address in it
        if base >= end:
            continue
        follows = regions[i + 1] if i + 1 < len(regions) else None
        reserved_end = end
        if follows and follows[0] == end and follows[2].startswith("---"):
            reserved_end = follows[1]
        if reserved_end - base == HEAP_SIZE:
            heaps.add(i)
    return heaps


def anonymous_by_kind(pid):
    """The process's private anonymous memory (kB) by where it lies: the main arena's heap, the
    other arenas' heaps (with whatever mapping the kernel joined to them), thread stacks, the
    rest of the anonymous mappings (the web engine's own allocator, large blocks that malloc
    maps by themselves), and the written pages of the libraries' data."""
    regions = anonymous_regions(pid)
    heaps = arena_heaps(regions)
    kinds = {"main heap": 0, "arenas": 0, "stacks": 0, "other": 0, "libraries": 0}
    for i, (start, end, perms, anon) in enumerate(regions):
        if perms == "file":
            kinds["libraries"] += anon
            continue
        guarded = i and regions[i - 1][1] == start and regions[i - 1][2].startswith("---")
        if perms == "[heap]":
            kinds["main heap"] += anon
        elif i in heaps:
            kinds["arenas"] += anon
        elif perms == "[stack]" or (guarded and end - start == 8 << 20):
            kinds["stacks"] += anon
        else:
            kinds["other"] += anon
    return kinds


def kinds_line(kinds):
    return "  ".join(f"{k} {v / 1024:.1f}" for k, v in kinds.items()) + " (MiB)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"))
    parser.add_argument("--calls", type=int, default=64, help="refresh calls in the burst")
    parser.add_argument("--after", type=int, default=120, help="seconds measured after it")
    parser.add_argument("--warm-up", type=int, default=30, help="seconds before the burst")
    parser.add_argument("--trickle", type=float, default=None,
                        help="after the burst, a refresh call every this many seconds besides "
                             "the widget's own")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    binary = os.path.join(build, "src", "lumra")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} is not built (cmake --build --preset local)")
    harness.use_build(binary, build)
    env = dict(item.split("=", 1) for item in args.env)

    with harness.World(wm=True) as world:
        def control(path, body=None, method="POST"):
            status, value = world.stand_in(method, path, body)
            if status != 200:
                raise harness.HarnessError(f"{path}: {status} {value}")
            return value

        def pulls():
            return sum(1 for r in control("/__control/sync/log", method="GET")["requests"]
                       if r["method"] == "GET")

        token = control("/__control/auth/issue", {"account": ACCOUNT})["token"]
        control("/__control/sync/seed", {"token": token,
                                         "generate": {"tasks": TASKS, "meetings": 20}})
        stored = {"accountId": ACCOUNT["id"], "email": ACCOUNT["email"],
                  "expiresAt": "2099-01-01T00:00:00.000Z", "label": ACCOUNT["name"],
                  "token": token}
        world.keyring_store({"service": harness.APP_ID, "username": "session"},
                            json.dumps(stored, ensure_ascii=False, separators=(",", ":")))

        program = world.launch(env=env)
        main_window = world.wait_for_window(program, harness.MAIN_TITLE, viewable=True)
        world.tray_item(program)
        harness.wait_until(lambda: pulls() > 0, 60, "the first pull")
        world.tray_click(program, MINI)
        mini = world.wait_for_window(program, harness.MINI_TITLE, viewable=True)

        rows = []
        t0 = time.monotonic()

        def sample(label):
            rows.append((time.monotonic() - t0, label, smaps_kb(program.pid, "Pss_Anon"),
                         thread_count(program.pid),
                         len(arena_heaps(anonymous_regions(program.pid)))))
            t, what, anon, threads, heaps = rows[-1]
            print(f"{t:6.0f} s  {what:12} Pss_Anon {anon / 1024:7.1f} MiB  threads {threads:3}"
                  f"  arenas {heaps:2}", flush=True)

        def sample_until(deadline, label, trickle=None):
            """Samples every 10 s until the deadline; with `trickle`, activates the mini
            widget every `trickle` seconds meanwhile (one refresh call each)."""
            while time.monotonic() < deadline:
                sample(label)
                next_sample = min(deadline, time.monotonic() + 10.0)
                while trickle and time.monotonic() + trickle < next_sample:
                    world.activate(mini)
                    world.activate(main_window)
                    time.sleep(trickle)
                time.sleep(max(0.0, next_sample - time.monotonic()))

        sample_until(t0 + args.warm_up, "warm-up")
        sample("before")
        before = rows[-1]
        kinds_before = anonymous_by_kind(program.pid)

        # The burst: the next pull (the widget's refresh starts one once the mirror is 20 s
        # old) is held; every activation of the mini then asks for a refresh that waits for it.
        control("/__control/sync/script", {"method": "GET", "times": 1, "delay_ms": HOLD_MS})
        pulled = pulls()
        harness.wait_until(lambda: pulls() > pulled, 60, "the held pull", interval=0.02)
        held_from = time.monotonic()
        for _ in range(args.calls):
            world.activate(mini)
            world.activate(main_window)
        if time.monotonic() - held_from > HOLD_MS / 1000:
            print("the burst outlasted the held reply: fewer calls waited at once")
        released = held_from + HOLD_MS / 1000
        sample_until(released, "burst")
        sample_until(released + args.after + 0.5, "after", args.trickle)
        end = rows[-1]
        peak = max(rows, key=lambda r: r[2])
        most = max(r[3] for r in rows)

        kinds_end = anonymous_by_kind(program.pid)
        if not program.running():
            sys.exit("the program ended:\n" + program.stderr())
        print(f"\nbefore the burst: Pss_Anon {before[2] / 1024:.1f} MiB, {before[3]} threads; "
              f"peak {peak[2] / 1024:.1f} MiB at {peak[0]:.0f} s, at most {most} threads; "
              f"{args.after} s after the held reply: {end[2] / 1024:.1f} MiB "
              f"({end[2] / before[2]:.2f} x), {end[3]} threads, {end[4]} arenas")
        print(f"anonymous memory before: {kinds_line(kinds_before)}")
        print(f"anonymous memory at end: {kinds_line(kinds_end)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
