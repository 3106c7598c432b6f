"""Long use: thousands of tasks, the widgets toggled from the tray, second launches, and sync
replies that are slow past the client's limit or failing. The program must live through it,
answer every page call, keep at most one pull of the mirror in flight, and keep its memory."""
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
# Growth of the UI process over the run that is allowed (the sanitizer build keeps freed
# memory in quarantine, up to 256 MB, before reusing it).
MEMORY_GROWTH_BOUND_KB = 400 * 1024


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise AssertionError("no Pss in smaps_rollup")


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

    def use_for(self, program, seconds, step):
        """Clicks through the tray and launches again for `seconds`; the program must live."""
        deadline = time.monotonic() + seconds
        n = 0
        while time.monotonic() < deadline:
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
        start_pss = pss_kb(program.pid)

        # One round is about 80 s; LUMRA_LONG_USE_ROUNDS runs more of them for a longer soak
        # (the figures of a ten-minute run, say), the same checks each time.
        for n in range(int(os.environ.get("LUMRA_LONG_USE_ROUNDS", "1"))):
            self.one_round(program)
            print(f"long use: round {n + 1}, UI process PSS {pss_kb(program.pid)} kB", flush=True)
        end_pss = pss_kb(program.pid)
        self.assertLess(end_pss - start_pss, MEMORY_GROWTH_BOUND_KB,
                        f"PSS grew from {start_pss} kB to {end_pss} kB")

        self.world.tray_click(program, QUIT)
        self.assertEqual(program.wait(30), 0, program.stderr())
        log = program.stderr()
        self.assertNotIn("unanswered", log)
        for mark in harness.SANITIZER_MARKS:
            self.assertNotIn(mark, log)
        print(f"long use: UI process PSS {start_pss} kB after start, {end_pss} kB at the end")
