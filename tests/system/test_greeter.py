"""The real kelpdm-greeter on Xvfb against kelpdmd --test-mode, driven by xdotool and checked
on screenshots: layout, background, logins, Escape, failures, pointer shapes, focus, exposure
and the caret's blink, also of a text longer than the panel.

Pointer shapes are read back with XFixes GetCursorImage (Xvfb draws no cursor into
screenshots): the shape under the pointer is compared with the cursor-font glyphs shown on a
window of the test's own before the greeter starts.
"""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import kelpdm_system as ks
import kelpdm_x11 as kx

GREETER = os.environ.get("KELPDM_GREETER", "")
CONFIG = "/etc/kelpdm/greeter.toml"
SOLID = (30, 30, 40)
SOLID_CONFIG = '[kelpbg]\nenabled = false\nfallback = "/nonexistent/wallpaper.png"\n'


class Greeter(ks.LoggedProcess):
    """One kelpdm-greeter run on a display, its output in files."""

    name = "kelpdm-greeter"

    def __init__(self, display, env=None, new_session=False):
        self.dir = tempfile.mkdtemp(prefix="greeter-", dir=os.environ["KELPDM_SCRATCH"])
        full_env = dict(os.environ, DISPLAY=display, KELPDM_LOG="debug", NO_COLOR="1",
                        HOME="/root")
        full_env.pop("XDG_RUNTIME_DIR", None)
        full_env.update(env or {})
        self.stdout = open(os.path.join(self.dir, "stdout"), "w+b")
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+b")
        self.proc = subprocess.Popen([GREETER], env=full_env, stdout=self.stdout,
                                     stderr=self.stderr, start_new_session=new_session)

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()


class Layout:
    """Where the widgets must be for a primary monitor of the whole screen, worked out from
    the layout table independently of the program."""

    def __init__(self, width, height, users):
        self.cx, self.cy = width / 2, height / 2
        cx, cy = self.cx, self.cy
        self.panel = (cx - 200, cy - 160, 400, 320)
        self.username_box = (cx - 170, cy - 60, 340, 40)
        self.password_box = (cx - 170, cy + 10, 340, 40)
        self.button = (cx - 60, cy + 115, 120, 36)
        self.session_box = (cx - 100, cy + 180, 200, 40)
        self.power = [(width - 192 + 60 * i, height - 72, 48, 48) for i in range(3)]
        n = len(users)
        row_x = cx - (n * 88 - 24) / 2 if n else cx
        self.user_items = [(row_x + i * 88, cy - 280, 64, 64) for i in range(n)]
        self.users = users

    def shows_error(self, shot):
        """Whether the form shows a message in the error colour (1.0, 0.3, 0.3) under the
        password box."""
        x, y, _, _ = self.panel
        top = int(y + 240)
        return any(shot.pixel(px, py)[0] > 150 and shot.pixel(px, py)[1] < 110
                   for px in range(int(x) + 30, int(x) + 300) for py in range(top, top + 18, 2))

    @staticmethod
    def centre(rect):
        x, y, w, h = rect
        return x + w / 2, y + h / 2


def user_names():
    c = ks.Client()
    try:
        return [u["name"] for u in c.request({"type": "list_users"})["users"]]
    finally:
        c.close()


