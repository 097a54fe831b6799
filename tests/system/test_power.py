"""Power requests carried out through a login manager on a private bus (python-dbusmock)."""

import os
import signal
import subprocess
import time

import dbus

import kelpdm_system as ks

LOGIN1 = "org.freedesktop.login1"


class PrivateBus:
    def __init__(self, path):
        self.address = "unix:path=" + path
        out = subprocess.run(["dbus-daemon", "--session", "--address=" + self.address,
                              "--fork", "--print-pid", "--nopidfile"],
                             check=True, capture_output=True, text=True).stdout
        self.pid = int(out.split()[0])
        self.mock = None

    def start_logind(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system",
                                      "--template", "logind"], env=env,
                                     stdout=subprocess.DEVNULL)
        bus = self.connection()
        deadline = time.monotonic() + 15
        while not bus.name_has_owner(LOGIN1):
            if time.monotonic() > deadline:
                raise AssertionError("the logind mock did not come up")
            time.sleep(0.05)

    def connection(self):
        return dbus.bus.BusConnection(self.address)

    def calls(self):
        obj = self.connection().get_object(LOGIN1, "/org/freedesktop/login1")
        return [(str(name), [bool(a) for a in args])
                for _, name, args in obj.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")]

    def close(self):
        if self.mock:
            self.mock.terminate()
            self.mock.wait()
        os.kill(self.pid, signal.SIGTERM)


class PowerTest(ks.DaemonTestCase):
    def setUp(self):
        self.bus = PrivateBus(os.path.join(os.environ["KELPDM_SCRATCH"], "system_bus"))
        self.addCleanup(self.bus.close)
        self.daemon_env = {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address}
        super().setUp()

    def test_each_action_asks_the_login_manager_without_interaction(self):
        self.bus.start_logind()
        c = self.client()
        c.request({"type": "create_session", "username": ks.TEST_USER})
        for request in ("shutdown", "reboot", "suspend"):
            self.assertEqual(c.request({"type": request}), {"type": "success"})
        self.assertEqual(self.bus.calls(),
                         [("PowerOff", [False]), ("Reboot", [False]), ("Suspend", [False])])
        # The login in progress is untouched.
        self.assertEqual(c.request({"type": "authenticate", "response": ks.TEST_PASSWORD}),
                         {"type": "success"})
        log = self.daemon.log()
        for line in ("Shutdown requested", "Reboot requested", "Suspend requested"):
            self.assertIn("INFO kelpdmd: " + line, log)

    def test_without_login1_on_the_bus_the_call_fails(self):
        c = self.client()
        self.assertEqual(c.request({"type": "shutdown"}),
                         {"type": "error", "message": "Shutdown failed: Failed to execute Shutdown"})
        self.assertEqual(c.request({"type": "reboot"}),
                         {"type": "error", "message": "Reboot failed: Failed to execute Reboot"})

    def test_sigterm_does_not_wait_for_a_power_call_in_progress(self):
        self.bus.start_logind()
        # A login manager that takes its time over PowerOff (far longer than the test).
        obj = self.bus.connection().get_object(LOGIN1, "/org/freedesktop/login1")
        called = "/run/kelpdm-test-poweroff-called"
        obj.AddMethod("org.freedesktop.login1.Manager", "PowerOff", "b", "",
                      f"open({called!r}, 'w').close(); time.sleep(60)",
                      dbus_interface="org.freedesktop.DBus.Mock")
        c = self.client()
        c.send({"type": "shutdown"})
        self.daemon.wait_for_log("Shutdown requested")
        deadline = time.monotonic() + 10
        while not os.path.exists(called):
            self.assertLess(time.monotonic(), deadline, "PowerOff never reached the bus")
            time.sleep(0.05)
        started = time.monotonic()
        self.assertEqual(self.daemon.stop(signal.SIGTERM), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("kelpdmd stopped", self.daemon.log())


class NoBusTest(ks.DaemonTestCase):
    daemon_env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/no-such-bus"}

    def test_a_missing_bus_socket_fails_to_connect(self):
        c = self.client()
        self.assertEqual(c.request({"type": "suspend"}),
                         {"type": "error",
                          "message": "Suspend failed: Failed to connect to system D-Bus"})


if __name__ == "__main__":
    ks.main()
