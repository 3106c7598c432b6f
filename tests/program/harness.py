"""Whole-program test harness: runs the built binary as a user would, each test in a world of
its own.

A `World` holds a temporary HOME, its own Xvfb display (so that a window manager, key presses
and key grabs never reach other tests), its own session bus (so that the program's bus name,
activated services and the keyring belong to this test alone), optionally an unlocked
gnome-keyring, openbox, the dbusmock notification daemon, and the stand-in planner on the port
the local build was made for. It starts the program, finds its windows, drives it through the
X server and D-Bus, and stops everything it started.

Debian's /usr/bin/python3, standard library plus python3-dbus (which python3-dbusmock brings; for
the keyring), and the command-line tools Xvfb, dbus-daemon, gdbus, xdotool, xwininfo, xprop,
xdg-open and xdg-mime. Window pixels are read with XGetImage, and close requests, docks and key
grabs are made with Xlib, through ctypes.
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN_TITLE = "لومرا"
GLANCE_TITLE = "لومرا · لمحة اليوم"
MINI_TITLE = "لومرا · نافذة مصغّرة"
SCREEN = (1920, 1080)  # the world's Xvfb screen
DEV_PORT = 8443  # fixed in the local build's origins
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "ERROR: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer",
                   "ERROR: ThreadSanitizer")

# Set by run.py from its command line (use_build).
BINARY = None
BUILD_DIR = None
# The application identifier (bus name, keyring service, data folder), as the build was
# configured (config/identity.cmake).
APP_ID = None


def use_build(binary, build_dir):
    """Points the harness at a built program and reads the identity it was built with."""
    global BINARY, BUILD_DIR, APP_ID
    BINARY = os.path.abspath(binary)
    BUILD_DIR = os.path.abspath(build_dir)
    with open(os.path.join(BUILD_DIR, "generated", "config", "identity.json"),
              encoding="utf-8") as f:
        APP_ID = json.load(f)["identifier"]


class HarnessError(AssertionError):
    """The world could not be set up or a wait ran out; fails the test."""


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns a true value, which is returned; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def _stop_process(proc, grace=3.0, group=False):
    """SIGTERM, then SIGKILL after grace seconds; with group, the whole process group too."""
    if proc.poll() is None:
        try:
            if group:
                os.killpg(proc.pid, signal.SIGTERM)
            else:
                proc.terminate()
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    if group:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def _alive(pid):
    """Whether pid runs (a zombie waiting for its parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


_GVARIANT_STRING = r"'(?:[^'\\]|\\.)*'" + r'|"(?:[^"\\]|\\.)*"'
_GVARIANT_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "f": "\f", "v": "\v", "b": "\b",
                     "a": "\a"}


def gvariant_string(literal):
    """The text of a string literal as gdbus prints it ('...' or "..." with backslash escapes)."""
    def unescape(m):
        e = m.group(1)
        if e[0] in "uU":
            return chr(int(e[1:], 16))
        return _GVARIANT_ESCAPES.get(e, e)
    return re.sub(r"\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", unescape, literal[1:-1])


# -- X11 pixels -------------------------------------------------------------------------------

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Pixels:
    """A window's pixels as (r, g, b) rows."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows

    def at(self, x, y):
        return self.rows[y][x]

    def matching(self, colour, tolerance=2):
        """(count, bounding box (x0, y0, x1, y1) inclusive or None) of pixels near colour."""
        r0, g0, b0 = colour
        count, box = 0, None
        for y, row in enumerate(self.rows):
            xs = [x for x, (r, g, b) in enumerate(row)
                  if max(abs(r - r0), abs(g - g0), abs(b - b0)) <= tolerance]
            if not xs:
                continue
            count += len(xs)
            if box is None:
                box = [xs[0], y, xs[-1], y]
            else:
                box = [min(box[0], xs[0]), box[1], max(box[2], xs[-1]), y]
        return count, (tuple(box) if box else None)


def grab_window(display, window_id):
    """Reads the pixels of a mapped window (24-bit TrueColor visual) with XGetImage."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XGetImage.restype = ctypes.POINTER(_XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        raise HarnessError(f"cannot open display {display}")
    try:
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not xlib.XGetGeometry(dpy, window_id, ctypes.byref(root), ctypes.byref(x),
                                 ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                                 ctypes.byref(border), ctypes.byref(depth)):
            raise HarnessError(f"no geometry for window {window_id:#x}")
        all_planes, z_pixmap = 0xFFFFFFFF, 2
        image = xlib.XGetImage(dpy, window_id, 0, 0, w.value, h.value, all_planes, z_pixmap)
        if not image:
            raise HarnessError(f"XGetImage failed for window {window_id:#x} (is it viewable?)")
        img = image.contents
        if img.bits_per_pixel != 32:
            raise HarnessError(f"unexpected {img.bits_per_pixel} bits per pixel")
        stride = img.bytes_per_line
        raw = ctypes.string_at(img.data, stride * img.height)
        width, height = img.width, img.height
        xlib.XFree(img.data)
        img.data = None
        xlib.XFree(image)
    finally:
        xlib.XCloseDisplay(dpy)
    rows = []
    for yy in range(height):
        line = raw[yy * stride:yy * stride + width * 4]
        # little-endian 0x00RRGGBB: bytes B, G, R, pad
        rows.append(list(zip(line[2::4], line[1::4], line[0::4])))
    return Pixels(width, height, rows)