class GreeterTestCase(unittest.TestCase):
    width, height = 1920, 1080

    @classmethod
    def setUpClass(cls):
        cls.xvfb = kx.Xvfb(cls.width, cls.height)
        cls.x = kx.XClient(cls.xvfb.display)
        cls.shapes = {name: cls.x.glyph_shape(glyph) for name, glyph in
                      (("arrow", kx.XClient.GLYPH_ARROW), ("ibeam", kx.XClient.GLYPH_IBEAM),
                       ("hand", kx.XClient.GLYPH_HAND))}

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.xvfb.close()

    def setUp(self):
        # Power requests reach no system bus: nothing here can switch the machine off.
        self.daemon = ks.Daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/no-such-bus"})
        self.addCleanup(self.daemon.close)
        self.layout = Layout(self.width, self.height, user_names())

    def start_greeter(self, config=SOLID_CONFIG, env=None):
        with open(CONFIG, "w") as f:
            f.write(config)
        self.xdotool("mousemove", 5, 5)
        before = self.x.focus()
        g = Greeter(self.xvfb.display, env)
        self.addCleanup(g.close)
        g.wait_for_log("Entering main loop", 15)
        # The window takes the focus at its creation; xdotool's keys go where the focus is.
        self.window = kx.wait_for(lambda: self.x.focus() not in (before, 0, 1) and self.x.focus(),
                                  what="the greeter's focus")
        kx.wait_for(lambda: self.shot().pixel(*Layout.centre(self.layout.button)) != (0, 0, 0),
                    what="the first frame")
        return g

    def shot(self):
        return kx.Screenshot(self.xvfb.display)

    def xdotool(self, *args):
        return kx.xdotool(self.xvfb.display, *args)

    def click(self, x, y):
        self.xdotool("mousemove", int(x), int(y), "click", 1)

    def keep_on_failure(self, shot, name):
        path = os.path.join(tempfile.gettempdir(), f"kelpdm-{name}-{os.getpid()}.png")
        shot.save_png(path)
        return path

    def assert_layout(self, shot, background=SOLID):
        """Each widget inks just inside its rectangle and leaves the background 3 pixels
        outside it, at the middle of each side (corners are rounded)."""
        problems = []

        def inside_and_out(name, rect, out=3, inset=3):
            x, y, w, h = rect
            mx, my = x + w / 2, y + h / 2
            for px, py, qx, qy in ((x + inset, my, x - out, my), (x + w - inset, my, x + w + out, my),
                                   (mx, y + inset, mx, y - out), (mx, y + h - inset, mx, y + h + out)):
                if kx.close_to(shot.pixel(px, py), background):
                    problems.append(f"{name}: ({px}, {py}) shows the background")
                if not kx.close_to(shot.pixel(qx, qy), background):
                    problems.append(f"{name}: ({qx}, {qy}) is {shot.pixel(qx, qy)}, "
                                    f"not the background")

        inside_and_out("panel", self.layout.panel)
        inside_and_out("session box", self.layout.session_box, inset=2)
        for i, rect in enumerate(self.layout.power):
            inside_and_out(f"power button {i}", rect, inset=2)
        # The user pictures are circles in their squares with the selected one ringed; between
        # two squares and beside the row lies the background.
        for i, (x, y, w, h) in enumerate(self.layout.user_items):
            if kx.close_to(shot.pixel(x + w / 2, y + h / 2), background):
                problems.append(f"user {i}: no picture at its centre")
        if self.layout.user_items:
            x, y, w, h = self.layout.user_items[0]
            if not kx.close_to(shot.pixel(x - 6, y + h / 2), background):
                problems.append("something left of the user row")
            x, y, w, h = self.layout.user_items[-1]
            if not kx.close_to(shot.pixel(x + w + 6, y + h / 2), background):
                problems.append("something right of the user row")
            if len(self.layout.user_items) > 1 and not kx.close_to(
                    shot.pixel(x - 12, y + h / 2), background):
                problems.append("the gap between two users is not empty")
        # The login button and both field boxes are opaque on the panel.
        panel_colour = shot.pixel(self.layout.panel[0] + 5, self.layout.cy)
        for name, rect in (("login button", self.layout.button),
                           ("user-name box", self.layout.username_box),
                           ("password box", self.layout.password_box)):
            x, y, w, h = rect
            if kx.close_to(shot.pixel(x + 3, y + h / 2), panel_colour, 4):
                problems.append(f"{name}: left edge not drawn")
            if not kx.close_to(shot.pixel(x - 4, y + h / 2), panel_colour, 4):
                problems.append(f"{name}: drawn beyond its left edge")
        if problems:
            path = self.keep_on_failure(shot, "layout")
            self.fail("\n".join(problems) + f"\n(screenshot: {path})")


