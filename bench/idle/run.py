"""Idle benchmark: the program signed in with both widgets shown and nobody touching it, against
a bare GtkWindow + WebKitWebView showing a static page; and, with --soak, the program under a
day's worth of tray clicks, second launches and sync faults.

  /usr/bin/python3 bench/idle/run.py [--build-dir build/local] [--program PATH]
      [--tasks 50,3000] [--runs 3] [--settle 20] [--seconds 120]
  /usr/bin/python3 bench/idle/run.py --soak [--minutes 10] [--tasks 3000]

Idle. For each task count N, the stand-in planner holds N tasks due today (a third of them
done) and 20 meetings, and the keyring holds a session for that account, so the program starts
signed in. The program starts as a user starts it (its main window shows the web client); the
glance and the mini window are then opened from the tray and left alone. The bare side is the
start-up benchmark's bare window (bench_startup_bare) showing the start page's sources. After
--settle seconds, both sides are watched for --seconds:
  - CPU per process: utime + stime from /proc/<pid>/stat over the window, as a share of one
    core; for the program the UI process, each web process (main window, glance, mini: told
    apart by when they appeared) and the network process;
  - wake-ups per second of the UI process's main thread: its voluntary plus involuntary context
    switches (/proc/<pid>/task/<pid>/status) over the window;
  - PSS (smaps_rollup) of all processes at the start and the end of the window, and Pss_Anon
    of the UI process.
Pairs alternate their order, each run with a fresh HOME, in one private world per N (Xvfb, a
session bus with an unlocked keyring, the stand-in). CPU and wake-ups of the bare window are
near zero, so those figures are given per side (median, interquartile range and extremes) and
as the pairwise difference program - bare; PSS as the median of the pairwise ratios. Targets:
all processes of the program together at most 3 % of one core with 3,000 tasks and at most 1 %
with 50.

Soak (--soak): N tasks due today (3,000 by default); the glance toggled from the tray twice a
second, the mini window every 2 s, a second launch every 5 s (with lumra://glance,
lumra://mini, lumra://today and no link in turn); every 5 minutes, a minute of faulty sync
replies (27 s slow, failing with 500, HTML, cut JSON, a redirect). Every minute it prints the
UI process's Pss_Anon and thread count; at the end, the ratio of the last minute's level to the
warm-up level (the median of minutes 2 to 4, before the first faults), and the same after a
further two quiet minutes with the widgets hidden. The issue's soak is --minutes 45.

The machine's load average is printed before and after.
"""
import argparse
import importlib.util
import json
import os
import re
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

import harness  # noqa: E402

# The start-up benchmark's helpers for pairs, spreads and ratios.
_spec = importlib.util.spec_from_file_location(
    "startup_bench", os.path.join(SOURCE_DIR, "bench", "startup", "run.py"))
startup_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(startup_bench)
load_average, pairs, ratio_line, spread, process_tree = (
    startup_bench.load_average, startup_bench.pairs, startup_bench.ratio_line,
    startup_bench.spread, startup_bench.process_tree)

TARGET_CPU = {50: 1.0, 3000: 3.0}  # % of one core, all processes of the program together
GLANCE = "لمحة اليوم"
MINI = "نافذة مصغّرة فوق النوافذ"
SESSION_ATTRIBUTES = {"username": "session"}  # with "service": the application id
ACCOUNT = {"id": "acc-idle", "name": "مستخدم لومرا", "email": "idle@example.com"}
TICKS = os.sysconf("SC_CLK_TCK")


# -- reading processes ------------------------------------------------------------------------

def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def cpu_ticks(pid):
    """utime + stime of a process (its ended threads included), or None when it is gone."""
    text = _read(f"/proc/{pid}/stat")
    if text is None:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def process_name(pid):
    text = _read(f"/proc/{pid}/status")
    m = re.search(r"^Name:\s*(.*)$", text or "", re.M)
    return m.group(1) if m else None


def start_time(pid):
    text = _read(f"/proc/{pid}/stat")
    return int(text.rsplit(")", 1)[1].split()[19]) if text else 0


