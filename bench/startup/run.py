"""Start-up benchmark: the shipped program against a bare GtkWindow + WebKitWebView showing the
same page.

  /usr/bin/python3 bench/startup/run.py [--build-dir build/local] [--runs 40] [--idle-runs 3]
      [--signed-in-runs 20] [--release build/release/src/lumra] [--program PATH] [--busy N]

Signed out, the program shows its local start page; the bare window shows the same page from a
custom scheme. Figures per side: the time from exec to the first complete load of the start
page, the proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the UI, web and network
processes 0.5 s after that load and, in separate runs, after 60 s idle, beside their private
memory (the pages no other process maps: other WebKit programs running on the machine move
every side's PSS, never its private memory), and the UI process's thread count. The idle runs also measure the release configuration's binary (--release, by
default build/release/src/lumra when it is built; "none" leaves it out) as a third side, so that
its PSS is set against the same bare window in the same run. That binary talks to the real
hosts: offline, as here, its update check ends before any connection is made.

Signed in (a local build only: the stand-in planner is seeded with an account and its records,
and the session is stored in the keyring), the program's start page hands over to the web client,
whose first load is held back by the bridge until the records are in (hydration) and which then
loads again. Figures: exec to the web client's first complete load; to the end of the first
hydration, seen as the start of the web client's second load (the bridge starts it at once after
writing the records and setting its mark; nothing else of the program's is observable there);
to that second load's completion; and the PSS 0.5 s after it. The bare window's floor shows the
web client's page directly, trusting the same certificate, and loads it again once the first
load is complete: the same two loads without the start page, the bridge or the records.

Sides run in one private world (Xvfb, a session bus with an unlocked keyring, the stand-in
planner for a local build), each run with a fresh HOME and a fresh XDG_RUNTIME_DIR, in pairs
(rounds of three with the release binary) whose order alternates (rotates), after one warm-up
run each; a run starts once every process of the one before has ended. The verdict uses the
median of the pairwise ratios program / bare; their spread is given as the interquartile range
and the extremes. The machine's load average is printed before and after each part, since
other work on the machine shows in the spread. Run it in a network namespace of its own when
other work on the machine may use the stand-in's port (see README "Benchmarks").

The shipped binary (<build>/src/lumra) is run unchanged: a small preloaded observer
(<build>/bench/startup/bench_load_probe.so, preloaded into every side alike) writes "started
<CLOCK_MONOTONIC ns> <URI>" and "loaded <CLOCK_MONOTONIC ns> <URI>" as each load of the first
web view starts and completes.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

import harness  # noqa: E402

TARGET_STARTUP = 1.05
TARGET_IDLE_PSS = 1.03
SESSION = {"username": "session"}  # with the application identifier as "service"
ACCOUNT = {"id": "acc-bench", "name": "مستخدم لومرا", "email": "bench@example.com"}
LOAD_LINE = re.compile(r"^(started|loaded) (\d+) (\S+)$", re.M)


def process_tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def pss_kib(pid):
    """(name, PSS in KiB, private memory in KiB, threads) of one process, or None when it is
    gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        with open(f"/proc/{pid}/smaps_rollup") as f:
            rollup = f.read()
    except OSError:
        return None
    name = re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
    threads = int(re.search(r"^Threads:\s*(\d+)$", status, re.M).group(1))
    pss = re.search(r"^Pss:\s*(\d+) kB$", rollup, re.M)
    private = sum(int(kib) for kib in re.findall(r"^Private_(?:Clean|Dirty):\s*(\d+) kB$",
                                                 rollup, re.M))
    return name, int(pss.group(1)) if pss else 0, private, threads