class GreeterAt1080p(GreeterTestCase):
    width, height = 1920, 1080

    def select_test_user(self):
        i = self.layout.users.index(ks.TEST_USER)
        self.click(*Layout.centre(self.layout.user_items[i]))
        self.xdotool("mousemove", 5, 5)

    def password_box_has_text(self, shot):
        # Bullets are drawn in the primary text colour, right of where the caret stands at an
        # empty field.
        x, y, w, h = self.layout.password_box
        return any(min(shot.pixel(px, py)) > 180
                   for px in range(int(x) + 20, int(x + w) - 10, 2)
                   for py in range(int(y) + 12, int(y + h) - 12, 2))

    def test_widgets_stand_at_their_places_on_the_solid_background(self):
        self.start_greeter()
        shot = self.shot()
        self.assert_layout(shot)
        self.assertEqual(shot.pixel(40, 40), SOLID)
        self.assertEqual(shot.pixel(self.width - 1, 0), SOLID)

    def test_the_real_password_logs_in_and_the_greeter_fades_out(self):
        g = self.start_greeter()
        self.select_test_user()
        self.xdotool("type", "--delay", 15, ks.TEST_PASSWORD)
        self.xdotool("key", "Return")
        # The first session is preselected; its command is split into words.
        self.daemon.wait_for_log(f"Session start requested username={ks.TEST_USER} "
                                 'cmd=["alpha-session", "--flag"] session_type=x11', 20)
        self.assertEqual(g.wait(10), 0, g.errors())
        log = g.log()
        for line in ("Creating auth session username=kelpsys", "Authentication successful",
                     "Session started, beginning fade transition",
                     "Fade complete, exiting greeter"):
            self.assertIn(line, log)
        self.assertNotIn(ks.TEST_PASSWORD, log + self.daemon.log())

    def test_a_wrong_password_shows_the_daemons_text_and_empties_the_field(self):
        g = self.start_greeter()
        self.select_test_user()
        self.xdotool("type", "--delay", 15, "wrong-password")
        kx.wait_for(lambda: self.password_box_has_text(self.shot()), what="the typed bullets")
        self.xdotool("key", "Return")
        g.wait_for_log("Authentication failed message=Authentication failed: PAM authentication "
                       "failed", 20)
        shot = kx.wait_for(
            lambda: (lambda s: s if self.layout.shows_error(s) else None)(self.shot()),
            what="the error text")
        self.assertFalse(self.password_box_has_text(shot), self.keep_on_failure(shot, "wrong"))
        self.assertIsNone(g.proc.poll())
        # The user may try again: the next attempt starts with create_session anew.
        self.xdotool("type", "--delay", 15, ks.TEST_PASSWORD)
        self.xdotool("key", "Return")
        self.daemon.wait_for_log(f"Session start requested username={ks.TEST_USER}", 20)
        self.assertEqual(g.wait(10), 0)

    def test_a_session_chosen_from_the_list_is_the_one_started(self):
        g = self.start_greeter()
        sx, sy, sw, sh = self.layout.session_box
        self.click(*Layout.centre(self.layout.session_box))
        # The list opens upwards: two rows of 40 ending 4 pixels above the box; the second
        # row (Beta) lies below the login button.
        beta = (sx + sw / 2, sy - 4 - 20)
        kx.wait_for(lambda: self.shot().pixel(sx + 20, sy - 30) != self.shot().pixel(40, 40),
                    what="the open list")
        self.click(*beta)
        g.wait_for_log('Session selected session=Some(SessionInfo { id: "beta"')
        self.select_test_user()
        self.xdotool("type", "--delay", 15, ks.TEST_PASSWORD)
        self.xdotool("key", "Return")
        self.daemon.wait_for_log(f"Session start requested username={ks.TEST_USER} "
                                 'cmd=["beta-session"] session_type=wayland', 20)
        self.assertEqual(g.wait(10), 0)

    def test_with_reduce_motion_the_greeter_ends_right_after_the_login(self):
        g = self.start_greeter(SOLID_CONFIG + "[accessibility]\nreduce_motion = true\n")
        self.select_test_user()
        self.xdotool("type", "--delay", 15, ks.TEST_PASSWORD)
        self.xdotool("key", "Return")
        self.assertEqual(g.wait(20), 0, g.errors())
        self.assertIn("Fade complete, exiting greeter", g.log())

    def test_escape_ends_the_greeter_with_status_0(self):
        g = self.start_greeter()
        self.xdotool("key", "Escape")
        self.assertEqual(g.wait(10), 0, g.errors())
        self.assertIn("Escape pressed, exiting", g.log())

    def test_pointer_shapes_follow_what_is_under_the_pointer(self):
        self.start_greeter()
        L = self.layout
        cases = [("user-name box", Layout.centre(L.username_box), "ibeam"),
                 ("password box", Layout.centre(L.password_box), "ibeam"),
                 ("login button", Layout.centre(L.button), "hand"),
                 ("session box", Layout.centre(L.session_box), "hand"),
                 ("shutdown button", Layout.centre(L.power[2]), "hand"),
                 ("user row", Layout.centre(L.user_items[0]), "hand"),
                 ("panel", (L.panel[0] + 10, L.cy), "arrow"),
                 ("background", (40, 40), "arrow"),
                 ("back on a field", Layout.centre(L.password_box), "ibeam")]
        for name, (px, py), expected in cases:
            self.xdotool("mousemove", int(px), int(py))
            kx.wait_for(lambda: self.x.cursor_shape() == self.shapes[expected], 10,
                        what=f"the {expected} over the {name}")

    def test_a_hovered_power_button_shows_its_tooltip_and_a_click_asks_the_daemon(self):
        g = self.start_greeter()
        x, y, w, h = self.layout.power[2]
        # Inside the tooltip's box, under its text: its bottom edge lies 8 pixels above.
        inside = (x + w / 2, y - 10)
        self.assertEqual(self.shot().pixel(*inside), SOLID)
        self.xdotool("mousemove", int(x + w / 2), int(y + h / 2))
        kx.wait_for(lambda: self.shot().pixel(*inside) != SOLID, what="the tooltip")
        self.xdotool("click", 1)
        g.wait_for_log("Shutdown requested")
        g.wait_for_log("Power action failed message=Shutdown failed: Failed to connect to system "
                       "D-Bus")
        self.assertIsNone(g.proc.poll())

    def test_the_focus_is_taken_back_from_another_client(self):
        self.start_greeter()
        other = self.x.create_window(0, 0, 50, 50)
        self.addCleanup(self.x.destroy_window, other)
        self.x.set_focus(other)
        kx.wait_for(lambda: self.x.focus() == self.window, 10, what="the focus back")
        # And typing reaches the greeter again.
        self.xdotool("type", "abc")
        kx.wait_for(lambda: self.password_box_has_text(self.shot()), what="typed bullets")

    def test_an_exposed_part_is_painted_again(self):
        self.start_greeter()
        before = self.shot()
        x, y, w, h = (int(v) for v in self.layout.panel)
        cover = self.x.create_window(x - 40, y - 40, w + 80, h + 80)
        kx.wait_for(lambda: self.shot().pixel(x + 10, y + 100) == (255, 255, 255),
                    what="the covering window")
        self.x.destroy_window(cover)
        caret = self.caret_bounds()

        def repainted():
            after = self.shot()
            bounds = before.diff_bounds(after)
            return bounds is None or self.within(bounds, caret)
        kx.wait_for(repainted, 10, what="the panel painted again")

    def caret_bounds(self):
        x, y, w, h = self.layout.password_box
        return (x - 3, y - 3, x + w + 3, y + h + 3)

    @staticmethod
    def within(bounds, outer):
        return (bounds[0] >= outer[0] and bounds[1] >= outer[1] and bounds[2] <= outer[2]
                and bounds[3] <= outer[3])

    def test_the_caret_blinks_and_nothing_else_changes(self):
        self.start_greeter()
        caret = self.caret_bounds()
        # Screenshots in a row until the caret has changed twice (on and off); a slow
        # screenshot only means fewer of them.
        changes = []
        previous = self.shot()
        deadline = time.monotonic() + 8
        while len(changes) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
            current = self.shot()
            bounds = previous.diff_bounds(current)
            if bounds is not None:
                changes.append(bounds)
            previous = current
        self.assertGreaterEqual(len(changes), 2, "the caret did not blink")
        for c in changes:
            self.assertTrue(self.within(c, caret), f"{c} changed outside {caret}")


    def field_rows(self, shot):
        """The pixels of the password box's rows, across the whole screen: the caret and a long
        text run past the panel's edge."""
        _, y, _, h = self.layout.password_box
        return b"".join(shot.row(r) for r in range(int(y) - 4, int(y + h) + 4))

    def test_a_long_password_blinks_as_a_full_redraw_shows_it(self):
        """Each look of the blinking caret, past the panel's right edge, is what a full redraw
        of the same state shows: the redraws forced by covering the whole screen for a moment
        land in either blink phase and must match one of the two looks."""
        self.start_greeter()
        self.select_test_user()
        self.xdotool("type", "--delay", 5, "x" * 45)
        panel_right = self.layout.panel[0] + self.layout.panel[2]
        _, y, _, h = self.layout.password_box

        def bullets_past_the_panel():
            shot = self.shot()
            return any(min(shot.pixel(px, y + h / 2)) > 180
                       for px in range(int(panel_right) + 10, int(panel_right) + 60))
        kx.wait_for(bullets_past_the_panel, what="bullets past the panel's edge")
        looks = set()
        deadline = time.monotonic() + 8
        while len(looks) < 2 and time.monotonic() < deadline:
            looks.add(self.field_rows(self.shot()))
            time.sleep(0.1)
        self.assertEqual(len(looks), 2, "the caret did not blink")
        centre = Layout.centre(self.layout.panel)
        for i in range(6):
            cover = self.x.create_window(0, 0, self.width, self.height)
            kx.wait_for(lambda: self.shot().pixel(*centre) == (255, 255, 255),
                        what="the covering window")
            self.x.destroy_window(cover)
            # The server clears the uncovered window to black; the bottom-right pixel comes with
            # the frame's last upload.
            last = (self.width - 1, self.height - 1)
            shot = kx.wait_for(
                lambda: (lambda s: s if kx.close_to(s.pixel(*last), SOLID) else None)(self.shot()),
                what="the screen drawn again")
            self.assertTrue(self.field_rows(shot) in looks,
                            f"redraw {i} shows neither look of the blink: "
                            + self.keep_on_failure(shot, "long-password"))
            time.sleep(0.23)  # the next redraw in another phase of the blink, most likely

