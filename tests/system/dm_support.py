"""Shared set-up of the display-manager tests: the stand-in greeter and the session recorder
in a place every account can read, the greeter's account, a home for the test account, and a
daemon run in the display-manager mode whose X server is always ended."""

import datetime
import json
import os
import grp
import pwd
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

import kelpdm_system as ks
import xorg

RUN_DIR = "/run/kelpdm-test"
PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
GREETER = os.path.join(RUN_DIR, "standin_greeter.py")
RECORDER = os.path.join(RUN_DIR, "session_recorder.py")
GREETER_ACCOUNT = "kelpdm"
EXTRA_GROUP = "kelpextra"
HOME = f"/home/{ks.TEST_USER}"
STARTING_GREETER = "INFO kelpdmd: Starting greeter"


def prepare():
    """Inside the namespace, after kelpdm_system.prepare_namespace."""
    os.makedirs(RUN_DIR)
    os.chmod(RUN_DIR, 0o1777)
    for name in ("standin_greeter.py", "session_recorder.py"):
        shutil.copy(os.path.join(PROGRAMS, name), os.path.join(RUN_DIR, name))
        os.chmod(os.path.join(RUN_DIR, name), 0o755)
    add_greeter_account()
    ks.add_group(EXTRA_GROUP)
    ks.run(["usermod", "-a", "-G", EXTRA_GROUP, ks.TEST_USER])
    # A home of the test account's own, on a tmpfs of the namespace.
    ks.run(["mount", "-t", "tmpfs", "tmpfs", "/home"])
    user = pwd.getpwnam(ks.TEST_USER)
    os.makedirs(HOME, mode=0o755)
    os.chown(HOME, user.pw_uid, user.pw_gid)
    ks.run(["usermod", "-d", HOME, ks.TEST_USER])


def stage_program(program):
    """A copy of the built `program` in RUN_DIR, for a program that runs as another account:
    the build tree may lie where only root may enter (a checkout under /root). The libraries of
    the build tree that it loads go beside it, and a script of the program's name runs it with
    them. Returns the script's path."""
    build = os.path.dirname(os.path.realpath(program))
    while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        if build == os.path.dirname(build):
            raise AssertionError(f"{program} lies in no build tree")
        build = os.path.dirname(build)
    name = os.path.basename(program)
    lib_dir = os.path.join(RUN_DIR, f"{name}.lib")
    os.makedirs(lib_dir, mode=0o755)
    shutil.copy(program, lib_dir)
    loaded = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in loaded.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] == "=>" and fields[2].startswith("/"):
            path = os.path.realpath(fields[2])
            if path.startswith(build + os.sep):
                shutil.copy(path, os.path.join(lib_dir, fields[0]))
    for entry in os.listdir(lib_dir):
        os.chmod(os.path.join(lib_dir, entry), 0o755)
    script = os.path.join(RUN_DIR, name)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                f"export LD_LIBRARY_PATH={lib_dir}${{LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}}\n"
                f"exec {lib_dir}/{name} \"$@\"\n")
    os.chmod(script, 0o755)
    return script


def greeter_uid():
    """A user id for the greeter's account that no account of the machine has, drawn once per
    test program: ending a greeter ends every process of its account, and test programs of
    other worktrees may run at the same time with accounts of their own, which this one cannot
    see. Drawn from a billion ids, two programs all but never meet."""
    if not _greeter_uid:
        taken = {entry.pw_uid for entry in pwd.getpwall()}
        rng = random.SystemRandom()
        uid = rng.randrange(1_000_000_000, 2_000_000_000)
        while uid in taken:
            uid = rng.randrange(1_000_000_000, 2_000_000_000)
        _greeter_uid.append(uid)
    return _greeter_uid[0]


_greeter_uid = []


def add_greeter_account():
    """The greeter's account as an install makes it, this namespace's own (a machine where
    kelpdm is installed has one already, and that one is left alone), always under the same
    user id in this test program."""
    ks.add_account(GREETER_ACCOUNT, system=True, uid=greeter_uid())


def keep_sanitizer_out_of_the_x_server():
    """A sanitizer build of the daemon runs with its runtime preloaded, and its children inherit
    that: the X server's keymap compiler would then fail on the leak check at its exit. In this
    namespace the X server starts without the preload."""
    if not os.environ.get("KELPDMD_LD_PRELOAD"):
        return
    wrapper = os.path.join(RUN_DIR, "Xorg")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nunset LD_PRELOAD\nexec /usr/lib/xorg/Xorg \"$@\"\n")
    os.chmod(wrapper, 0o755)
    ks.run(["mount", "--bind", wrapper, "/usr/bin/Xorg"])


def main_on_the_console(*more_preparation):
    """The entry of a test program whose daemon runs Xorg on a virtual terminal: the namespace
    with the greeter's account and the dummy driver's configuration, then the program's own
    preparation, then its tests. Exits 77 where no terminal can be had."""
    ks.enter_namespace()
    reason = xorg.console_unavailable()
    if reason:
        print(reason)
        sys.exit(xorg.SKIP)
    ks.prepare_namespace()
    prepare()
    xorg.install_dummy_config()
    keep_sanitizer_out_of_the_x_server()
    for step in more_preparation:
        step()
    ks.unittest.main(verbosity=2)


