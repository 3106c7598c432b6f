"""Start-up with files of the program's that are not what they should be: a link to a device,
a FIFO, a huge file. The main window and the tray still come, the session file gets its
diagnostic line, and the program ends normally."""
import os

import harness
from harness import MAIN_TITLE

QUIT = "اقفل لومرا"
READ_FAILED = "lumra session file read failed: "
NOT_REGULAR = "not a regular file"
TOO_LARGE = "File too large"
# A start that reads none of these files shows its window in a few seconds even under the
# sanitizers; a read that waits on one never shows it.
WINDOW_WAIT = 20


def link_to_zero(path):
    os.symlink("/dev/zero", path)


def fifo(path):
    os.mkfifo(path, 0o600)


def huge(path):
    with open(path, "wb") as f:
        f.truncate(300 << 20)  # sparse: costs no disk


def some_bytes(path):
    with open(path, "wb") as f:
        f.write(os.urandom(40))  # long enough to be read on to the key


class StartFiles(harness.ProgramTest):
    def paths(self):
        home = self.world.home
        data = os.path.join(home, ".local/share", harness.APP_ID)
        config = os.path.join(home, ".config")
        return {
            "session.bin": os.path.join(data, "session.bin"),
            "session.key": os.path.join(data, "session.key"),
            "window state": os.path.join(config, harness.APP_ID, ".window-state.json"),
            "autostart": os.path.join(config, "autostart", "Lumra.desktop"),
        }

    def test_bad_files_never_hold_the_start(self):
        # Each start has one bad session file, and the window-state file and the autostart
        # entry bad in another way.
        cases = [
            ({"session.bin": link_to_zero, "window state": fifo, "autostart": huge},
             NOT_REGULAR),
            ({"session.bin": fifo, "window state": huge, "autostart": link_to_zero},
             NOT_REGULAR),
            ({"session.bin": huge, "window state": link_to_zero, "autostart": fifo},
             TOO_LARGE),
            ({"session.bin": some_bytes, "session.key": fifo}, NOT_REGULAR),
        ]
        paths = self.paths()
        for files, cause in cases:
            names = ", ".join(f"{name} {make.__name__}" for name, make in files.items())
            with self.subTest(names):
                for path in paths.values():
                    if os.path.lexists(path):
                        os.remove(path)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                for name, make in files.items():
                    make(paths[name])

                program = self.world.launch()
                try:
                    self.world.wait_for_window(program, MAIN_TITLE, viewable=True,
                                               timeout=WINDOW_WAIT)
                    self.world.tray_item(program, timeout=WINDOW_WAIT)
                except harness.HarnessError as e:
                    program.stop()  # the next start must not find it holding the name
                    self.fail(f"{e}\n{program.stderr()}")
                lines = [line for line in program.stderr().splitlines()
                         if line.startswith(READ_FAILED)]
                self.assertEqual(lines, [READ_FAILED + cause], program.stderr())

                self.world.tray_click(program, QUIT)
                self.assertEqual(program.wait(15), 0, program.stderr())
