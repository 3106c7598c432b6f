"""Start-up benchmark: the shipped program against a bare GtkWindow + WebKitWebView showing the
same start page from a custom scheme.

  /usr/bin/python3 bench/startup/run.py [--build-dir build/local] [--runs 40] [--idle-runs 3]
      [--program build/release/src/lumra] [--busy N]

Figures per side: the time from exec to the first complete load of the start page, the
proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the UI, web and network processes
0.5 s after that load and, in separate runs, after 60 s idle, and the UI process's thread count.
Both sides run in one private world (Xvfb, a session bus with an unlocked keyring, the stand-in
planner), each run with a fresh HOME, in pairs whose order alternates (bare first, then program
first, ...), after one warm-up run each; a run starts once every process of the one before has
ended. The verdict uses the median of the pairwise ratios
program / bare; their spread is given as the interquartile range and the extremes. The machine's
load average is printed before and after, since other work on the machine shows in the spread.

The shipped binary (<build>/src/lumra) is run unchanged: a small preloaded observer
(<build>/bench/startup/bench_load_probe.so, preloaded into both sides alike) writes
"loaded <CLOCK_MONOTONIC ns>" at the first complete load of the first web view.
"""
import argparse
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
    """(name, PSS in KiB, threads) of one process, or None when it is gone."""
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
    return name, int(pss.group(1)) if pss else 0, threads


def memory(pid):
    """PSS in KiB of the UI process, the web processes, the network process, their sum, and
    the UI process's threads."""
    out = {"ui": 0, "web": 0, "network": 0, "threads": 0}
    for p in process_tree(pid):
        found = pss_kib(p)
        if not found:
            continue
        name, kib, threads = found
        if p == pid:
            out["ui"] += kib
            out["threads"] = threads
        elif name.startswith("WebKitWebProces"):
            out["web"] += kib
        elif name.startswith("WebKitNetworkPr"):
            out["network"] += kib
    out["total"] = out["ui"] + out["web"] + out["network"]
    return out


def one_run(world, side, argv, probe, idle_seconds=0.0):
    """One start with a fresh HOME: (ms from exec to the first load, memory after the load,
    memory after idle_seconds more or None)."""
    home = tempfile.mkdtemp(prefix="home.", dir=world.root)
    env = {"HOME": home, "LD_PRELOAD": probe}
    start = time.monotonic_ns()
    program = world.launch_command(argv, env=env)

    def loaded():
        if not program.running():
            raise harness.HarnessError(f"{argv[0]} exited:\n{program.stderr()}")
        m = re.search(r"^loaded (\d+)$", program.stderr(), re.M)
        return int(m.group(1)) if m else None
    at = harness.wait_until(loaded, 120, f"the first load of {side}", interval=0.005)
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
    if side == "program":
        harness.wait_until(lambda: world.name_owner_pid(harness.APP_ID) is None, 10,
                           f"{harness.APP_ID} to leave the bus")
    return (at - start) / 1e6, after_load, after_idle


def pairs(n):
    """The side order of each pair: alternating, so that a drift in the machine's load weighs
    on both sides alike."""
    for i in range(n):
        yield ("bare", "program") if i % 2 == 0 else ("program", "bare")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"),
                        help="a build of the local configuration without sanitizers")
    parser.add_argument("--runs", type=int, default=40, help="pairs for start-up and PSS")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="keep N cores busy while the start-up pairs run (under load)")
    parser.add_argument("--idle-runs", type=int, default=3, help="pairs for the idle PSS")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--program", help="another build's lumra to measure (default: the "
                        "build folder's), for example the shipped configuration's "
                        "(build/release/src/lumra); the stand-in runs only for a local build")
    parser.add_argument("--page-dir", default=os.path.join(SOURCE_DIR, "shell"),
                        help="the folder the bare window serves (the start page's sources)")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    sides = {
        "bare": [os.path.join(build, "bench", "startup", "bench_startup_bare"),
                 os.path.abspath(args.page_dir)],
        "program": [os.path.abspath(args.program or os.path.join(build, "src", "lumra"))],
    }
    probe = os.path.join(build, "bench", "startup", "bench_load_probe.so")
    for path in (sides["bare"][0], sides["program"][0], probe):
        if not os.path.exists(path):
            sys.exit(f"{path} is not built (cmake --build --preset local)")

    program_build = os.path.dirname(os.path.dirname(sides["program"][0]))
    harness.use_build(sides["program"][0], program_build)
    # A local build talks to the stand-in with its test certificate; the shipped configuration
    # talks to the real hosts (unreachable offline) and trusts no extra certificate.
    local = os.path.isdir(os.path.join(program_build, "devcerts"))
    times = {name: [] for name in sides}
    loaded_mem = {name: [] for name in sides}
    idle_mem = {name: [] for name in sides}
    startup_ratios, pss_ratios, idle_ratios, idle_ui_ratios = [], [], [], []
    print(f"load average before: {load_average()}   ({os.cpu_count()} cores)", flush=True)
    print(f"program: {sides['program'][0]} ({'local' if local else 'shipped'} configuration)")
    if args.busy:
        print(f"under load: {args.busy} busy processes while the start-up pairs run")
    with harness.World(keyring=True, devserver=local) as world:
        for name in ("bare", "program"):  # warm-up: page cache, fonts, the keyring's first use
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
        for order in pairs(args.idle_runs):
            got = {}
            for name in order:
                got[name] = one_run(world, name, sides[name], probe, args.idle_seconds)[2]
                idle_mem[name].append(got[name])
            idle_ratios.append(got["program"]["total"] / got["bare"]["total"])
            idle_ui_ratios.append(got["program"]["ui"] / got["bare"]["ui"])
    print(f"load average after:  {load_average()}")

    print(f"\nexec to the first complete load of the start page, {args.runs} pairs (ms):")
    for name in sides:
        med, q1, q3, lo, hi = spread(times[name])
        print(f"  {name:8} median {med:7.1f}  IQR {q1:.1f}-{q3:.1f}  range {lo:.1f}-{hi:.1f}")

    def mem_table(title, mems):
        if not mems["bare"]:
            return
        print(f"\n{title} (median MiB; UI threads):")
        for name in sides:
            def med(key):
                return statistics.median(m[key] for m in mems[name]) / 1024
            threads = statistics.median(m["threads"] for m in mems[name])
            print(f"  {name:8} UI {med('ui'):6.1f}   web {med('web'):6.1f}   network "
                  f"{med('network'):6.1f}   total {med('total'):6.1f}   threads {threads:.0f}")
    mem_table("PSS 0.5 s after the first load", loaded_mem)
    mem_table(f"PSS after {args.idle_seconds:.0f} s idle", idle_mem)

    print("\nratios program / bare (median of pairwise ratios):")
    print(ratio_line("start-up", startup_ratios, TARGET_STARTUP))
    print(ratio_line("PSS after the first load", pss_ratios))
    if idle_ratios:
        print(ratio_line(f"PSS after {args.idle_seconds:.0f} s idle", idle_ratios,
                         TARGET_IDLE_PSS))
        print(ratio_line(f"PSS after {args.idle_seconds:.0f} s idle, UI process", idle_ui_ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main())
