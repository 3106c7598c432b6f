"""Signing in as a user does: the sign-in button on the start page, the system browser (a
scripted one) through the stand-in planner back to the program's loopback listener, the
session kept in the keyring across a restart, and signing out from the web client."""
import json
import os
import socket
import stat
import time

import harness
from harness import MAIN_TITLE
from test_main_window import ACCENT, BG, gate_problem

SESSION = {"service": harness.APP_ID, "username": "session"}
ACCOUNT = {"id": "acc-1", "name": "مستخدم لومرا", "email": "user@example.com"}
QUIT = "اقفل لومرا"
FAB = (0x6D, 0x5B, 0xFF)  # the web client's round quick-add button, bottom left
FAB_SIZE = 52
WHITE = (0xFF, 0xFF, 0xFF)
BUTTON_GAP = 12           # between the two sign-in buttons
BUTTON_HEIGHT = 48


def web_client_problem(pixels):
    """Why these pixels are not the stand-in web client, or None when they are."""
    _, box = pixels.matching(FAB)
    if not box:
        return "no quick-add button"
    x0, y0, x1, y1 = box
    if abs(x1 - x0 + 1 - FAB_SIZE) > 3 or abs(y1 - y0 + 1 - FAB_SIZE) > 3:
        return f"quick-add colour over {box}, not a {FAB_SIZE} px button"
    if x0 > 40 or pixels.height - 1 - y1 > 40:
        return f"quick-add button at {box}, not at the bottom left"
    if pixels.at(pixels.width - 3, 2) != WHITE:
        return "no white header"
    return None