# -- X11 requests of our own (close requests, docks, key grabs) -------------------------------

class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XMapEvent(ctypes.Structure):  # MapNotify and UnmapNotify alike, up to the window
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong),
                ("window", ctypes.c_ulong)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("xmap", _XMapEvent), ("pad", ctypes.c_long * 24)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x_errors = []


@_X_ERROR_HANDLER
def _record_x_error(_display, event):
    # XErrorEvent: type, display, resourceid, serial, error_code (unsigned char), ...
    code = ctypes.cast(event, ctypes.POINTER(ctypes.c_ubyte * 33)).contents[32]
    _x_errors.append(code)
    return 0


def _xlib():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                         ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                         ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                     ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_void_p, ctypes.c_int]
    xlib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
    xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                              ctypes.c_int, ctypes.c_int, ctypes.c_int]
    xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    xlib.XPending.argtypes = [ctypes.c_void_p]
    xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
    xlib.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
    xlib.XSetErrorHandler.restype = ctypes.c_void_p
    return xlib


class XClient:
    """One connection of our own to the world's display. What it creates (docks, key grabs)
    lasts until close()."""

    def __init__(self, display):
        self.x = _xlib()
        self.x.XSetErrorHandler(_record_x_error)  # never let Xlib end the test run
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise HarnessError(f"cannot open display {display}")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def atom(self, name):
        return self.x.XInternAtom(self.dpy, name.encode(), 0)

    def _client_message(self, destination, window, message_type, data, mask):
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = window
        event.xclient.message_type = message_type
        event.xclient.format = 32
        for i, value in enumerate(data):
            event.xclient.data[i] = value
        if not self.x.XSendEvent(self.dpy, destination, 0, mask, ctypes.byref(event)):
            raise HarnessError(f"XSendEvent to {destination:#x} failed")
        self.x.XSync(self.dpy, 0)

    def request_close(self, window_id, through_wm):
        """Asks a window to close as a click on its close button does: through the window
        manager (_NET_CLOSE_WINDOW, which then sends WM_DELETE_WINDOW) or, without one, with
        WM_DELETE_WINDOW sent straight to the window's owner."""
        if through_wm:
            substructure = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
            self._client_message(self.root, window_id, self.atom("_NET_CLOSE_WINDOW"),
                                 [0, 2], substructure)
        else:
            self._client_message(window_id, window_id, self.atom("WM_PROTOCOLS"),
                                 [self.atom("WM_DELETE_WINDOW"), 0], 0)

    def dock(self, *, left=0, right=0, top=0, bottom=0, screen=(1920, 1080)):
        """Maps a small dock window whose struts reserve the given edges (pixels); a window
        manager then shrinks the work area by them. Returns its id."""
        w, h = screen
        win = self.x.XCreateSimpleWindow(self.dpy, self.root, 0, 0, 1, 1, 0, 0, 0)
        cardinal, atom_type = self.atom("CARDINAL"), self.atom("ATOM")
        dock_type = (ctypes.c_ulong * 1)(self.atom("_NET_WM_WINDOW_TYPE_DOCK"))
        self.x.XChangeProperty(self.dpy, win, self.atom("_NET_WM_WINDOW_TYPE"), atom_type, 32, 0,
                               dock_type, 1)
        partial = (ctypes.c_ulong * 12)(left, right, top, bottom,
                                        0, h - 1 if left else 0, 0, h - 1 if right else 0,
                                        0, w - 1 if top else 0, 0, w - 1 if bottom else 0)
        self.x.XChangeProperty(self.dpy, win, self.atom("_NET_WM_STRUT_PARTIAL"), cardinal, 32,
                               0, partial, 12)
        strut = (ctypes.c_ulong * 4)(left, right, top, bottom)
        self.x.XChangeProperty(self.dpy, win, self.atom("_NET_WM_STRUT"), cardinal, 32, 0,
                               strut, 4)
        self.x.XMapWindow(self.dpy, win)
        self.x.XSync(self.dpy, 0)
        return win

    def announce_work_area(self, x, y, width, height):
        """Without a window manager: publishes the hints one would (a supporting window,
        _NET_SUPPORTED with _NET_WORKAREA, and the work area itself), so that programs read
        this work area while nothing moves their windows. Call again to change it."""
        cardinal, window_type, atom_type = (self.atom("CARDINAL"), self.atom("WINDOW"),
                                            self.atom("ATOM"))
        if not getattr(self, "_check_window", None):
            self._check_window = self.x.XCreateSimpleWindow(self.dpy, self.root, -10, -10, 1, 1,
                                                            0, 0, 0)
            check = (ctypes.c_ulong * 1)(self._check_window)
            for win in (self.root, self._check_window):
                self.x.XChangeProperty(self.dpy, win, self.atom("_NET_SUPPORTING_WM_CHECK"),
                                       window_type, 32, 0, check, 1)
            supported = (ctypes.c_ulong * 2)(self.atom("_NET_WORKAREA"),
                                             self.atom("_NET_SUPPORTING_WM_CHECK"))
            self.x.XChangeProperty(self.dpy, self.root, self.atom("_NET_SUPPORTED"), atom_type,
                                   32, 0, supported, 2)
            for name, value in (("_NET_NUMBER_OF_DESKTOPS", 1), ("_NET_CURRENT_DESKTOP", 0)):
                one = (ctypes.c_ulong * 1)(value)
                self.x.XChangeProperty(self.dpy, self.root, self.atom(name), cardinal, 32, 0,
                                       one, 1)
        area = (ctypes.c_ulong * 4)(x, y, width, height)
        self.x.XChangeProperty(self.dpy, self.root, self.atom("_NET_WORKAREA"), cardinal, 32, 0,
                               area, 4)
        self.x.XSync(self.dpy, 0)

    def watch_startup_messages(self):
        """From now on, gathers the start-up notification messages that programs send to the
        root window (read them with startup_messages)."""
        self.x.XSelectInput(self.dpy, self.root, 1 << 22)  # PropertyChangeMask
        self.x.XSync(self.dpy, 0)
        self._startup_parts, self._startup_whole = {}, []
        self._log = []

    def watch_maps(self, window_id):
        """From now on, also gathers the maps and unmaps of this window, in the one order in
        which the X server reports them and the start-up messages (read them with log)."""
        self.x.XSelectInput(self.dpy, window_id, 1 << 17)  # StructureNotifyMask
        self.x.XSync(self.dpy, 0)

    def log(self):
        """What was gathered so far, in order: ("startup", message), ("map", window id) and
        ("unmap", window id)."""
        self.startup_messages()
        return list(self._log)

    def startup_messages(self):
        """The whole start-up notification messages gathered so far ("remove: ID=..." and
        the like): each comes in pieces of 20 bytes, the first one marked, up to a nul."""
        begin, more = self.atom("_NET_STARTUP_INFO_BEGIN"), self.atom("_NET_STARTUP_INFO")
        event = _XEvent()
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(event))
            if event.xmap.type in (18, 19) and event.xmap.event == event.xmap.window:
                self._log.append(("map" if event.xmap.type == 19 else "unmap", event.xmap.window))
                continue
            message = event.xclient
            if message.type != 33 or message.message_type not in (begin, more):
                continue
            piece = bytes(message.data)[:20]
            if message.message_type == begin:
                self._startup_parts[message.window] = b""
            elif message.window not in self._startup_parts:
                continue  # the rest of a message begun before the watch
            whole = self._startup_parts[message.window] + piece
            if b"\0" in whole:
                text = whole.split(b"\0")[0].decode("utf-8", "replace")
                self._startup_whole.append(text)
                self._log.append(("startup", text))
                del self._startup_parts[message.window]
            else:
                self._startup_parts[message.window] = whole
        return list(self._startup_whole)

    def remove(self, window_id):
        """Destroys a window made here (a dock, for example)."""
        self.x.XDestroyWindow(self.dpy, window_id)
        self.x.XSync(self.dpy, 0)

    def grab_quick_add_key(self):
        """Holds Ctrl+Shift+Space on the root window, as another program with that hot key
        does (with the Caps Lock and Num Lock variants)."""
        del _x_errors[:]
        keycode = self.x.XKeysymToKeycode(self.dpy, 0x20)
        control_shift, lock, num_lock = 4 | 1, 2, 16
        for extra in (0, lock, num_lock, lock | num_lock):
            self.x.XGrabKey(self.dpy, keycode, control_shift | extra, self.root, 1, 1, 1)
        self.x.XSync(self.dpy, 0)
        if _x_errors:
            raise HarnessError(f"could not grab Ctrl+Shift+Space: X errors {_x_errors}")


