"""The display-manager mode on an X server it did not start (--no-x against Xvfb): the greeter
process, its restarts, an X11 session, SIGTERM during a session; and an X server of its own
that dies at once."""

import os
import pwd
import resource
import shutil
import signal
import subprocess
import time

import dm_support as dm
import kelpdm_system as ks
import xorg


class ExistingDisplay:
    """Xvfb on a display that is free on the host."""

    def __init__(self):
        self.display = xorg.free_display()
        self.proc = subprocess.Popen(["Xvfb", self.display, "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not xorg.connects(self.display, "/dev/null"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("Xvfb did not come up")
            time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class ExistingDisplayTest(ks.unittest.TestCase):
    def setUp(self):
        dm.clear_records()
        self.x = ExistingDisplay()
        self.addCleanup(self.x.close)

    def daemon(self, plan, session_cmd=None, args=(), env=None):
        d = dm.DisplayManagerDaemon(("--no-x", "--display", self.x.display) + tuple(args),
                                    plan=plan, session_cmd=session_cmd, env=env)
        self.addCleanup(d.close)
        d.wait_ready()
        return d

    def test_the_greeter_runs_as_its_account_on_the_given_display(self):
        d = self.daemon("idle")
        g = dm.greeter_record(1)
        account = pwd.getpwnam(dm.GREETER_ACCOUNT)
        self.assertEqual((g["uid"], g["euid"], g["gid"], g["egid"]),
                         (account.pw_uid,) * 2 + (account.pw_gid,) * 2)
        self.assertEqual(g["groups"], dm.group_ids(dm.GREETER_ACCOUNT))
        env = dm.env_dict(g["env"])
        self.assertEqual(env["DISPLAY"], self.x.display)
        self.assertEqual(env["XDG_SESSION_CLASS"], "greeter")
        self.assertEqual(env["XDG_SESSION_TYPE"], "x11")
        self.assertEqual((env["USER"], env["LOGNAME"]), (dm.GREETER_ACCOUNT,) * 2)
        self.assertEqual(env["KELPDM_TEST_GREETER_PLAN"], "idle")  # the daemon's environment
        self.assertNotIn("NOTIFY_SOCKET", env)
        self.assertEqual(g["fds"], [0, 1, 2])
        log = d.log()
        self.assertIn(f"INFO kelpdmd: Using existing X server display={self.x.display}", log)
        self.assertNotIn("Starting X server", log)
        self.assertEqual(d.stop(), 0)

    def test_without_its_account_the_greeter_runs_as_root(self):
        ks.run(["userdel", "--force", dm.GREETER_ACCOUNT])
        self.addCleanup(dm.add_greeter_account)
        d = self.daemon("idle")
        g = dm.greeter_record(1)
        self.assertEqual((g["uid"], g["gid"]), (0, 0))
        self.assertIn("WARN kelpdmd::greeter: kelpdm user not found", d.log())

    def test_sigint_during_the_greeter_stops_it_and_exits_0(self):
        d = self.daemon("idle")
        g = dm.greeter_record(1)
        self.assertEqual(d.stop(signal.SIGINT), 0)
        log = d.log()
        order = ["Received SIGINT during greeter", "Killing greeter", "kelpdmd stopped"]
        positions = [log.index(text) for text in order]
        self.assertEqual(positions, sorted(positions))
        self.assertNotIn("Stopping X server", log)  # none of its own
        self.assertFalse(os.path.exists(f"/proc/{g['pid']}"))

    def test_a_greeter_that_exits_at_once_is_restarted_after_a_second(self):
        d = self.daemon("exit,exit,idle")
        dm.greeter_record(3)
        d.wait_for_count(dm.STARTING_GREETER, 3)
        log = d.log()
        self.assertEqual(log.count("ERROR kelpdmd: Error during greeter session"), 2)
        errors = dm.log_times(log, "Error during greeter session")
        starts = dm.log_times(log, dm.STARTING_GREETER)
        for error, start in zip(errors, starts[1:]):
            self.assertGreaterEqual(start - error, 0.95)
            self.assertLess(start - error, 3)
        self.assertEqual(d.stop(), 0)

    def test_a_greeter_that_sends_a_bad_line_is_killed_and_restarted_after_a_second(self):
        d = self.daemon("bad,idle")
        first = dm.greeter_record(1)
        dm.greeter_record(2)
        log = d.log()
        self.assertLess(log.index("Killing greeter"), log.index("Error during greeter session"))
        error, = dm.log_times(log, "Error during greeter session")
        self.assertGreaterEqual(dm.log_times(log, dm.STARTING_GREETER)[1] - error, 0.95)
        self.assertFalse(os.path.exists(f"/proc/{first['pid']}"))

    def test_a_greeter_that_closes_its_connection_is_restarted_at_once(self):
        d = self.daemon("close,idle")
        dm.greeter_record(2)
        d.wait_for_count(dm.STARTING_GREETER, 2)
        self.assertIn("Greeter disconnected without session, restarting", d.log())
        self.assertNotIn("Error during greeter session", d.log())

    def test_a_greeter_that_quits_after_connecting_is_restarted_at_once(self):
        # Its exit and the end of its connection come together; the connection decides.
        runs = 20
        d = self.daemon(",".join(["quit"] * runs + ["idle"]))
        dm.greeter_record(runs + 1, timeout=90)
        d.wait_for_count(dm.STARTING_GREETER, runs + 1)
        log = d.log()
        self.assertEqual(log.count("Greeter disconnected without session, restarting"), runs)
        self.assertEqual([line for line in log.splitlines() if "ERROR" in line], [])
        self.assertEqual(d.stop(), 0)

    def test_an_x11_session_runs_as_the_user_and_the_greeter_comes_back(self):
        d = self.daemon("x11,idle")
        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        user = pwd.getpwnam(ks.TEST_USER)
        self.assertEqual(len(s["env"]), 17, s["env"])
        self.assertEqual(dm.env_names(s["env"]), [
            "HOME", "USER", "LOGNAME", "SHELL", "PATH", "XDG_VTNR", "XDG_SEAT",
            "XDG_SESSION_CLASS", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS",
            "XDG_CONFIG_DIRS", "XDG_SESSION_TYPE", "DISPLAY", "XAUTHORITY",
            "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP"])
        env = dm.env_dict(s["env"])
        self.assertEqual(env["DISPLAY"], self.x.display)
        self.assertEqual(env["XDG_VTNR"], "1")  # no X server of its own: terminal 1
        self.assertEqual(env["XAUTHORITY"], dm.HOME + "/.Xauthority")
        self.assertEqual((s["uid"], s["euid"], s["gid"], s["egid"]),
                         (user.pw_uid,) * 2 + (user.pw_gid,) * 2)
        self.assertEqual(s["groups"], dm.group_ids(ks.TEST_USER))
        self.assertEqual(s["fds"], [0, 1, 2])
        self.assertEqual(s["cwd"], dm.HOME)
        dm.greeter_record(2)
        log = d.log()
        order = ["Returning session info to main loop", "Killing greeter",
                 f"Processing session start: {ks.TEST_USER} [", "(x11)",
                 "X11 session ended, restarting greeter", dm.STARTING_GREETER]
        positions = []
        for text in order:
            positions.append(log.index(text, positions[-1] if positions else 0))
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(d.stop(), 0, d.log()[-4000:] + d.errors())

    def test_a_process_the_greeter_left_behind_is_gone_before_the_session_starts(self):
        d = self.daemon("linger,idle")
        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        with open(os.path.join(dm.RUN_DIR, "lingerer.pid")) as f:
            lingerer = int(f.read())
        # Double-forked into a session of its own, as the greeter's account: gone all the same.
        self.assertEqual(s["greeter_account_processes"], [])
        self.assertFalse(dm.alive(lingerer))
        dm.greeter_record(2)
        self.assertEqual(d.stop(), 0)

    def test_a_process_that_stops_the_greeters_account_holds_up_neither_greeter_nor_stop(self):
        d = self.daemon("stopper,idle")
        record = os.path.join(dm.RUN_DIR, "stopper.pid")
        dm.greeter_record(1)
        deadline = time.monotonic() + 10
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(record) as f:
            stopper = int(f.read())
        self.addCleanup(ks.end_leftover, stopper, "standin_greeter")
        dm.greeter_record(2)
        self.assertFalse(dm.alive(stopper))
        try:
            self.assertEqual(d.stop(), 0)
        except subprocess.TimeoutExpired:
            self.fail(f"kelpdmd still runs 15 s after SIGTERM:\n{d.log()}")

    def test_the_limits_of_limits_conf_reach_the_session(self):
        # Below the limits the daemon has, so that lowering them needs no privilege.
        nofile_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        core_hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        soft, hard = 777, 888
        self.assertLess(hard, nofile_hard)
        lines = [f"{ks.TEST_USER} soft nofile {soft}", f"{ks.TEST_USER} hard nofile {hard}"]
        core = None
        if core_hard == resource.RLIM_INFINITY or core_hard >= 2048 * 1024:
            core = 2048 * 1024
            lines.append(f"{ks.TEST_USER} soft core 2048")
        conf = "/etc/security/limits.d/kelpdm-test.conf"
        os.makedirs(os.path.dirname(conf), exist_ok=True)
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.addCleanup(os.remove, conf)
        d = self.daemon("x11,idle")
        s = dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        self.assertEqual(s["limits"]["nofile"], [soft, hard])
        if core is not None:
            self.assertEqual(s["limits"]["core"][0], core)
        dm.greeter_record(2)
        self.assertEqual(d.stop(), 0)

    def test_an_x11_session_that_cannot_start_ends_the_daemon_with_1(self):
        dm.add_gone_user()
        d = self.daemon("x11,idle", env=dm.GONE_USER_ENV)
        dm.log_in_then_remove_the_account(d)
        self.assertEqual(d.wait(), 1)
        self.assertIn(f"User {dm.GONE_USER} not found", d.errors())
        self.assertNotIn("kelpdmd stopped", d.log())

    def test_a_wayland_session_that_cannot_start_brings_the_greeter_back(self):
        dm.add_gone_user()
        dm.keep_terminal(self, "/dev/tty1")  # a Wayland session's terminal without X server
        d = self.daemon("wayland,idle", env=dm.GONE_USER_ENV)
        dm.log_in_then_remove_the_account(d)
        dm.greeter_record(2)
        log = d.log()
        self.assertIn("ERROR kelpdmd: Failed to start Wayland session error=User kelpgone", log)
        # Nothing of an X server: the daemon runs none of its own.
        for text in ("X server stopped", "Restarting X server", "Started Xorg"):
            self.assertNotIn(text, log)
        self.assertEqual(d.stop(), 0)

    def test_sigterm_during_a_session_waits_for_the_sessions_process(self):
        done = os.path.join(dm.RUN_DIR, "session.done")
        d = self.daemon("x11,idle", session_cmd=dm.recorder_cmd("session.json", wait_for=done))
        dm.read_json(os.path.join(dm.RUN_DIR, "session.json"))
        d.proc.send_signal(signal.SIGTERM)
        d.wait_for_log("kelpdmd stopped")
        log = d.log()
        self.assertLess(log.index("Received SIGTERM during session"), log.index("kelpdmd stopped"))
        # The session goes on, and the daemon with it, through a second signal too.
        d.proc.send_signal(signal.SIGTERM)
        with self.assertRaises(subprocess.TimeoutExpired):
            d.proc.wait(timeout=1)
        open(done, "w").close()
        self.assertEqual(d.wait(timeout=15), 0)


class DyingXServerTest(ks.unittest.TestCase):
    def test_an_x_server_that_exits_at_once_fails_the_start_up_within_a_second(self):
        fake = os.path.join(dm.RUN_DIR, "fake-xorg")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(fake, 0o755)
        ks.run(["mount", "--bind", fake, xorg.XORG])
        self.addCleanup(ks.run, ["umount", xorg.XORG])
        # A terminal number that nothing asks the console about: the server dies first.
        dm.keep_terminal(self, "/dev/tty63")  # the daemon resets it before the server starts
        d = dm.DisplayManagerDaemon(("--vt", "63", "--display", xorg.free_display()))
        self.addCleanup(d.close)
        d.wait_for_log("Started Xorg")
        started = time.monotonic()
        self.assertEqual(d.wait(timeout=10), 1)
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertIn("X server process died during startup", d.errors())
        self.assertTrue(d.errors().startswith("Error: "), d.errors())
        self.assertNotIn("kelpdmd ready", d.log())


class LeftoverTest(ks.unittest.TestCase):
    """The end of a process a test left behind, by a number that may have been reaped and taken
    by another process since."""

    def test_only_a_process_of_that_name_in_this_namespace_is_ended(self):
        program = os.path.join(dm.RUN_DIR, "Xorg")
        shutil.copy("/bin/sleep", program)
        cases = [  # (command, ended)
            ([program, "60"], True),
            (["sleep", "60"], False),  # another process has taken the number
            (["unshare", "--mount", program, "60"], False),  # another test program's
        ]
        for command, ended in cases:
            with self.subTest(command=command):
                proc = subprocess.Popen(command)
                self.addCleanup(proc.wait)
                self.addCleanup(proc.kill)
                name = "Xorg" if program in command else "sleep"
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    with open(f"/proc/{proc.pid}/comm") as f:
                        if f.read().strip() == name:
                            break
                    time.sleep(0.01)
                ks.end_leftover(proc.pid, "Xorg")
                if ended:
                    self.assertEqual(proc.wait(timeout=10), -signal.SIGKILL)
                else:
                    time.sleep(0.2)
                    self.assertIsNone(proc.poll())
        gone = subprocess.Popen(["true"])
        gone.wait()
        ks.end_leftover(gone.pid, "Xorg")  # a free number: nothing to do


if __name__ == "__main__":
    ks.enter_namespace()
    ks.prepare_namespace()
    dm.prepare()
    ks.unittest.main(verbosity=2)
