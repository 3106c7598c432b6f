"""The main window at start: shown with the sign-in gate, or kept hidden with --hidden."""
import os

import harness
from harness import MAIN_TITLE

SCREEN = (1920, 1080)
INNER = (440, 900)
BG = (0xF6, 0xF6, 0xFB)      # the page background token
ACCENT = (0xC6, 0xF4, 0x32)  # the lime sign-in button
GATE_PADDING = 28
BUTTON_HEIGHT = 48


def gate_problem(pixels):
    """Why these pixels are not the signed-out gate, or None when they are: the page background
    fills most of the window and the lime button spans the gate's width at the button height."""
    total = pixels.width * pixels.height
    bg, _ = pixels.matching(BG)
    if bg < total * 0.3:
        return f"page background on {bg} of {total} pixels"
    count, box = pixels.matching(ACCENT)
    if not box:
        return "no lime button"
    width, height = box[2] - box[0] + 1, box[3] - box[1] + 1
    expected = pixels.width - 2 * GATE_PADDING
    if abs(width - expected) > 6 or abs(height - BUTTON_HEIGHT) > 6:
        return f"lime area {width} x {height} at {box[:2]}, expected {expected} x {BUTTON_HEIGHT}"
    return None


class MainWindow(harness.ProgramTest):
    def test_shown_with_the_gate(self):
        program = self.world.launch()
        window = self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
        self.assertEqual((window.width, window.height), INNER)
        # The desktop files the window under the program's entry.
        self.assertEqual(window.app_id, harness.APP_ID)
        # No remembered geometry in a fresh home and no window manager: centred by the program.
        self.assertEqual((window.x, window.y),
                         ((SCREEN[0] - INNER[0]) // 2, (SCREEN[1] - INNER[1]) // 2))

        problem = [None]

        def gate_painted():
            problem[0] = gate_problem(self.world.pixels(window))
            return problem[0] is None
        try:
            harness.wait_until(gate_painted, 30, "the gate to be painted", interval=0.25)
        except harness.HarnessError as e:
            self.fail(f"{e}: {problem[0]}\n{program.stderr()}")
        self.assertTrue(program.running())

    def test_hidden_start(self):
        program = self.world.launch("--hidden")
        window = self.world.wait_for_window(program, MAIN_TITLE)
        self.assertEqual((window.width, window.height), INNER)
        # Watch it while the rest of the start-up runs: it must never be shown. The start-up
        # has run its course once the program has registered its link handler, which it does
        # after the first page has loaded; a hand-over handled after that ends the watch.
        x = self.world.xclient()
        x.watch_startup_messages()
        x.watch_maps(window.id)
        self.assertFalse(self.world.window(window.id).viewable)
        entry = os.path.join(self.world.home, ".local", "share", "applications",
                             harness.APP_ID + ".desktop")
        harness.wait_until(lambda: os.path.exists(entry), 30, "the link handler's registration")
        self.world.run_again_fenced("lumra://mini")  # shows the mini window alone
        self.assertNotIn(("map", window.id), x.log())
        now = self.world.window(window.id)
        self.assertIsNotNone(now, "the hidden main window was destroyed")
        self.assertFalse(now.viewable, f"the main window was shown: {now}")
        self.assertTrue(program.running(), program.stderr())