class SignedInWorld(harness.ProgramTest):
    def wait_painted(self, window, problem_of, what):
        problem = [None]

        def painted():
            problem[0] = problem_of(self.world.pixels(self.world.window(window.id)))
            return problem[0] is None
        try:
            harness.wait_until(painted, 30, what, interval=0.25)
        except harness.HarnessError as e:
            self.fail(f"{e}: {problem[0]}")

    def keyring_record(self):
        secret = self.world.keyring_secret(SESSION)
        return None if secret is None else json.loads(secret)

    def auth_log(self):
        status, log = self.world.stand_in("GET", "/__control/auth/log")
        self.assertEqual(status, 200, log)
        return log

    def store_session(self):
        """A session issued by the stand-in, kept in the keyring as the program stores it:
        the next launch starts signed in."""
        status, issued = self.world.stand_in("POST", "/__control/auth/issue",
                                             {"account": ACCOUNT})
        self.assertEqual(status, 200, issued)
        stored = {"accountId": ACCOUNT["id"], "email": ACCOUNT["email"],
                  "expiresAt": "2099-01-01T00:00:00.000Z", "label": ACCOUNT["name"],
                  "token": issued["token"]}
        self.world.keyring_store(SESSION, json.dumps(stored, ensure_ascii=False,
                                                     separators=(",", ":")))
        return issued["token"]

    def quit(self, program):
        self.world.tray_click(program, QUIT)
        self.assertEqual(program.wait(15), 0, program.stderr())

    def click_sign_out(self, window):
        """Clicks the web client's sign-out button: the first control from the left in its
        white header (the header is laid out right to left)."""
        def find():
            pixels = self.world.pixels(window)
            if web_client_problem(pixels):
                return None
            # The header's height, read in its right padding where nothing is drawn.
            header = next(y for y in range(pixels.height)
                          if pixels.at(pixels.width - 3, y) != WHITE)
            y = header // 2
            xs = [x for x in range(pixels.width // 4) if pixels.at(x, y) != WHITE]
            return (xs[0], y) if xs else None
        x, y = harness.wait_until(find, 15, "the web client's sign-out button", interval=0.25)
        self.world.click(window.x + x + 6, window.y + y)

    def click_google(self, window):
        """Clicks the Google button of the start page: the gradient button just above the
        lime Apple one."""
        pixels = self.world.pixels(window)
        _, lime = pixels.matching(ACCENT)
        self.assertIsNotNone(lime, "no Apple button on the start page")
        x = lime[0] + 20
        y = lime[1] - BUTTON_GAP - BUTTON_HEIGHT // 2
        r, g, b = pixels.at(x, y)
        self.assertTrue(b > 200 and b > r + 40 and b > g + 40,
                        f"({x}, {y}) is {(r, g, b)}, not the Google button's gradient")
        self.world.click(window.x + x, window.y + y)


class SignIn(SignedInWorld):
    def test_sign_in_restart_and_sign_out(self):
        steps = self.world.use_scripted_browser()
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.wait_painted(main, gate_problem, "the start page")
        self.assertIsNone(self.keyring_record())

        self.click_google(main)
        # The browser went to the planner, was sent back to the listener with a code, and
        # was told it can close.
        harness.wait_until(lambda: any(s.get("url", "").startswith("http://127.0.0.1:47623/")
                                       for s in steps()), 30, "the browser back at the program")
        opened = steps()[0]
        self.assertEqual(opened["step"], "opened")
        self.assertTrue(opened["url"].startswith(
            "https://api.lumra.localhost:8443/api/v1/auth/google/start?"), opened["url"])
        back = steps()[-1]
        self.assertEqual(back["status"], 200, back)
        code = back["url"].split("code=", 1)[1]

        record = harness.wait_until(self.keyring_record, 30, "the session in the keyring")
        self.assertTrue(record["token"].startswith("lmr_"), "token without its prefix")
        self.assertEqual((record["accountId"], record["label"], record["email"]),
                         (ACCOUNT["id"], ACCOUNT["name"], ACCOUNT["email"]))
        log = self.auth_log()
        self.assertEqual([e["code"] for e in log["exchanges"]], [code])
        self.assertEqual(log["starts"][0]["success"], "http://127.0.0.1:47623/callback")
        self.wait_painted(main, web_client_problem, "the web client")

        # A new run is still signed in: the web client again, without the browser.
        self.quit(program)
        for secret in (record["token"], code):
            self.assertNotIn(secret, program.stderr(), "a secret on standard error")
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.wait_painted(main, web_client_problem, "the web client after a restart")
        self.assertEqual([s["step"] for s in steps()].count("opened"), 1, steps())
        self.assertEqual(len(self.auth_log()["exchanges"]), 1)

        # Signing out in the web client: the planner is told, the session leaves the keyring
        # and the start page comes back.
        self.click_sign_out(main)
        harness.wait_until(lambda: self.keyring_record() is None, 30,
                           "the session to leave the keyring")
        self.assertEqual(self.auth_log()["logouts"], [{"known": True, "hadToken": True,
                                                       "contentType": None,
                                                       "contentLength": "0"}])
        self.wait_painted(main, gate_problem, "the start page after signing out")
        self.assertNotIn(record["token"], program.stderr(), "the token on standard error")


class PageLinks(SignedInWorld):
    """`lumra://` page links reach the web client's bridge, which routes them."""

    def test_page_links_reach_the_web_client(self):
        self.store_session()
        program, main = self.world.launch_shown()
        self.wait_painted(main, web_client_problem, "the web client")

        def page_loads():
            return sum(1 for method, path in self.world.stand_in_requests()
                       if (method, path) == ("GET", "/"))

        def settled():
            """The number of page loads once it has stayed the same for a second."""
            last, since = page_loads(), time.monotonic()
            while time.monotonic() - since < 1.0:
                time.sleep(0.1)
                now = page_loads()
                if now != last:
                    last, since = now, time.monotonic()
            return last

        # A new route loads the page at that route; the same route again, an empty link and
        # a sign-in link without a code change nothing.
        cases = [("lumra://vision", 1), ("lumra://vision/", 0), ("lumra://", 0),
                 ("lumra://auth/callback", 0), ("lumra://today", 1)]
        for link, loads in cases:
            with self.subTest(link):
                before = settled()
                self.assertEqual(self.world.run_again(link, timeout=15).returncode, 0)
                if loads:
                    harness.wait_until(lambda: page_loads() > before, 15, f"a load after {link}")
                self.assertEqual(settled() - before, loads)
        self.assertTrue(program.running(), program.stderr())


class SignOutLeavesNothing(SignedInWorld):
    """What the web client kept for the account goes with the session, and the program's
    folders and files are the user's alone."""

    MARK = "sign-out-mark-7f3a"  # a task title to look for in the stored bytes

    def folders(self):
        home = self.world.home
        data = os.path.join(home, ".local/share", harness.APP_ID)
        cache = os.path.join(home, ".cache", harness.APP_ID)
        return {"data": data, "web data": os.path.join(data, "webview"),
                "cache": cache, "web cache": os.path.join(cache, "webview"),
                "config": os.path.join(home, ".config", harness.APP_ID)}

    def files_holding_the_mark(self):
        needles = (self.MARK.encode(), self.MARK.encode("utf-16-le"))
        found = []
        for top in (self.folders()["data"], self.folders()["cache"]):
            for root, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(root, name)
                    try:
                        with open(path, "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    if any(needle in data for needle in needles):
                        found.append(os.path.relpath(path, self.world.home))
        return found

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def test_sign_out_removes_the_web_clients_records(self):
        # Folders and a geometry file as an earlier version left them: open to everyone.
        folders = self.folders()
        for path in folders.values():
            os.makedirs(path, mode=0o755, exist_ok=True)
            os.chmod(path, 0o755)
        geometry = os.path.join(folders["config"], ".window-state.json")
        with open(geometry, "w") as f:
            f.write("{}")
        os.chmod(geometry, 0o644)

        today = time.strftime("%Y-%m-%d")
        task = {"id": "task-mark", "title": self.MARK, "completed": False, "due_date": today,
                "due_time": "09:00", "duration_min": 30, "priority": 0, "labels": [],
                "sort_order": 1, "source": "web", "workspace_id": "ws-1", "notes": ""}
        status, reply = self.world.stand_in("POST", "/__control/sync/seed",
                                            {"account": ACCOUNT["id"], "tasks": [task]})
        self.assertEqual(status, 200, reply)

        self.world.use_scripted_browser()
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.wait_painted(main, gate_problem, "the start page")
        self.click_google(main)
        harness.wait_until(self.keyring_record, 30, "the session in the keyring")
        self.wait_painted(main, web_client_problem, "the web client")
        # The web client has written the account's records, and its storage has them on disk.
        harness.wait_until(self.files_holding_the_mark, 30, "the records in the web storage",
                           interval=0.25)
        for name in ("data", "web data", "cache", "web cache"):
            self.assertEqual(self.mode(folders[name]), 0o700, f"the {name} folder")

        self.click_sign_out(main)
        harness.wait_until(lambda: self.keyring_record() is None, 30,
                           "the session to leave the keyring")
        self.wait_painted(main, gate_problem, "the start page after signing out")
        self.assertEqual(self.files_holding_the_mark(), [], "the records after signing out")

        self.quit(program)
        self.assertEqual(self.files_holding_the_mark(), [], "the records after the run")
        self.assertEqual(self.mode(geometry), 0o600)
        self.assertEqual(self.mode(folders["config"]), 0o700, "the config folder")
        self.assertNotIn("lumra website data delete failed", program.stderr())



def message_lines(pixels):
    """The lines of text in the start page's message, below the lime button: runs of rows
    holding ink (pixels well off the page background), apart by at least 3 empty rows."""
    _, lime = pixels.matching(ACCENT)
    if not lime:
        return 0
    lines, empty = 0, 3
    for y in range(lime[3] + 4, min(pixels.height, lime[3] + 120)):
        inked = any(max(abs(c - b) for c, b in zip(pixels.at(x, y), BG)) > 60
                    for x in range(lime[0], lime[2] + 1))
        if inked and empty >= 3:
            lines += 1
        empty = 0 if inked else empty + 1
    return lines


def error_problem(pixels):
    """Why these pixels are not the start page after a sign-in that ended with the port's
    text: the buttons usable again (no longer faded) and a message of two lines (the text
    for a port in use; the browser's "opening" message takes one)."""
    problem = gate_problem(pixels)
    if problem:
        return "buttons not back: " + problem
    lines = message_lines(pixels)
    return None if lines == 2 else f"a message of {lines} lines"


class BrowserLaunch(SignedInWorld):
    """What the system browser is given: only an address whose listener is the program's,
    and no descriptor beyond the standard three."""

    def test_a_taken_port_ends_the_sign_in_before_the_browser(self):
        # Another program listens on 127.0.0.1:47623, the return address the planner accepts.
        held = socket.socket()
        self.addCleanup(held.close)
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", 47623))
        held.listen(8)
        held.setblocking(False)
        steps = self.world.use_scripted_browser()
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.wait_painted(main, gate_problem, "the start page")

        self.click_google(main)
        self.wait_painted(main, error_problem, "the sign-in's end with the port's text")
        self.assertEqual(steps(), [], "the browser was opened")
        with self.assertRaises(BlockingIOError, msg="the other program got a connection"):
            held.accept()
        # The ::1 listener that was bound is closed again.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("::1", 47623), 5).close()
        lines = [line for line in program.stderr().splitlines() if "loopback" in line]
        self.assertEqual(lines, ["lumra loopback bind 127.0.0.1:47623 failed: "
                                 "Address already in use"])

        # Once the port is free, the next sign-in goes through.
        held.close()
        self.click_google(main)
        harness.wait_until(self.keyring_record, 30, "the session in the keyring")
        self.assertEqual(steps()[0]["step"], "opened")

    def test_the_browser_inherits_only_the_standard_streams(self):
        steps = self.world.use_scripted_browser(hold=True)
        self.addCleanup(self.world.release_browser)
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.wait_painted(main, gate_problem, "the start page")

        self.click_google(main)
        opened = harness.wait_until(lambda: steps() and steps()[0], 30, "the browser")
        # While the browser runs, the program holds its connection to the planner (the
        # sign-in's probes went through it).
        self.assertNotEqual(self.world.tcp_connections(program.pid, harness.DEV_PORT), [],
                            "no connection to the planner")
        self.world.release_browser()
        self.assertEqual(sorted(opened["fds"], key=int), ["0", "1", "2"], opened["fds"])
        harness.wait_until(self.keyring_record, 30, "the session in the keyring")
