"""Widget windows placed inside the work area that the window manager leaves free beside a
dock, on the main window's monitor, and the glance window's focus rule."""
import unittest

import harness
from harness import GLANCE_TITLE, MINI_TITLE, SCREEN

MARGIN = 8
GLANCE = (380, 320)
MINI = (440, 252)


class WidgetPlacement(harness.ProgramTest):
    world_options = {"wm": True}

    def wait_for_work_area(self, area):
        harness.wait_until(lambda: self.world.work_area() == area, 10,
                           f"the work area {area} (now {self.world.work_area()})")
        return area

    def shrink_work_area(self, **struts):
        self.world.xclient().dock(screen=SCREEN, **struts)
        width = SCREEN[0] - struts.get("left", 0) - struts.get("right", 0)
        height = SCREEN[1] - struts.get("top", 0) - struts.get("bottom", 0)
        return self.wait_for_work_area((struts.get("left", 0), struts.get("top", 0), width,
                                        height))

    def open_widgets(self):
        program, _ = self.world.launch_shown()
        # The mini window first: showing it must not take the focus from the glance window.
        mini = self.world.open_by_link(program, "lumra://mini", MINI_TITLE)
        glance = self.world.open_by_link(program, "lumra://glance", GLANCE_TITLE)
        return glance, mini

    def test_inside_a_work_area_smaller_than_the_screen(self):
        x, y, w, h = self.shrink_work_area(left=30, top=40, right=100, bottom=60)
        glance, mini = self.open_widgets()
        self.assertEqual((glance.x, glance.y, glance.width, glance.height),
                         (x + w - GLANCE[0] - MARGIN, y + MARGIN, *GLANCE))
        self.assertEqual((mini.x, mini.y, mini.width, mini.height),
                         (x + w - MINI[0] - MARGIN, y + h - MINI[1] - MARGIN, *MINI))


class WorkAreaRules(harness.ProgramTest):
    """The placement rules exactly, against a work area announced without a window manager
    (a window manager would push a window that sticks out back inside)."""

    def test_work_area_too_small_for_the_margin(self):
        # Narrower than the glance window plus its margin and lower than the mini window plus
        # its margin: both at the work area's left edge, the mini window at its top.
        self.world.xclient().announce_work_area(300, 200, 384, 255)
        program, _ = self.world.launch_shown()
        mini = self.world.open_by_link(program, "lumra://mini", MINI_TITLE)
        self.assertEqual((mini.x, mini.y), (300, 200))
        glance = self.world.open_by_link(program, "lumra://glance", GLANCE_TITLE)
        self.assertEqual((glance.x, glance.y), (300, 208))

        # The glance window is placed anew at every opening, the mini window only once.
        self.world.xclient().announce_work_area(0, 40, 1800, 1000)
        for window in (glance, mini):
            self.world.request_close(window)
            self.world.wait_viewable(window, False)
        self.assertEqual(self.world.run_again("lumra://mini", timeout=15).returncode, 0)
        mini = self.world.wait_viewable(mini, True)
        self.assertEqual(self.world.run_again("lumra://glance", timeout=15).returncode, 0)
        glance = self.world.wait_viewable(glance, True)
        self.assertEqual((glance.x, glance.y), (1800 - GLANCE[0] - MARGIN, 40 + MARGIN))
        self.assertEqual((mini.x, mini.y), (300, 200))


class GlanceFocus(harness.ProgramTest):
    world_options = {"wm": True}

    def open_glance(self):
        program, main = self.world.launch_shown()
        glance = self.world.open_by_link(program, "lumra://glance", GLANCE_TITLE)
        harness.wait_until(lambda: self.world.active_window() == glance.id, 10,
                           "the glance window to have the focus")
        return program, main, glance

    def test_glance_hides_when_another_window_is_activated(self):
        program, main, glance = self.open_glance()
        self.world.activate(main)
        self.world.wait_viewable(glance, False)
        # Opened again it shows and takes the focus; losing it again hides it again.
        self.assertEqual(self.world.run_again("lumra://glance", timeout=15).returncode, 0)
        self.world.wait_viewable(glance, True)
        harness.wait_until(lambda: self.world.active_window() == glance.id, 10,
                           "the glance window to have the focus again")
        self.world.activate(main)
        self.world.wait_viewable(glance, False)

    # The mini window is shown without taking the input focus, so a focused glance window
    # stays open.
    def test_opening_the_mini_window_leaves_the_glance_open(self):
        program, main, glance = self.open_glance()
        mini = self.world.open_by_link(program, "lumra://mini", MINI_TITLE)
        self.assertEqual(self.world.active_window(), glance.id)
        self.assertTrue(self.world.window(glance.id).viewable)
        self.assertTrue(self.world.window(mini.id).viewable)
