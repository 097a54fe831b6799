"""Lines that are not requests, and clients that misbehave: only their own connection ends."""

import os
import random
import threading
import time

import kelpdm_system as ks

BAD_LINES = {
    "empty": b"\n",
    "unknown_tag": b'{"type":"open_sesame"}\n',
    "two_objects": b'{"type":"reboot"}{"type":"reboot"}\n',
    "bare_string": b'"list_users"\n',
    "invalid_utf8": b'{"type":"create_session","username":"\xc3\x28"}\n',
    "missing_field": b'{"type":"create_session"}\n',
    "oversize": b'{"type":"create_session","username":"' + b"u" * (2 << 20) + b'"}\n',
}


class BadLineTest(ks.DaemonTestCase):
    def test_a_bad_line_gets_no_answer_and_closes_only_its_connection(self):
        bystander = self.client()
        bystander.request({"type": "create_session", "username": ks.TEST_USER})
        for name, line in BAD_LINES.items():
            with self.subTest(line=name):
                c = self.client()
                try:
                    c.send_raw(line)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # closed before the whole line was taken
                self.assertTrue(c.closed_without_answer())
                self.assertEqual(bystander.request({"type": "list_sessions"})["type"],
                                 "sessions")
        self.assertEqual(self.daemon.log().count("ERROR kelpdmd: Error receiving request: "),
                         len(BAD_LINES))
        # The bystander's login state survived all of it.
        self.assertEqual(bystander.request({"type": "authenticate",
                                            "response": ks.TEST_PASSWORD}),
                         {"type": "success"})

    def test_a_last_line_without_newline_is_answered(self):
        c = self.client()
        c.send_raw(b'{"type":"cancel_session"}')
        c.sock.shutdown(1)  # SHUT_WR
        self.assertEqual(c.recv(), {"type": "success"})
        self.assertIsNone(c.recv())
        self.daemon.wait_for_log("Client disconnected")


class ReliabilityTest(ks.DaemonTestCase):
    def served(self):
        c = ks.Client()
        try:
            return c.request({"type": "list_users"})["type"] == "users"
        finally:
            c.close()

    def test_survives_a_garbage_flooder(self):
        stop = threading.Event()
        rng = random.Random(7)

        def flood():
            while not stop.is_set():
                c = None
                try:
                    c = ks.Client(timeout=2)
                    for _ in range(20):
                        c.send_raw(rng.randbytes(4096))
                except OSError:
                    pass
                finally:
                    if c:
                        c.close()

        threads = [threading.Thread(target=flood) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            for _ in range(50):
                self.assertTrue(self.served())
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertIsNone(self.daemon.proc.poll())

    def test_hundreds_of_dropped_connections_leave_no_descriptor_behind(self):
        self.assertTrue(self.served())
        before = self.daemon.open_descriptors()
        for i in range(500):
            c = ks.Client()
            if i % 3 == 1:
                c.send_raw(b'{"type":"list_')
            elif i % 3 == 2:
                c.send({"type": "list_sessions"})
            c.close()
        self.assertTrue(self.served())
        deadline = time.monotonic() + 10
        while self.daemon.open_descriptors() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(self.daemon.open_descriptors(), before)

    def test_a_huge_line_without_newline_is_cut_off_with_bounded_memory(self):
        c = self.client()
        chunk = b"a" * (1 << 20)
        sent = 0
        try:
            while sent < (256 << 20):
                c.send_raw(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertLess(sent, 256 << 20, "the daemon kept reading")
        self.assertTrue(c.closed_without_answer())
        # The reader never holds more than one line's limit (1 MiB) of it.
        self.assertLess(self.daemon.rss_kib("VmHWM"), 64 * 1024)
        self.assertTrue(self.served())

    def test_a_client_that_never_reads_blocks_only_itself(self):
        hog = self.client()
        hog.sock.setblocking(False)
        request = b'{"type":"list_users"}\n' * 1000
        try:
            for _ in range(200):
                hog.sock.send(request)
        except BlockingIOError:
            pass  # both directions are full now
        for _ in range(20):
            self.assertTrue(self.served())
        hog.close()
        self.assertTrue(self.served())


if __name__ == "__main__":
    ks.main()
