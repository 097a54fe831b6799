#!/usr/bin/python3
"""A session program for the system tests: records its environment, identity, descriptors,
working directory and terminal in the JSON file named by its first argument, then exits. With
a second argument it waits, before exiting, until that file exists; with a third, "detach", it
gives up its controlling terminal first (the kernel then has no session to hang up at its end)."""

import fcntl
import json
import os
import pwd
import resource
import signal
import sys
import termios
import time


def environment():
    with open("/proc/self/environ", "rb") as f:
        return [e.decode("utf-8", "replace") for e in f.read().split(b"\0") if e]


def terminal_of(fd):
    try:
        return os.ttyname(fd)
    except OSError:
        return None


def controlling_terminal():
    """The device number of the controlling terminal (0: none)."""
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[4])


def live_processes_of(account):
    """The processes (zombies left out) whose real, effective or saved user id is the
    account's; empty without the account."""
    try:
        uid = pwd.getpwnam(account).pw_uid
    except KeyError:
        return []
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if fields.get("State", "").split()[:1] in (["Z"], ["X"]):
            continue
        if uid in [int(u) for u in fields.get("Uid", "").split()[:3]]:
            found.append(int(name))
    return found


# The listing's own descriptor is closed again by the time it is looked at.
fds = sorted(int(f) for f in os.listdir("/proc/self/fd")
             if os.path.lexists(f"/proc/self/fd/{f}"))
record = {
    # As the process got it: Python itself may add to os.environ (locale coercion).
    "env": environment(),
    "uid": os.getuid(), "euid": os.geteuid(), "gid": os.getgid(), "egid": os.getegid(),
    "groups": sorted(os.getgroups()),
    "fds": fds, "cwd": os.getcwd(),
    "stdio": [terminal_of(fd) for fd in (0, 1, 2)],
    "ctty": controlling_terminal(),
    "session_leader": os.getsid(0) == os.getpid(),
    "greeter_account_processes": live_processes_of("kelpdm"),
    "x_locks": sorted(f for f in os.listdir("/tmp") if f.startswith(".X") and f.endswith("-lock")),
    "limits": {name: list(resource.getrlimit(getattr(resource, "RLIMIT_" + name.upper())))
               for name in ("nofile", "core")},
}
with open(sys.argv[1] + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
if len(sys.argv) > 3 and sys.argv[3] == "detach":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # what a leader's TIOCNOTTY sends to itself
    fcntl.ioctl(0, termios.TIOCNOTTY)
if len(sys.argv) > 2:
    while not os.path.exists(sys.argv[2]):
        time.sleep(0.05)
