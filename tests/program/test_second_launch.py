"""Second launches: the new process hands its arguments to the running one and ends with 0;
the running one opens the widget a link names, or brings its main window forward."""
import harness
from harness import GLANCE_TITLE, MAIN_TITLE, MINI_TITLE, SCREEN

MARGIN = 8
GLANCE = (380, 320)
MINI = (440, 252)
# Without a window manager the work area is the whole screen.
GLANCE_AT = (SCREEN[0] - GLANCE[0] - MARGIN, MARGIN)
MINI_AT = (SCREEN[0] - MINI[0] - MARGIN, SCREEN[1] - MINI[1] - MARGIN)


def geometry(window):
    return (window.x, window.y, window.width, window.height)


class SecondLaunch(harness.ProgramTest):
    def start(self, *args):
        program = self.world.launch(*args)
        main = self.world.wait_for_window(program, MAIN_TITLE)
        self.world.wait_for_app_name(program)
        return program, main

    def second(self, *args, env=None):
        """A second launch; it must hand over and end with 0 at once (15 s is a hang)."""
        done = self.world.run_again(*args, timeout=15, env=env)
        self.assertEqual(done.returncode, 0, f"second launch {args}: {done.stderr}")
        return done

    def test_mini_link_opens_the_mini_window_at_the_bottom_right(self):
        program, main = self.start()
        self.second("lumra://mini")
        mini = self.world.wait_for_window(program, MINI_TITLE, viewable=True)
        self.assertEqual(geometry(mini), (*MINI_AT, *MINI))
        self.assertTrue(self.world.window(main.id).viewable)
        self.assertTrue(program.running(), program.stderr())

    def test_glance_link_opens_the_glance_window_and_never_hides_it(self):
        # The one link of the launch is handled twice (new-URL event and directly), and again
        # by a later launch: each time it opens or focuses, never toggles.
        # Each launch is fenced: its whole hand-over has been handled when it returns.
        program, _ = self.start()
        self.world.run_again_fenced("lumra://glance")
        glance = self.world.wait_for_window(program, GLANCE_TITLE, viewable=True)
        self.assertEqual(geometry(glance), (*GLANCE_AT, *GLANCE))
        x = self.world.xclient()
        x.watch_maps(glance.id)
        self.world.run_again_fenced("lumra://glance")
        self.assertEqual([e for e in x.log() if e[0] != "startup"], [])
        self.assertTrue(self.world.window(glance.id).viewable)
        self.assertEqual(len(self.world.windows(program, GLANCE_TITLE)), 1)

    def test_several_links_are_each_handled(self):
        program, _ = self.start()
        self.second("lumra://mini/", "lumra://glance//")
        mini = self.world.wait_for_window(program, MINI_TITLE, viewable=True)
        glance = self.world.wait_for_window(program, GLANCE_TITLE, viewable=True)
        self.assertEqual(geometry(mini), (*MINI_AT, *MINI))
        self.assertEqual(geometry(glance), (*GLANCE_AT, *GLANCE))

    def test_main_window_brought_back(self):
        # Started hidden; each launch below shows the main window, which is then closed
        # (hidden) again before the next.
        program, main = self.start("--hidden")
        cases = [
            ((), "no argument"),
            (("lumra://today",), "a link to a page of the web client"),
            (("lumra://MINI",), "the mini link in capitals is just a page link"),
            (("lumra://",), "the bare prefix"),
            (("--flag", "lumra://vision"), "a link among other arguments"),
        ]
        for args, why in cases:
            with self.subTest(why, args=args):
                self.assertFalse(self.world.window(main.id).viewable)
                self.second(*args)
                self.world.wait_viewable(main, True)
                self.world.request_close(main)
                self.world.wait_viewable(main, False)
        self.assertEqual(self.world.windows(program, MINI_TITLE), [],
                         "a link that is not exactly lumra://mini built the mini window")
        self.assertTrue(program.running(), program.stderr())

    def test_the_running_instance_ends_the_start_up_of_a_second_launch(self):
        # A launch from the desktop carries a start-up identifier, and the desktop shows it as
        # busy until the launch says it is done. A second launch ends without a window of its
        # own, so the running instance, which shows the window, must say it.
        # The main window is shown already, so nothing but the hand-over can say it.
        program, main = self.start()
        self.world.wait_viewable(main, True)
        x = self.world.xclient()
        x.watch_startup_messages()
        launch = "lumra-launch-1_TIME4242"
        self.second(env={"DESKTOP_STARTUP_ID": launch})
        ended = f'remove: ID="{launch}"'
        harness.wait_until(lambda: ended in x.startup_messages(), 10,
                           f"{ended} from the running instance")
        # A later launch without one ends no start-up: the next launch's is the first to end.
        before = len(x.startup_messages())
        self.second()
        fence = self.world.run_again_fenced()
        ended = [m for m in x.startup_messages()[before:] if m != f'remove: ID="{fence}"']
        self.assertEqual(ended, [])
        self.assertTrue(program.running(), program.stderr())

    def test_start_with_the_mini_link(self):
        # A first launch with a link handles it itself: the mini window opens at start.
        program = self.world.launch("lumra://mini")
        mini = self.world.wait_for_window(program, MINI_TITLE, viewable=True)
        self.assertEqual(geometry(mini), (*MINI_AT, *MINI))
        self.world.wait_for_window(program, MAIN_TITLE, viewable=True)
