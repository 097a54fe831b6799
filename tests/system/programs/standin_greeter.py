#!/usr/bin/python3
"""A stand-in greeter for the system tests: one run of the plan in KELPDM_TEST_GREETER_PLAN
(comma-separated, one step per greeter run, the last one repeated), its identity and
environment recorded in /run/kelpdm-test/greeter-<run>.json.

Steps: idle (connect, read both lists, wait), exit (exit at once with status 1), bad (send a
line that is no request, wait), close (connect and close), x11 and wayland (log the test
account in and ask for a session of that type running KELPDM_TEST_SESSION_CMD, a JSON list;
with KELPDM_TEST_GREETER_GATE set, only once that file exists), linger (as x11, after leaving a
double-forked process of its own in a session of its own, its pid in lingerer.pid), tamper
(try to put links and a directory where the daemon writes the next copies of the cookie, the
outcome in tamper.json, then exit with status 1), quit (read both lists, then exit with the
connection still open), busy (ask for the lists and start and cancel a login, without end).
"""

import json
import os
import signal
import socket
import sys
import time

DIR = "/run/kelpdm-test"


def claim_run():
    n = 1
    while True:
        try:
            fd = os.open(f"{DIR}/greeter-{n}.json", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            return n, fd
        except FileExistsError:
            n += 1


def environment():
    """As the process got it: Python itself may add to os.environ (locale coercion)."""
    with open("/proc/self/environ", "rb") as f:
        return [e.decode("utf-8", "replace") for e in f.read().split(b"\0") if e]


def identity():
    # The listing's own descriptor is closed again by the time it is looked at.
    fds = sorted(int(f) for f in os.listdir("/proc/self/fd")
                 if os.path.lexists(f"/proc/self/fd/{f}"))
    return {
        "pid": os.getpid(),
        "env": environment(),
        "uid": os.getuid(), "euid": os.geteuid(), "gid": os.getgid(), "egid": os.getegid(),
        "groups": sorted(os.getgroups()),
        "fds": fds, "cwd": os.getcwd(),
    }


class Connection:
    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect("/run/kelpdm.sock")
        self.buffer = b""

    def request(self, message):
        self.sock.sendall(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                sys.exit(1)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def wait_for_the_end():
    while True:
        time.sleep(60)


def leave_a_process_behind():
    """A grandchild in a session of its own, reparented once its parent has gone."""
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            with open(f"{DIR}/lingerer.pid.tmp", "w") as f:
                f.write(str(os.getpid()))
            os.rename(f"{DIR}/lingerer.pid.tmp", f"{DIR}/lingerer.pid")
            wait_for_the_end()
        os._exit(0)
    while not os.path.exists(f"{DIR}/lingerer.pid"):
        time.sleep(0.01)


def leave_a_stopper_behind():
    """A grandchild in a session of its own that, from the moment this greeter has gone, sends
    SIGSTOP to everything the account may signal, for ever: the daemon's sweep among it."""
    gone, held = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            os.close(held)
            with open(f"{DIR}/stopper.pid.tmp", "w") as f:
                f.write(str(os.getpid()))
            os.rename(f"{DIR}/stopper.pid.tmp", f"{DIR}/stopper.pid")
            os.read(gone, 1)  # end of file: the greeter has exited
            while True:
                try:
                    os.kill(-1, signal.SIGSTOP)
                except OSError:
                    pass
        os._exit(0)
    os.close(gone)
    while not os.path.exists(f"{DIR}/stopper.pid"):
        time.sleep(0.01)


def tamper():
    """Everything the account may try in the directory of its cookie copy: links and
    directories at the names that count up from its own copy's, the directory's mode."""
    authority = os.environ.get("XAUTHORITY", "")
    directory, name = os.path.split(authority)
    stem = name.rstrip("0123456789")
    outcome = {"authority": authority, "done": []}
    if authority and name != stem:
        number = int(name[len(stem):])
        for k in range(number + 1, number + 4):
            for kind, act in (("link", lambda p: os.symlink("/etc/shadow", p)),
                              ("dir", lambda p: os.mkdir(p + "-dir"))):
                try:
                    act(os.path.join(directory, f"{stem}{k}"))
                    outcome["done"].append(kind)
                except OSError:
                    pass
        try:
            os.chmod(directory, 0)
            outcome["done"].append("chmod")
        except OSError:
            pass
    with open(f"{DIR}/tamper.json", "w") as f:
        json.dump(outcome, f)


def main():
    record = identity()  # before the record file is open
    n, fd = claim_run()
    plan = os.environ.get("KELPDM_TEST_GREETER_PLAN", "idle").split(",")
    step = plan[min(n, len(plan)) - 1]
    record["step"] = step
    with os.fdopen(fd, "w") as f:
        json.dump(record, f)
    if step == "exit":
        sys.exit(1)
    if step == "stopper":
        leave_a_stopper_behind()
        sys.exit(1)
    if step == "tamper":
        tamper()
        sys.exit(1)
    if step == "linger":
        leave_a_process_behind()
        step = "x11"
    c = Connection()
    if step == "close":
        c.sock.close()
        wait_for_the_end()
    if step == "bad":
        c.sock.sendall(b"this is no request\n")
        wait_for_the_end()
    c.request({"type": "list_sessions"})
    c.request({"type": "list_users"})
    if step == "quit":  # as after Escape: the connection closes as the process ends
        os._exit(0)
    if step == "busy":  # the daemon is always in the middle of an answer
        while True:
            c.request({"type": "list_users"})
            c.request({"type": "create_session", "username": os.environ["KELPDM_TEST_USER"]})
            c.request({"type": "cancel_session"})
            c.request({"type": "list_sessions"})
    if step in ("x11", "wayland"):
        c.request({"type": "create_session", "username": os.environ["KELPDM_TEST_USER"]})
        answer = c.request({"type": "authenticate",
                            "response": os.environ["KELPDM_TEST_PASSWORD"]})
        assert answer == {"type": "success"}, answer
        gate = os.environ.get("KELPDM_TEST_GREETER_GATE")
        if gate:
            # The test changes the world between the password check and the session start.
            open(f"{DIR}/at-gate", "w").close()
            while not os.path.exists(gate):
                time.sleep(0.05)
        answer = c.request({"type": "start_session",
                            "cmd": json.loads(os.environ["KELPDM_TEST_SESSION_CMD"]),
                            "session_type": step, "env": []})
        assert answer == {"type": "success"}, answer
    wait_for_the_end()


main()