def memory(pid):
    """PSS in KiB of the UI process, the web processes, the network process and their sum; the
    same of private memory (pages no other process maps, which other programs on the machine
    do not move); the number of web processes and the UI process's threads."""
    kinds = ("ui", "web", "network")
    out = {key: 0 for kind in kinds for key in (kind, "private_" + kind)}
    out.update(threads=0, web_processes=0)
    for p in process_tree(pid):
        found = pss_kib(p)
        if not found:
            continue
        name, kib, private, threads = found
        if p == pid:
            kind = "ui"
            out["threads"] = threads
        elif name.startswith("WebKitWebProces"):
            kind = "web"
            out["web_processes"] += 1
        elif name.startswith("WebKitNetworkPr"):
            kind = "network"
        else:
            continue
        out[kind] += kib
        out["private_" + kind] += private
    out["total"] = sum(out[kind] for kind in kinds)
    out["private_total"] = sum(out["private_" + kind] for kind in kinds)
    return out


def load_events(text):
    """[(kind, CLOCK_MONOTONIC ns, URI)] that the observer wrote, in order."""
    return [(kind, int(ns), uri) for kind, ns, uri in LOAD_LINE.findall(text)]


def first_load(events):
    """ns of the first complete load, or None."""
    return next((ns for kind, ns, _ in events if kind == "loaded"), None)


def web_client_marks(events, origin):
    """(first complete load, second load started, second load complete) of pages of `origin`,
    each in ns or None while not seen yet. Once the web client's page has loaded, its next load
    is the one the bridge starts when the first hydration ends."""
    first = hydrated = live = None
    starts = 0
    for kind, ns, uri in events:
        if not uri.startswith(origin + "/"):
            continue
        if kind == "started":
            starts += 1
            if starts == 2 and hydrated is None:
                hydrated = ns
        elif first is None:
            first = ns
        elif hydrated is not None and live is None:
            live = ns
    return first, hydrated, live


def one_run(world, side, argv, probe, idle_seconds=0.0, until=first_load):
    """One start with a fresh HOME and a fresh runtime folder: (what `until` gave from the load
    events, memory 0.5 s after it, memory after idle_seconds more or None). `until` gives None
    until the run has got that far."""
    home = tempfile.mkdtemp(prefix="home.", dir=world.root)
    runtime = tempfile.mkdtemp(prefix="runtime.", dir=world.root)  # mode 0700
    env = {"HOME": home, "XDG_RUNTIME_DIR": runtime, "LD_PRELOAD": probe}
    start = time.monotonic_ns()
    program = world.launch_command(argv, env=env)

    def reached():
        if not program.running():
            raise harness.HarnessError(f"{argv[0]} exited:\n{program.stderr()}")
        return until(load_events(program.stderr()))
    marks = harness.wait_until(reached, 120, f"the loads of {side}", interval=0.005)
    time.sleep(0.5)  # let the page settle before reading memory
    after_load = memory(program.pid)
    after_idle = None
    if idle_seconds:
        time.sleep(idle_seconds)
        after_idle = memory(program.pid)
    tree = process_tree(program.pid)
    program.stop()
    # The next run starts once this one's processes (web and network included) have ended,
    # so that their teardown does not weigh on its start.
    harness.wait_until(lambda: not any(harness._alive(p) for p in tree), 10,
                       f"the processes of {side} to end")
    if side != "bare":
        harness.wait_until(lambda: world.name_owner_pid(harness.APP_ID) is None, 10,
                           f"{harness.APP_ID} to leave the bus")
    if isinstance(marks, tuple):
        millis = tuple((ns - start) / 1e6 for ns in marks)
    else:
        millis = (marks - start) / 1e6
    return millis, after_load, after_idle


def pairs(n):
    """The side order of each pair: alternating, so that a drift in the machine's load weighs
    on both sides alike."""
    for i in range(n):
        yield ("bare", "program") if i % 2 == 0 else ("program", "bare")


def rotations(n, sides):
    """The side order of each round: rotating, so that a drift in the machine's load weighs on
    every side alike."""
    sides = tuple(sides)
    for i in range(n):
        k = i % len(sides)
        yield sides[k:] + sides[:k]


