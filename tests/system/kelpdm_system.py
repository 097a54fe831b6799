"""Shared harness of the black-box tests of the built kelpdmd.

Every test program re-executes itself in a private mount namespace, where /run is a fresh
tmpfs and /etc is an overlay whose changes (the PAM service, the test account, the daemon's
configuration) vanish with the namespace: the host is never touched and test programs can run
in parallel.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

KELPDMD = os.environ.get("KELPDMD", "")
SOURCE_DIR = os.environ.get("KELPDM_SOURCE_DIR", "")
SOCKET_PATH = "/run/kelpdm.sock"
NAMESPACE_MARK = "KELPDM_SYSTEM_TEST_NAMESPACE"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

TEST_USER = "kelpsys"
TEST_PASSWORD = "Kelp-sys-Pw-9183"


def enter_namespace():
    """Re-runs the calling test program inside its own mount namespace, set up for the tests."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    if os.geteuid() != 0:
        print("system tests need root (mount namespaces, accounts, setuid)")
        sys.exit(SKIP)
    if not KELPDMD or not os.access(KELPDMD, os.X_OK):
        print("KELPDMD does not name the built daemon")
        sys.exit(1)
    scratch = tempfile.mkdtemp(prefix="kelpdm-system-")
    env = dict(os.environ, **{NAMESPACE_MARK: "1", "KELPDM_SCRATCH": scratch})
    try:
        rc = subprocess.call(
            ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv,
            env=env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(rc)


def overlay(path, name):
    """Makes `path` writable for this namespace alone: its changes go to the scratch
    directory's `name`-upper and vanish with the namespace."""
    scratch = os.environ["KELPDM_SCRATCH"]
    upper, work = os.path.join(scratch, f"{name}-upper"), os.path.join(scratch, f"{name}-work")
    os.makedirs(upper)
    os.makedirs(work)
    run(["mount", "-t", "overlay", "overlay", "-o",
         f"lowerdir={path},upperdir={upper},workdir={work}", path])


def prepare_system():
    """A fresh /run, an overlay over /etc with an empty /etc/kelpdm (an installed configuration
    stays out of the tests) and the PAM service, without any account."""
    run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    overlay("/etc", "etc")
    shutil.rmtree("/etc/kelpdm", ignore_errors=True)
    os.makedirs("/etc/kelpdm")
    shutil.copy(os.path.join(SOURCE_DIR, "data", "pam.d", "kelpdm"), "/etc/pam.d/kelpdm")


# The account files as (path, the fields that list member names); /etc is this namespace's
# overlay, so rewriting them changes nothing outside it.
ACCOUNT_FILES = (("/etc/passwd", ()), ("/etc/shadow", ()), ("/etc/group", (3,)),
                 ("/etc/gshadow", (2, 3)))


def rewrite_account_files(edit, paths=tuple(path for path, _ in ACCOUNT_FILES)):
    """Rewrites account files line by line: `edit(path, fields)` returns the fields to keep, or
    None to drop the line."""
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            lines = f.read().splitlines()
        kept = []
        for line in lines:
            if not line or line.startswith("#"):
                kept.append(line)
                continue
            fields = edit(path, line.split(":"))
            if fields is not None:
                kept.append(":".join(fields))
        with open(path, "w") as f:  # in place: the file keeps its owner and mode
            f.write("".join(f"{line}\n" for line in kept))


def forget_name(name):
    """Takes `name` out of this namespace's account files: its user, its group and its place in
    other groups' lists. The tests make their accounts afresh this way, also on a machine that
    has an account of that name (an installed kelpdm has one), whose own entry stays as it is
    outside the namespace."""
    def edit(path, fields):
        if fields[0] == name:
            return None
        members = dict(ACCOUNT_FILES)[path]
        for index in members:
            if index < len(fields):
                fields[index] = ",".join(m for m in fields[index].split(",") if m and m != name)
        return fields

    rewrite_account_files(edit)


def add_account(name, password=None, full_name="", system=False, uid=None):
    """A new account of this namespace, replacing whatever of that name was there; a system
    account has no login shell. --no-log-init: the login records in /var/log are the
    machine's, outside the namespace."""
    forget_name(name)
    kind = (["--system", "--shell", "/usr/sbin/nologin"] if system
            else ["--shell", "/bin/bash", "--comment", full_name])
    fixed_uid = [] if uid is None else ["--uid", str(uid)]
    run(["useradd", "--no-log-init", "--no-create-home"] + kind + fixed_uid + [name])
    if password is not None:
        subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)


def add_group(name):
    """A new group of this namespace, replacing whatever of that name was there."""
    forget_name(name)
    run(["groupadd", name])


def hide_regular_accounts():
    """Leaves the machine's own accounts of uid 1000 to 60000 out of this namespace's
    /etc/passwd, so a user list holds only the accounts made here (no password file is
    touched: PAM for them simply finds no account)."""
    def edit(path, fields):
        regular = len(fields) > 2 and fields[2].isdigit() and 1000 <= int(fields[2]) <= 60000
        return None if regular else fields

    rewrite_account_files(edit, ("/etc/passwd",))


_session_dirs_mounted = []