ACL = xorg.ACL


def keep_terminal(test, tty):
    """Whatever a session or the daemon does to the host's `tty` is put back after `test`."""
    test.enterContext(xorg.KeptTerminal(tty))


def acl_letting_in(uid):
    """An access ACL (the kernel's xattr form) whose named entry lets `uid` read and write."""
    none = 0xFFFFFFFF
    entries = [(0x01, 6, none), (0x02, 6, uid), (0x04, 0, none), (0x10, 6, none),
               (0x20, 0, none)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def as_account(uid, gid, code, *args):
    """The exit status of Python `code` run as `uid`:`gid` with no other groups."""
    return subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(gid), "--clear-groups",
                           "/usr/bin/python3", "-c", code, *args],
                          stderr=subprocess.DEVNULL).returncode


def clear_records():
    for name in os.listdir(RUN_DIR):
        if name.endswith((".json", ".done", ".pid")) or name in ("at-gate", "gate"):
            os.remove(os.path.join(RUN_DIR, name))


GATE = os.path.join(RUN_DIR, "gate")
GONE_USER = "kelpgone"


def log_in_then_remove_the_account(daemon):
    """With a greeter that logs GONE_USER in through the gate: the account goes between the
    password check and the session start."""
    deadline = time.monotonic() + 20
    while not os.path.exists(os.path.join(RUN_DIR, "at-gate")):
        if time.monotonic() > deadline:
            raise AssertionError(f"the greeter never reached its gate:\n{daemon.log()}")
        time.sleep(0.05)
    ks.run(["userdel", "--force", GONE_USER])
    open(GATE, "w").close()


def add_gone_user():
    ks.add_account(GONE_USER, ks.TEST_PASSWORD)


GONE_USER_ENV = {"KELPDM_TEST_USER": GONE_USER, "KELPDM_TEST_GREETER_GATE": GATE}


def alive(pid):
    """Running, as opposed to gone or a zombie that nobody has reaped yet."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("State:"):
                    return line.split()[1] not in ("Z", "X")
    except OSError:
        pass
    return False


def remove_stale_display(display, pids):
    """A killed X server leaves its lock and its socket file in the host's /tmp: removed when
    the lock is one of `pids` (the test's servers) or there is none."""
    number = display.lstrip(":")
    lock = f"/tmp/.X{number}-lock"
    try:
        with open(lock) as f:
            owner = int(f.read().strip())
    except (OSError, ValueError):
        owner = None
    if owner is not None and (owner not in pids or alive(owner)):
        return
    for path in ([lock] if owner is not None else []) + [f"/tmp/.X11-unix/X{number}"]:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def greeter_record(n, timeout=20.0):
    """The record of the n-th greeter run (from 1), once it is there."""
    return read_json(os.path.join(RUN_DIR, f"greeter-{n}.json"), timeout)


def read_json(path, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            time.sleep(0.05)
    raise AssertionError(f"{path} did not appear")


def recorder_cmd(name, wait_for=None):
    cmd = ["/usr/bin/python3", RECORDER, os.path.join(RUN_DIR, name)]
    if wait_for:
        cmd.append(wait_for)
    return cmd


def env_names(env):
    return [entry.split("=", 1)[0] for entry in env]


def env_dict(env):
    return dict(entry.split("=", 1) for entry in env)


def group_ids(user):
    entry = pwd.getpwnam(user)
    return sorted({entry.pw_gid} | {g.gr_gid for g in grp.getgrall() if user in g.gr_mem})


def log_times(log, text):
    """The times (seconds, as floats) of the log lines holding `text`."""
    return [datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            .timestamp() for line in log.splitlines() if text in line]


class DisplayManagerDaemon(ks.Daemon):
    """kelpdmd without --test-mode, by default with the stand-in greeter; any X server it
    started is ended by its pid at the end."""

    def __init__(self, args, plan="idle", session_cmd=None, env=None, greeter=GREETER):
        full_env = {
            "KELPDM_TEST_GREETER_PLAN": plan,
            "KELPDM_TEST_USER": ks.TEST_USER,
            "KELPDM_TEST_PASSWORD": ks.TEST_PASSWORD,
            "KELPDM_TEST_SESSION_CMD": json.dumps(session_cmd or recorder_cmd("session.json")),
        }
        full_env.update(env or {})
        super().__init__(tuple(args) + ("--greeter", greeter), env=full_env, wait_ready=False)

    def wait_ready(self, timeout=30.0):
        self.wait_for_log("kelpdmd ready", timeout)

    def wait_for_count(self, text, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while self.log().count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not logged {count} times:\n{self.log()}")
            if self.proc.poll() is not None:
                raise AssertionError(f"kelpdmd exited ({self.proc.returncode}):\n"
                                     f"{self.log()}{self.errors()}")
            time.sleep(0.05)

    def x_server_pids(self):
        return [int(p) for p in re.findall(r"Started Xorg .*pid=(\d+)", self.log())]

    def close(self):
        if os.environ.get("KELPDM_TEST_SHOW_LOG"):
            print(self.log(), self.errors())
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        super().close()
        for pid in self.x_server_pids():
            ks.end_leftover(pid, "Xorg")
