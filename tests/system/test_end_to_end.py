"""From boot to desktop and back on the real stack: kelpdmd in the display-manager mode on the
real Xorg (dummy driver) on a free virtual terminal, the real kelpdm-greeter under the account
"kelpdm", the real test account checked by pam_unix, a logind stand-in (python3-dbusmock) on a
private bus, desktop entries in /usr/share/xsessions and /usr/share/wayland-sessions, xdotool
for the keyboard and the pointer, and screenshots.

Also the reliability of the whole: a greeter that fails at once, an X server killed at the
login screen (replaced by a new one), and a session program that cannot be executed.

Set KELPDM_TEST_VT and KELPDM_TEST_DISPLAYS (e.g. 70-75) to pin the terminal and the displays.
"""

import os
import pwd
import shutil
import signal
import sys
import tempfile
import time

import dm_support as dm
import kelpdm_system as ks
import kelpdm_x11 as kx
import test_greeter as tg
import test_power as tp
import xorg

GREETER = os.environ.get("KELPDM_GREETER", "")
# The greeter runs as its account: from a copy that account can reach (dm.stage_program).
STAGED = {}
WIDTH, HEIGHT = 1920, 1080  # the dummy driver's screen (tests/data/xorg-dummy.conf)
SESSION_RECORD = os.path.join(dm.RUN_DIR, "session.json")
SESSION_END = os.path.join(dm.RUN_DIR, "session-end")  # the test's word to the session
X11_DESKTOP = os.path.join(dm.RUN_DIR, "x11-desktop")
WAYLAND_DESKTOP = os.path.join(dm.RUN_DIR, "wayland-desktop")
WAYLAND_INFO = os.path.join(dm.RUN_DIR, "wayland-info.txt")
WESTON = "/usr/bin/weston"
WAYLAND_SOCKET = "kelpdm-e2e"
X11_COLOUR = (0x2A, 0x7F, 0x3C)
LOGIN_SCREEN = "Entering main loop"
# The daemon's message, as the greeter logs it when it shows it in the form.
WRONG_PASSWORD_TEXT = ("WARN kelpdm_greeter: Authentication failed "
                       "message=Authentication failed: PAM authentication failed: Auth_Err")

# The X11 desktop paints the root window (through the cookie the daemon gave it), records
# what it got and stays until the test's word.
X11_DESKTOP_SCRIPT = f"""#!/bin/sh
/usr/bin/xsetroot -solid '#{"".join(f"{c:02x}" for c in X11_COLOUR)}' || exit 3
exec /usr/bin/python3 {dm.RECORDER} {SESSION_RECORD} {SESSION_END}
"""

# The Wayland desktop: weston on its headless backend as the user, a client that asks it for
# its globals, the record, and the compositor ended at the test's word. Without weston the
# record alone stands in for it.
WAYLAND_DESKTOP_SCRIPT = f"""#!/bin/sh
if [ -x {WESTON} ]; then
    {WESTON} --backend=headless-backend.so --socket={WAYLAND_SOCKET} --idle-time=0 \\
        --log={dm.RUN_DIR}/weston.log &
    weston=$!
    tries=0
    until [ -S "$XDG_RUNTIME_DIR/{WAYLAND_SOCKET}" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 400 ] || ! kill -0 $weston 2>/dev/null; then exit 3; fi
        sleep 0.05
    done
    WAYLAND_DISPLAY={WAYLAND_SOCKET} /usr/bin/weston-info > {WAYLAND_INFO} 2>&1
fi
/usr/bin/python3 {dm.RECORDER} {SESSION_RECORD} {SESSION_END}
status=$?
if [ -n "$weston" ]; then kill $weston; wait $weston; fi
exit $status
"""


