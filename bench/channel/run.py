"""Channel benchmark: round trips of page calls through the web-view layer against two floors,
WebKit's bare script message with reply and a socket pair of the page's own.

  /usr/bin/python3 bench/channel/run.py [--build-dir build/local] [--runs 5] [--calls 10000]

The host (bench_channel_host) is an application of the web-view layer, built on its public API
alone: its page makes `--calls` sequential calls each of a synchronous command (answered on the
main loop), an asynchronous one (answered from the worker pool) and a command answered by an
event to the page's listener, after 500 warm-up calls of each; it listens before the first
event. The floors (bench_channel_bare, plain C) run the same page, whose loop awaits each round
trip before the next, against

  message  a script message handler with reply that answers each message with the message
           itself (WebKit's own way, through its IPC threads);
  socket   a web-process extension (socket_extension.c) that hands the view one end of a socket
           pair and posts the page's text over it, read by the UI main loop and written back as
           it came: the least any GTK + WebKit program needs, with no framework and no
           permission check.

A floor answers every kind alike. The three sides run in one private world (Xvfb and a session
bus), each run with a fresh HOME, in rounds whose order rotates; each figure is the median of
the per-round ratios host / floor, with its interquartile range and extremes. Last, the host's
asynchronous and event round trips against its own synchronous one, the median of the per-run
ratios (target for the asynchronous one: at most 1.5). The machine's load average is printed
before and after.
"""
import argparse
import importlib.util
import json
import os
import re
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

import harness  # noqa: E402

# The start-up benchmark's helpers for pairs and ratios.
_spec = importlib.util.spec_from_file_location(
    "startup_bench", os.path.join(SOURCE_DIR, "bench", "startup", "run.py"))
startup_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(startup_bench)
load_average, pairs, ratio_line = (startup_bench.load_average, startup_bench.pairs,
                                   startup_bench.ratio_line)

TARGET = 1.10
TARGET_ASYNC = 1.5  # the host's asynchronous round trip against its synchronous one
KINDS = ("sync", "async", "event")
FLOORS = ("message", "socket")
SIDES = ("host",) + FLOORS


def rounds(n):
    """The side order of each round: rotating, so that a drift in the machine's load weighs on
    every side alike."""
    for i in range(n):
        k = i % len(SIDES)
        yield SIDES[k:] + SIDES[:k]


def one_run(world, side, argv, timeout):
    home = tempfile.mkdtemp(prefix="home.", dir=world.root)
    program = world.launch_command(argv, env={"HOME": home})

    def reported():
        m = re.search(r"^(\{.*\})$", program.stderr(), re.M)
        if m:
            return m.group(1)
        if not program.running():
            raise harness.HarnessError(f"{side} exited without a report:\n{program.stderr()}")
        return None
    text = harness.wait_until(reported, timeout, f"the report of {side}", interval=0.05)
    program.stop()
    result = json.loads(text)
    if "error" in result:
        raise harness.HarnessError(f"{side}: {result['error']}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"))
    parser.add_argument("--runs", type=int, default=5, help="pairs of runs")
    parser.add_argument("--calls", type=int, default=10000, help="round trips of each kind")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    page = os.path.join(HERE, "page")
    query = f"calls={args.calls}"
    bare = os.path.join(build, "bench", "channel", "bench_channel_bare")
    sides = {
        "host": [os.path.join(build, "bench", "channel", "bench_channel_host"), page, query],
        "message": [bare, "message", page, query],
        "socket": [bare, "socket", page, query],
    }
    for argv in sides.values():
        if not os.access(argv[0], os.X_OK):
            sys.exit(f"{argv[0]} is not built (cmake --build --preset local)")
    harness.use_build(sides["host"][0], build)

    per_call = {name: {k: [] for k in KINDS} for name in sides}
    ratios = {floor: {k: [] for k in KINDS} for floor in FLOORS}
    timeout = 60 + args.calls * 0.02
    print(f"load average before: {load_average()}   ({os.cpu_count()} cores)", flush=True)
    with harness.World(keyring=False, devserver=False) as world:
        for order in rounds(args.runs):
            got = {}
            for name in order:
                got[name] = one_run(world, name, sides[name], timeout)
                for k in KINDS:
                    per_call[name][k].append(got[name][k])
            for floor in FLOORS:
                for k in KINDS:
                    ratios[floor][k].append(got["host"][k] / got[floor][k])
    print(f"load average after:  {load_average()}")

    print(f"\nround trip per call, {args.calls} calls of each kind, {args.runs} rounds "
          "(median microseconds):")
    print(f"  {'':6} {'host':>8} {'message':>8} {'socket':>8}")
    for k in KINDS:
        print(f"  {k:6} " + " ".join(f"{statistics.median(per_call[n][k]):8.1f}" for n in SIDES))
    for floor in FLOORS:
        print(f"\nratios host / {floor} floor (median of per-round ratios):")
        for k in KINDS:
            target = TARGET if floor == "message" and k != "event" else None
            print(ratio_line(k, ratios[floor][k], target))
    # Every cloud command runs asynchronously: what the hop to the worker pool and back costs
    # against the same program's synchronous command, each run's two figures taken together.
    print("\nthe host's asynchronous and event round trips against its synchronous one "
          "(median of per-run ratios):")
    host = per_call["host"]
    for k in ("async", "event"):
        per_run = [a / s for a, s in zip(host[k], host["sync"])]
        print(ratio_line(f"{k} / sync", per_run, TARGET_ASYNC if k == "async" else None))
    return 0


if __name__ == "__main__":
    sys.exit(main())