def add_desktop_entries(entries):
    """Makes these the only desktop sessions of this namespace, in place of the machine's own
    (an installed desktop, weston say, adds entries of its own): (directory, name, Exec line)
    each, the directory "xsessions" or "wayland-sessions". A later call replaces them."""
    if not _session_dirs_mounted:
        overlay("/usr/share", "share")
        for directory in ("xsessions", "wayland-sessions"):
            os.makedirs(f"/usr/share/{directory}", exist_ok=True)
            run(["mount", "-t", "tmpfs", "tmpfs", f"/usr/share/{directory}"])
        _session_dirs_mounted.append(True)
    for directory in ("xsessions", "wayland-sessions"):
        for name in os.listdir(f"/usr/share/{directory}"):
            os.remove(f"/usr/share/{directory}/{name}")
    for directory, name, exec_line in entries:
        file_name = name.lower().replace(" ", "-") + ".desktop"
        with open(f"/usr/share/{directory}/{file_name}", "w") as f:
            f.write(f"[Desktop Entry]\nName={name}\nExec={exec_line}\nType=Application\n")


def prepare_namespace():
    prepare_system()
    add_account(TEST_USER, TEST_PASSWORD)


def end_leftover(pid, name):
    """SIGKILL to the process `pid` left behind by a test, only while that number still names a
    process called `name` in this test program's mount namespace. Once the process has been
    reaped its number is free, and on a busy machine (numbers up to 32768, builds forking by
    the thousand) another process takes it within minutes: any process of the machine, such as
    a just-started greeter of another test program, which a plain kill would end."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return  # gone
    try:
        # Read after the pidfd was opened: while it names a live process, the number is that
        # process's.
        with open(f"/proc/{pid}/comm") as f:
            ours = f.read().strip() == name and (
                os.readlink(f"/proc/{pid}/ns/mnt") == os.readlink("/proc/self/ns/mnt"))
        if ours:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except OSError:
        pass  # ended meanwhile
    finally:
        os.close(pidfd)


def status_kib(pid, field="VmRSS"):
    """A memory figure of /proc/PID/status in KiB (VmRSS, VmHWM, ...); 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run(argv):
    subprocess.run(argv, check=True)


def main():
    enter_namespace()
    prepare_namespace()
    unittest.main(verbosity=2)


class LoggedProcess:
    """What the tests read of a program they run: its standard output and error, kept in
    files of the scratch directory (set `proc`, `stdout` and `stderr`)."""

    name = "program"

    def log(self):
        with open(self.stdout.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def errors(self):
        with open(self.stderr.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.name} exited ({self.proc.returncode}) before "
                                     f"{text!r}:\n{self.log()}{self.errors()}")
            time.sleep(0.02)
        raise AssertionError(f"{text!r} not logged in time:\n{self.log()}")


class Daemon(LoggedProcess):
    """One kelpdmd run, its output captured in files, its readiness datagrams received."""

    name = "kelpdmd"

    def __init__(self, args=("--test-mode",), env=None, notify=True, wait_ready=True,
                 new_session=False):
        self.dir = tempfile.mkdtemp(prefix="kelpdmd-", dir=os.environ["KELPDM_SCRATCH"])
        self.notify = None
        full_env = dict(os.environ, KELPDM_LOG="debug", NO_COLOR="1")
        full_env.pop("NOTIFY_SOCKET", None)
        if notify:
            path = os.path.join(self.dir, "notify")
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.notify.bind(path)
            full_env["NOTIFY_SOCKET"] = path
        full_env.update(env or {})
        # Sanitizer builds preload their runtime and libcrypt here: PAM modules load libcrypt
        # late, after the sanitizer has set up its interceptors.
        if os.environ.get("KELPDMD_LD_PRELOAD"):
            full_env["LD_PRELOAD"] = os.environ["KELPDMD_LD_PRELOAD"]
        self.stdout = open(os.path.join(self.dir, "stdout"), "w+b")
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+b")
        self.proc = subprocess.Popen([KELPDMD] + list(args), env=full_env, stdout=self.stdout,
                                     stderr=self.stderr, start_new_session=new_session)
        if wait_ready:
            self.wait_for_log("kelpdmd ready (test mode)")

    def datagram(self, timeout=5.0):
        self.notify.settimeout(timeout)
        return self.notify.recv(256)

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def rss_kib(self, field="VmRSS"):
        return status_kib(self.proc.pid, field)

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.notify:
            self.notify.close()
        self.stdout.close()
        self.stderr.close()


class Client:
    """A blocking client of the daemon's socket, one JSON object per line."""

    def __init__(self, timeout=20.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(SOCKET_PATH)
        self.buffer = b""

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, message):
        self.send_raw(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def recv(self):
        """The next answer, or None when the daemon closed the connection."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if self.buffer:
                    raise AssertionError(f"partial answer {self.buffer!r}")
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, message):
        self.send(message)
        answer = self.recv()
        if answer is None:
            raise AssertionError(f"connection closed instead of answering {message}")
        return answer

    def closed_without_answer(self):
        return self.recv() is None

    def close(self):
        self.sock.close()


class DaemonTestCase(unittest.TestCase):
    """Starts a test-mode daemon for each test and stops it afterwards."""

    daemon_args = ("--test-mode",)
    daemon_env = None

    def setUp(self):
        self.daemon = Daemon(self.daemon_args, env=self.daemon_env)
        self.addCleanup(self.daemon.close)

    def client(self):
        c = Client()
        self.addCleanup(c.close)
        return c

    def log_in(self, client, password=TEST_PASSWORD):
        self.assertEqual(client.request({"type": "create_session", "username": TEST_USER}),
                         {"type": "auth_prompt", "prompt": "Password:", "echo": False})
        return client.request({"type": "authenticate", "response": password})