def spread(values):
    """(median, first quartile, third quartile, min, max)."""
    values = sorted(values)
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return statistics.median(values), q1, q3, values[0], values[-1]


def ratio_line(label, ratios, target=None):
    med, q1, q3, lo, hi = spread(ratios)
    verdict = ""
    if target is not None:
        verdict = f"  ({'within' if med <= target else 'over'} the target {target:.2f})"
    return (f"  {label:34} {med:6.3f}  IQR {q1:.3f}-{q3:.3f}  range {lo:.3f}-{hi:.3f}"
            f"  n={len(ratios)}{verdict}")


class BusyLoad:
    """Processes that each keep one core busy while the block runs: start-up under load."""

    def __init__(self, count):
        self.count, self.procs = count, []

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def web_origin(build_dir):
    """The web client's origin the build was configured with."""
    with open(os.path.join(build_dir, "generated", "config", "build_config.h")) as f:
        return re.search(r'kWebOrigin\[\] = "([^"]+)"', f.read()).group(1)


def sign_in(world, tasks, meetings):
    """Seeds the stand-in with an account holding `tasks` tasks and `meetings` meetings and
    stores its session in the keyring, as a sign-in would have left it."""
    status, issued = world.stand_in("POST", "/__control/auth/issue", {"account": ACCOUNT})
    if status != 200:
        raise harness.HarnessError(f"the stand-in issued no token: {status} {issued}")
    token = issued["token"]
    status, seeded = world.stand_in("POST", "/__control/sync/seed", {
        "token": token, "generate": {"tasks": tasks, "meetings": meetings}})
    if status != 200:
        raise harness.HarnessError(f"the stand-in was not seeded: {status} {seeded}")
    stored = {"accountId": ACCOUNT["id"], "email": ACCOUNT["email"],
              "expiresAt": "2099-01-01T00:00:00.000Z", "label": ACCOUNT["name"], "token": token}
    world.keyring_store(dict(SESSION, service=harness.APP_ID),
                        json.dumps(stored, ensure_ascii=False, separators=(",", ":")))


def mem_table(title, mems, names):
    if not all(mems[name] for name in names):
        return
    print(f"\n{title} (median MiB; private: pages of the process's own):")
    for name in names:
        def med(key):
            return statistics.median(m[key] for m in mems[name]) / 1024

        def count(key):
            return statistics.median(m[key] for m in mems[name])
        for label, prefix in (("PSS", ""), ("private", "private_")):
            print(f"  {name if not prefix else '':8} {label:7} UI {med(prefix + 'ui'):6.1f}   web "
                  f"{med(prefix + 'web'):6.1f}   network {med(prefix + 'network'):6.1f}   total "
                  f"{med(prefix + 'total'):6.1f}" +
                  ("" if prefix else f"   web processes {count('web_processes'):.0f}"
                   f"   UI threads {count('threads'):.0f}"))


