"""The lumra: scheme registered with the desktop at every start, so that the desktop's own
link opener reaches the running program."""
import os

import harness
from harness import MAIN_TITLE

STALE = """[Desktop Entry]
Type=Application
Name=Lumra
Exec=/nonexistent/old-lumra %u
MimeType=x-scheme-handler/lumra;
"""


class DesktopEntry(harness.ProgramTest):
    def test_xdg_open_reaches_the_running_program(self):
        applications = os.path.join(self.world.home, ".local", "share", "applications")
        os.makedirs(applications)
        entry = os.path.join(applications, harness.APP_ID + ".desktop")
        with open(entry, "w") as f:  # left by an older install elsewhere: renewed at start
            f.write(STALE)

        program = self.world.launch("--hidden")
        main = self.world.wait_for_window(program, MAIN_TITLE, viewable=False)

        def registered():
            try:
                query = self.world.run_command(["xdg-mime", "query", "default",
                                                "x-scheme-handler/lumra"])
                with open(entry) as f:
                    text = f.read()
            except (harness.HarnessError, OSError):
                return None
            return query.strip() == harness.APP_ID + ".desktop" and harness.BINARY in text and text
        text = harness.wait_until(registered, 20, "the lumra: scheme registration", interval=0.2)
        exec_line = [line for line in text.splitlines() if line.startswith("Exec=")]
        self.assertEqual(len(exec_line), 1, text)
        self.assertTrue(exec_line[0].endswith(" %u"), exec_line[0])
        self.assertIn("MimeType=x-scheme-handler/lumra;", text.splitlines())

        opened = self.world.xdg_open("lumra://today")
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.world.wait_viewable(main, True)
        self.assertTrue(program.running(), program.stderr())
