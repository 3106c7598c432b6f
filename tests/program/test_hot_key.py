"""The quick-add hot key Ctrl+Shift+Space, pressed on the display while the program runs in
the background, and a start while another program already holds that key."""
import harness
from harness import MAIN_TITLE

NOT_REGISTERED = "quick-add shortcut not registered: "


class HotKey(harness.ProgramTest):
    def start_hidden(self):
        program = self.world.launch("--hidden")
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=False)
        self.world.tray_item(program)  # the setup step has run to its end
        return program, main

    def test_pressing_the_key_shows_the_main_window(self):
        program, main = self.start_hidden()
        self.world.key("ctrl+shift+space")
        self.world.wait_viewable(main, True)
        self.assertNotIn(NOT_REGISTERED, program.stderr())
        # Closed again, the key brings it back again.
        self.world.request_close(main)
        self.world.wait_viewable(main, False)
        self.world.key("ctrl+shift+space")
        self.world.wait_viewable(main, True)

    def test_key_held_by_another_program(self):
        self.world.xclient().grab_quick_add_key()
        program, main = self.start_hidden()
        lines = [line for line in program.stderr().splitlines() if NOT_REGISTERED in line]
        self.assertEqual(len(lines), 1, program.stderr())
        self.assertTrue(lines[0].startswith(NOT_REGISTERED) and len(lines[0]) > len(NOT_REGISTERED),
                        f"the line carries no cause: {lines[0]!r}")
        # Otherwise a normal start: the hidden main window, the tray, and its quick-add entry.
        self.assertFalse(self.world.window(main.id).viewable)
        self.world.tray_click(program, "مهمة جديدة")
        self.world.wait_viewable(main, True)
        self.assertTrue(program.running(), program.stderr())
