"""The display-manager mode under stress, built for ThreadSanitizer (make tsan) or any other
build: a greeter that keeps the conversation busy while SIGTERM comes at varied moments,
greeters by the hundred that quit as soon as they have their lists (their exit and the end of
their connection come together), and greeters of every kind coming and going while SIGTERM
comes at random moments. A run fails on a sanitizer report, a crash, another exit status than
0, or a daemon that has not stopped 20 s after the signal.

Every run's standard error is kept in KELPDM_STRESS_LOGS (else a directory under /tmp, named at
the end), with the log of each run that failed. KELPDM_STRESS_RUNS multiplies the number of
runs; each test prints its counts: runs, reports, hangs, crashes, other exits."""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time

import dm_support as dm
import kelpdm_system as ks

REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:")
# The stand-in greeter's interpreter runs with the preload of a sanitizer build of the daemon,
# and its own leaks at exit are no report of the daemon's: a leak report counts only with the
# daemon's process id.
LEAK_REPORT = re.compile(r"==(\d+)==ERROR: LeakSanitizer")
SCALE = float(os.environ.get("KELPDM_STRESS_RUNS", "1"))
STOP_TIMEOUT = 20.0
# Greeter runs of every kind: quit (lists, then exit with the connection open), exit (before
# connecting), close (connect and close, then wait), busy (requests without end).
KINDS = ("quit", "quit", "exit", "close", "busy")


def runs(base):
    return max(1, round(base * SCALE))


def log_dir():
    path = os.environ.get("KELPDM_STRESS_LOGS")
    if path:
        os.makedirs(path, exist_ok=True)
        return path
    return tempfile.mkdtemp(prefix="kelpdm-stress-")


class Tally:
    """The outcome of every run of one test, each run's standard error in its own file."""

    def __init__(self, name):
        self.name = name
        self.dir = os.path.join(LOGS, name)
        shutil.rmtree(self.dir, ignore_errors=True)  # an earlier run's
        os.makedirs(self.dir)
        self.counts = {"runs": 0, "reports": 0, "hangs": 0, "crashes": 0, "other exits": 0}
        self.failures = []

    def stop_and_judge(self, daemon, sig=signal.SIGTERM):
        """Sends `sig` (unless the daemon has ended already) and judges how the run ended."""
        if daemon.proc.poll() is None:
            daemon.proc.send_signal(sig)
        try:
            status = daemon.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            status = None
        self.judge(daemon, status)

    def judge(self, daemon, status):
        n = self.counts["runs"]
        self.counts["runs"] += 1
        errors = daemon.errors()
        with open(os.path.join(self.dir, f"{n:04d}.stderr"), "w") as f:
            f.write(errors)
        verdict = None
        leaks = {int(pid) for pid in LEAK_REPORT.findall(errors)}
        if any(report in errors for report in REPORTS) or daemon.proc.pid in leaks:
            verdict = "reports"
        elif status is None:
            verdict = "hangs"
        elif status < 0 or status >= 128:
            verdict = "crashes"
        elif status != 0:
            verdict = "other exits"
        if verdict:
            self.counts[verdict] += 1
            self.failures.append(f"run {n}: {verdict} (status {status})")
            with open(os.path.join(self.dir, f"{n:04d}.log"), "w") as f:
                f.write(daemon.log())
        daemon.close()

    def check(self, test):
        print(f"{self.name}: " + ", ".join(f"{k} {v}" for k, v in self.counts.items()) +
              f" (logs in {self.dir})", flush=True)
        test.assertEqual(self.failures, [], f"see {self.dir}")


class StressTest(ks.unittest.TestCase):
    def setUp(self):
        dm.clear_records()

    def daemon(self, plan):
        # No X server is needed: the stand-in greeter never connects to the display.
        d = dm.DisplayManagerDaemon(("--no-x", "--display", ":63"), plan=plan)
        # Until the first greeter starts, the stop signals keep their default action.
        d.wait_for_log(dm.STARTING_GREETER, timeout=30)
        return d

    def test_sigterm_at_varied_moments_of_a_busy_conversation(self):
        tally = Tally("busy-sigterm")
        count = runs(24)
        for i in range(count):
            dm.clear_records()
            d = self.daemon("busy")
            try:
                d.wait_for_log("Received request", timeout=20)
            except AssertionError:
                pass  # judged below: the daemon ended before its greeter spoke
            # From at once to 0.5 s into the conversation, spread over the runs.
            time.sleep(0.5 * i / count + random.uniform(0, 0.02))
            tally.stop_and_judge(d)
        tally.check(self)

    def test_hundreds_of_greeters_that_quit_at_once(self):
        tally = Tally("quitting-greeters")
        greeters = runs(150)
        d = self.daemon(",".join(["quit"] * greeters + ["idle"]))
        try:
            dm.greeter_record(greeters + 1, timeout=greeters * 2.0)
            d.wait_for_count(dm.STARTING_GREETER, greeters + 1)
            log = d.log()
            # Each greeter's end counted once, by its conversation.
            self.assertEqual(log.count("Greeter disconnected without session, restarting"),
                             greeters)
            # Every greeter ran: a greeter that died before it could speak is no greeter that
            # quit, and no error is logged.
            errors = [line.split(" ", 1)[1] for line in log.splitlines() if "ERROR" in line]
            self.assertEqual(errors, [])
        except AssertionError:
            tally.judge(d, d.proc.poll())
            raise
        tally.stop_and_judge(d)
        tally.check(self)

    def test_sigterm_at_random_moments_of_greeter_churn(self):
        tally = Tally("churn-sigterm")
        rng = random.Random(os.environ.get("KELPDM_STRESS_SEED"))
        for _ in range(runs(24)):
            dm.clear_records()
            plan = ",".join(rng.choice(KINDS) for _ in range(12))
            d = self.daemon(plan)
            time.sleep(rng.uniform(0, 1.5))
            tally.stop_and_judge(d, rng.choice((signal.SIGTERM, signal.SIGTERM, signal.SIGINT)))
        tally.check(self)


LOGS = None

if __name__ == "__main__":
    ks.enter_namespace()
    ks.prepare_namespace()
    dm.prepare()
    LOGS = log_dir()
    print(f"standard error of every run in {LOGS}", flush=True)
    ks.unittest.main(verbosity=2)
