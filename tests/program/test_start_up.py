"""Start-ups that cannot go on: each ends the process with status 101 and one line on standard
error that says why, before anything is shown."""
import os

import harness
from harness import MAIN_TITLE

FATAL = 101


def refusals_library():
    return os.path.join(harness.BUILD_DIR, "tests", "program", "libstart_refusals.so")


def refusing(what):
    """The environment that makes the program's start refuse `what` (see start_refusals.c).
    The library comes before the sanitizer runtime, which must not insist on being first."""
    asan = os.environ.get("ASAN_OPTIONS", "detect_leaks=0")
    return {"LD_PRELOAD": refusals_library(), "LUMRA_REFUSE": what,
            "ASAN_OPTIONS": asan + ":verify_asan_link_order=0"}


class StartUpFailures(harness.ProgramTest):
    world_options = {"devserver": False}

    CASES = [
        # (case, environment changes, the line on standard error, from its start)
        ("no display at all", {"DISPLAY": None},
         "error while running لومرا: cannot open display: "),
        ("a display that does not answer", {"DISPLAY": ":7391"},
         "error while running لومرا: cannot open display: :7391"),
        ("the context thread refused", refusing("stack"),
         "unable to create thread with 8MiB stack: Resource temporarily unavailable"),
        ("the tray icon cannot be built", refusing("tray"),
         "error while running لومرا: Failed to setup app: "
         "no application-indicator library could be loaded ("),
    ]

    def test_each_failure_ends_the_start(self):
        self.assertTrue(os.path.isfile(refusals_library()), refusals_library())
        for case, env, line in self.CASES:
            with self.subTest(case):
                program = self.world.launch(env=env)
                status = program.wait(60)
                stderr = program.stderr()
                self.assertEqual(status, FATAL, stderr)
                lines = [text for text in stderr.splitlines() if text.startswith(line)]
                self.assertEqual(len(lines), 1, f"no single line {line!r} in:\n{stderr}")
                # GTK's own complaint about the display is not what the user gets.
                self.assertNotIn("Gtk-WARNING", stderr)
        # The same world starts the program when nothing is refused.
        program = self.world.launch()
        self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