def prepare():
    """Inside the namespace, after dm.prepare: the greeter where its account can reach it, the
    desktops, the user's runtime directory (as the login manager would make it) and the test
    account as the only one listed."""
    STAGED["greeter"] = dm.stage_program(GREETER)
    for path, text in ((X11_DESKTOP, X11_DESKTOP_SCRIPT),
                       (WAYLAND_DESKTOP, WAYLAND_DESKTOP_SCRIPT)):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    user = pwd.getpwnam(ks.TEST_USER)
    runtime = f"/run/user/{user.pw_uid}"
    os.makedirs(runtime, mode=0o700)
    os.chown(runtime, user.pw_uid, user.pw_gid)
    # The greeter preselects the first user listed: other accounts of the machine are kept
    # off the list (in the namespace's /etc only).
    for entry in pwd.getpwall():
        if (1000 <= entry.pw_uid <= 60000 and entry.pw_name != ks.TEST_USER
                and "nologin" not in entry.pw_shell and "false" not in entry.pw_shell):
            ks.run(["usermod", "--shell", "/usr/sbin/nologin", entry.pw_name])
    with open(tg.CONFIG, "w") as f:
        f.write(tg.SOLID_CONFIG)


def free_display():
    span = os.environ.get("KELPDM_TEST_DISPLAYS")
    if span:
        low, high = (int(n) for n in span.split("-"))
        return xorg.free_display(low, high + 1)
    return xorg.free_display()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


