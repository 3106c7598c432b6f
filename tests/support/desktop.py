#!/usr/bin/env python3
"""Starts a private desktop for tests: an X server (Xvfb), a window manager (openbox) on it, a
session bus, gnome-keyring's Secret Service unlocked on that bus and the dbusmock notification
daemon; each only when asked. It ends them all with the process that started it.

    desktop.py [--display [--screen WxH] [--window-manager]]
               [--bus | --bus-without-services] [--keyring] [--notifications]
               [--logs DIR] [-- COMMAND ARG...]

Without a command it writes the variables that lead to its parts (DISPLAY=..., and
DBUS_SESSION_BUS_ADDRESS=... for a bus of its own) to standard output, one a line, then an
empty line once every part answers, and keeps them until it gets SIGTERM or SIGINT, or its
starter ends. When a part does not start it says why on standard error and exits 1 before the
empty line. With a command it runs the command on the desktop, ends the desktop after it and
exits with the command's status.

--keyring and --notifications without a bus of their own join the bus that
DBUS_SESSION_BUS_ADDRESS names. --bus-without-services is a bus that activates nothing: no
Secret Service there unless a test brings one. The parts' output goes to DIR/<part>.log (xvfb,
openbox, bus, keyring, notifications), else to a temporary folder; a part that fails to start
is shown with its log. Set HOME and XDG_RUNTIME_DIR before: the services that the bus
activates inherit them.

When its bus ends, the desktop also ends what runs on that bus and is not the starter's own
(activated services, the keyring): only the starter's processes outlive it.

The one way tests start a desktop: the test scripts (scripts/lib/env.sh), the C++ fixtures
(tests/support/private_desktop.h), the whole-program harness (tests/program/harness.py) and the
benchmarks through it, and tests/integration/auth/run_with_keyring.sh.
"""
import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

# A session bus whose only service folder is empty: nothing is activated on it.
_BUS_WITHOUT_SERVICES = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Failed(Exception):
    """A part did not start; the text says which and why."""


class Stop(Exception):
    """A signal asked the desktop to end."""


