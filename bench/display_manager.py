"""Figures of the built kelpdmd as a display manager on the real Xorg with the dummy driver:
the time from the daemon's start to the X server's readiness and to the greeter's exec, and
the daemon's resident memory and descriptors at the login screen, at first and again after
many greeter restarts and after many X11 logins, each of which ends on a new X server (they
must stay flat). The moment the X server first serves a client is taken by a client of the
bench's own that tries to connect (with the server's cookie) from before the daemon starts.

Runs as root in a private mount namespace through the system tests' harness (the greeter's
account, the X configuration and /run exist only there), on a free display of
KELPDM_BENCH_DISPLAYS (default 60-65) and the terminal KELPDM_BENCH_VT (default 12). The
greeter is a stand-in: it notes its start at once, connects to the daemon's socket and either
stays at the login screen (after reading both lists, as the real greeter does) or, before
that, either closes its connection at once, which makes the daemon restart it at once, or logs
the test account in with an X11 session that ends at once.

Environment: KELPDM_BENCH_RESTARTS (default 200), KELPDM_BENCH_TURNS (X11 logins whose
session, /bin/true, ends at once, each followed by a new X server; default 200),
KELPDM_BENCH_STARTS (daemon starts whose start-up times are taken, default 3). The X11 logins
run without --display, so that every new X server chooses its display as it does by default.
"""

import calendar
import datetime
import os
import pwd
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
import kelpdm_system as ks  # noqa: E402
import xorg  # noqa: E402

GREETER_ACCOUNT = "kelpdm"
BENCH_DIR = "/run/kelpdm-bench"  # /run is the namespace's own tmpfs

# The stand-in greeter. Its run number is one more than the runs recorded so far (the daemon
# runs one greeter at a time); the file "idle-from" says from which run on a greeter stays at
# the login screen, until the number in that file grows past its own.
GREETER = r'''#!/usr/bin/python3 -S
import time
started = time.clock_gettime_ns(time.CLOCK_REALTIME), time.clock_gettime_ns(time.CLOCK_MONOTONIC)
import json, os, socket

DIR = @DIR@
LOGIN = @LOGIN@


def idle_from():
    with open(os.path.join(DIR, "idle-from")) as f:
        return int(f.read())


def record(kind, *values):
    line = " ".join(str(v) for v in (kind, os.getpid()) + started + values) + "\n"
    fd = os.open(os.path.join(DIR, "runs"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, line.encode())
    os.close(fd)


try:
    with open(os.path.join(DIR, "runs")) as f:
        run = sum(1 for _ in f) + 1
except FileNotFoundError:
    run = 1
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect("/run/kelpdm.sock")
reader = sock.makefile("rb")


def ask(request):
    sock.sendall(json.dumps(request).encode() + b"\n")
    return json.loads(reader.readline())


def log_in(recorded):
    ask({"type": "create_session", "username": LOGIN[0]})
    answer = ask({"type": "authenticate", "response": LOGIN[1]})
    assert answer == {"type": "success"}, answer
    # Recorded before the request: the daemon ends this process once it has answered.
    if not recorded:
        record("turn")
    ask({"type": "start_session", "cmd": ["/bin/true"], "session_type": "x11", "env": []})


if run < idle_from() and LOGIN:
    ask({"type": "list_sessions"})
    ask({"type": "list_users"})
    log_in(False)
elif run < idle_from():
    # Recorded before the close: the daemon may end this process right after it.
    record("churn")
    reader.close()
    sock.close()
else:
    ask({"type": "list_sessions"})
    ask({"type": "list_users"})
    record("idle", time.clock_gettime_ns(time.CLOCK_REALTIME))
    while idle_from() <= run:
        time.sleep(0.02)
    if LOGIN:
        log_in(True)  # this run is recorded already, as "idle"
    reader.close()  # the socket stays open while its file object does
    sock.close()
# Waits for the daemon's SIGTERM, so that the exit never races the daemon's read of the end
# of the connection.
time.sleep(10)
'''


def env_int(name, default):
    return int(os.environ.get(name, default))


def log_time(line):
    """The logger's UTC timestamp at the start of a line, in nanoseconds since the epoch."""
    stamp = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return (calendar.timegm(stamp.timetuple()) * 1000000 + stamp.microsecond) * 1000


def log_lines(daemon, message):
    return [line for line in daemon.log().splitlines() if f": {message}" in line]


