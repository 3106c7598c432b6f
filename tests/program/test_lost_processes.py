"""Processes of a running, signed-in program that die, as the system's out-of-memory killer ends
them: each window's web process, and the network process. Every window gets its page back
and keeps answering, one line says so on standard error, a page that keeps losing its process
is not loaded again and again, and the local build's test certificate outlives the network
process."""
import os
import signal

import harness
from harness import GLANCE_TITLE, MAIN_TITLE, MINI_TITLE
from test_main_window import ACCENT, BG
from test_offline import offline_gate_problem
from test_sign_in import SignedInWorld, web_client_problem

GLANCE = "لمحة اليوم"
MINI = "نافذة مصغّرة فوق النوافذ"
WEB_PROCESS = "WebKitWebProcess"
NETWORK_PROCESS = "WebKitNetworkProcess"
# The glance's task check boxes: an open task's border, a done task's fill.
OPEN_CHECK = (0xCF, 0xCF, 0xE0)
DONE_CHECK = (0x12, 0xB9, 0x81)
# The centre of the mini window's focus card (the first card of the right-to-left row).
MINI_FOCUS_CARD = (440 - 10 - 14 - 85, 10 + 34 + 14 + 85)


def children(program, name):
    """Pids of the program's live child processes that run this WebKit program, oldest
    first."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0", 1)[0].decode()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == program.pid and fields[0] != "Z" and \
                os.path.basename(argv0) == name:
            found.append((int(fields[19]), int(entry)))
    return [pid for _, pid in sorted(found)]


def line(label, reloaded=True):
    if reloaded:
        return f"wv: the web process of window {label} crashed; its page is loaded again"
    return (f"wv: the web process of window {label} crashed; its page was loaded again 3 times"
            " within 60 s and is not loaded again")


def settled_offline_problem(pixels):
    """Why these pixels are not the start page in its offline state once its own look at the
    web client has been answered, or None when they are: signed in, it shows the sign-out
    button, and its status line, which greets the user while the answer is awaited, is empty
    again."""
    problem = offline_gate_problem(pixels)
    if problem:
        return problem
    _, lime = pixels.matching(ACCENT)

    def rows_with_text(top, bottom):
        rows = range(lime[3] + top, min(lime[3] + bottom, pixels.height))
        return sum(1 for y in rows if any(pixels.at(x, y) != BG for x in range(pixels.width)))
    # Below the lime button: 12 px, the status line (13 px text), 12 px, the sign-out button.
    if rows_with_text(40, 75) == 0:
        return "no sign-out button"
    if rows_with_text(1, 38):
        return "a message in the status line"
    return None


class LostProcesses(SignedInWorld):
    def setUp(self):
        super().setUp()
        self.token = self.store_session()
        # Three tasks, the first and the third due today, the third done.
        status, seeded = self.world.stand_in("POST", "/__control/sync/seed",
                                             {"token": self.token, "generate": {"tasks": 3}})
        self.assertEqual(status, 200, seeded)
        self.program = self.world.launch()
        self.main = self.world.wait_for_window(self.program, MAIN_TITLE, viewable=True)
        self.wait_painted(self.main, web_client_problem, "the web client")

    # -- the program's processes ---------------------------------------------------------------
    def web_processes(self):
        return set(children(self.program, WEB_PROCESS))

    def new_web_process(self, before):
        """The one web process started since `before` (a set of pids), once there is one."""
        def one():
            fresh = self.web_processes() - before
            return fresh.pop() if len(fresh) == 1 else None
        return harness.wait_until(one, 30, "a new web process")

    def kill(self, pid, label):
        """Kills a window's web process; waits for the program's line about it."""
        before = self.program.stderr().count(f"web process of window {label} crashed")
        os.kill(pid, signal.SIGKILL)
        harness.wait_until(
            lambda: self.program.stderr().count(f"web process of window {label} crashed") > before,
            30, f"the line about the web process of {label}:\n{self.program.stderr()}")

    # -- what the stand-in saw -----------------------------------------------------------------
    def done_tasks(self):
        """The ids of the tasks the stand-in holds as done."""
        status, store = self.world.stand_in("GET", "/__control/sync/store?token=" + self.token)
        self.assertEqual(status, 200, store)
        return {t["id"] for t in store["tasks"] if t["completed"]}

    def focus_pushes(self):
        status, log = self.world.stand_in("GET", "/__control/sync/log")
        self.assertEqual(status, 200, log)
        return sum(1 for r in log["requests"]
                   if r["method"] == "POST" and '"focusSessions":[{' in r["body"])

    def client_loads(self):
        return sum(1 for method, path in self.world.stand_in_requests()
                   if (method, path) == ("GET", "/app.js"))

    def click(self, x, y):
        """Clicks there; a pixel beside the last click when it is the same place (a move to
        where the pointer already is would wait for a motion that never comes)."""
        if (x, y) == getattr(self, "last_click", None):
            x += 1
        self.last_click = (x, y)
        self.world.click(x, y)

    # -- the windows -------------------------------------------------------------------------------
    def open_widget(self, entry, title):
        """Opens a widget from the tray; its window and its page's web process."""
        before = self.web_processes()
        window = self.world.open_from_tray(self.program, entry, title)
        return window, self.new_web_process(before)

    def wait_live(self, window, painted, what):
        """Waits until the window shows a live page: painted as `painted` says, and changing
        (the focus session's countdown runs), which the last picture of a page whose process
        has ended never does. Its handlers are in place by its first picture."""
        first = self.world.pixels(self.world.window(window.id)).rows

        def live():
            pixels = self.world.pixels(self.world.window(window.id))
            return painted(pixels) and pixels.rows != first
        harness.wait_until(live, 30, f"{what} to show a live page", interval=0.25)

    @staticmethod
    def glance_rows(pixels):
        """The box of the glance's first task check box, or None."""
        boxes = [box for _, box in (pixels.matching(OPEN_CHECK), pixels.matching(DONE_CHECK))
                 if box]
        return min(boxes, key=lambda box: box[1]) if boxes else None

    @staticmethod
    def mini_cards(pixels):
        r, g, b = pixels.at(*MINI_FOCUS_CARD)
        return b > 200 and b > r + 60  # the focus card's violet gradient

    def show_glance(self, glance):
        """Shows the glance from the tray should it have hidden (it hides when it loses the
        focus)."""
        if not self.world.window(glance.id).viewable:
            self.world.tray_click(self.program, GLANCE)
            self.world.wait_viewable(glance, True)

    def tick_in_glance(self, glance, live=True):
        """Ticks the glance's first task (shown again from the tray should it have hidden);
        waits until the stand-in holds the change. With live, once the glance shows a live
        page."""
        was = self.done_tasks()
        self.show_glance(glance)
        if live:
            self.wait_live(glance, self.glance_rows, "the glance")
        # The glance may hide (it lost the focus) or repaint between two pictures: the box
        # is taken from a picture of the glance shown.
        def box_shown():
            self.show_glance(glance)
            return self.glance_rows(self.world.pixels(self.world.window(glance.id)))
        box = harness.wait_until(box_shown, 30, "the glance's first check box", interval=0.25)
        self.click(glance.x + box[0] + 9, glance.y + box[1] + 9)
        harness.wait_until(lambda: self.done_tasks() != was, 30, "the tick at the stand-in")

    def toggle_focus_in_mini(self, mini, live=True):
        """Starts or pauses the focus session with the mini's focus card; waits until the
        stand-in has it."""
        mini = self.world.window(mini.id)
        if live:
            self.wait_live(mini, self.mini_cards, "the mini window")
        before = self.focus_pushes()
        self.click(mini.x + MINI_FOCUS_CARD[0], mini.y + MINI_FOCUS_CARD[1])
        harness.wait_until(lambda: self.focus_pushes() > before, 30,
                           "the focus session at the stand-in")

    def follow_link(self, link):
        """A deep link that reloads the web client: its bridge hears it and loads the page at
        the link's route, which paints the web client."""
        loads = self.client_loads()
        self.assertEqual(self.world.run_again(link, timeout=30).returncode, 0)
        harness.wait_until(lambda: self.client_loads() > loads, 30, f"a load after {link}")
        self.wait_painted(self.main, web_client_problem, f"the web client after {link}")

    def open_widgets_with_focus_running(self):
        """Both widgets, and a focus session started in the mini window, whose countdown the
        widget pages show; the glance's window and its page's web process."""
        glance, glance_process = self.open_widget(GLANCE, GLANCE_TITLE)
        mini, mini_process = self.open_widget(MINI, MINI_TITLE)
        harness.wait_until(lambda: self.mini_cards(self.world.pixels(self.world.window(mini.id))),
                           30, "the mini window's cards", interval=0.25)
        self.toggle_focus_in_mini(mini, live=False)
        return glance, glance_process, mini, mini_process

    # -- the tests -------------------------------------------------------------------------------
    def test_every_window_gets_its_page_back(self):
        main_processes = self.web_processes()
        self.assertEqual(len(main_processes), 1, "the main window's page runs in one process")
        glance, glance_process, mini, mini_process = self.open_widgets_with_focus_running()

        # The widgets: their pages come back at once and call the program again.
        self.kill(glance_process, "glance")
        self.tick_in_glance(glance)
        self.kill(mini_process, "mini")
        self.toggle_focus_in_mini(mini)

        # The main window: the web client loads again, through its bridge, and hears links.
        loads = self.client_loads()
        self.kill(main_processes.pop(), "main")
        harness.wait_until(lambda: self.client_loads() > loads, 30, "the web client's new load")
        self.follow_link("lumra://vision")

        # The network process: a new one serves the next load with the test certificate, and
        # the widgets keep working.
        network = children(self.program, NETWORK_PROCESS)
        self.assertEqual(len(network), 1, network)
        os.kill(network[0], signal.SIGKILL)
        harness.wait_until(lambda: network[0] not in children(self.program, NETWORK_PROCESS), 30,
                           "the network process to end")
        self.follow_link("lumra://today")
        self.toggle_focus_in_mini(mini, live=False)
        self.tick_in_glance(glance, live=False)

        log = self.program.stderr()
        for label in ("main", "glance", "mini"):
            self.assertEqual(log.count(f"web process of window {label}"), 1, log)
            self.assertIn(line(label), log)
        self.assertTrue(self.program.running(), log)

    def test_a_page_that_keeps_losing_its_process_is_not_loaded_again_and_again(self):
        main_process = self.web_processes().pop()
        glance, glance_process, _, _ = self.open_widgets_with_focus_running()

        # The glance: three times back at once, the fourth time in a minute left empty until
        # it is shown again.
        for n in range(4):
            before = self.web_processes()
            self.kill(glance_process, "glance")
            if n < 3:
                glance_process = self.new_web_process(before)
                # A process is killed again only once it runs its page: WebKit ends the whole
                # program when a web process dies before it has reported to it.
                self.show_glance(glance)
                self.wait_live(glance, self.glance_rows, "the glance")
        self.assertIn(line("glance", reloaded=False), self.program.stderr())
        self.world.tray_menu(self.program)  # a round trip through the program's main loop
        self.assertEqual(self.web_processes() - before, set(), "the glance's page came back")
        if self.world.window(glance.id).viewable:
            self.world.tray_click(self.program, GLANCE)
            self.world.wait_viewable(glance, False)
        self.tick_in_glance(glance)

        # The main window: the fourth time the start page in its offline state takes the web
        # client's place, and stays until the user retries.
        probes = self.probes()
        for n in range(4):
            before, loads = self.web_processes(), self.client_loads()
            self.kill(main_process, "main")
            if n < 3:
                main_process = self.new_web_process(before)
                harness.wait_until(lambda: self.client_loads() > loads, 30,
                                   "the web client's new load")
        self.assertIn(line("main", reloaded=False), self.program.stderr())
        self.wait_painted(self.main, settled_offline_problem, "the settled offline start page")
        # The start page did not even ask whether the web client can be reached.
        self.assertEqual(self.probes(), probes)
        loads = self.client_loads()
        self.press_retry()
        harness.wait_until(lambda: self.client_loads() > loads, 30,
                           "the web client after the retry")
        self.wait_painted(self.main, web_client_problem, "the web client after the retry")
        self.assertEqual(self.probes(), probes + 1)
        self.assertEqual(self.program.stderr().count("web process of window main"), 4)

    def probes(self):
        """The program's reachability probes of the web client's origin so far."""
        status, log = self.world.stand_in("GET", "/__control/web/log")
        self.assertEqual(status, 200, log)
        return sum(1 for r in log["requests"] if r["user_agent"] is None)

    def press_retry(self):
        window = self.world.window(self.main.id)
        _, lime = self.world.pixels(window).matching(ACCENT)
        self.assertIsNotNone(lime, "no retry button")
        self.click(window.x + (lime[0] + lime[2]) // 2, window.y + (lime[1] + lime[3]) // 2)