def switches(pid, tid=None):
    """(voluntary, involuntary) context switches of one thread (the main thread by default):
    the times it went to sleep, and the times it was put aside while running."""
    text = _read(f"/proc/{pid}/task/{tid or pid}/status") or ""
    voluntary = re.search(r"^voluntary_ctxt_switches:\s*(\d+)$", text, re.M)
    involuntary = re.search(r"^nonvoluntary_ctxt_switches:\s*(\d+)$", text, re.M)
    return (int(voluntary.group(1)) if voluntary else 0,
            int(involuntary.group(1)) if involuntary else 0)


def rollup(pid):
    """(Pss, Pss_Anon) in KiB of one process, or (0, 0) when it is gone."""
    text = _read(f"/proc/{pid}/smaps_rollup") or ""
    pss = re.search(r"^Pss:\s*(\d+) kB$", text, re.M)
    anon = re.search(r"^Pss_Anon:\s*(\d+) kB$", text, re.M)
    return (int(pss.group(1)) if pss else 0), (int(anon.group(1)) if anon else 0)


def threads(pid):
    m = re.search(r"^Threads:\s*(\d+)$", _read(f"/proc/{pid}/status") or "", re.M)
    return int(m.group(1)) if m else 0


def web_processes(pid):
    return {p for p in process_tree(pid) if (process_name(p) or "").startswith("WebKitWebProces")}


class Roles:
    """Which process is which: the UI process, the network process, and the web processes of
    the main window, the glance and the mini window (told apart by when they appeared)."""

    def __init__(self, pid):
        self.ui = pid
        self.known = {}  # pid -> role

    def note(self, role, before):
        """Gives the web processes that appeared since `before` (a set) the role."""
        for p in web_processes(self.ui) - before:
            self.known.setdefault(p, role)

    def all(self):
        """[(role, pid)] of every process of the program now."""
        out = [("UI", self.ui)]
        for p in sorted(process_tree(self.ui), key=start_time):
            if p == self.ui:
                continue
            name = process_name(p) or ""
            if name.startswith("WebKitWebProces"):
                out.append((self.known.get(p, "web main"), p))
            elif name.startswith("WebKitNetworkPr"):
                out.append(("network", p))
            else:
                out.append((name, p))
        return out


def snapshot(roles):
    """Per role: CPU ticks, PSS; and the UI main thread's switches and Pss_Anon."""
    procs = {}
    for role, pid in roles.all():
        ticks = cpu_ticks(pid)
        if ticks is None:
            continue
        pss, anon = rollup(pid)
        procs[pid] = {"role": role, "ticks": ticks, "pss": pss, "anon": anon}
    return {"time": time.monotonic(), "procs": procs, "switches": switches(roles.ui),
            "threads": threads(roles.ui)}


def measure(roles, seconds):
    """CPU (% of one core) per role and in total, main-thread wake-ups per second, PSS (MiB)
    at the start and end, over `seconds`."""
    a = snapshot(roles)
    time.sleep(seconds)
    b = snapshot(roles)
    span = b["time"] - a["time"]
    cpu = {}
    for pid, end in b["procs"].items():
        start = a["procs"].get(pid, {"ticks": 0})["ticks"]  # a process born in the window
        role = end["role"]
        cpu[role] = cpu.get(role, 0.0) + 100.0 * (end["ticks"] - start) / TICKS / span
    return {
        "cpu": cpu,
        "total": sum(cpu.values()),
        "wakeups": (sum(b["switches"]) - sum(a["switches"])) / span,
        "voluntary": (b["switches"][0] - a["switches"][0]) / span,
        "pss_start": sum(p["pss"] for p in a["procs"].values()) / 1024,
        "pss_end": sum(p["pss"] for p in b["procs"].values()) / 1024,
        "ui_anon_start": a["procs"][roles.ui]["anon"] / 1024,
        "ui_anon_end": b["procs"][roles.ui]["anon"] / 1024,
        "threads": b["threads"],
    }


# -- the program's world ----------------------------------------------------------------------

def today_tasks(n, day):
    """n tasks due today, every third one done, with distinct titles and times."""
    return [{
        "id": "task-%06d" % i, "title": "مهمة رقم %d" % i, "completed": i % 3 == 0,
        "due_date": day, "due_time": "%02d:%02d" % (8 + i % 10, i % 60),
        "duration_min": 30, "priority": i % 2, "labels": [], "sort_order": i,
        "source": "web", "workspace_id": "ws-1",
        "notes": 'lumra-desktop:{"cal":"","person":null,"project":"عمل","subs":[]}',
    } for i in range(1, n + 1)]