class GreeterAt1280x1024(GreeterTestCase):
    width, height = 1280, 1024

    def test_widgets_stand_at_their_places(self):
        self.start_greeter()
        self.assert_layout(self.shot())

    def test_a_wallpaper_is_shown_blurred_and_darkened(self):
        wallpaper = kx.scratch_file(".png")
        half = self.width // 2
        subprocess.run([kx.CONVERT, "-size", f"{half}x{self.height}", "xc:#ff0000", "-size",
                        f"{half}x{self.height}", "xc:#0000ff", "+append", wallpaper], check=True)
        g = self.start_greeter(f'[kelpbg]\nenabled = false\nfallback = "{wallpaper}"\n'
                               "[visual]\nblur_radius = 25.0\nbrightness = 0.6\n")
        self.assertIn(f"Loaded background image path={wallpaper}", g.log())
        shot = self.shot()
        # Far from the edge between the halves: the colours at 60 %.
        self.assertTrue(kx.close_to(shot.pixel(60, 60), (153, 0, 0), 3), shot.pixel(60, 60))
        self.assertTrue(kx.close_to(shot.pixel(self.width - 60, 60), (0, 0, 153), 3))
        # At the edge they are mixed, and 40 pixels away still a little: blurred, not cut.
        r, g_, b = shot.pixel(half, 60)
        self.assertTrue(40 < r < 115 and 40 < b < 115 and g_ == 0, (r, g_, b))
        r, g_, b = shot.pixel(half - 40, 60)
        self.assertTrue(r > b >= 3, (r, g_, b))

    def test_a_missing_wallpaper_gives_the_solid_colour_with_a_warning(self):
        g = self.start_greeter()
        self.assertIn("Failed to load background: ", g.log())
        self.assertIn(", using solid color", g.log())
        self.assertEqual(self.shot().pixel(60, 60), SOLID)


