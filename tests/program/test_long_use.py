"""Long use: thousands of tasks, the widgets toggled from the tray, second launches, and sync
replies that are slow past the client's limit or failing. The program must live through it,
answer every page call, keep at most one pull of the mirror in flight, and give back the
memory that the calls piled up behind a stalled server took.

Run against the sanitizer build with the rest of the suite, and against the optimised build
(label `optimised`), whose allocator is glibc's: only there does the memory bound tell how
the program keeps its memory."""
import json
import os
import time

import harness
from harness import MAIN_TITLE

SESSION = {"service": harness.APP_ID, "username": "session"}
ACCOUNT = {"id": "acc-soak", "name": "مستخدم لومرا", "email": "soak@example.com"}
GLANCE = "لمحة اليوم"
MINI = "نافذة مصغّرة فوق النوافذ"
QUIT = "اقفل لومرا"
TASKS = 3000
# The UI process's private memory (Pss_Anon: total PSS moves with other processes' use of the
# shared libraries). With glibc's allocator it comes back, within a minute of a burst of
# calls ending, to within this ratio of its level after warm-up, while the widgets and the
# tray keep calling. The sanitizer builds have allocators of their own that keep freed memory
# in quarantine (up to 256 MB) before reusing it: there only the growth is bounded.
GLIBC_MEMORY_RATIO = 1.3
SANITIZER_GROWTH_BOUND_KB = 400 * 1024
# How long, at most, the memory may take to come back after the last round.
SETTLE_SECONDS = 90


def pss_anon_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                return int(line.split()[1])
    raise AssertionError("no Pss_Anon in smaps_rollup")


def sanitizer_allocator(pid):
    """Whether the program allocates through a sanitizer's runtime rather than glibc."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return any(runtime in maps for runtime in ("/libasan.so", "/libtsan.so"))


class LongUse(harness.ProgramTest):
    world_options = {"notifications": True}

    def control(self, path, body=None, method="POST"):
        status, value = self.world.stand_in(method, path, body)
        self.assertEqual(status, 200, value)
        return value

    def pulls(self):
        log = self.control("/__control/sync/log", method="GET")
        return sum(1 for r in log["requests"] if r["method"] == "GET")

    def signed_in_with_many_tasks(self):
        token = self.control("/__control/auth/issue", {"account": ACCOUNT})["token"]
        self.control("/__control/sync/seed", {"token": token, "generate": {"tasks": TASKS,
                                                                          "meetings": 20}})
        stored = {"accountId": ACCOUNT["id"], "email": ACCOUNT["email"],
                  "expiresAt": "2099-01-01T00:00:00.000Z", "label": ACCOUNT["name"],
                  "token": token}
        self.world.keyring_store(SESSION, json.dumps(stored, ensure_ascii=False,
                                                     separators=(",", ":")))

    def use_for(self, program, seconds, step, until=None):
        """Clicks through the tray and launches again for `seconds`, or until `until()` holds
        (then True); the program must live."""
        deadline = time.monotonic() + seconds
        n = 0
        while time.monotonic() < deadline:
            if until and until():
                return True
            self.assertTrue(program.running(), program.stderr())
            n += 1
            self.world.tray_click(program, GLANCE)
            if n % 4 == 0:
                self.world.tray_click(program, MINI)
            if n % 10 == 0:
                link = ("lumra://glance", "lumra://mini", "lumra://today", None)[n // 10 % 4]
                done = self.world.run_again(*([link] if link else []), timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
            time.sleep(step)
        return bool(until and until())

    def one_round(self, program):
        # Replies slower than the client's 25 s limit: callers share the pull in flight.
        before = self.pulls()
        self.control("/__control/sync/script", {"method": "GET", "times": 2, "delay_ms": 27000})
        self.use_for(program, 30, 0.5)
        self.assertLessEqual(self.pulls() - before, 3, "pulls piled up behind a stalled server")

        # Failing replies of every kind the client must read calmly.
        self.control("/__control/sync/script", {"clear": True})
        for fault in ({"status": 500, "json": {"error": "boom"}},
                      {"status": 200, "body": "<html>busy</html>", "content_type": "text/html"},
                      {"status": 200, "body": "{\"changes\":"},
                      {"status": 302, "body": ""}):
            self.control("/__control/sync/script", dict(fault, method="GET", times=3))
        self.use_for(program, 20, 0.5)

        # Quiet again, and long enough that every call made so far must have been answered.
        self.control("/__control/sync/script", {"clear": True})
        self.use_for(program, 32, 1.0)

    def test_widgets_tray_and_launches_under_slow_and_failing_sync(self):
        self.signed_in_with_many_tasks()
        program = self.world.launch()
        self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.world.tray_item(program)
        harness.wait_until(lambda: self.pulls() > 0, 60, "the first pull")
        self.use_for(program, 8, 0.5)
        start = pss_anon_kb(program.pid)
        if sanitizer_allocator(program.pid):
            bound = start + SANITIZER_GROWTH_BOUND_KB
        else:
            bound = int(start * GLIBC_MEMORY_RATIO)

        # One round is about 80 s; LUMRA_LONG_USE_ROUNDS runs more of them for a longer soak
        # (the figures of a ten-minute run, say), the same checks each time.
        peak = start
        for n in range(int(os.environ.get("LUMRA_LONG_USE_ROUNDS", "1"))):
            self.one_round(program)
            now = pss_anon_kb(program.pid)
            peak = max(peak, now)
            print(f"long use: round {n + 1}, UI process Pss_Anon {now} kB", flush=True)
        # The calls held by the last stall ended some 30 s ago; use goes on as before.
        settled = self.use_for(program, SETTLE_SECONDS, 1.0,
                               until=lambda: pss_anon_kb(program.pid) <= bound)
        end = pss_anon_kb(program.pid)
        self.assertTrue(settled, f"Pss_Anon {start} kB after start, {peak} kB after the rounds, "
                                 f"still {end} kB {SETTLE_SECONDS} s later: above {bound} kB")

        self.world.tray_click(program, QUIT)
        self.assertEqual(program.wait(30), 0, program.stderr())
        log = program.stderr()
        self.assertNotIn("unanswered", log)
        for mark in harness.SANITIZER_MARKS:
            self.assertNotIn(mark, log)
        print(f"long use: UI process Pss_Anon {start} kB after start, {peak} kB after the "
              f"rounds, {end} kB at the end (bound {bound} kB)")