def log_field(line, name):
    for word in line.split():
        if word.startswith(name + "="):
            return word[len(name) + 1:]
    return None


def wait_for(what, condition, daemon, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if daemon.proc.poll() is not None:
            raise RuntimeError(f"kelpdmd exited ({daemon.proc.returncode}) waiting for {what}:\n"
                               f"{daemon.log()[-4000:]}{daemon.errors()}")
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}:\n{daemon.log()[-4000:]}")


def runs():
    try:
        with open(os.path.join(BENCH_DIR, "runs")) as f:
            return [line.split() for line in f]
    except FileNotFoundError:
        return []


def set_idle_from(run):
    path = os.path.join(BENCH_DIR, "idle-from")
    with open(path + ".new", "w") as f:
        f.write(str(run))
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)


def prepare_greeter(login=None):
    """The greeter's account and a fresh directory for the stand-in and its records; with
    `login` (name, password) the stand-in logs that account in before it stays idle."""
    try:
        pwd.getpwnam(GREETER_ACCOUNT)
    except KeyError:
        ks.run(["useradd", "--system", "--user-group", "--no-create-home",
                "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", GREETER_ACCOUNT])
    account = pwd.getpwnam(GREETER_ACCOUNT)
    subprocess.run(["rm", "-rf", BENCH_DIR], check=True)
    os.mkdir(BENCH_DIR, 0o755)
    os.chown(BENCH_DIR, account.pw_uid, account.pw_gid)
    greeter = os.path.join(BENCH_DIR, "greeter")
    with open(greeter, "w") as f:
        f.write(GREETER.replace("@DIR@", repr(BENCH_DIR)).replace("@LOGIN@", repr(login)))
    os.chmod(greeter, 0o755)
    set_idle_from(1)
    return greeter


def end_children(daemon, greeter):
    """Ends kelpdmd and whatever of its X server and greeters outlived it, each by its pid."""
    try:
        daemon.stop()
    except subprocess.TimeoutExpired:
        pass
    daemon.close()
    pids = [(log_field(line, "pid"), xorg.XORG) for line in log_lines(daemon, "Started Xorg")]
    pids += [(log_field(line, "pid"), greeter) for line in log_lines(daemon, "Started greeter")]
    for pid, program in pids:
        if pid and pid.isdigit():
            # The name as the kernel keeps it (at most 15 bytes).
            ks.end_leftover(int(pid), os.path.basename(program)[:15])


def memory(daemon):
    """VmRSS, its anonymous part (heap and stacks, without the pages of the program and its
    libraries touched for the first time) and the open descriptors."""
    return daemon.rss_kib(), daemon.rss_kib("RssAnon"), daemon.open_descriptors()


def descriptor_kinds(pid):
    """The daemon's open descriptors by kind ("socket", "pipe", "anon_inode:[eventpoll]", a
    path), with their counts."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(("socket:", "pipe:")):
            kind = target.split(":[", 1)[0]
        elif target.startswith(os.environ["KELPDM_SCRATCH"]):
            kind = "output file"  # the harness's capture of stdout and stderr
        else:
            kind = target
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{k} {n}" for k, n in sorted(kinds.items()))


def interpreter_start_ms(rounds=5):
    """How long the stand-in's interpreter takes from its spawn to its first statement: the
    part of the greeter's figure that a compiled greeter does not have."""
    times = []
    for _ in range(rounds):
        began = time.monotonic_ns()
        out = subprocess.run(["/usr/bin/python3", "-S", "-c",
                              "import time; print(time.clock_gettime_ns(time.CLOCK_MONOTONIC))"],
                             stdout=subprocess.PIPE, check=True, text=True).stdout
        times.append((int(out) - began) / 1e6)
    return statistics.median(times)


def x_cookie(authority):
    """The MIT-MAGIC-COOKIE-1 data of an authority file, or None."""
    try:
        with open(authority, "rb") as f:
            data = f.read()
    except OSError:
        return None
    i = 0
    while i + 2 <= len(data):
        i += 2  # the family
        fields = []
        for _ in range(4):
            (n,) = struct.unpack(">H", data[i:i + 2])
            fields.append(data[i + 2:i + 2 + n])
            i += 2 + n
        if fields[2] == b"MIT-MAGIC-COOKIE-1":
            return fields[3]
    return None


