"""Start-up benchmark: exec to the first complete load of the start page, and the resident memory
after it, of the program against a bare GtkWindow + WebKitWebView showing the same page from a
custom scheme. Both run in the same private world (Xvfb, session bus with an unlocked keyring,
the stand-in planner), alternately, after one warm-up run each; the figures are medians.

  /usr/bin/python3 bench/startup/run.py [--build-dir build/local] [--runs 10]

Each side writes "loaded <CLOCK_MONOTONIC ns>" on standard output at its first complete load;
the time is taken from just before exec to that moment.
"""
import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

import harness  # noqa: E402

TARGET_RATIO = 1.10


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


def resident_kib(pid):
    """(name, VmRSS in KiB) of one process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
    except OSError:
        return None
    name = re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
    rss = re.search(r"^VmRSS:\s*(\d+) kB$", status, re.M)
    return name, int(rss.group(1)) if rss else 0


def memory(pid):
    """Resident KiB of the UI process, the web processes, the network process, and their sum."""
    ui = web = net = other = 0
    for p in process_tree(pid):
        found = resident_kib(p)
        if not found:
            continue
        name, kib = found
        if p == pid:
            ui += kib
        elif name.startswith("WebKitWebProces"):
            web += kib
        elif name.startswith("WebKitNetworkPr"):
            net += kib
        else:
            other += kib
    return {"ui": ui, "web": web, "network": net, "total": ui + web + net + other}


def one_run(world, argv, app_id=None):
    """(milliseconds from exec to the first load, memory after it)."""
    start = time.monotonic_ns()
    program = world.launch_command(argv)

    def loaded():
        if not program.running():
            raise harness.HarnessError(f"{argv[0]} exited:\n{program.stderr()}")
        m = re.search(r"^loaded (\d+)$", program.stderr(), re.M)
        return int(m.group(1)) if m else None
    at = harness.wait_until(loaded, 120, f"the first load of {os.path.basename(argv[0])}",
                            interval=0.01)
    time.sleep(0.5)  # let the page settle before reading memory
    mem = memory(program.pid)
    program.stop()
    if app_id:
        harness.wait_until(lambda: world.name_owner_pid(app_id) is None, 10,
                           f"{app_id} to leave the bus")
    return (at - start) / 1e6, mem


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"),
                        help="a build of the local configuration without sanitizers")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--page-dir", default=os.path.join(SOURCE_DIR, "shell"),
                        help="the folder the bare window serves (the start page's sources)")
    args = parser.parse_args()

    args.build_dir = os.path.abspath(args.build_dir)
    args.page_dir = os.path.abspath(args.page_dir)
    bench_dir = os.path.join(args.build_dir, "bench", "startup")
    bare = [os.path.join(bench_dir, "bench_startup_bare"), args.page_dir]
    program = [os.path.join(bench_dir, "bench_startup_program")]
    if not os.access(bare[0], os.X_OK):
        sys.exit(f"{bare[0]} is not built "
                 f"(cmake --build {args.build_dir} --target bench_startup_bare)")
    have_program = os.access(program[0], os.X_OK)
    if not have_program:
        print(f"note: {program[0]} is not built; only the bare window is measured", file=sys.stderr)

    harness.BINARY = program[0]
    harness.BUILD_DIR = args.build_dir
    sides = {"bare": bare}
    if have_program:
        sides["program"] = program
    times = {name: [] for name in sides}
    mems = {name: [] for name in sides}
    with harness.World(keyring=True, devserver=True) as world:
        for name, argv in sides.items():  # warm-up: caches, fonts, the keyring's first use
            one_run(world, argv, harness.APP_ID if name == "program" else None)
        for _ in range(args.runs):
            for name, argv in sides.items():
                ms, mem = one_run(world, argv, harness.APP_ID if name == "program" else None)
                times[name].append(ms)
                mems[name].append(mem)

    def median_mem(name, key):
        return statistics.median(m[key] for m in mems[name]) / 1024

    print(f"start-up, exec to the first complete load of the start page "
          f"(median of {args.runs} runs):")
    for name in sides:
        t = times[name]
        print(f"  {name:8} {statistics.median(t):8.1f} ms   (min {min(t):.1f}, max {max(t):.1f})")
    print("resident memory after the first load (median, MiB):")
    for name in sides:
        print(f"  {name:8} UI {median_mem(name, 'ui'):6.1f}   web {median_mem(name, 'web'):6.1f}"
              f"   network {median_mem(name, 'network'):6.1f}"
              f"   total {median_mem(name, 'total'):6.1f}")
    if not have_program:
        return 1
    ratio = statistics.median(times["program"]) / statistics.median(times["bare"])
    mem_ratio = median_mem("program", "total") / median_mem("bare", "total")
    verdict = "within" if ratio <= TARGET_RATIO else "over"
    print(f"ratio program / bare: start-up {ratio:.3f} ({verdict} the target {TARGET_RATIO:.2f}), "
          f"memory {mem_ratio:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
