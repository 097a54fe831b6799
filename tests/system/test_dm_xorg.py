"""The display-manager mode on the real Xorg (dummy driver) on a free virtual terminal: the
cookie, an X11 login, a Wayland login with the terminal handed over and taken back, and SIGTERM
while the greeter runs."""

import errno
import os
import grp
import pwd
import signal
import stat
import subprocess
import time

import dm_support as dm
import kelpdm_system as ks
import xorg


class XorgTest(ks.unittest.TestCase):
    def setUp(self):
        dm.clear_records()
        self.end_session = os.path.join(dm.RUN_DIR, "end-session")  # a session waits for it
        if os.path.exists(self.end_session):
            os.remove(self.end_session)
        console = xorg.Console()
        console.__enter__()
        self.addCleanup(console.__exit__, None, None, None)
        self.vt = int(os.environ.get("KELPDM_TEST_VT", "0")) or xorg.free_vt()
        self.display = xorg.free_display()
        self.tty = f"/dev/tty{self.vt}"
        dm.keep_terminal(self, self.tty)

    def daemon(self, plan, session_cmd=None, env=None):
        d = dm.DisplayManagerDaemon(("--vt", str(self.vt), "--display", self.display),
                                    plan=plan, session_cmd=session_cmd, env=env)
        self.addCleanup(d.close)
        d.wait_ready()
        return d

    def exit_status(self, d, still_running):
        """The daemon's exit status within 15 s; else the test fails with `still_running`."""
        try:
            return d.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail(f"{still_running}:\n{d.log()}")

    def authority(self):
        return xorg.daemon_authority(self.display)

    def test_an_x11_login_on_the_daemons_x_server(self):
        # The session runs until the test has looked at it: its end takes its X server along.
        end = self.end_session
        d = self.daemon("x11,idle", session_cmd=dm.recorder_cmd("session.json", wait_for=end))
        self.assertEqual(xorg.active_vt(), self.vt)
        self.assertTrue(xorg.connects(self.display, self.authority()))
        self.assertFalse(xorg.connects(self.display, "/dev/null"))
        g = dm.greeter_record(1)
        genv = dm.env_dict(g["env"])
        self.assertEqual(genv["DISPLAY"], self.display)
        self.assertEqual(g["uid"], pwd.getpwnam(dm.GREETER_ACCOUNT).pw_uid)
        self.assertTrue(xorg.connects(self.display, genv["XAUTHORITY"]))

        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        self.assertEqual(len(s["env"]), 17, s["env"])
        env = dm.env_dict(s["env"])
        self.assertEqual((env["DISPLAY"], env["XDG_VTNR"]), (self.display, str(self.vt)))
        self.assertEqual(s["fds"], [0, 1, 2])
        user = pwd.getpwnam(ks.TEST_USER)
        self.assertEqual((s["uid"], s["gid"]), (user.pw_uid, user.pw_gid))
        cookie = os.lstat(env["XAUTHORITY"])
        self.assertTrue(stat.S_ISREG(cookie.st_mode))
        self.assertEqual((cookie.st_uid, stat.S_IMODE(cookie.st_mode)), (user.pw_uid, 0o600))
        self.assertTrue(xorg.connects(self.display, env["XAUTHORITY"]))
        open(end, "w").close()

        dm.greeter_record(2)
        self.assertIn("X11 session ended, restarting greeter", d.log())
        self.assertEqual(d.log().count("Started Xorg"), 2)  # a new X server for the next turn
        self.assertEqual(d.stop(), 0)

    def test_the_next_greeter_has_a_new_x_server_that_refuses_the_last_turns_cookie(self):
        end = self.end_session
        d = self.daemon("x11,idle", session_cmd=dm.recorder_cmd("session.json", wait_for=end))
        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        # What the user takes away from the session: the cookie in their authority file.
        with open(dm.env_dict(s["env"])["XAUTHORITY"], "rb") as f:
            kept = f.read()
        taken = os.path.join(dm.RUN_DIR, "taken-authority")
        with open(taken, "wb") as f:
            f.write(kept)
        self.assertTrue(xorg.connects(self.display, taken))
        first_server = d.x_server_pids()
        self.assertEqual(len(first_server), 1)
        open(end, "w").close()

        g2 = dm.greeter_record(2)
        self.assertTrue(xorg.connects(self.display, dm.env_dict(g2["env"])["XAUTHORITY"]))
        self.assertFalse(xorg.connects(self.display, taken))
        self.assertTrue(xorg.connects(self.display, self.authority()))
        servers = d.x_server_pids()
        self.assertEqual(len(servers), 2, d.log())
        self.assertFalse(os.path.exists(f"/proc/{servers[0]}"))
        log = d.log()
        order = ["X11 session ended, restarting greeter", "Stopping X server",
                 "Restarting X server for greeter", "Started Xorg", "X server ready",
                 f"Switched to VT {self.vt}", dm.STARTING_GREETER]
        positions = []
        for text in order:
            positions.append(log.index(text, positions[-1] if positions else
                                       log.index("X11 session ended")))
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(xorg.active_vt(), self.vt)
        self.assertEqual(d.stop(), 0)

    def test_a_wayland_login_gets_the_terminal_and_a_new_x_server_comes_after_it(self):
        d = self.daemon("wayland,idle")
        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        number = self.display.lstrip(":")
        self.assertNotIn(f".X{number}-lock", s["x_locks"])  # the X server is gone
        self.assertEqual(s["stdio"], [self.tty] * 3)
        self.assertEqual(s["ctty"], os.stat(self.tty).st_rdev)
        self.assertEqual(len(s["env"]), 13, s["env"])
        env = dm.env_dict(s["env"])
        self.assertEqual((env["XDG_SESSION_TYPE"], env["XDG_VTNR"]), ("wayland", str(self.vt)))
        self.assertNotIn("DISPLAY", env)

        g2 = dm.greeter_record(2)
        self.assertEqual(dm.env_dict(g2["env"])["DISPLAY"], self.display)
        log = d.log()
        order = ["Wayland session selected, stopping X server", "Stopping X server",
                 "X server stopped", "Starting Wayland compositor",
                 "Wayland session started successfully", "Wayland session ended",
                 "Restarting X server for greeter", "Started Xorg", dm.STARTING_GREETER]
        positions = []
        for text in order:
            positions.append(log.index(text, positions[-1] if positions else 0))
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(log.count(f"Started Xorg x_display={self.display} vt={self.vt}"), 2)
        tty = os.stat(self.tty)
        self.assertEqual((tty.st_uid, tty.st_gid, stat.S_IMODE(tty.st_mode)),
                         (0, grp.getgrnam("tty").gr_gid, 0o620))
        self.assertTrue(xorg.connects(self.display, self.authority()))
        self.assertEqual(d.stop(), 0)

    def test_a_descriptor_kept_from_a_wayland_session_is_dead_once_it_is_over(self):
        done = os.path.join(dm.RUN_DIR, "session.done")
        # A program that gives up its controlling terminal: the kernel hangs up nothing when it
        # ends, and the descriptors of the session's processes would live on.
        d = self.daemon("wayland,idle",
                        session_cmd=dm.recorder_cmd("session.json", done) + ["detach"])
        dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        # Opened while the session has the terminal, as a process it leaves behind would.
        kept = os.open(self.tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, kept)
        os.write(kept, b"\r")
        open(done, "w").close()
        dm.greeter_record(2)
        # The next X server and greeter run on the terminal; the old descriptor reaches neither.
        with self.assertRaises(OSError) as raised:
            os.write(kept, b"typed")
        self.assertEqual(raised.exception.errno, errno.EIO)
        self.assertEqual(os.read(kept, 16), b"")
        self.assertTrue(xorg.connects(self.display, self.authority()))
        self.assertEqual(d.stop(), 0)

    OPENS = "import os, sys; os.open(sys.argv[1], os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)"

    def hand_terminal_to_user(self, by_the_user):
        """The terminal as a user may leave it: theirs, another account of theirs let in by a
        named ACL entry (nobody stands in for it), a descriptor kept open. With `by_the_user`
        the user does it (the terminal must be theirs already), else root does it for them.
        Returns the descriptor."""
        user, other = pwd.getpwnam(ks.TEST_USER), pwd.getpwnam("nobody")
        acl = dm.acl_letting_in(other.pw_uid)
        if by_the_user:
            self.assertEqual(os.stat(self.tty).st_uid, user.pw_uid)
            let_in = ("import os, sys; "
                      "os.setxattr(sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]))")
            self.assertEqual(dm.as_account(user.pw_uid, user.pw_gid, let_in, self.tty, dm.ACL,
                                           acl.hex()), 0)
        else:
            os.chown(self.tty, user.pw_uid, user.pw_gid)
            os.chmod(self.tty, 0o600)
            os.setxattr(self.tty, dm.ACL, acl)
        self.assertEqual(dm.as_account(other.pw_uid, other.pw_gid, self.OPENS, self.tty), 0)
        kept = os.open(self.tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, kept)
        return kept

    def assert_terminal_is_roots(self, kept):
        """root:tty 0620, no ACL, none of the user's accounts can open it, `kept` hung up."""
        tty = os.stat(self.tty)
        self.assertEqual((tty.st_uid, tty.st_gid, stat.S_IMODE(tty.st_mode)),
                         (0, grp.getgrnam("tty").gr_gid, 0o620))
        with self.assertRaises(OSError) as raised:
            os.getxattr(self.tty, dm.ACL)
        self.assertEqual(raised.exception.errno, errno.ENODATA)
        for account in (ks.TEST_USER, "nobody"):
            entry = pwd.getpwnam(account)
            self.assertNotEqual(dm.as_account(entry.pw_uid, entry.pw_gid, self.OPENS, self.tty),
                                0, account)
        with self.assertRaises(OSError) as raised:
            os.write(kept, b"typed")
        self.assertEqual(raised.exception.errno, errno.EIO)

    def test_sigterm_during_a_wayland_session_gives_the_terminal_back_once_it_is_over(self):
        end = self.end_session
        d = self.daemon("wayland,idle", session_cmd=dm.recorder_cmd("session.json", wait_for=end))
        dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        kept = self.hand_terminal_to_user(by_the_user=True)
        d.proc.send_signal(signal.SIGTERM)
        d.wait_for_log("Received SIGTERM during Wayland session")
        open(end, "w").close()  # the session ends; the daemon waited for it
        self.assertEqual(d.wait(), 0, d.log() + d.errors())
        self.assert_terminal_is_roots(kept)
        self.assertNotIn("Failed to give the terminal back", d.log())

    def test_the_terminal_is_reset_before_the_x_server_starts_whatever_was_left_on_it(self):
        # As a daemon killed during a Wayland session leaves it.
        kept = self.hand_terminal_to_user(by_the_user=False)
        d = self.daemon("idle")
        dm.greeter_record(1)
        self.assert_terminal_is_roots(kept)
        self.assertEqual(d.stop(), 0)

    def test_a_wayland_session_that_cannot_start_gets_the_x_server_back(self):
        dm.add_gone_user()
        d = self.daemon("wayland,idle", env=dm.GONE_USER_ENV)
        dm.log_in_then_remove_the_account(d)
        dm.greeter_record(2)
        log = d.log()
        order = ["X server stopped", "Failed to start Wayland session",
                 "Restarting X server after Wayland session failure", "Started Xorg",
                 dm.STARTING_GREETER]
        positions = []
        for text in order:
            positions.append(log.index(text, positions[-1] if positions else 0))
        self.assertEqual(positions, sorted(positions))
        self.assertTrue(xorg.connects(self.display, self.authority()))
        self.assertEqual(xorg.active_vt(), self.vt)
        self.assertEqual(d.stop(), 0)

    def test_tampering_in_the_greeters_directory_does_not_end_the_daemon(self):
        d = self.daemon("tamper,idle")
        tampered = dm.read_json(os.path.join(dm.RUN_DIR, "tamper.json"))
        self.assertTrue(tampered["authority"])
        self.assertEqual(tampered["done"], [])  # the directory is root's
        g = dm.greeter_record(2)
        authority = dm.env_dict(g["env"])["XAUTHORITY"]
        copy = os.lstat(authority)
        self.assertTrue(stat.S_ISREG(copy.st_mode))
        self.assertEqual((copy.st_uid, stat.S_IMODE(copy.st_mode)),
                         (pwd.getpwnam(dm.GREETER_ACCOUNT).pw_uid, 0o600))
        directory = os.lstat(os.path.dirname(authority))
        self.assertEqual((directory.st_uid, stat.S_IMODE(directory.st_mode)), (0, 0o711))
        self.assertTrue(xorg.connects(self.display, authority))
        self.assertEqual(d.stop(), 0)

    def squat(self, *paths, wait=True):
        """`paths` (abstract names after "@") bound by one process of uid 65534, listening,
        never answering; a name already bound by someone else is held all the same and passed
        over. With `wait` False, the one path is tried again and again until it comes free
        (for 30 s at most: a name that never comes free fails the test instead of hanging it).
        Returns the process, whose next line says "bound" once it holds the names."""
        code = ("import socket, sys, time\n"
                "def bind(p):\n"
                "    s = socket.socket(socket.AF_UNIX)\n"
                "    s.bind(chr(0) + p[1:] if p[0] == '@' else p)\n"
                "    s.listen(16)\n"
                "    return s\n"
                "print('trying', flush=True)\n"
                "held = []\n"
                "deadline = time.monotonic() + 30\n"
                "wait = sys.argv[1] == 'wait'\n"
                "for p in sys.argv[2:]:\n"
                "    while True:\n"
                "        try:\n"
                "            held.append(bind(p))\n"
                "            break\n"
                "        except OSError:\n"
                "            if not wait:\n"
                "                break\n"
                "            if time.monotonic() > deadline:\n"
                "                print('gave up', flush=True)\n"
                "                sys.exit(1)\n"
                "if not wait:\n"
                "    names = (s.getsockname() for s in held)\n"
                "    print('held', *('@' + n[1:].decode() if isinstance(n, bytes) else n\n"
                "                    for n in names), flush=True)\n"
                "print('bound', flush=True)\n"
                "time.sleep(600)\n")
        proc = subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534",
                                 "--clear-groups", "/usr/bin/python3", "-c", code,
                                 "nowait" if wait else "wait", *paths],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline(), "trying\n")
        if wait:
            # The names this process holds itself: one that another program held for a moment
            # (an X server of a test running beside this one) may be free again by now.
            held = proc.stdout.readline().split()
            self.assertEqual(held[:1], ["held"])
            proc.held = set(held[1:])
            self.assertEqual(proc.stdout.readline(), "bound\n")
        return proc

    def test_a_display_held_by_another_account_is_reported_and_never_hangs(self):
        number = self.display.lstrip(":")
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)
        self.squat(f"@/tmp/.X11-unix/X{number}")
        self.squat(f"/tmp/.X11-unix/X{number}")
        self.addCleanup(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}")
                        and os.remove(f"/tmp/.X11-unix/X{number}"))
        began = time.monotonic()
        d = dm.DisplayManagerDaemon(("--vt", str(self.vt), "--display", self.display))
        self.addCleanup(d.close)
        status = self.exit_status(d, "kelpdmd still waits for the X server after 15 s")
        self.assertLess(time.monotonic() - began, 12)
        self.assertEqual(status, 1, d.log())
        self.assertIn("Error: X server process died during startup", d.errors())
        self.assertNotIn("X server ready", d.log())
        self.assertNotIn(dm.STARTING_GREETER, d.log())
        for pid in d.x_server_pids():
            self.assertFalse(os.path.exists(f"/proc/{pid}"))

    def test_a_display_taken_while_the_x_server_is_renewed_is_reported_and_never_hangs(self):
        # Another account waits for the display's name to come free between two X servers.
        d = self.daemon("x11,idle", session_cmd=dm.recorder_cmd("session.json",
                                                                wait_for=self.end_session))
        dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        self.squat(f"@/tmp/.X11-unix/X{self.display.lstrip(':')}", wait=False)
        open(self.end_session, "w").close()
        status = self.exit_status(d, "kelpdmd still runs 15 s after the session's end")
        self.assertEqual(status, 1, d.log())
        self.assertIn("Restarting X server for greeter", d.log())
        self.assertIn("Error: X server process died during startup", d.errors())
        self.assertEqual(d.log().count(dm.STARTING_GREETER), 1)
        for pid in d.x_server_pids():
            self.assertFalse(os.path.exists(f"/proc/{pid}"))

    def chosen_display(self, d, n):
        """The display of the daemon's n-th X server (from 1), as the server chose it."""
        d.wait_for_count("X server chose display", n)
        line = [l for l in d.log().splitlines() if "X server chose display" in l][n - 1]
        return line.split("x_display=", 1)[1].split()[0]

    def assert_locked_by(self, display, pid):
        with open(f"/tmp/.X{display.lstrip(':')}-lock") as f:
            self.assertEqual(f.read(), f"{pid:>10}\n")

    def test_displays_held_by_another_account_are_passed_over_at_every_start(self):
        # One process of another account holds the names of :0 to :9 from the start, and
        # takes the display of the session's server the moment that server frees it.
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        squatter = self.squat(*(f"@/tmp/.X11-unix/X{n}" for n in range(10)))
        end = self.end_session
        d = dm.DisplayManagerDaemon(("--vt", str(self.vt)), plan="x11,idle",
                                    session_cmd=dm.recorder_cmd("session.json", wait_for=end))
        self.addCleanup(d.close)
        d.wait_ready()
        first = self.chosen_display(d, 1)
        self.assertNotIn(f"@/tmp/.X11-unix/X{first.lstrip(':')}", squatter.held, d.log())
        if len(squatter.held) == 10:
            self.assertGreaterEqual(int(first.lstrip(":")), 10, d.log())
        self.assertIn(f"Starting X server vt={self.vt}\n", d.log())
        g1 = dm.greeter_record(1)
        self.assertEqual(dm.env_dict(g1["env"])["DISPLAY"], first)
        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        self.assertEqual(dm.env_dict(s["env"])["DISPLAY"], first)
        self.assertTrue(xorg.connects(first, xorg.daemon_authority(first)))
        self.assert_locked_by(first, d.x_server_pids()[0])

        taker = self.squat(f"@/tmp/.X11-unix/X{first.lstrip(':')}", wait=False)
        open(end, "w").close()
        g2 = dm.greeter_record(2)
        self.assertEqual(taker.stdout.readline(), "bound\n")
        second = self.chosen_display(d, 2)
        self.assertNotEqual(second, first)
        self.assertEqual(dm.env_dict(g2["env"])["DISPLAY"], second)
        self.assertTrue(xorg.connects(second, dm.env_dict(g2["env"])["XAUTHORITY"]))
        self.assertTrue(xorg.connects(second, xorg.daemon_authority(second)))
        self.assertFalse(os.path.exists(xorg.daemon_authority(first)))
        servers = d.x_server_pids()
        self.assertEqual(len(servers), 2, d.log())
        self.assert_locked_by(second, servers[1])
        # The first server's lock went with it; the account that took its display has none.
        self.assertFalse(os.path.exists(f"/tmp/.X{first.lstrip(':')}-lock"))
        self.assertIsNone(d.proc.poll())
        self.assertEqual(d.stop(), 0)
        self.assertFalse(os.path.exists(f"/tmp/.X{second.lstrip(':')}-lock"))

    def test_an_x_server_that_dies_under_the_greeter_is_replaced_and_one_that_cannot_start_ends_the_daemon(self):
        d = self.daemon("idle")
        self.addCleanup(lambda: dm.remove_stale_display(self.display, d.x_server_pids()))
        dm.greeter_record(1)
        number = self.display.lstrip(":")
        first = d.x_server_pids()[0]
        os.kill(first, signal.SIGKILL)
        g2 = dm.greeter_record(2)
        self.assertTrue(xorg.connects(self.display, dm.env_dict(g2["env"])["XAUTHORITY"]))
        log = d.log()
        order = ["Killing greeter", "X server exited during greeter", "Stopping X server",
                 "Restarting X server for greeter", "Started Xorg", "X server ready",
                 f"Switched to VT {self.vt}", dm.STARTING_GREETER]
        positions = []
        for text in order:
            positions.append(log.index(text, positions[-1] if positions else 0))
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(log.count(dm.STARTING_GREETER), 2, log)
        # Its display is taken the moment it dies again: the next start fails, and that ends
        # the daemon with the start's error.
        self.squat(f"@/tmp/.X11-unix/X{number}", wait=False)
        os.kill(d.x_server_pids()[1], signal.SIGKILL)
        status = self.exit_status(d, "kelpdmd still runs 15 s after its X server died")
        self.assertEqual(status, 1, d.log())
        self.assertIn("Error: X server process died during startup", d.errors())
        self.assertEqual(d.log().count(dm.STARTING_GREETER), 2, d.log())
        for pid in d.x_server_pids():
            self.assertFalse(dm.alive(pid))

    def test_sigterm_during_the_greeter_stops_in_order(self):
        d = self.daemon("idle")
        self.assertEqual(d.datagram(), b"READY=1\n")
        g = dm.greeter_record(1)
        # The service manager's address reaches none of the children.
        self.assertNotIn("NOTIFY_SOCKET", dm.env_dict(g["env"]))
        for pid in d.x_server_pids():
            with open(f"/proc/{pid}/environ", "rb") as f:
                self.assertNotIn(b"NOTIFY_SOCKET=", f.read())
        self.assertEqual(d.stop(signal.SIGTERM), 0)
        self.assertEqual(d.datagram(), b"STOPPING=1\n")
        log = d.log()
        order = ["Received SIGTERM during greeter", "Killing greeter", "Stopping X server",
                 "kelpdmd stopped"]
        positions = [log.index(text) for text in order]
        self.assertEqual(positions, sorted(positions))
        for pid in d.x_server_pids():
            self.assertFalse(os.path.exists(f"/proc/{pid}"))


if __name__ == "__main__":
    dm.main_on_the_console()
