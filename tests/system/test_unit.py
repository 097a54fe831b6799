"""The installed unit under a real service manager: a daemon whose start-up keeps failing comes
back once it can, after a pause between tries, also after more failures than a start limit
would allow; a crash brings it back; a stop asked of the service manager ends it for good.

The manager is a systemd user instance of the test's own, in the private mount namespace (its
/run a fresh tmpfs), with the unit as installed but for its ExecStart, which names a stand-in
that exits 1 for its first starts and then reports readiness as the daemon does.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import kelpdm_system as ks

SYSTEMD = "/lib/systemd/systemd"
UNIT = "kelpdm.service"
FAILURES = 7  # more than the five starts in ten seconds of the service manager's default limit

STANDIN = """#!/usr/bin/python3
import os, socket, sys, time
record, failures = sys.argv[1], int(sys.argv[2])
with open(record, "a") as f:
    f.write(f"{time.monotonic()} {os.getpid()}\\n")
with open(record) as f:
    if len(f.readlines()) <= failures:
        sys.exit(1)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"READY=1\\n", os.environ["NOTIFY_SOCKET"])
while True:
    time.sleep(60)
"""


class ServiceManager:
    """A systemd user instance that starts nothing but the unit (and what it depends on)."""

    def __init__(self, directory):
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(directory, "runtime"),
                        XDG_CONFIG_HOME=os.path.join(directory, "config"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.log = open(os.path.join(directory, "manager.log"), "w+b")
        self.proc = subprocess.Popen([SYSTEMD, "--user", f"--unit={UNIT}",
                                      "--log-target=console"],
                                     env=self.env, stdout=self.log, stderr=self.log)

    def property(self, name):
        result = subprocess.run(["systemctl", "--user", "show", "--value", "-p", name, UNIT],
                                env=self.env, capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else ""

    def systemctl(self, *args):
        subprocess.run(["systemctl", "--user"] + list(args), env=self.env, check=True)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class UnitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="unit-", dir=os.environ["KELPDM_SCRATCH"])
        self.record = os.path.join(self.dir, "starts")
        standin = os.path.join(self.dir, "standin")
        with open(standin, "w") as f:
            f.write(STANDIN)
        os.chmod(standin, 0o755)
        with open(os.path.join(ks.SOURCE_DIR, "data", UNIT)) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/kelpdmd\n", unit)
        unit = unit.replace("ExecStart=/usr/bin/kelpdmd",
                            f"ExecStart={standin} {self.record} {FAILURES}")
        units = os.path.join(self.dir, "config", "systemd", "user")
        os.makedirs(units)
        with open(os.path.join(units, UNIT), "w") as f:
            f.write(unit)
        self.manager = ServiceManager(self.dir)
        self.addCleanup(self.manager.close)

    def starts(self):
        try:
            with open(self.record) as f:
                return [(float(t), int(p)) for t, p in (line.split() for line in f)]
        except FileNotFoundError:
            return []

    def wait_active(self, starts, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.manager.property("ActiveState") == "active" and len(self.starts()) >= starts:
                return
            if self.manager.property("ActiveState") == "failed":
                break
            time.sleep(0.1)
        self.fail(f"{UNIT} not active after {len(self.starts())} starts: "
                  f"{self.manager.property('ActiveState')} "
                  f"({self.manager.property('Result')})\n{self.manager.output()}")

    def test_failed_starts_are_retried_until_the_daemon_comes_up_and_a_crash_brings_it_back(self):
        self.wait_active(FAILURES + 1, timeout=FAILURES * 2 + 10)
        starts = self.starts()
        self.assertEqual(len(starts), FAILURES + 1)
        gaps = [b[0] - a[0] for a, b in zip(starts, starts[1:])]
        self.assertGreaterEqual(min(gaps), 0.9, gaps)  # a pause of a second between tries
        self.assertEqual(int(self.manager.property("MainPID")), starts[-1][1])

        os.kill(starts[-1][1], signal.SIGKILL)
        self.wait_active(FAILURES + 2, timeout=10)
        self.assertEqual(len(self.starts()), FAILURES + 2)

        self.manager.systemctl("stop", UNIT)
        time.sleep(2.5)  # more than the pause: a restart would have begun
        self.assertEqual(self.manager.property("ActiveState"), "inactive")
        self.assertEqual(len(self.starts()), FAILURES + 2)


def main():
    if not os.access(SYSTEMD, os.X_OK) or not shutil.which("systemctl"):
        print("no systemd here to run the unit")
        sys.exit(ks.SKIP)
    ks.enter_namespace()
    ks.run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    # The user instance starts only where the machine runs systemd; in this namespace it does.
    os.makedirs("/run/systemd/system")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