def control(world, path, body=None, method="POST"):
    status, value = world.stand_in(method, path, body)
    if status != 200:
        raise harness.HarnessError(f"{path}: {status} {value}")
    return value


def sign_in_with_tasks(world, n):
    """Seeds the stand-in with n tasks due today and stores a session for that account."""
    token = control(world, "/__control/auth/issue", {"account": ACCOUNT})["token"]
    control(world, "/__control/sync/seed", {
        "token": token, "tasks": today_tasks(n, time.strftime("%Y-%m-%d")),
        "generate": {"meetings": 20}})
    stored = {"accountId": ACCOUNT["id"], "email": ACCOUNT["email"],
              "expiresAt": "2099-01-01T00:00:00.000Z", "label": ACCOUNT["name"], "token": token}
    world.keyring_store(dict(SESSION_ATTRIBUTES, service=harness.APP_ID),
                        json.dumps(stored, ensure_ascii=False, separators=(",", ":")))


class Tray:
    """Clicks on the program's tray menu over one D-Bus connection of our own: the tray's bus
    name and the entries' ids are looked up once, so a click is one method call."""

    def __init__(self, world, program):
        import dbus
        entries, (self.name, self.path) = world.tray_menu(program)
        self.ids = {label: item for item, label, _ in entries if label}
        self.bus = dbus.bus.BusConnection(world.bus)
        self.menu = dbus.Interface(self.bus.get_object(self.name, self.path),
                                   "com.canonical.dbusmenu")

    def click(self, label):
        import dbus
        self.menu.Event(dbus.Int32(self.ids[label]), "clicked",
                        dbus.String("", variant_level=1), dbus.UInt32(0))

    def close(self):
        self.bus.close()


def start_program(world, argv):
    """Starts the program with a fresh HOME, waits for its main window and the first pull, then
    opens the glance and the mini window from the tray; returns (program, roles)."""
    home = tempfile.mkdtemp(prefix="home.", dir=world.root)
    program = world.launch_command(argv, env={"HOME": home})
    world.wait_for_window(program, harness.MAIN_TITLE, viewable=True, timeout=60)
    roles = Roles(program.pid)
    tray = Tray(world, program)
    try:
        for label, title, role in ((GLANCE, harness.GLANCE_TITLE, "web glance"),
                                   (MINI, harness.MINI_TITLE, "web mini")):
            before = web_processes(program.pid)
            tray.click(label)
            world.wait_for_window(program, title, viewable=True, timeout=60)
            harness.wait_until(lambda: web_processes(program.pid) - before, 30,
                               f"the web process of the {role}")
            roles.note(role, before)
    finally:
        tray.close()
    return program, roles


def stop(world, program, side):
    tree = process_tree(program.pid)
    program.stop()
    harness.wait_until(lambda: not any(harness._alive(p) for p in tree), 10,
                       f"the processes of {side} to end")
    if side == "program":
        harness.wait_until(lambda: world.name_owner_pid(harness.APP_ID) is None, 10,
                           f"{harness.APP_ID} to leave the bus")


def one_run(world, side, argv, settle, seconds):
    if side == "program":
        program, roles = start_program(world, argv)
    else:
        home = tempfile.mkdtemp(prefix="home.", dir=world.root)
        program = world.launch_command(argv, env={"HOME": home})
        world.wait_for_window(program, "bare", viewable=True, timeout=60)
        roles = Roles(program.pid)
    time.sleep(settle)
    if not program.running():
        raise harness.HarnessError(f"{side} exited:\n{program.stderr()}")
    figures = measure(roles, seconds)
    stop(world, program, side)
    return figures


def idle(args, sides):
    for n in args.tasks:
        results = {name: [] for name in sides}
        with harness.World(keyring=True, devserver=True) as world:
            sign_in_with_tasks(world, n)
            for order in pairs(args.runs):
                for name in order:
                    results[name].append(one_run(world, name, sides[name], args.settle,
                                                 args.seconds))
        report_idle(n, results, args)


def fmt(values, unit=""):
    med, q1, q3, lo, hi = spread(values)
    return f"{med:7.2f}{unit}  IQR {q1:.2f}-{q3:.2f}  range {lo:.2f}-{hi:.2f}"


