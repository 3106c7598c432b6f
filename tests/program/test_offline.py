"""The web client that can't be opened or can't sync: the reachability probe of the web-client
origin, the start page's offline state and its retry."""

import harness
from harness import MAIN_TITLE
from test_main_window import ACCENT, gate_problem
from test_sign_in import BUTTON_GAP, BUTTON_HEIGHT, SignedInWorld, web_client_problem

WEB_HOST = "app.lumra.localhost"


def offline_gate_problem(pixels):
    """Why these pixels are not the start page in its offline state (the Google button hidden,
    the lime button left to retry), or None when they are."""
    problem = gate_problem(pixels)
    if problem:
        return problem
    _, lime = pixels.matching(ACCENT)
    x, y = lime[0] + 20, lime[1] - BUTTON_GAP - BUTTON_HEIGHT // 2
    r, g, b = pixels.at(x, y)
    if b > 200 and b > r + 40 and b > g + 40:
        return "the Google button is shown"
    return None


class Offline(SignedInWorld):
    def web_requests(self):
        status, log = self.world.stand_in("GET", "/__control/web/log")
        self.assertEqual(status, 200, log)
        return log["requests"]

    def sync_requests(self):
        status, log = self.world.stand_in("GET", "/__control/sync/log")
        self.assertEqual(status, 200, log)
        return log["requests"]

    def page_loads(self):
        """Loads of the web client in the main window: each fetches the client's script."""
        return sum(1 for r in self.web_requests() if r["path"] == "/app.js")

    def press_retry(self, window):
        pixels = self.world.pixels(self.world.window(window.id))
        _, lime = pixels.matching(ACCENT)
        self.assertIsNotNone(lime, "no retry button")
        self.world.click(window.x + (lime[0] + lime[2]) // 2, window.y + (lime[1] + lime[3]) // 2)

    def test_probe_answers_decide_between_offline_and_the_web_client(self):
        token = self.store_session()
        # The web-client origin answers 503 to the probe: the start page goes offline and
        # the web client is never loaded.
        self.world.stand_in("POST", "/__control/web/script",
                            {"path": "/", "status": 503, "times": -1})
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        harness.wait_until(lambda: self.web_requests(), 30, "the probe of the web-client origin")
        self.wait_painted(main, offline_gate_problem, "the offline start page")
        self.assertEqual(self.page_loads(), 0)

        # A redirect to a page that doesn't exist still counts as reachable: the probe does
        # not follow it, and the retry opens the web client.
        self.world.stand_in("POST", "/__control/web/reset", {})
        self.world.stand_in("POST", "/__control/web/script",
                            {"path": "/", "status": 301, "location": "/missing"})
        self.press_retry(main)
        self.wait_painted(main, web_client_problem, "the web client")

        requests = self.web_requests()
        probes = [r for r in requests if r["user_agent"] is None]
        self.assertEqual([(r["method"], r["path"]) for r in probes], [("GET", "/")], requests)
        self.assertNotIn("/missing", [r["path"] for r in requests])
        self.assertTrue(all(r["authorization"] is None for r in requests), requests)
        self.assertNotIn(token, program.stderr())

    def test_failing_pulls_never_loop_and_the_retry_recovers(self):
        self.store_session()
        # Every pull fails while the web client itself answers.
        self.world.stand_in("POST", "/__control/sync/script",
                            {"method": "GET", "status": 500, "times": -1,
                             "json": {"error": "down"}})
        program = self.world.launch()
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        # The episode: the web client loads and its pulls fail, the start page goes offline
        # and tries the web client once more by itself, which fails alike; then the start
        # page waits for the user (its own test shows that it calls nothing more). Over once
        # a pull has failed after the second load of the web client's page.
        def loads():
            return [r["seq"] for r in self.web_requests()
                    if (r["method"], r["path"]) == ("GET", "/") and r["user_agent"] is not None]

        def episode_over():
            docs = loads()
            return len(docs) >= 2 and any(r["method"] == "GET" and r["seq"] > docs[1]
                                          for r in self.sync_requests())
        harness.wait_until(episode_over, 60, "a failed pull of the second load")
        self.wait_painted(main, offline_gate_problem, "the offline start page")
        pulls = [r for r in self.sync_requests() if r["method"] == "GET"]
        self.assertEqual(len(loads()), 2)
        # Each load pulls at most twice: the session installer's snapshot and the gate's.
        self.assertLessEqual(len(pulls), 4)
        # The client's demo data, written while the gate held, reached neither the cloud
        # nor a push.
        self.assertEqual([r for r in self.sync_requests() if r["method"] != "GET"], [])

        self.world.stand_in("POST", "/__control/sync/reset", {})
        self.press_retry(main)
        self.wait_painted(main, web_client_problem, "the web client after the retry")
        self.assertTrue(program.running(), program.stderr())
