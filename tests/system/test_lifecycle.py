"""Start-up, readiness, signals, the command line and a broken configuration."""

import os
import re
import shutil
import signal
import socket
import subprocess

import kelpdm_system as ks


class LifecycleTest(ks.DaemonTestCase):
    def test_ready_and_stopping_reach_the_service_manager_and_sigterm_stops_cleanly(self):
        self.assertEqual(self.daemon.datagram(), b"READY=1\n")
        self.assertEqual(self.daemon.stop(signal.SIGTERM), 0)
        self.assertEqual(self.daemon.datagram(), b"STOPPING=1\n")
        log = self.daemon.log()
        order = ["kelpdmd starting", "Command line arguments", "Loaded configuration",
                 "Running in test mode (IPC only)", "IPC server listening on /run/kelpdm.sock",
                 "kelpdmd ready (test mode)", "Received SIGTERM, shutting down",
                 "kelpdmd stopped"]
        positions = [log.index(text) for text in order]
        self.assertEqual(positions, sorted(positions))
        # The socket file outlives the daemon.
        self.assertTrue(os.path.exists(ks.SOCKET_PATH))

    def test_sigint_with_clients_connected_stops_cleanly(self):
        c = self.client()
        c.request({"type": "create_session", "username": ks.TEST_USER})
        self.assertEqual(self.daemon.stop(signal.SIGINT), 0)
        self.assertIn("Received SIGINT, shutting down", self.daemon.log())
        self.assertTrue(c.closed_without_answer())

    def test_a_second_signal_during_the_shutdown_changes_nothing(self):
        # pam_unix holds a wrong password for about two seconds; the exit waits for the check.
        c = self.client()
        c.request({"type": "create_session", "username": ks.TEST_USER})
        c.send({"type": "authenticate", "response": "wrong"})
        self.daemon.wait_for_log("Spawning PAM authentication task")
        self.daemon.proc.send_signal(signal.SIGTERM)
        self.daemon.wait_for_log("kelpdmd stopped")
        for sig in (signal.SIGTERM, signal.SIGINT):
            if self.daemon.proc.poll() is None:
                self.daemon.proc.send_signal(sig)
        self.assertEqual(self.daemon.wait(), 0)

    def test_the_display_options_change_nothing_in_test_mode(self):
        self.daemon.stop()
        d = ks.Daemon(("--test-mode", "--no-x", "--vt", "2", "--display", ":7"))
        self.addCleanup(d.close)
        self.assertEqual(self.client().request({"type": "cancel_session"}), {"type": "success"})
        self.assertNotIn("X server", d.log())


class NotifyFailureTest(ks.DaemonTestCase):
    daemon_env = {"NOTIFY_SOCKET": "/run/nobody-listens-here"}

    def test_a_failed_ready_is_a_warning_and_the_daemon_goes_on(self):
        self.assertIn("WARN kelpdmd: Failed to notify systemd: No such file or directory "
                      "(os error 2)", self.daemon.log())
        self.assertEqual(self.client().request({"type": "list_sessions"})["type"], "sessions")
        self.assertEqual(self.daemon.stop(), 0)


class CommandLineTest(ks.unittest.TestCase):
    def run_daemon(self, *args):
        return subprocess.run([ks.KELPDMD] + list(args), capture_output=True, text=True,
                              timeout=30)

    def test_help_exits_0(self):
        result = self.run_daemon("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("Usage: kelpdmd", result.stdout)

    def test_notify_socket_is_gone_before_the_first_thread_starts(self):
        # Children forked by a multi-threaded daemon change their own environment: safe only
        # when no thread ever changed it, so NOTIFY_SOCKET goes while there is but one.
        if not shutil.which("gdb"):
            self.skipTest("no gdb")
        result = subprocess.run(
            ["gdb", "-nx", "-batch", "-ex", "set breakpoint pending on",
             "-ex", "break pthread_create", "-ex", "run",
             "-ex", 'printf "notify=%s\\n", ((char*(*)(const char*))getenv)("NOTIFY_SOCKET")',
             "-ex", "kill", "--args", ks.KELPDMD, "--help"],
            env=dict(os.environ, NOTIFY_SOCKET="/run/kelpdm-test-notify"),
            capture_output=True, text=True, timeout=120)
        if not re.search(r"^Breakpoint 1[.0-9]*, ", result.stdout, re.MULTILINE):
            self.skipTest(f"gdb cannot stop the daemon here:\n{result.stdout}{result.stderr}")
        self.assertIn("notify=(null)", result.stdout)

    def test_a_bad_command_line_exits_2_before_logging(self):
        result = self.run_daemon("--test-mode", "--vt", "x")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")

    def test_a_broken_configuration_exits_1_with_an_error_report(self):
        with open("/etc/kelpdm/config.toml", "w") as f:
            f.write("[general\nvt = 3\n")
        self.addCleanup(os.remove, "/etc/kelpdm/config.toml")
        result = self.run_daemon("--test-mode")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertNotIn("kelpdmd ready", result.stdout)

    def test_a_directory_at_the_socket_path_exits_1(self):
        if os.path.exists(ks.SOCKET_PATH):
            os.remove(ks.SOCKET_PATH)  # left by an earlier test's daemon
        os.mkdir(ks.SOCKET_PATH)
        self.addCleanup(os.rmdir, ks.SOCKET_PATH)
        result = self.run_daemon("--test-mode")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Is a directory (os error 21)\n")


if __name__ == "__main__":
    ks.main()