def report_idle(n, results, args):
    prog, bare = results["program"], results["bare"]
    print(f"\n== {n} tasks due today: {args.runs} pairs, {args.seconds:.0f} s each after "
          f"{args.settle:.0f} s to settle (load average now {load_average()})")
    print("CPU, % of one core (median, IQR, range):")
    roles = sorted({role for r in prog for role in r["cpu"]},
                   key=lambda r: ("UI", "web main", "web glance", "web mini", "network").index(r)
                   if r in ("UI", "web main", "web glance", "web mini", "network") else 9)
    for role in roles:
        print(f"  program {role:11} {fmt([r['cpu'].get(role, 0.0) for r in prog])}")
    print(f"  program {'total':11} {fmt([r['total'] for r in prog])}")
    for role in sorted({role for r in bare for role in r["cpu"]}):
        print(f"  bare    {role:11} {fmt([r['cpu'].get(role, 0.0) for r in bare])}")
    print(f"  bare    {'total':11} {fmt([r['total'] for r in bare])}")
    diff = [p["total"] - b["total"] for p, b in zip(prog, bare)]
    target = TARGET_CPU.get(n)
    verdict = ""
    if target is not None:
        verdict = f"  ({'within' if spread(diff)[0] <= target else 'over'} {target:.0f} %)"
    print(f"  program - bare total  {fmt(diff)}{verdict}")
    print("UI main thread wake-ups per second (voluntary + involuntary context switches; "
          "voluntary alone):")
    for name, rs in (("program", prog), ("bare", bare)):
        print(f"  {name:7} {fmt([r['wakeups'] for r in rs])}    voluntary "
              f"{fmt([r['voluntary'] for r in rs])}")
    # The widgets' timers that reach the UI process: each of the two pages asks for today's
    # plan every 5 s.
    print(f"  program, per widget refresh (0.4 a second) {fmt([r['wakeups'] / 0.4 for r in prog])}")
    print("PSS of all processes, MiB (median) at the start and the end of the window; "
          "UI Pss_Anon; UI threads:")
    for name in ("program", "bare"):
        rs = results[name]

        def med(key):
            return statistics.median(r[key] for r in rs)
        print(f"  {name:8} {med('pss_start'):7.1f} -> {med('pss_end'):7.1f}   UI anon "
              f"{med('ui_anon_start'):6.1f} -> {med('ui_anon_end'):6.1f}   threads "
              f"{med('threads'):.0f}")
    print(ratio_line("PSS program / bare, at the end",
                     [p["pss_end"] / b["pss_end"] for p, b in zip(prog, bare)]))


# -- soak ---------------------------------------------------------------------------------------

FAULTS = (  # one faulty minute of sync replies, in this order; what is left is cleared
    {"delay_ms": 27000},
    {"status": 500, "json": {"error": "boom"}},
    {"status": 200, "body": "<html>busy</html>", "content_type": "text/html"},
    {"status": 200, "body": "{\"changes\":"},
    {"status": 302, "body": ""},
    {"delay_ms": 27000},
    {"status": 500, "json": {"error": "boom"}},
    {"status": 200, "body": "<html>busy</html>", "content_type": "text/html"},
)
LINKS = ("lumra://glance", "lumra://mini", "lumra://today", None)


