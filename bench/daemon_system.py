"""Figures of the built kelpdmd that need root: resident memory with 64 idle clients, and the
time of 8 concurrent password checks (real pam_unix) against one. Runs in a private mount
namespace through the system tests' harness, so the host is left alone."""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
import kelpdm_system as ks  # noqa: E402


def timed_checks(count, rounds=5):
    """Median wall time of `count` clients checking the right password at the same moment."""
    times = []
    for _ in range(rounds):
        clients = [ks.Client() for _ in range(count)]
        for c in clients:
            c.request({"type": "create_session", "username": ks.TEST_USER})
        barrier = threading.Barrier(count + 1)
        answers = []

        def check(c):
            barrier.wait()
            answers.append(c.request({"type": "authenticate", "response": ks.TEST_PASSWORD}))

        threads = [threading.Thread(target=check, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        barrier.wait()
        began = time.monotonic()
        for t in threads:
            t.join()
        times.append(time.monotonic() - began)
        assert all(a == {"type": "success"} for a in answers), answers
        for c in clients:
            c.close()
    return statistics.median(times)


def main():
    ks.enter_namespace()
    ks.prepare_namespace()
    daemon = ks.Daemon()
    try:
        idle = [ks.Client() for _ in range(64)]
        for c in idle:
            c.request({"type": "list_sessions"})
        time.sleep(0.5)
        print(f"rss_64_idle_clients_kib {daemon.rss_kib()}")
        print(f"peak_rss_kib {daemon.rss_kib('VmHWM')}")
        for c in idle:
            c.close()
        one = timed_checks(1)
        eight = timed_checks(8)
        print(f"password_check_1_client_ms {one * 1000:.1f}")
        print(f"password_check_8_clients_ms {eight * 1000:.1f}")
        print(f"password_check_8_over_1 {eight / one:.2f}")
    finally:
        daemon.stop()
        daemon.close()


if __name__ == "__main__":
    main()