class FirstServed(threading.Thread):
    """The moment (time.time_ns()) the X server on `display` first completes a client's
    connection set-up with the cookie the daemon wrote for it."""

    def __init__(self, display):
        super().__init__(daemon=True)
        self.address = f"\0/tmp/.X11-unix/X{display.lstrip(':')}"
        self.authority = xorg.daemon_authority(display)
        self.served = None
        self.deadline = time.monotonic() + 30
        self.start()

    def attempt(self, cookie):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(15)
            s.connect(self.address)  # refused until the server listens
            name = b"MIT-MAGIC-COOKIE-1"
            s.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, len(name), len(cookie)) +
                      name + b"\0\0" + cookie)
            return s.recv(1) == b"\x01"  # 1: the set-up succeeded

    def run(self):
        while self.served is None and time.monotonic() < self.deadline:
            cookie = x_cookie(self.authority)
            try:
                if cookie and self.attempt(cookie):
                    self.served = time.time_ns()
                    return
            except OSError:
                pass
            time.sleep(0.0005)


def one_daemon(display, vt, checkpoints, login=None):
    """Starts kelpdmd, takes its start-up times and, at each number of greeter restarts (or,
    with `login`, X11 logins) in `checkpoints` (ascending, the first 0), its memory at the
    login screen. With `display` None the daemon's X servers choose their displays, as they do
    without --display (the first time figure is then not taken)."""
    greeter = prepare_greeter(login)
    served = FirstServed(display) if display else None
    start_real, start_mono = time.time_ns(), time.monotonic_ns()
    chosen = ["--display", display] if display else []
    daemon = ks.Daemon(["--vt", str(vt), *chosen, "--greeter", greeter], wait_ready=False)
    try:
        first = wait_for("the first greeter at the login screen",
                         lambda: [r for r in runs() if r[0] == "idle"], daemon, 30)[0]
        times = {}
        for label, message in (("daemon's first log line", "kelpdmd starting"),
                               ("X server spawned", "Started Xorg"),
                               ("X server ready", "X server ready"),
                               ("console switched", f"Switched to VT {vt}"),
                               ("daemon ready", "kelpdmd ready"),
                               ("greeter spawned", "Started greeter")):
            lines = log_lines(daemon, message)
            times[label] = (log_time(lines[0]) - start_real) / 1e6 if lines else None
        times["greeter exec (its first statement)"] = (int(first[3]) - start_mono) / 1e6
        times["greeter has both lists"] = (int(first[4]) - start_real) / 1e6
        if served:
            served.join(30)
        times["X server first serves a client"] = (
            (served.served - start_real) / 1e6 if served and served.served else None)
        samples = [(0, *memory(daemon))]
        kinds = descriptor_kinds(daemon.proc.pid)
        churn_seconds = None
        for restarts in checkpoints[1:]:
            began = time.monotonic()
            set_idle_from(restarts + 1)
            wait_for(f"the greeter after {restarts} restarts",
                     lambda: len(runs()) > restarts and runs()[restarts][0] == "idle", daemon,
                     30 + restarts * (3 if login else 1))
            churn_seconds = (churn_seconds or 0) + time.monotonic() - began
            said = len(log_lines(daemon, "X11 session ended, restarting greeter" if login else
                                 "Greeter disconnected without session, restarting"))
            if said != restarts:
                errors = "\n".join(log_lines(daemon, "Error during greeter session"))
                raise RuntimeError(f"{said} restarts logged, {restarts} expected:\n{errors}")
            samples.append((restarts, *memory(daemon)))
        peak = daemon.rss_kib("VmHWM")
        daemon.stop()
        status = daemon.proc.returncode
        if status != 0 or not log_lines(daemon, "kelpdmd stopped"):
            raise RuntimeError(f"kelpdmd ended with {status}:\n{daemon.log()[-2000:]}")
        return times, samples, peak, churn_seconds, kinds
    finally:
        end_children(daemon, greeter)


def print_table(title, header, rows):
    print(f"== {title}")
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for row in [header] + rows:
        print("  " + "  ".join(str(v).rjust(w) if i else str(v).ljust(w)
                               for i, (v, w) in enumerate(zip(row, widths))))


def ms(value):
    return "-" if value is None else f"{value:.1f}"


def free_display():
    low, high = (int(n) for n in os.environ.get("KELPDM_BENCH_DISPLAYS", "60-65").split("-"))
    return xorg.free_display(low, high + 1)


