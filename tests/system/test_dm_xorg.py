"""The display-manager mode on the real Xorg (dummy driver) on a free virtual terminal: the
cookie, an X11 login, a Wayland login with the terminal handed over and taken back, and SIGTERM
while the greeter runs."""

import errno
import os
import grp
import pwd
import signal
import stat

import dm_support as dm
import kelpdm_system as ks
import xorg


class XorgTest(ks.unittest.TestCase):
    def setUp(self):
        dm.clear_records()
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

    def authority(self):
        return xorg.daemon_authority(self.display)

    def test_an_x11_login_on_the_daemons_x_server(self):
        d = self.daemon("x11,idle")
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

        dm.greeter_record(2)
        self.assertIn("X11 session ended, restarting greeter", d.log())
        self.assertEqual(d.log().count("Started Xorg"), 1)  # the same X server throughout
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