class FakeDaemon:
    """A daemon that lists one user and no session, prompts for the password and closes
    the connection when it arrives."""

    def __init__(self):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(ks.SOCKET_PATH)
        self.server.listen(1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.server.accept()
        answers = {
            "list_sessions": b'{"type":"sessions","sessions":[]}\n',
            "list_users": b'{"type":"users","users":[{"name":"kelpsys","full_name":null,'
                          b'"home":"/nonexistent","avatar":null}]}\n',
            "create_session": b'{"type":"auth_prompt","prompt":"Password:","echo":false}\n',
        }
        buffer = b""
        with conn:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                buffer += chunk
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    kind = next((k for k in answers if f'"{k}"'.encode() in line), None)
                    if kind is None:
                        return  # the password: close without an answer
                    conn.sendall(answers[kind])

    def close(self):
        self.server.close()
        os.unlink(ks.SOCKET_PATH)


class GreeterFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = kx.Xvfb(1280, 1024)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.close()

    def setUp(self):
        with open(CONFIG, "w") as f:
            f.write(SOLID_CONFIG)
        # A daemon of an earlier test that was killed leaves its socket file behind.
        if os.path.exists(ks.SOCKET_PATH):
            os.unlink(ks.SOCKET_PATH)

    def test_no_socket_ends_with_the_connect_error(self):
        self.assertFalse(os.path.exists(ks.SOCKET_PATH))
        g = Greeter(self.xvfb.display)
        self.addCleanup(g.close)
        self.assertEqual(g.wait(), 1)
        self.assertEqual(g.errors(), "Error: Failed to connect to kelpdmd\n\nCaused by:\n"
                                     "    No such file or directory (os error 2)\n")

    def test_a_daemon_closing_the_connection_ends_with_status_1(self):
        fake = FakeDaemon()
        self.addCleanup(fake.close)
        g = Greeter(self.xvfb.display)
        self.addCleanup(g.close)
        g.wait_for_log("Entering main loop", 15)
        kx.xdotool(self.xvfb.display, "type", "--delay", 15, "secret")
        kx.xdotool(self.xvfb.display, "key", "Return")
        self.assertEqual(g.wait(), 1)
        # The client's error reaches the entry point unchanged, without a context.
        self.assertEqual(g.errors(), "Error: daemon closed connection\n")

    def test_no_display_ends_with_the_window_error(self):
        g = Greeter(":99999")
        self.addCleanup(g.close)
        self.assertEqual(g.wait(), 1)
        self.assertTrue(g.errors().startswith("Error: Failed to create window\n"), g.errors())
        self.assertIn("Failed to connect to X server", g.errors())


def prepare_sessions():
    """Two desktop sessions, x11 and wayland."""
    ks.add_desktop_entries([("xsessions", "Alpha", "alpha-session --flag"),
                            ("wayland-sessions", "Beta", "beta-session")])


if __name__ == "__main__":
    if not GREETER or not os.access(GREETER, os.X_OK):
        print("KELPDM_GREETER does not name the built greeter")
        raise SystemExit(1)
    ks.enter_namespace()
    ks.prepare_namespace()
    prepare_sessions()
    unittest.main(verbosity=2)