def soak(args, program_argv):
    n = args.tasks[-1]
    samples = []  # (minute, Pss_Anon MiB, threads)
    with harness.World(keyring=True, devserver=True) as world:
        sign_in_with_tasks(world, n)
        program, _ = start_program(world, program_argv)
        tray = Tray(world, program)
        pid = program.pid

        def sample(minute):
            anon = rollup(pid)[1] / 1024
            samples.append((minute, anon, threads(pid)))
            print(f"  minute {minute:3d}: UI Pss_Anon {anon:7.1f} MiB, threads {threads(pid):3d}"
                  f"{'   (faulty sync this minute)' if faulty(minute - 1) else ''}", flush=True)

        def faulty(minute):
            return minute >= 5 and minute % 5 == 0

        print(f"soak: {n} tasks due today, {args.minutes} minutes", flush=True)
        sample(0)
        start = time.monotonic()
        tick = 0
        for minute in range(args.minutes):
            if faulty(minute):
                for fault in FAULTS:
                    control(world, "/__control/sync/script", dict(fault, method="GET"))
            end = start + 60 * (minute + 1)
            while time.monotonic() < end:
                if not program.running():
                    raise harness.HarnessError(f"the program exited:\n{program.stderr()}")
                tick += 1
                tray.click(GLANCE)
                if tick % 4 == 0:
                    tray.click(MINI)
                if tick % 10 == 0:
                    link = LINKS[tick // 10 % len(LINKS)]
                    world.run_again(*([link] if link else []), timeout=60)
                time.sleep(max(0.0, start + 0.5 * tick - time.monotonic()))
            if faulty(minute):
                control(world, "/__control/sync/script", {"clear": True})
            sample(minute + 1)

        # Quiet: the widgets hidden, nothing clicked, for two minutes.
        for label, title in ((GLANCE, harness.GLANCE_TITLE), (MINI, harness.MINI_TITLE)):
            if any(w.viewable for w in world.windows(program, title)):
                tray.click(label)
        quiet = []
        for minute in range(2):
            time.sleep(60)
            quiet.append(rollup(pid)[1] / 1024)
            quiet_threads = threads(pid)
            print(f"  quiet {minute + 1}: UI Pss_Anon {quiet[-1]:7.1f} MiB, threads "
                  f"{quiet_threads:3d}", flush=True)
        tray.close()
        stop(world, program, "program")

    warm = [(anon, count) for minute, anon, count in samples if 2 <= minute <= 4]
    warm = warm or [samples[-1][1:]]
    level = statistics.median(anon for anon, _ in warm)
    warm_threads = statistics.median(count for _, count in warm)
    peak = max(anon for _, anon, _ in samples)
    end, end_threads = samples[-1][1], samples[-1][2]
    print(f"\nUI Pss_Anon: warm-up level {level:.1f} MiB (median of minutes 2-4), end {end:.1f} MiB,"
          f" peak {peak:.1f} MiB, after two quiet minutes {quiet[-1]:.1f} MiB")
    print(f"  end / warm-up           {end / level:6.2f}")
    print(f"  peak / warm-up          {peak / level:6.2f}")
    print(f"  quiet / warm-up         {quiet[-1] / level:6.2f}")
    print(f"UI threads: warm-up {warm_threads:.0f}, end {end_threads}, peak "
          f"{max(count for _, _, count in samples)}, after two quiet minutes {quiet_threads}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "local"),
                        help="a build of the local configuration without sanitizers")
    parser.add_argument("--program", help="another lumra of the local configuration to measure "
                        "(default: the build folder's)")
    parser.add_argument("--tasks", default="50,3000",
                        help="task counts, comma-separated (soak: the last one)")
    parser.add_argument("--runs", type=int, default=3, help="pairs per task count")
    parser.add_argument("--settle", type=float, default=20.0,
                        help="seconds between opening the widgets and the window")
    parser.add_argument("--seconds", type=float, default=120.0, help="the measured window")
    parser.add_argument("--soak", action="store_true", help="the soak instead of idle")
    parser.add_argument("--minutes", type=int, default=10, help="soak length (the issue: 45)")
    parser.add_argument("--page-dir", default=os.path.join(SOURCE_DIR, "shell"),
                        help="the folder the bare window serves")
    args = parser.parse_args()
    args.tasks = [int(t) for t in args.tasks.split(",")]

    build = os.path.abspath(args.build_dir)
    sides = {
        "bare": [os.path.join(build, "bench", "startup", "bench_startup_bare"),
                 os.path.abspath(args.page_dir)],
        "program": [os.path.abspath(args.program or os.path.join(build, "src", "lumra"))],
    }
    for argv in sides.values():
        if not os.access(argv[0], os.X_OK):
            sys.exit(f"{argv[0]} is not built (cmake --build --preset local)")
    if not os.path.isdir(os.path.join(build, "devcerts")):
        sys.exit(f"{build} is not a build of the local configuration")
    harness.use_build(sides["program"][0], build)

    print(f"load average before: {load_average()}   ({os.cpu_count()} cores)", flush=True)
    print(f"program: {sides['program'][0]}")
    if args.soak:
        soak(args, sides["program"])
    else:
        idle(args, sides)
    print(f"\nload average after:  {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