def print_memory(title, what, result, count):
    _, samples, peak, churn, kinds = result
    base = samples[0]
    print_table(title, (what, "VmRSS KiB", "growth", "RssAnon KiB", "growth", "descriptors",
                        "growth"),
                [(n, rss, rss - base[1], anon, anon - base[2], fds, fds - base[3])
                 for n, rss, anon, fds in samples])
    print(f"  descriptors at the login screen: {kinds}")
    print(f"  VmHWM at the end: {peak} KiB; RSS target 8192 KiB: "
          f"{'met' if max(s[1] for s in samples) <= 8192 else 'NOT met'}")
    if churn is not None and count:
        print(f"  one turn: {churn * 1000 / count:.1f} ms on average")
    if len(samples) > 2:
        middle = next(s for s in samples if s[0] == count // 2)
        last = samples[-1]
        # Allocator noise of a few pages is not growth; anything that grows with each turn is.
        flat = last[3] == middle[3] and last[1] - middle[1] <= 64
        print(f"  from {middle[0]} to {last[0]} {what}: {'flat' if flat else 'NOT flat'} "
              f"(VmRSS {last[1] - middle[1]:+d} KiB, RssAnon {last[2] - middle[2]:+d} KiB, "
              f"descriptors {last[3] - middle[3]:+d}; tolerance 64 KiB, 0 descriptors)")


def give_home(user):
    """A home of the test account's own, on a tmpfs of the namespace, for its X11 sessions."""
    ks.run(["mount", "-t", "tmpfs", "tmpfs", "/home"])
    home = f"/home/{user}"
    entry = pwd.getpwnam(user)
    os.makedirs(home, mode=0o755)
    os.chown(home, entry.pw_uid, entry.pw_gid)
    ks.run(["usermod", "-d", home, user])


def checkpoints_of(count):
    # The first turns touch code and allocate what later ones reuse: growth is judged between
    # the middle and the end.
    return sorted({0, min(10, count)} | {count * k // 4 for k in (1, 2, 3, 4)})


def main():
    ks.enter_namespace()
    ks.prepare_namespace()
    reason = xorg.console_unavailable()
    if reason:
        print(f"display_manager: {reason}; skipped")
        sys.exit(ks.SKIP)
    xorg.install_dummy_config()
    give_home(ks.TEST_USER)
    restarts = env_int("KELPDM_BENCH_RESTARTS", 200)
    turns = env_int("KELPDM_BENCH_TURNS", 200)
    starts = max(1, env_int("KELPDM_BENCH_STARTS", 3))
    vt = env_int("KELPDM_BENCH_VT", 12)
    # The daemon gives the terminal to root's tty group before each X server.
    with xorg.Console(), xorg.KeptTerminal(f"/dev/tty{vt}"):
        results = []
        for i in range(starts):
            results.append(one_daemon(free_display(), vt,
                                      checkpoints_of(restarts) if i == 0 else [0]))
        # The X11 turns as the daemon runs them by default: each new X server chooses its
        # display, and the daemon writes its lock file.
        login = one_daemon(None, vt, checkpoints_of(turns),
                           (ks.TEST_USER, ks.TEST_PASSWORD)) if turns else None
    labels = list(results[0][0])
    rows = []
    for label in labels:
        values = [r[0][label] for r in results if r[0][label] is not None]
        rows.append((label, ms(statistics.median(values)) if values else "-",
                     ms(min(values)) if values else "-", ms(max(values)) if values else "-"))
    print_table(f"kelpdmd start-up on Xorg (dummy driver), ms after the daemon's start, "
                f"{starts} starts", ("event", "median", "min", "max"), rows)
    print(f"  (the stand-in is a Python script: python3 -S takes {interpreter_start_ms():.1f} ms "
          f"from its spawn to its first statement here)")
    for label in ("greeter spawned", "greeter exec (its first statement)"):
        gaps = [r[0][label] - r[0]["X server first serves a client"] for r in results
                if r[0][label] is not None and r[0]["X server first serves a client"]]
        if gaps:
            print(f"  {label} after the X server first served a client: median "
                  f"{statistics.median(gaps):.1f} ms, max {max(gaps):.1f} ms (target 10 ms)")
    print_memory("kelpdmd at the login screen (greeter connected, idle)", "greeter restarts",
                 results[0], restarts)
    if login:
        print_memory("kelpdmd at the login screen after X11 logins, each ending on a new X "
                     "server", "X11 turns", login, turns)


if __name__ == "__main__":
    main()