def time_table(title, times, names):
    print(f"\n{title} (ms):")
    for name in names:
        med, q1, q3, lo, hi = spread(times[name])
        print(f"  {name:8} median {med:7.1f}  IQR {q1:.1f}-{q3:.1f}  range {lo:.1f}-{hi:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"),
                        help="a build of the local configuration without sanitizers")
    parser.add_argument("--runs", type=int, default=40, help="pairs for start-up and PSS")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="keep N cores busy while the start-up pairs run (under load)")
    parser.add_argument("--idle-runs", type=int, default=3, help="rounds for the idle PSS")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--signed-in-runs", type=int, default=20,
                        help="pairs of signed-in starts (a local build only; 0: none)")
    parser.add_argument("--seed-tasks", type=int, default=300,
                        help="tasks of the signed-in account (with 20 meetings)")
    parser.add_argument("--program", help="another build's lumra to measure (default: the "
                        "build folder's), for example the shipped configuration's "
                        "(build/release/src/lumra); the stand-in runs only for a local build")
    parser.add_argument("--release", help="the release configuration's lumra, a third side of "
                        "the idle runs (default: build/release/src/lumra when it is built; "
                        "'none': no third side)")
    parser.add_argument("--page-dir", default=os.path.join(SOURCE_DIR, "shell"),
                        help="the folder the bare window serves (the start page's sources)")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    bare = os.path.join(build, "bench", "startup", "bench_startup_bare")
    page_dir = os.path.abspath(args.page_dir)
    sides = {
        "bare": [bare, page_dir],
        "program": [os.path.abspath(args.program or os.path.join(build, "src", "lumra"))],
    }
    if args.release != "none":
        release = os.path.abspath(args.release or os.path.join(SOURCE_DIR, "build", "release",
                                                               "src", "lumra"))
        if args.release and not os.path.exists(release):
            sys.exit(f"{release} is not built (cmake --preset release && "
                     "cmake --build --preset release)")
        if os.path.exists(release) and release != sides["program"][0]:
            sides["release"] = [release]
    probe = os.path.join(build, "bench", "startup", "bench_load_probe.so")
    for path in [argv[0] for argv in sides.values()] + [probe]:
        if not os.path.exists(path):
            sys.exit(f"{path} is not built (cmake --build --preset local)")

    program_build = os.path.dirname(os.path.dirname(sides["program"][0]))
    harness.use_build(sides["program"][0], program_build)
    # A local build talks to the stand-in with its test certificate; the shipped configuration
    # talks to the real hosts (unreachable offline) and trusts no extra certificate.
    local = os.path.isdir(os.path.join(program_build, "devcerts"))
    start_sides = ("bare", "program")
    idle_sides = tuple(name for name in ("bare", "program", "release") if name in sides)
    times = {name: [] for name in start_sides}
    loaded_mem = {name: [] for name in start_sides}
    idle_mem = {name: [] for name in idle_sides}
    startup_ratios, pss_ratios = [], []
    idle_ratios = {name: [] for name in idle_sides if name != "bare"}
    idle_ui_ratios = {name: [] for name in idle_ratios}
    idle_network_ratios = {name: [] for name in idle_ratios}
    idle_private_ratios = {name: [] for name in idle_ratios}
    print(f"load average before: {load_average()}   ({os.cpu_count()} cores)", flush=True)
    print(f"program: {sides['program'][0]} ({'local' if local else 'shipped'} configuration)")
    if "release" in sides:
        print(f"release: {sides['release'][0]} (idle runs)")
    if args.busy:
        print(f"under load: {args.busy} busy processes while the start-up pairs run")
    with harness.World(keyring=True, devserver=local) as world:
        for name in start_sides:  # warm-up: page cache, fonts, the keyring's first use
            one_run(world, name, sides[name], probe)
        with BusyLoad(args.busy):
            for order in pairs(args.runs):
                got = {}
                for name in order:
                    got[name] = one_run(world, name, sides[name], probe)
                    times[name].append(got[name][0])
                    loaded_mem[name].append(got[name][1])
                startup_ratios.append(got["program"][0] / got["bare"][0])
                pss_ratios.append(got["program"][1]["total"] / got["bare"][1]["total"])
        print(f"load average after the start-up pairs: {load_average()}", flush=True)
        for order in rotations(args.idle_runs, idle_sides):
            got = {}
            for name in order:
                got[name] = one_run(world, name, sides[name], probe, args.idle_seconds)[2]
                idle_mem[name].append(got[name])
            for name in idle_ratios:
                idle_ratios[name].append(got[name]["total"] / got["bare"]["total"])
                idle_ui_ratios[name].append(got[name]["ui"] / got["bare"]["ui"])
                idle_network_ratios[name].append(got[name]["network"] / got["bare"]["network"])
                idle_private_ratios[name].append(got[name]["private_total"] /
                                                 got["bare"]["private_total"])
        print(f"load average after the idle runs: {load_average()}", flush=True)
        signed_in = signed_in_runs(world, args, sides, build, probe) if local else None
    print(f"load average after:  {load_average()}")

    time_table(f"exec to the first complete load of the start page, {args.runs} pairs", times,
               start_sides)
    mem_table("PSS 0.5 s after the first load", loaded_mem, start_sides)
    mem_table(f"PSS after {args.idle_seconds:.0f} s idle", idle_mem, idle_sides)

    print("\nratios program / bare (median of pairwise ratios):")
    print(ratio_line("start-up", startup_ratios, TARGET_STARTUP))
    print(ratio_line("PSS after the first load", pss_ratios))
    for name in idle_ratios:
        label = "" if name == "program" else f", {name}"
        if not idle_ratios[name]:
            continue
        print(ratio_line(f"PSS after {args.idle_seconds:.0f} s idle{label}", idle_ratios[name],
                         TARGET_IDLE_PSS))
        print(ratio_line(f"  UI process{label}", idle_ui_ratios[name]))
        print(ratio_line(f"  network process{label}", idle_network_ratios[name]))
        print(ratio_line(f"  private memory{label}", idle_private_ratios[name]))
    if signed_in:
        signed_in()
    return 0