def _end_with_us():
    """In a child before exec: it gets SIGTERM when the desktop goes, also when it crashes."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def _alive(pid):
    """Whether pid runs (a zombie that nobody reaps counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _end_pids(pids, grace=2.0):
    """SIGTERM to each, SIGKILL to those still running after grace seconds."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while any(_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    for pid in pids:
        if _alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Desktop:
    def __init__(self, args, starter):
        self.args = args
        self.starter = starter
        self.env = dict(os.environ)
        self.parts = []  # (name, Popen), in start order
        self.bus_pid = None
        self.exported = {}
        if args.logs:
            self.logs, self.own_logs = args.logs, False
        else:
            self.logs, self.own_logs = tempfile.mkdtemp(prefix="lumra-desktop."), True

    # -- starting ------------------------------------------------------------------------------
    def _spawn(self, name, argv, **kw):
        with open(os.path.join(self.logs, name + ".log"), "wb") as log:
            proc = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL),
                                    stdout=kw.pop("stdout", log), stderr=log, env=self.env,
                                    preexec_fn=_end_with_us, **kw)
        self.parts.append((name, proc))
        return proc

    def log(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _wait(self, predicate, seconds, what, name=None):
        """Waits until predicate() holds; fails after seconds, or when the part `name` exits,
        with that part's log."""
        part = dict(self.parts).get(name)
        deadline = time.monotonic() + seconds
        while not predicate():
            if part is not None and part.poll() is not None:
                raise Failed(f"{what}: it exited with {part.returncode}\n" + self.log(name))
            if time.monotonic() >= deadline:
                raise Failed(f"{what}: nothing after {seconds} s\n" + self.log(name or ""))
            time.sleep(0.02)

    def start(self):
        if self.args.display:
            self._start_display()
        if self.args.window_manager:
            self._start_window_manager()
        if self.args.bus or self.args.bus_without_services:
            self._start_bus()
        if self.args.keyring:
            self._start_keyring()
        if self.args.notifications:
            self._start_notifications()

    def _start_display(self):
        read_end, write_end = os.pipe()
        # -noreset: the server would otherwise reset when its last client (the probe below)
        # leaves, and refuse the next connection for that moment.
        self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             self.args.screen + "x24", "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            number = r.readline().strip().decode()
        if not number.isdigit():
            raise Failed("Xvfb did not start:\n" + self.log("xvfb"))
        self._export("DISPLAY", ":" + number)
        self._wait(lambda: subprocess.run(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, timeout=10).returncode == 0,
                   10, "the X server to answer", "xvfb")

    def _start_window_manager(self):
        self._spawn("openbox", ["openbox", "--sm-disable"])

        # openbox names itself on the root window once it has taken the screen's manager
        # selection and redirected the root window's requests to itself.
        def managing():
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                 capture_output=True, text=True, timeout=10)
            return "_NET_SUPPORTING_WM_CHECK(WINDOW)" in out.stdout
        self._wait(managing, 30, "openbox to manage the screen", "openbox")

    def _start_bus(self):
        config = ["--session"]
        if self.args.bus_without_services:
            services = os.path.join(self.logs, "no-services")
            os.makedirs(services, exist_ok=True)
            path = os.path.join(self.logs, "bus.conf")
            with open(path, "w") as f:
                f.write(_BUS_WITHOUT_SERVICES.format(services=services))
            config = ["--config-file=" + path]
        read_end, write_end = os.pipe()
        bus = self._spawn("bus", ["dbus-daemon", *config, "--nofork", "--print-address=1"],
                          stdout=write_end)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            address = r.readline().strip().decode()
        if not address:
            raise Failed("dbus-daemon did not start:\n" + self.log("bus"))
        self.bus_pid = bus.pid
        self._export("DBUS_SESSION_BUS_ADDRESS", address)

    def _start_keyring(self):
        # It forks itself away and unlocks the login collection with the password read from
        # its input, so that nothing later meets an unlock prompt.
        with open(os.path.join(self.logs, "keyring.log"), "wb") as log:
            done = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                                  input=b"lumra", env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=log, timeout=10)
        if done.returncode != 0:
            raise Failed("gnome-keyring-daemon did not start:\n" + self.log("keyring"))
        self._wait(lambda: self.name_owner_pid("org.freedesktop.secrets"), 10,
                   "the keyring on the bus", "keyring")

    def _start_notifications(self):
        self._spawn("notifications", ["/usr/bin/python3", "-m", "dbusmock", "--template",
                                               "notification_daemon"])
        self._wait(lambda: self.name_owner_pid("org.freedesktop.Notifications"), 15,
                   "the notification daemon on the bus", "notifications")

    def _export(self, name, value):
        self.env[name] = value
        self.exported[name] = value

    # -- the bus -------------------------------------------------------------------------------
    def _bus_call(self, method, *args):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus." + method, *args],
                             env=self.env, capture_output=True, text=True, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def name_owner_pid(self, name):
        out = self._bus_call("GetConnectionUnixProcessID", name)
        if not out or not out.startswith("(uint32 "):
            return None
        return int(out[len("(uint32 "):].split(",")[0])

    def _strangers_on_the_bus(self):
        """The processes on our bus that are not the starter's own: ours (activated services,
        the notification daemon, what a command left) and those nobody waits for (the
        keyring, which forked itself away)."""
        out = self._bus_call("ListNames") or ""
        names = [part.strip(" '") for part in out.strip("()[],\n").split(",")]
        me, pids = os.getpid(), set()
        for name in names:
            if not name.startswith(":"):
                continue
            pid = self.name_owner_pid(name)
            if not pid or pid in (me, self.bus_pid):
                continue
            ancestor = pid
            for _ in range(64):
                if ancestor in (me, self.starter) or ancestor <= 1:
                    break
                ancestor = _parent_of(ancestor)
            if ancestor != self.starter:
                pids.add(pid)
        return sorted(pids)

    # -- ending --------------------------------------------------------------------------------
    def stop(self):
        if self.bus_pid is not None:
            try:
                _end_pids(self._strangers_on_the_bus())
            except (OSError, subprocess.SubprocessError):
                pass  # the bus is gone already: its peers went with it
        for _, proc in reversed(self.parts):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.parts = []
        if self.own_logs:
            shutil.rmtree(self.logs, ignore_errors=True)


def _stop_on_signal(signum, frame):
    raise Stop()


def main():
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        at = argv.index("--")
        argv, command = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--display", action="store_true", help="an X server (Xvfb)")
    parser.add_argument("--screen", default="1920x1080", help="its screen, WIDTHxHEIGHT")
    parser.add_argument("--window-manager", action="store_true", help="openbox on it")
    buses = parser.add_mutually_exclusive_group()
    buses.add_argument("--bus", action="store_true", help="a session bus")
    buses.add_argument("--bus-without-services", action="store_true",
                       help="a session bus that activates nothing")
    parser.add_argument("--keyring", action="store_true",
                        help="gnome-keyring's Secret Service, unlocked")
    parser.add_argument("--notifications", action="store_true",
                        help="the dbusmock notification daemon")
    parser.add_argument("--logs", help="a folder for the parts' output")
    args = parser.parse_args(argv)
    if args.window_manager and not args.display:
        parser.error("--window-manager needs --display")

    # The starter may go before the handlers below are in place: then nothing is started.
    starter = os.getppid()
    if _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        sys.exit("desktop: prctl: " + os.strerror(ctypes.get_errno()))
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, _stop_on_signal)
    if os.getppid() != starter:
        sys.exit("desktop: the starting process has gone")

    desktop = Desktop(args, starter)
    status = 0
    try:
        desktop.start()
        if command:
            proc = subprocess.Popen(command, env=desktop.env, preexec_fn=_end_with_us)
            try:
                status = proc.wait()
            except Stop:
                proc.terminate()
                status = proc.wait()
            if status < 0:
                status = 128 - status
        else:
            for name, value in desktop.exported.items():
                sys.stdout.write(f"{name}={value}\n")
            sys.stdout.write("\n")
            sys.stdout.flush()
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
            while True:
                signal.pause()
    except Failed as e:
        print(f"desktop: {e}", file=sys.stderr)
        status = 1
    except Stop:
        pass
    finally:
        # A second signal while ending must not cut the ending short.
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        desktop.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
