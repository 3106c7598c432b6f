"""The tray icon and its menu, clicked over D-Bus as the desktop's tray does."""
import json
import os

import harness
from harness import GLANCE_TITLE, MAIN_TITLE, MINI_TITLE, SCREEN

MENU = [
    ("افتح لومرا", None),
    ("مهمة جديدة", None),
    ("لمحة اليوم", None),
    ("نافذة مصغّرة فوق النوافذ", None),
    (None, None),
    ("اليوم", None),
    ("لوحة الرؤية", None),
    (None, None),
    ("يشتغل مع تشغيل الجهاز", False),
    ("اقفل لومرا", None),
]
AUTOSTART = "يشتغل مع تشغيل الجهاز"
QUIT = "اقفل لومرا"
MARGIN = 8
GLANCE_AT = (SCREEN[0] - 380 - MARGIN, MARGIN)
MINI_AT = (SCREEN[0] - 440 - MARGIN, SCREEN[1] - 252 - MARGIN)


class Tray(harness.ProgramTest):
    def start(self, *args):
        program = self.world.launch(*args)
        main = self.world.wait_for_window(program, MAIN_TITLE)
        self.world.tray_item(program)
        return program, main

    def menu(self, program):
        return [(label, checked) for _, label, checked in self.world.tray_menu(program)[0]]

    def autostart_entry(self):
        return os.path.join(self.world.home, ".config", "autostart", "Lumra.desktop")

    def quit(self, program):
        self.world.tray_click(program, QUIT)
        self.assertEqual(program.wait(15), 0, program.stderr())

    def open_both_widgets(self, program):
        # The mini window first: it does not take the focus from a glance window that has it.
        self.world.open_from_tray(program, "نافذة مصغّرة فوق النوافذ", MINI_TITLE)
        self.world.open_from_tray(program, "لمحة اليوم", GLANCE_TITLE)

    def test_menu_entries(self):
        program, _ = self.start()
        self.assertEqual(self.menu(program), MENU)

    def test_entries_that_bring_the_main_window(self):
        program, main = self.start("--hidden")
        for label in ("افتح لومرا", "مهمة جديدة", "اليوم", "لوحة الرؤية"):
            with self.subTest(label):
                self.assertFalse(self.world.window(main.id).viewable)
                self.world.tray_click(program, label)
                self.world.wait_viewable(main, True)
                self.world.request_close(main)
                self.world.wait_viewable(main, False)
        self.assertEqual(self.world.windows(program, GLANCE_TITLE)
                         + self.world.windows(program, MINI_TITLE), [])

    def test_glance_entry_toggles(self):
        program, _ = self.start()
        glance = self.world.open_from_tray(program, "لمحة اليوم", GLANCE_TITLE)
        self.assertEqual((glance.x, glance.y), GLANCE_AT)
        self.world.tray_click(program, "لمحة اليوم")
        self.world.wait_viewable(glance, False)
        self.world.tray_click(program, "لمحة اليوم")
        self.world.wait_viewable(glance, True)
        self.assertEqual(len(self.world.windows(program, GLANCE_TITLE)), 1)

    def test_mini_entry_toggles_and_keeps_the_users_place(self):
        program, _ = self.start()
        self.world.tray_click(program, "نافذة مصغّرة فوق النوافذ")
        mini = self.world.wait_for_window(program, MINI_TITLE, viewable=True)
        self.assertEqual((mini.x, mini.y, mini.width, mini.height), (*MINI_AT, 440, 252))
        # The user moves it; hidden and shown again it stays there.
        self.world.run_command(["xdotool", "windowmove", "--sync", str(mini.id), "100", "200"])
        self.world.tray_click(program, "نافذة مصغّرة فوق النوافذ")
        self.world.wait_viewable(mini, False)
        self.world.tray_click(program, "نافذة مصغّرة فوق النوافذ")
        again = self.world.wait_viewable(mini, True)
        self.assertEqual((again.x, again.y, again.width, again.height), (100, 200, 440, 252))

    def test_autostart_entry_switches_start_at_login(self):
        program, _ = self.start()
        entry = self.autostart_entry()
        self.assertFalse(os.path.exists(entry))

        self.world.tray_click(program, AUTOSTART)
        harness.wait_until(lambda: os.path.exists(entry), 10, "the autostart entry")
        with open(entry) as f:
            lines = f.read().splitlines()
        exec_lines = [line for line in lines if line.startswith("Exec=")]
        self.assertEqual(len(exec_lines), 1, lines)
        self.assertIn(harness.BINARY, exec_lines[0])
        self.assertTrue(exec_lines[0].endswith(" --hidden"), exec_lines[0])
        harness.wait_until(lambda: dict(self.menu(program))[AUTOSTART] is True, 10,
                           "the check mark to be set")

        self.world.tray_click(program, AUTOSTART)
        harness.wait_until(lambda: not os.path.exists(entry), 10, "the entry to be removed")
        harness.wait_until(lambda: dict(self.menu(program))[AUTOSTART] is False, 10,
                           "the check mark to be cleared")

        # Switched on again, the next run starts with the check mark set.
        self.world.tray_click(program, AUTOSTART)
        harness.wait_until(lambda: os.path.exists(entry), 10, "the autostart entry")
        self.quit(program)
        program, _ = self.start()
        self.assertEqual(dict(self.menu(program))[AUTOSTART], True)

    def test_quit_ends_the_program_and_saves_the_main_window_geometry_only(self):
        program, _ = self.start()
        # The widget windows exist, so that their geometry would be saved if it were not
        # left out.
        self.open_both_widgets(program)
        self.quit(program)
        self.assertNotIn(harness.APP_ID, self.world.bus_names())
        path = os.path.join(self.world.home, ".config", harness.APP_ID, ".window-state.json")
        self.assertTrue(os.path.isfile(path), "no .window-state.json after quitting")
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual(sorted(saved), ["main"])

    def test_icon_clicks(self):
        program, main = self.start("--hidden")
        name, path = self.world.tray_item(program)

        def call(method):
            self.world.gdbus("--dest", name, "--object-path", path, "--method",
                             "org.kde.StatusNotifierItem." + method, "0", "0")
        # Another button does nothing; the primary click brings the main window. The icon's
        # clicks are handled in order with hand-overs: one handled after the click (the mini
        # link shows the mini window alone) ends the watch.
        x = self.world.xclient()
        x.watch_startup_messages()
        x.watch_maps(main.id)
        call("SecondaryActivate")
        self.world.run_again_fenced("lumra://mini")
        self.assertNotIn(("map", main.id), x.log(), "shown by another button")
        self.assertFalse(self.world.window(main.id).viewable, "shown by another button")
        call("Activate")
        self.world.wait_viewable(main, True)