SIGNED_IN_MARKS = ("web client's first load", "first hydration ends", "second load complete")


def signed_in_runs(world, args, sides, build, probe):
    """The signed-in pairs; gives the function that prints their figures."""
    if args.signed_in_runs <= 0:
        return None
    origin = web_origin(os.path.dirname(os.path.dirname(sides["program"][0])))
    cert = os.path.join(build, "devcerts", "cert.pem")
    argv = {"bare": [sides["bare"][0], sides["bare"][1], origin + "/", cert],
            "program": sides["program"]}
    sign_in(world, args.seed_tasks, 20)

    def hydrated(events):
        marks = web_client_marks(events, origin)
        return marks if all(m is not None for m in marks) else None
    marks = {name: [] for name in argv}
    mem = {name: [] for name in argv}
    ratios = [[] for _ in SIGNED_IN_MARKS]
    pss_ratios, private_ratios = [], []
    for name in argv:  # warm-up
        one_run(world, name, argv[name], probe, until=hydrated)
    print(f"load average before the signed-in pairs: {load_average()}", flush=True)
    for order in pairs(args.signed_in_runs):
        got = {}
        for name in order:
            got[name] = one_run(world, name, argv[name], probe, until=hydrated)
            marks[name].append(got[name][0])
            mem[name].append(got[name][1])
        for i in range(len(SIGNED_IN_MARKS)):
            ratios[i].append(got["program"][0][i] / got["bare"][0][i])
        pss_ratios.append(got["program"][1]["total"] / got["bare"][1]["total"])
        private_ratios.append(got["program"][1]["private_total"] /
                              got["bare"][1]["private_total"])
    print(f"load average after the signed-in pairs: {load_average()}", flush=True)

    def report():
        print(f"\nsigned in ({args.seed_tasks} tasks, 20 meetings), {args.signed_in_runs} pairs; "
              "the bare window loads the web client's page twice:")
        for i, mark in enumerate(SIGNED_IN_MARKS):
            time_table(f"exec to the {mark}", {n: [m[i] for m in marks[n]] for n in argv},
                       tuple(argv))
        mem_table("PSS 0.5 s after the second load", mem, tuple(argv))
        print("\nsigned-in ratios program / bare (median of pairwise ratios):")
        for i, mark in enumerate(SIGNED_IN_MARKS):
            print(ratio_line(mark, ratios[i]))
        print(ratio_line("PSS after the second load", pss_ratios))
        print(ratio_line("  private memory", private_ratios))
    return report


if __name__ == "__main__":
    sys.exit(main())