# -- windows ----------------------------------------------------------------------------------

class Window:
    """A snapshot of one X window's state as xwininfo and xprop report it."""

    def __init__(self, wid, width, height, x, y, map_state, name, pid, embedded=False,
                 app_id=None):
        self.id, self.width, self.height, self.x, self.y = wid, width, height, x, y
        self.map_state, self.name, self.pid = map_state, name, pid
        self.app_id = app_id  # the application the desktop files the window under
        # An XEmbed client (the tray's fallback icon): a part of another window, not a window
        # of its own, though it carries the program's title.
        self.embedded = embedded

    @property
    def viewable(self):
        return self.map_state == "IsViewable"

    def __repr__(self):
        return (f"Window({self.id:#x}, {self.name!r}, {self.width}x{self.height}"
                f"+{self.x}+{self.y}, {self.map_state}, pid {self.pid})")


# -- the world --------------------------------------------------------------------------------

class Program:
    """One run of the binary."""

    def __init__(self, world, proc, log_path):
        self.world, self.proc, self.log_path = world, proc, log_path

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def stop(self):
        _stop_process(self.proc, group=True)


class World:
    """Everything one test runs in. Use as a context manager, or through ProgramTest.

    keyring: True for gnome-keyring with an unlocked login collection; False for a plain bus
    (the keyring is then started on first use, as on a desktop whose keyring is not unlocked);
    "absent" for a bus without any Secret Service. wm: run openbox. notifications: run the
    dbusmock notification daemon. devserver: run the stand-in planner. env: extra variables for
    the program (for example BROWSER for the sign-in's xdg-open)."""

    def __init__(self, *, wm=False, keyring=True, notifications=False, devserver=True,
                 env=None):
        if not BINARY or not BUILD_DIR:
            raise HarnessError("run through run.py (needs --binary and --build-dir)")
        self.want_wm, self.want_keyring = wm, keyring
        self.want_notifications, self.want_devserver = notifications, devserver
        self.extra_env = dict(env or {})
        self._procs = []      # (Popen, group) to stop, in start order
        self._programs = []
        self._desktop = None
        self.display = None
        self.bus = None
        self._xclient = None
        self._dbus = None

    # -- set-up and tear-down ----------------------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="lumra-program.")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.home, 0o700)
        os.mkdir(self.runtime, 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": "C.UTF-8",
            # Keep the accessibility bus and dconf out of the private bus.
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.env.update(self.extra_env)
        self._start_desktop()
        if self.want_devserver:
            self._start_devserver()

    def close(self):
        problems = []
        for program in self._programs:
            program.stop()
            text = program.stderr()
            if any(mark in text for mark in SANITIZER_MARKS):
                problems.append(f"sanitizer report from the program (pid {program.pid}):\n{text}")
        self._programs = []
        if self._xclient:
            self._xclient.close()
            self._xclient = None
        if self._dbus:
            self._dbus.close()
            self._dbus = None
        for proc, group in reversed(self._procs):
            _stop_process(proc, group=group)
        self._procs = []
        if self._desktop:
            # It ends what runs on its bus (keyring, portals, ...) before the bus itself.
            _stop_process(self._desktop, grace=15)
            self._desktop = None
            self.display = self.bus = None
        if getattr(self, "root", None):
            shutil.rmtree(self.root, ignore_errors=True)
        if problems:
            raise AssertionError("\n".join(problems))

    def _spawn(self, argv, log_name, env=None, group=False, **kw):
        log = open(os.path.join(self.root, log_name), "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=env or self.env,
                                start_new_session=group, **kw)
        log.close()
        self._procs.append((proc, group))
        return proc

    def log(self, log_name):
        with open(os.path.join(self.root, log_name), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _start_desktop(self):
        """The display, the bus and the services on it, through tests/support/desktop.py, which
        ends them all when it ends (or when this process does)."""
        options = ["--display", "--screen", "%dx%d" % SCREEN, "--logs", self.root]
        if self.want_wm:
            options.append("--window-manager")
        # "absent": no activatable services at all; Debian's gnome-keyring would otherwise be
        # started on the first Secret Service call.
        options.append("--bus-without-services" if self.want_keyring == "absent" else "--bus")
        if self.want_keyring is True:
            options.append("--keyring")
        if self.want_notifications:
            options.append("--notifications")
        with open(os.path.join(self.root, "desktop.log"), "wb") as log:
            self._desktop = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "support", "desktop.py"),
                 *options], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                env=self.env)
        # NAME=VALUE lines, then an empty line once every part answers; desktop.py bounds each
        # part's start itself.
        for line in self._desktop.stdout:
            line = line.decode().rstrip("\n")
            if not line:
                break
            name, _, value = line.partition("=")
            self.env[name] = value
        else:
            self._desktop.wait()
            raise HarnessError("the private desktop did not start:\n" + self.log("desktop.log"))
        self._desktop.stdout.close()
        self.display = self.env["DISPLAY"]
        self.bus = self.env["DBUS_SESSION_BUS_ADDRESS"]

    def _start_devserver(self):
        certs = os.path.join(BUILD_DIR, "devcerts")
        if not os.path.isfile(os.path.join(certs, "cert.pem")):
            raise HarnessError(f"no test certificate in {certs}: is {BUILD_DIR} a local build?")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", DEV_PORT)) == 0:
                raise HarnessError(f"port {DEV_PORT} is taken; the stand-in planner needs it")
        ready = os.path.join(self.root, "devserver.ready")
        self.updates_dir = os.path.join(self.root, "updates")
        os.mkdir(self.updates_dir)
        proc = self._spawn(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "support",
                                                             "standin.py"),
                            "--build-dir", BUILD_DIR, "--port", str(DEV_PORT), "--ready-file", ready,
                            "--updates-dir", self.updates_dir, "--verbose"], "devserver.log")

        def up():
            if proc.poll() is not None:
                raise HarnessError("the stand-in planner exited:\n" + self.log("devserver.log"))
            return os.path.exists(ready) and os.path.getsize(ready) > 0
        wait_until(up, 15, "the stand-in planner")

    # -- the stand-in planner -----------------------------------------------------------------
    def stand_in(self, method, path, body=None, host="api.lumra.localhost"):
        """One request to the stand-in (its control routes, for example): (status, parsed JSON
        or the raw text). The local names don't resolve here, so this connects to loopback and
        names the host in SNI and Host, trusting the build's test certificate."""
        import http.client
        import json
        import ssl
        context = ssl.create_default_context(cafile=os.path.join(BUILD_DIR, "devcerts",
                                                                 "cert.pem"))
        conn = http.client.HTTPSConnection(host, DEV_PORT, timeout=15, context=context)
        conn.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", DEV_PORT), 15),
                                        server_hostname=host)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, path, body=data, headers=headers)
            reply = conn.getresponse()
            text = reply.read().decode("utf-8", "replace")
        finally:
            conn.close()
        try:
            return reply.status, json.loads(text)
        except ValueError:
            return reply.status, text

    def stand_in_requests(self):
        """[(method, path)] of every request the stand-in has answered so far, in order (any
        host: the web client's files and the API's routes don't share paths)."""
        return re.findall(r'^devserver: .*?"([A-Z]+) (\S+) HTTP/[\d.]+"', self.log("devserver.log"),
                          re.M)

    def use_scripted_browser(self, hold=False):
        """Makes scripted_browser.py the world's web browser (BROWSER, which xdg-open follows
        for https links) for programs launched from now on; returns the function that reads
        its steps so far ([dict]). With hold, the browser stops after its first step until
        release_browser()."""
        import json
        log_path = os.path.join(self.root, "browser.jsonl")
        wrapper = os.path.join(self.root, "browser")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_browser.py")
        cert = os.path.join(BUILD_DIR, "devcerts", "cert.pem")
        self._browser_release = os.path.join(self.root, "browser.release")
        held = f"--hold '{self._browser_release}' " if hold else ""
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/python3 '{script}' --cert '{cert}' "
                    f"--log '{log_path}' {held}\"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.env["BROWSER"] = wrapper

        def steps():
            if not os.path.exists(log_path):
                return []
            with open(log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        return steps

    def release_browser(self):
        """Lets a browser held by use_scripted_browser(hold=True) go on."""
        with open(self._browser_release, "w"):
            pass

    def tcp_connections(self, pid, port):
        """[(local, remote)] of the established TCP connections that the process holds to
        the port, as hex address:port texts of /proc/net/tcp and tcp6."""
        inodes = set()
        fd_dir = f"/proc/{pid}/fd"
        for name in os.listdir(fd_dir):
            try:
                m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, name)))
            except OSError:
                continue
            if m:
                inodes.add(m.group(1))
        found = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                    if (state == "01" and inode in inodes
                            and int(remote.rsplit(":", 1)[1], 16) == port):
                        found.append((local, remote))
        return found

    # -- D-Bus ----------------------------------------------------------------------------------
    def gdbus(self, *args, timeout=10):
        """Runs `gdbus call --session ...` on the world's bus; returns stdout, fails on error."""
        out = subprocess.run(["gdbus", "call", "--session", *args], env=self.env,
                             capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise HarnessError(f"gdbus call {' '.join(args)} failed: {out.stderr.strip()}")
        return out.stdout

    def _bus_call(self, method, *args):
        return self.gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method,
                          *args)

    def bus_names(self):
        return re.findall(r"'([^']+)'", self._bus_call("ListNames"))

    def name_owner_pid(self, name):
        """The process id that owns a bus name, or None."""
        try:
            out = self._bus_call("GetConnectionUnixProcessID", name)
        except HarnessError:
            return None
        m = re.match(r"\(uint32 (\d+),\)", out.strip())
        return int(m.group(1)) if m else None

    # -- the keyring (Secret Service, over the world's bus) ------------------------------------
    def _secrets(self):
        if self._dbus is None:
            import dbus  # python3-dbus, which python3-dbusmock brings
            self._dbus = dbus.bus.BusConnection(self.bus)
        return self._dbus

    def _secret_service(self):
        import dbus
        proxy = self._secrets().get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        return dbus.Interface(proxy, "org.freedesktop.Secret.Service")

    def keyring_items(self, attributes):
        """Object paths of the unlocked keyring items with exactly these attributes."""
        unlocked, locked = self._secret_service().SearchItems(attributes)
        if locked:
            raise HarnessError(f"locked keyring items {list(locked)}")
        return [str(path) for path in unlocked]

    def keyring_secret(self, attributes):
        """The secret (text) of the one item with these attributes, or None when there is
        none."""
        import dbus
        items = self.keyring_items(attributes)
        if not items:
            return None
        if len(items) > 1:
            raise HarnessError(f"{len(items)} keyring items for {attributes}")
        service = self._secret_service()
        _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
        secrets = service.GetSecrets(items, session)
        _, _, value, _ = secrets[dbus.ObjectPath(items[0])]
        return bytes(value).decode("utf-8")

    def keyring_store(self, attributes, secret, label="test item"):
        """Puts a text secret into the default collection under these attributes."""
        import dbus
        service = self._secret_service()
        _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
        collection = dbus.Interface(
            self._secrets().get_object("org.freedesktop.secrets",
                                       "/org/freedesktop/secrets/aliases/default"),
            "org.freedesktop.Secret.Collection")
        properties = {
            "org.freedesktop.Secret.Item.Label": dbus.String(label),
            "org.freedesktop.Secret.Item.Attributes": dbus.Dictionary(attributes,
                                                                       signature="ss"),
        }
        value = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(secret.encode()),
                             dbus.String("text/plain; charset=utf8")), signature="oayays")
        collection.CreateItem(properties, value, True)

    # -- the program ----------------------------------------------------------------------------
    def launch(self, *args, env=None):
        """Starts the binary with the given arguments in a process group of its own."""
        return self.launch_command([BINARY, *args], env=env)

    def launch_command(self, argv, env=None):
        """Starts any command as launch() starts the binary: the world's environment (env
        changes it; a value of None removes the variable), the home folder as working
        directory, output in a log, stopped and checked at the end."""
        log_name = f"program-{len(self._programs) + 1}.log"
        full_env = dict(self.env)
        full_env.update(env or {})
        full_env = {name: value for name, value in full_env.items() if value is not None}
        log = open(os.path.join(self.root, log_name), "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=full_env, cwd=self.home,
                                start_new_session=True)
        log.close()
        program = Program(self, proc, os.path.join(self.root, log_name))
        self._programs.append(program)
        return program

    def run_again(self, *args, timeout=30, cwd=None, env=None):
        """A second launch: runs the binary to its end, with env added to the environment;
        returns the CompletedProcess. A sanitizer report on its standard error fails the
        test."""
        done = subprocess.run([BINARY, *args], env={**self.env, **(env or {})},
                              stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout,
                              cwd=cwd or self.home)
        if any(mark in done.stderr for mark in SANITIZER_MARKS):
            raise AssertionError(f"sanitizer report from a second launch {args}:\n{done.stderr}")
        return done

    def run_again_fenced(self, *args, timeout=30):
        """A second launch with a start-up identifier of its own, which the running instance
        ends once it has handled the launch: when this returns, every map and unmap the
        program made before has been reported to xclient() (see XClient.log). Returns the
        identifier."""
        x = self.xclient()
        if not hasattr(x, "_log"):
            x.watch_startup_messages()
        self._fences = getattr(self, "_fences", 0) + 1
        launch = f"lumra-fence-{self._fences}_TIME{self._fences}"
        done = self.run_again(*args, timeout=timeout, env={"DESKTOP_STARTUP_ID": launch})
        if done.returncode != 0:
            raise HarnessError(f"second launch {args} ended with {done.returncode}: {done.stderr}")
        ended = f'remove: ID="{launch}"'
        wait_until(lambda: ended in x.startup_messages(), 15, f"{ended} from the running instance")
        return launch

    def wait_for_app_name(self, program, timeout=30):
        """Waits until the program owns the application id on the bus."""
        def owned():
            if not program.running():
                raise HarnessError(f"the program exited with {program.proc.returncode}:\n"
                                   + program.stderr())
            return self.name_owner_pid(APP_ID) == program.pid
        wait_until(owned, timeout, f"{APP_ID} on the bus")

    def xdg_open(self, url, timeout=30):
        """Opens a link the way the desktop does (needs the program's scheme registration)."""
        return subprocess.run(["xdg-open", url], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def run_command(self, argv, timeout=30):
        """Runs a command in the world (its display, bus and home); returns its stdout and
        fails on a non-zero exit."""
        out = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=timeout, cwd=self.home)
        if out.returncode != 0:
            raise HarnessError(f"{argv} failed ({out.returncode}): {out.stderr.strip()}")
        return out.stdout

    def key(self, keys):
        """Presses and releases a key combination on the world's display, e.g. ctrl+shift+space."""
        subprocess.run(["xdotool", "key", keys], env=self.env, check=True, timeout=10)

    # -- windows --------------------------------------------------------------------------------
    def launch_shown(self, *args):
        """Launches the program and waits until its main window is shown and it owns the
        application id on the bus, so that second launches reach it; returns (program, main
        window)."""
        program = self.launch(*args)
        main = self.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.wait_for_app_name(program)
        return program, main

    def open_by_link(self, program, link, title, timeout=30, env=None):
        """Hands the running program a link (lumra://glance, lumra://mini) through a second
        launch, which must end with 0, and waits until the window titled title is shown;
        returns it."""
        done = self.run_again(link, timeout=timeout, env=env)
        if done.returncode != 0:
            raise HarnessError(f"second launch {link} ended with {done.returncode}: {done.stderr}")
        return self.wait_for_window(program, title, viewable=True, timeout=timeout)

    def open_from_tray(self, program, entry, title):
        """Clicks the tray menu entry (لمحة اليوم, ...) and waits until the window titled title
        is shown; returns it."""
        self.tray_click(program, entry)
        return self.wait_for_window(program, title, viewable=True)

    def _xprop_root(self, *props):
        out = subprocess.run(["xprop", "-root", *props], env=self.env, capture_output=True,
                             text=True, timeout=10)
        return out.stdout

    def window(self, wid):
        """The current state of one window, or None when it no longer exists."""
        for attempt in range(5):
            out = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env,
                                 capture_output=True, text=True, timeout=10)
            if out.returncode == 0:
                break
            # Only the X server's word that there is no such window means it is gone; a
            # client that could not talk to the server (a busy machine) asks again.
            if "BadWindow" in out.stderr or "No such window" in out.stderr:
                return None
            time.sleep(0.1)
        else:
            raise HarnessError(f"xwininfo -id {wid} failed: {out.stderr.strip()}")
        info = out.stdout

        def field(label):
            m = re.search(r"^\s*" + re.escape(label) + r":\s*(.*)$", info, re.M)
            return m.group(1).strip() if m else ""
        props = subprocess.run(["xprop", "-id", str(wid), "-notype", "_NET_WM_NAME", "_NET_WM_PID",
                                "_XEMBED_INFO", "_GTK_APPLICATION_ID"],
                               env=self.env, capture_output=True, text=True, timeout=10).stdout
        name = re.search(r'^_NET_WM_NAME = "(.*)"$', props, re.M)
        pid = re.search(r"^_NET_WM_PID = (\d+)$", props, re.M)
        app_id = re.search(r'^_GTK_APPLICATION_ID = "(.*)"$', props, re.M)
        return Window(wid, int(field("Width") or 0), int(field("Height") or 0),
                      int(field("Absolute upper-left X") or 0),
                      int(field("Absolute upper-left Y") or 0), field("Map State"),
                      name.group(1) if name else None, int(pid.group(1)) if pid else None,
                      embedded=re.search(r"^_XEMBED_INFO = ", props, re.M) is not None,
                      app_id=app_id.group(1) if app_id else None)

    def windows(self, program, title):
        """The program's top-level windows whose title is exactly title, mapped or not (the
        tray's fallback icon carries the program's title too, and is left out)."""
        out = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(title) + "$"],
                             env=self.env, capture_output=True, text=True, timeout=10)
        found = []
        for line in out.stdout.split():
            w = self.window(int(line))
            if w and w.name == title and w.pid == program.pid and not w.embedded:
                found.append(w)
        return found

    def wait_for_window(self, program, title, *, viewable=None, timeout=30):
        """Waits for exactly one window of the program with this title (viewable or not, when
        asked) and returns it."""
        def look():
            if not program.running():
                raise HarnessError(f"the program exited with {program.proc.returncode}:\n"
                                   + program.stderr())
            found = [w for w in self.windows(program, title)
                     if viewable is None or w.viewable == viewable]
            return found[0] if len(found) == 1 else None
        state = "" if viewable is None else (" viewable" if viewable else " not viewable")
        return wait_until(look, timeout, f"one{state} window titled {title!r}", interval=0.1)

    def xclient(self):
        """The world's own X connection (created on first use, closed with the world)."""
        if self._xclient is None:
            self._xclient = XClient(self.display)
        return self._xclient

    def request_close(self, window):
        """Closes a window as the user does with its close button: through openbox when the
        world runs it, else with WM_DELETE_WINDOW sent to the window."""
        self.xclient().request_close(window.id, through_wm=self.want_wm)

    def work_area(self):
        """(x, y, width, height) of the window manager's work area, or None without one."""
        m = re.search(r"_NET_WORKAREA\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)",
                      self._xprop_root("_NET_WORKAREA"))
        return tuple(int(v) for v in m.groups()) if m else None

    def active_window(self):
        """The id of the window the window manager reports as active, or None."""
        out = subprocess.run(["xdotool", "getactivewindow"], env=self.env, capture_output=True,
                             text=True, timeout=10)
        return int(out.stdout.split()[0]) if out.returncode == 0 and out.stdout.strip() else None

    def activate(self, window):
        """Asks the window manager to activate (raise and focus) a window."""
        subprocess.run(["xdotool", "windowactivate", str(window.id)], env=self.env, check=True,
                       timeout=10, capture_output=True)

    def click(self, x, y):
        """Moves the pointer to screen position (x, y) and clicks the primary button."""
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                       env=self.env, check=True, timeout=10)

    def wait_viewable(self, window, viewable, timeout=15):
        """Waits until this window is (or is not) viewable; fails if it is destroyed."""
        def look():
            now = self.window(window.id)
            if now is None:
                raise HarnessError(f"{window!r} was destroyed")
            return now if now.viewable == viewable else None
        return wait_until(look, timeout, f"{window!r} to be {'' if viewable else 'not '}viewable",
                          interval=0.05)

    def pixels(self, window):
        return grab_window(self.display, window.id)

    # -- tray (StatusNotifierItem with a dbusmenu menu, on the program's unique name) ----------
    def tray_item(self, program, timeout=30):
        """(unique bus name, item object path) of the program's tray icon."""
        def find():
            for name in self.bus_names():
                if name.startswith(":") and self.name_owner_pid(name) == program.pid:
                    try:
                        xml = self.gdbus("--dest", name, "--object-path",
                                         "/org/ayatana/NotificationItem", "--method",
                                         "org.freedesktop.DBus.Introspectable.Introspect")
                    except HarnessError:
                        continue
                    nodes = re.findall(r'<node name=\\?"([^"\\]+)\\?"', xml)
                    if nodes:
                        return name, "/org/ayatana/NotificationItem/" + nodes[0]
            return None
        return wait_until(find, timeout, "the program's tray icon on the bus", interval=0.2)

    def tray_menu(self, program):
        """The tray menu's top-level entries in order, as [(id, label, checked)]: label None for
        a separator, checked True or False for a check item and None otherwise; and the
        (bus name, menu path) that tray_click needs."""
        name, path = self.tray_item(program)
        menu = self.gdbus("--dest", name, "--object-path", path, "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                          "Menu")
        menu_path = re.search(r"objectpath '([^']+)'", menu).group(1)
        layout = self.gdbus("--dest", name, "--object-path", menu_path, "--method",
                            "com.canonical.dbusmenu.GetLayout", "0", "int32 -1",
                            "['label', 'type', 'toggle-type', 'toggle-state']")
        entries = []
        # (uint32 revision, (0, {root}, [<(id, {properties}, @av [])>, ...]))
        for m in re.finditer(r"\((?:int32 )?(\d+), \{((?:" + _GVARIANT_STRING + r"|[^}'\"])*)\}",
                             layout):
            item_id, props = int(m.group(1)), m.group(2)
            if item_id == 0:
                continue
            label = re.search(r"'label': <(" + _GVARIANT_STRING + ")>", props)
            is_separator = "'type': <'separator'>" in props
            text = None if is_separator or not label else gvariant_string(label.group(1))
            state = re.search(r"'toggle-state': <(?:int32 )?(-?\d+)>", props)
            checked = (state.group(1) == "1") if "'toggle-type'" in props and state else None
            entries.append((item_id, text, checked))
        return entries, (name, menu_path)

    def tray_click(self, program, label):
        """Clicks the tray menu entry with this label."""
        entries, (name, menu_path) = self.tray_menu(program)
        ids = [entry[0] for entry in entries if entry[1] == label]
        if len(ids) != 1:
            raise HarnessError(f"tray entry {label!r} not found once in {entries}")
        self.gdbus("--dest", name, "--object-path", menu_path, "--method",
                   "com.canonical.dbusmenu.Event", str(ids[0]), "clicked", "<''>", "0")

    # -- notifications (dbusmock) -----------------------------------------------------------
    def _mock(self, method, *args):
        return self.gdbus("--dest", "org.freedesktop.Notifications", "--object-path",
                          "/org/freedesktop/Notifications", "--method",
                          "org.freedesktop.DBus.Mock." + method, *args)

    def notifications(self):
        """[(summary, body)] of every Notify call so far, in order."""
        out = self._mock("GetMethodCalls", "Notify")
        shown = []
        # Each call is (uint64 time, [<app>, <uint32 id>, <icon>, <summary>, <body>, ...]);
        # gdbus writes the types only on the first element of an array.
        for call in re.split(r"\((?:uint64 )?\d+, \[", out)[1:]:
            texts = [gvariant_string(t) for t in re.findall(_GVARIANT_STRING, call)]
            shown.append((texts[2], texts[3]))
        return shown

    def clear_notifications(self):
        self._mock("ClearCalls")


class ProgramTest(unittest.TestCase):
    """A test case with a fresh World per test; override world_options to change it."""

    world_options = {}

    def setUp(self):
        self.world = World(**self.world_options)
        self.world.__enter__()
        self.addCleanup(self.world.close)
