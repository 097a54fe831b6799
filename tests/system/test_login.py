"""Logins through real PAM (pam_unix) against the test mode, one and several clients at once."""

import os
import re
import signal
import socket
import threading
import time

import kelpdm_system as ks


class LoginTest(ks.DaemonTestCase):
    def test_a_full_login_is_accepted_and_the_connection_stays_open(self):
        c = self.client()
        self.assertEqual(self.log_in(c), {"type": "success"})
        start = {"type": "start_session", "cmd": ["kelp-session.sh"], "session_type": "x11",
                 "env": []}
        self.assertEqual(c.request(start), {"type": "success"})
        users = c.request({"type": "list_users"})
        self.assertEqual(users["type"], "users")
        self.assertIn(ks.TEST_USER, [u["name"] for u in users["users"]])
        # The accepted start used the authentication up.
        self.assertEqual(c.request(start), {"type": "error", "message": "Not authenticated"})
        log = self.daemon.log()
        self.assertIn("Authentication succeeded username=kelpsys", log)
        self.assertIn("Session start requested username=kelpsys", log)

    def test_a_wrong_password_is_refused_by_pam(self):
        c = self.client()
        self.assertEqual(self.log_in(c, "not-the-password"),
                         {"type": "auth_error",
                          "message": "Authentication failed: PAM authentication failed: Auth_Err"})
        self.assertEqual(c.request({"type": "authenticate", "response": ks.TEST_PASSWORD}),
                         {"type": "auth_error", "message": "No authentication in progress"})

    def test_two_clients_keep_separate_states(self):
        a, b = self.client(), self.client()
        self.assertEqual(self.log_in(a), {"type": "success"})
        b.request({"type": "create_session", "username": ks.TEST_USER})
        self.assertEqual(b.request({"type": "start_session", "cmd": ["x"]}),
                         {"type": "error", "message": "Not authenticated"})
        self.assertEqual(a.request({"type": "start_session", "cmd": ["x"]}), {"type": "success"})

    def test_checks_of_several_clients_run_at_the_same_time(self):
        # pam_unix holds a wrong password for about two seconds; four at once must not take
        # four times as long.
        clients = [self.client() for _ in range(4)]
        for c in clients:
            c.request({"type": "create_session", "username": ks.TEST_USER})
        began = time.monotonic()
        for c in clients:
            c.send({"type": "authenticate", "response": "wrong"})
        for c in clients:
            self.assertEqual(c.recv()["type"], "auth_error")
        self.assertLess(time.monotonic() - began, 6.0)

    def test_no_log_line_shows_a_password(self):
        c = self.client()
        self.log_in(c)
        self.log_in(c, "Other-Secret-5521")
        c.request({"type": "create_session", "username": ks.TEST_USER})
        c.request({"type": "authenticate", "response": ks.TEST_PASSWORD})
        c.request({"type": "start_session", "cmd": ["kelp-session.sh"]})
        log = self.daemon.log()
        self.assertIn('response: "[REDACTED]"', log)
        self.assertIn('password: "[REDACTED]"', log)
        self.assertNotIn(ks.TEST_PASSWORD, log)
        self.assertNotIn("Other-Secret-5521", log)

    def test_a_user_name_cannot_write_a_log_line_of_its_own(self):
        forged = "2026-12-16T03:22:19.000042Z  INFO kelpdmd::auth: Authentication succeeded"
        name = f"x\n{forged} username=root\r\x1b[2K\x00\t\x7f\u0085\u009b"
        shown = (f"x\\n{forged} username=root\\r\\u{{1b}}[2K\\0\\t\\u{{7f}}\\u{{85}}"
                 "\\u{9b}")
        c = self.client()
        c.request({"type": "create_session", "username": name})
        self.assertEqual(c.request({"type": "authenticate", "response": "x"})["type"],
                         "auth_error")
        c.request({"type": "create_session", "username": name})
        c.request({"type": "cancel_session"})
        log = self.daemon.log()
        line_start = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z "
                                r"(ERROR| WARN| INFO|DEBUG|TRACE) kelpdmd(::\w+)?: ")
        for line in log.split("\n")[:-1]:
            self.assertRegex(line, line_start)
            self.assertFalse(any(ord(ch) < 0x20 or 0x7f <= ord(ch) <= 0x9f for ch in line),
                             repr(line))
        self.assertNotIn("Authentication succeeded", log.replace(shown, ""))
        for message, after in (("INFO kelpdmd::auth: Creating auth session", "\n"),
                               ("WARN kelpdmd::auth: Authentication failed", " error="),
                               ("INFO kelpdmd::auth: Session cancelled", "\n")):
            self.assertIn(f"{message} username={shown}{after}", log)

    def test_a_client_of_another_user_is_closed_unread(self):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            # The forked child must never return into the test runner, whatever happens.
            verdict = b"failed"
            try:
                os.close(read_end)
                os.setgid(65534)
                os.setuid(65534)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(ks.SOCKET_PATH)
                try:
                    # The daemon may have closed the connection already: EPIPE is a refusal too.
                    s.sendall(b'{"type":"list_users"}\n')
                    data = s.recv(100)
                except OSError:
                    data = b""
                verdict = b"closed" if not data else b"answered"
            finally:
                os.write(write_end, verdict)
                os._exit(0)
        os.close(write_end)
        verdict = os.read(read_end, 100)
        os.waitpid(pid, 0)
        self.assertEqual(verdict, b"closed")
        self.assertIn("Refused connection from unauthorized peer uid=65534", self.daemon.log())
        self.assertEqual(self.client().request({"type": "cancel_session"}), {"type": "success"})


    def test_a_flood_of_refused_clients_writes_one_line(self):
        connections = 1000
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.setgid(65534)
                os.setuid(65534)
                for _ in range(connections):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(10)
                    s.connect(ks.SOCKET_PATH)
                    try:
                        s.recv(1)  # until the daemon has closed it
                    except OSError:
                        pass
                    s.close()
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(status, 0)
        # The daemon is still there for others, and the flood cost it one line, not thousands.
        self.assertEqual(self.client().request({"type": "cancel_session"}), {"type": "success"})
        refused = [line for line in self.daemon.log().splitlines()
                   if "Refused connection" in line]
        self.assertEqual(len(refused), 1, refused[:3])
        self.assertIn("Refused connection from unauthorized peer uid=65534", refused[0])

if __name__ == "__main__":
    ks.main()