class EndToEndTest(ks.unittest.TestCase):
    def setUp(self):
        dm.clear_records()
        for path in (SESSION_END, WAYLAND_INFO):
            if os.path.exists(path):
                os.remove(path)
        console = xorg.Console()
        console.__enter__()
        self.addCleanup(console.__exit__, None, None, None)
        self.vt = int(os.environ.get("KELPDM_TEST_VT", "0")) or xorg.free_vt()
        self.display = free_display()
        self.tty = f"/dev/tty{self.vt}"
        dm.keep_terminal(self, self.tty)
        # xdotool, xwd and the test's own X client present the daemon's cookie.
        os.environ["XAUTHORITY"] = xorg.daemon_authority(self.display)
        self.layout = tg.Layout(WIDTH, HEIGHT, [ks.TEST_USER])

    def daemon(self, greeter=None, env=None):
        d = dm.DisplayManagerDaemon(("--vt", str(self.vt), "--display", self.display),
                                    env=env, greeter=greeter or STAGED["greeter"])
        self.addCleanup(d.close)
        d.wait_ready()
        return d

    def shot(self):
        return kx.Screenshot(self.display)

    def wait_for_screen(self, shows, what):
        """The first screenshot of which `shows` holds."""
        return kx.wait_for(lambda: (lambda s: s if shows(s) else None)(self.shot()), what=what)

    def keep(self, shot, name):
        path = os.path.join(tempfile.gettempdir(), f"kelpdm-e2e-{name}-{os.getpid()}.png")
        shot.save_png(path)
        return path

    def wait_for_login_screen(self, d, n):
        """The n-th greeter of the run has listed the users and sessions, holds the focus and
        shows its form."""
        d.wait_for_count(LOGIN_SCREEN, n, 30)
        log = d.log()
        self.assertEqual(log.count("Available users count=1"), n, log)
        self.assertEqual(log.count("Available sessions"), n)
        self.assertEqual(log.count(f"Auto-selected first user username={ks.TEST_USER}"), n)
        # The test's connection is short: the X server may go away later in the test.
        x = kx.XClient(self.display)
        try:
            kx.wait_for(lambda: x.focus() not in (0, 1, x.root), what="the greeter's focus")
        finally:
            x.close()
        button = tg.Layout.centre(self.layout.button)
        return self.wait_for_screen(
            lambda s: s.pixel(*button) != (0, 0, 0) and s.pixel(40, 40) == tg.SOLID,
            "the greeter's frame")

    def type_password(self, password=ks.TEST_PASSWORD):
        kx.xdotool(self.display, "type", "--delay", 15, password)
        kx.xdotool(self.display, "key", "Return")

    def assert_in_order(self, log, lines):
        positions = []
        for text in lines:
            self.assertIn(text, log[positions[-1] if positions else 0:], log)
            positions.append(log.index(text, positions[-1] if positions else 0))

    def end_session(self):
        open(SESSION_END, "w").close()

    def log_into_x11_desktop(self, d):
        """From the login screen to the X11 desktop painted on the screen: the screenshots of
        both and the session's record."""
        login_screen = self.wait_for_login_screen(d, 1)
        self.type_password()
        record = dm.read_json(SESSION_RECORD)
        desktop = self.wait_for_screen(lambda s: s.pixel(WIDTH / 2, HEIGHT / 2) == X11_COLOUR,
                                       "the desktop's colour")
        return login_screen, record, desktop

    def test_an_x11_desktop_and_back_to_the_login_screen(self):
        ks.add_desktop_entries([("xsessions", "Kelp X11", X11_DESKTOP)])
        d = self.daemon()
        first, record, desktop = self.log_into_x11_desktop(d)
        self.assertIn(f"Session start requested username={ks.TEST_USER} "
                      f'cmd=["{X11_DESKTOP}"] session_type=x11', d.log())
        # The greeter was ended before the session began, and nothing of it is on the screen.
        self.assert_in_order(d.log(), ["Authentication successful", "Killing greeter",
                                       "Started user session"])
        points = ((40, 40), tg.Layout.centre(self.layout.button),
                  tg.Layout.centre(self.layout.power[2]))
        if any(desktop.pixel(*point) != X11_COLOUR for point in points):
            self.fail(f"the greeter is still on the screen: {self.keep(desktop, 'desktop')}")
        self.assertNotEqual(first.pixel(WIDTH / 2, HEIGHT / 2), X11_COLOUR)

        user = pwd.getpwnam(ks.TEST_USER)
        self.assertEqual((record["uid"], record["gid"]), (user.pw_uid, user.pw_gid))
        env = dm.env_dict(record["env"])
        self.assertEqual((env["USER"], env["HOME"], env["DISPLAY"], env["XDG_SESSION_TYPE"],
                          env["XAUTHORITY"]),
                         (ks.TEST_USER, dm.HOME, self.display, "x11", f"{dm.HOME}/.Xauthority"))
        self.assertEqual(record["cwd"], dm.HOME)
        self.assertTrue(xorg.connects(self.display, env["XAUTHORITY"]))
        taken = os.path.join(dm.RUN_DIR, "taken-authority")  # what the user takes away
        shutil.copy(env["XAUTHORITY"], taken)

        self.end_session()
        back = self.wait_for_login_screen(d, 2)
        self.assertEqual(back.pixel(WIDTH / 2, HEIGHT / 2), first.pixel(WIDTH / 2, HEIGHT / 2))
        log = d.log()
        self.assert_in_order(log, ["Session ended username=kelpsys exit_code=0",
                                   "X11 session ended, restarting greeter", "Stopping X server",
                                   "Restarting X server for greeter", "Started Xorg",
                                   dm.STARTING_GREETER, LOGIN_SCREEN])
        # The next login screen is on an X server of its own, which refuses the last cookie.
        self.assertEqual(log.count("Started Xorg"), 2)
        self.assertFalse(xorg.connects(self.display, taken))
        self.assertNotIn(ks.TEST_PASSWORD, log + d.errors())
        self.assertEqual(d.stop(), 0)

    def test_a_wayland_desktop_without_the_x_server_and_the_x_server_back_after_it(self):
        ks.add_desktop_entries([("wayland-sessions", "Kelp Wayland", WAYLAND_DESKTOP)])
        d = self.daemon()
        self.wait_for_login_screen(d, 1)
        x_server = d.x_server_pids()[0]
        self.type_password()
        record = dm.read_json(SESSION_RECORD, 30)
        env = dm.env_dict(record["env"])
        self.assertEqual(env["XDG_SESSION_TYPE"], "wayland")
        self.assertNotIn("DISPLAY", env)
        self.assertEqual(record["uid"], pwd.getpwnam(ks.TEST_USER).pw_uid)
        self.assertEqual(record["stdio"], [self.tty] * 3)
        # The X server is gone: its process, its lock and its sockets.
        number = self.display.lstrip(":")
        self.assertFalse(os.path.exists(f"/proc/{x_server}"))
        self.assertFalse(os.path.exists(f"/tmp/.X11-unix/X{number}"))
        self.assertFalse(xorg.display_taken(int(number)))
        if os.access(WESTON, os.X_OK):
            with open(WAYLAND_INFO) as f:
                info = f.read()
            self.assertIn("wl_compositor", info)
            socket_path = f"{env['XDG_RUNTIME_DIR']}/{WAYLAND_SOCKET}"
            self.assertEqual(os.stat(socket_path).st_uid, record["uid"])

        self.end_session()
        self.wait_for_login_screen(d, 2)
        log = d.log()
        self.assert_in_order(log, ["Wayland session selected, stopping X server",
                                   "X server stopped", "Starting Wayland compositor",
                                   "Wayland session started successfully",
                                   "Session ended username=kelpsys exit_code=0",
                                   "Wayland session ended", "Restarting X server for greeter",
                                   "Started Xorg", dm.STARTING_GREETER, LOGIN_SCREEN])
        self.assertEqual(log.count(f"Started Xorg x_display={self.display} vt={self.vt}"), 2)
        self.assertEqual(xorg.active_vt(), self.vt)
        self.assertEqual(d.stop(), 0)

    def test_each_power_button_reaches_the_login_manager(self):
        bus = tp.PrivateBus(os.path.join(os.environ["KELPDM_SCRATCH"], "system_bus"))
        self.addCleanup(bus.close)
        bus.start_logind()
        ks.add_desktop_entries([("xsessions", "Kelp X11", X11_DESKTOP)])
        d = self.daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        self.wait_for_login_screen(d, 1)
        suspend, reboot, shutdown = self.layout.power
        for n, (button, line) in enumerate(((shutdown, "Shutdown requested"),
                                            (reboot, "Reboot requested"),
                                            (suspend, "Suspend requested")), 1):
            x, y = tg.Layout.centre(button)
            kx.xdotool(self.display, "mousemove", int(x), int(y), "click", 1)
            d.wait_for_count("Power action succeeded", n)
            self.assertIn(f"INFO kelpdmd: {line}", d.log())
        self.assertEqual(bus.calls(),
                         [("PowerOff", [False]), ("Reboot", [False]), ("Suspend", [False])])
        self.assertEqual(d.log().count(LOGIN_SCREEN), 1)  # the same greeter throughout
        self.assertEqual(d.stop(), 0)

    def test_a_wrong_password_shows_the_daemons_message_and_the_right_one_logs_in(self):
        ks.add_desktop_entries([("xsessions", "Kelp X11", X11_DESKTOP)])
        d = self.daemon()
        before = self.wait_for_login_screen(d, 1)
        self.assertFalse(self.layout.shows_error(before))
        self.type_password("wrong-password")
        d.wait_for_log(WRONG_PASSWORD_TEXT, 20)
        shown = self.wait_for_screen(self.layout.shows_error, "the error text")
        if "Started user session" in d.log():
            self.fail(f"a wrong password started a session: {self.keep(shown, 'wrong')}")
        self.type_password()
        d.wait_for_log("Started user session", 20)
        dm.read_json(SESSION_RECORD)
        self.end_session()
        self.wait_for_login_screen(d, 2)
        self.assertEqual(d.stop(), 0)

    def test_sigterm_at_the_login_screen_stops_in_order(self):
        ks.add_desktop_entries([("xsessions", "Kelp X11", X11_DESKTOP)])
        d = self.daemon()
        self.wait_for_login_screen(d, 1)
        greeter = [int(line.rsplit("pid=", 1)[1]) for line in d.log().splitlines()
                   if "Started greeter" in line][0]
        self.assertEqual(d.stop(signal.SIGTERM), 0)
        self.assert_in_order(d.log(), ["Received SIGTERM during greeter", "Killing greeter",
                                       "Stopping X server", "kelpdmd stopped"])
        for pid in d.x_server_pids() + [greeter]:
            self.assertFalse(os.path.exists(f"/proc/{pid}"))

    def test_sigterm_during_a_session_waits_for_the_session_to_end(self):
        ks.add_desktop_entries([("xsessions", "Kelp X11", X11_DESKTOP)])
        d = self.daemon()
        self.log_into_x11_desktop(d)
        session = [int(line.rsplit("pid=", 1)[1]) for line in d.log().splitlines()
                   if "Started user session" in line][0]
        d.proc.send_signal(signal.SIGTERM)
        d.wait_for_log("kelpdmd stopped")
        self.assert_in_order(d.log(), ["Received SIGTERM during session", "Stopping X server",
                                       "kelpdmd stopped"])
        for pid in d.x_server_pids():
            kx.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), what="the X server's end")
        # The session is not signalled, and the daemon stays until it has ended.
        self.assertTrue(os.path.exists(f"/proc/{session}"))
        self.assertIsNone(d.proc.poll())
        self.end_session()
        self.assertEqual(d.wait(15), 0)
        self.assertFalse(os.path.exists(f"/proc/{session}"))

    # Reliability of the whole.

    def test_a_greeter_that_fails_at_once_is_restarted_once_a_second(self):
        d = self.daemon(greeter="/bin/false")
        d.wait_for_count(dm.STARTING_GREETER, 1)
        began, cpu_before = time.monotonic(), cpu_seconds(d.proc.pid)
        # Watched for five seconds: the daemon must stay, and start greeters at its pace.
        while time.monotonic() - began < 5:
            self.assertIsNone(d.proc.poll(), d.log() + d.errors())
            time.sleep(0.1)
        cpu = cpu_seconds(d.proc.pid) - cpu_before
        starts = dm.log_times(d.log(), dm.STARTING_GREETER)
        self.assertTrue(3 <= len(starts) - 1 <= 7, d.log())
        self.assertGreater(min(gaps(starts)), 0.9, d.log())
        # A busy loop would take the whole five seconds; each failed greeter costs a fork or
        # two and the sweep of its account's processes (several times dearer under the
        # sanitizers).
        self.assertLess(cpu, 1.5)
        failures = d.log().count("Error during greeter session error=Greeter exited during "
                                 "its conversation")
        self.assertGreaterEqual(failures, len(starts) - 1)
        # SIGTERM in the pause after a failure ends it there, without another greeter (a
        # SIGTERM that came in the pause once went unheard and the daemon hung).
        d.wait_for_count("Error during greeter session", failures + 1)
        self.assertEqual(d.stop(), 0, d.log())
        log = d.log()
        self.assert_in_order(log, ["Received SIGTERM during greeter", "Stopping X server",
                                   "kelpdmd stopped"])
        in_pause = log[log.rindex("Error during greeter session"):log.index("Received SIGTERM")]
        self.assertNotIn(dm.STARTING_GREETER, in_pause)

    def test_an_x_server_killed_at_the_login_screen_is_replaced_by_a_new_one(self):
        ks.add_desktop_entries([("xsessions", "Kelp X11", X11_DESKTOP)])
        d = self.daemon()
        self.wait_for_login_screen(d, 1)
        x_server = d.x_server_pids()[0]
        self.addCleanup(dm.remove_stale_display, self.display, [x_server])
        os.kill(x_server, signal.SIGKILL)
        # As a driver crash or the OOM killer would: the daemon starts a new X server and a
        # greeter on it, never a greeter against the dead display.
        self.wait_for_login_screen(d, 2)
        log = d.log()
        self.assert_in_order(log, ["Killing greeter", "X server exited during greeter",
                                   "Stopping X server", "Restarting X server for greeter",
                                   "Started Xorg", "X server ready", dm.STARTING_GREETER,
                                   LOGIN_SCREEN])
        self.assertEqual(log.count(dm.STARTING_GREETER), 2, log)
        self.assertEqual(len(d.x_server_pids()), 2)
        self.assertEqual(xorg.active_vt(), self.vt)
        stopping = time.monotonic()
        self.assertEqual(d.stop(signal.SIGTERM), 0, d.log() + d.errors())
        self.assertLess(time.monotonic() - stopping, 5)
        self.assert_in_order(d.log(), ["Received SIGTERM during greeter", "Stopping X server",
                                       "kelpdmd stopped"])

    def test_a_session_program_that_cannot_be_executed_ends_and_the_greeter_comes_back(self):
        ks.add_desktop_entries([("xsessions", "Kelp Missing", "/nonexistent/kelp-desktop")])
        d = self.daemon()
        self.wait_for_login_screen(d, 1)
        self.type_password()
        self.wait_for_login_screen(d, 2)
        self.assert_in_order(d.log(), ["Started user session",
                                       "Session ended username=kelpsys exit_code=127",
                                       "X11 session ended, restarting greeter",
                                       dm.STARTING_GREETER, LOGIN_SCREEN])
        self.assertIn("[SESSION] execve failed", d.log() + d.errors())
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    if not GREETER or not os.access(GREETER, os.X_OK):
        print("KELPDM_GREETER does not name the built greeter")
        sys.exit(1)
    dm.main_on_the_console(prepare)
