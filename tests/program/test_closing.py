"""Closing windows with the window manager's close request: nothing ends, the windows are
hidden, and the first close of the main window in a run tells the user once that the program
keeps running."""

import harness
from harness import GLANCE_TITLE, MINI_TITLE

NOTICE = ("لومرا شغّال", "بيذكّرك بمهامك من هنا. افتحه من الأيقونة أو Ctrl+Shift+Space")


class Closing(harness.ProgramTest):
    world_options = {"wm": True, "notifications": True}

    def close(self, window):
        self.world.request_close(window)
        self.world.wait_viewable(window, False)
        self.assertIsNotNone(self.world.window(window.id), f"{window!r} was destroyed")

    def wait_notices(self, expected):
        harness.wait_until(lambda: len(self.world.notifications()) >= len(expected), 10,
                           f"{len(expected)} notification(s)")

    def end(self, program):
        """Quits the program and waits until the bus has seen its connection go: every
        notification it sent before has then reached the notification service."""
        self.world.tray_click(program, "اقفل لومرا")
        self.assertEqual(program.wait(15), 0, program.stderr())
        harness.wait_until(lambda: harness.APP_ID not in self.world.bus_names(), 10,
                           "the program's bus name to go")

    def test_closing_the_main_window_twice_tells_once_per_run(self):
        program, main = self.world.launch_shown()
        self.close(main)
        self.wait_notices([NOTICE])
        self.assertEqual(self.world.run_again(timeout=15).returncode, 0)
        self.world.wait_viewable(main, True)
        self.close(main)
        self.assertTrue(program.running(), program.stderr())
        self.end(program)
        self.assertEqual(self.world.notifications(), [NOTICE])

        # A new run tells again at its first close.
        program, main = self.world.launch_shown()
        self.close(main)
        self.wait_notices([NOTICE, NOTICE])
        self.end(program)
        self.assertEqual(self.world.notifications(), [NOTICE, NOTICE])

    def test_closing_a_widget_window_hides_it(self):
        program, main = self.world.launch_shown()
        for link, title in (("lumra://mini", MINI_TITLE), ("lumra://glance", GLANCE_TITLE)):
            with self.subTest(title):
                widget = self.world.open_by_link(program, link, title)
                self.close(widget)
                # Opened again, it is the same window, shown again.
                self.assertEqual(self.world.run_again(link, timeout=15).returncode, 0)
                self.world.wait_viewable(widget, True)
                self.assertEqual([w.id for w in self.world.windows(program, title)], [widget.id])
        self.assertEqual(self.world.notifications(), [])
        self.assertTrue(self.world.window(main.id).viewable)
