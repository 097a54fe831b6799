"""The greeter's first frame with many users: the built kelpdm-greeter on Xvfb (1920x1080)
against kelpdmd --test-mode, in a private mount namespace through the system tests' harness.

The password file of the namespace holds the test account alone, or that account and 3,000
more (each with an empty home directory of its own: initials, no pictures); the daemon logs at
info, as an installed one does. Starts of the two lists alternate in one batch, so a busy
machine weighs on both alike; each figure is exec -> first complete frame on screen, the
median with the range (min-max), without a wallpaper and with a 3840x2160 JPEG one.

Environment: KELPDM_BENCH_STARTS (starts per case, default 7), KELPDM_BENCH_USERS (the users
added, default 3000).
"""

import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
import kelpdm_system as ks  # noqa: E402
import kelpdm_x11 as kx  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import greeter_system as gs  # noqa: E402

STARTS = int(os.environ.get("KELPDM_BENCH_STARTS", "7"))
USERS = int(os.environ.get("KELPDM_BENCH_USERS", "3000"))


def passwd_lines(count):
    """`count` accounts that may log in, as lines of the password file (useradd would take
    minutes for thousands): login names, full names with a room, homes."""
    homes = tempfile.mkdtemp(prefix="homes-", dir=os.environ["KELPDM_SCRATCH"])
    lines = []
    for i in range(count):
        name = f"user{i:04d}"
        home = os.path.join(homes, name)
        os.mkdir(home)
        lines.append(f"{name}:x:{20000 + i}:100:User Number {i},Room {i},,:{home}:/bin/bash\n")
    return "".join(lines)


def first_frame(xvfb, x, daemon):
    """(ms on the clock, greeter CPU ms, daemon CPU ms) from exec to the first frame."""
    before = gs.cpu_ns(daemon.proc.pid)
    g, ms = gs.start_until_first_frame(xvfb, x)
    try:
        return ms, gs.cpu_ns(g.proc.pid) / 1e6, (gs.cpu_ns(daemon.proc.pid) - before) / 1e6
    finally:
        g.close()


def summary(values):
    return f"{statistics.median(values):.1f} ms ({min(values):.1f}-{max(values):.1f})"


def report(label, runs):
    clock, greeter, daemon = ([r[i] for r in runs] for i in range(3))
    print(f"{label}: {summary(clock)}, greeter CPU {summary(greeter)}, "
          f"daemon CPU {summary(daemon)}", flush=True)
    return statistics.median(clock)


def main():
    ks.enter_namespace()
    ks.prepare_system()
    ks.hide_regular_accounts()
    ks.add_account(ks.TEST_USER, ks.TEST_PASSWORD)
    wallpaper = kx.scratch_file(".jpg")
    subprocess.run([kx.CONVERT, "-size", "3840x2160", "-seed", "7", "plasma:fractal",
                    "-quality", "90", wallpaper], check=True)
    with open("/etc/passwd") as f:
        few_text = f.read()
    many_text = few_text + passwd_lines(USERS)
    xvfb = kx.Xvfb(gs.WIDTH, gs.HEIGHT)
    x = kx.XClient(xvfb.display)
    daemon = ks.Daemon(env={"KELPDM_LOG": "info"})
    lists = (("1 user", few_text), (f"{USERS + 1} users", many_text))
    try:
        for label, picture in (("solid", None), ("4k_jpeg", wallpaper)):
            gs.write_config(picture)
            times = {name: [] for name, _ in lists}
            for _ in range(STARTS):
                for name, text in lists:
                    with open("/etc/passwd", "w") as f:
                        f.write(text)
                    times[name].append(first_frame(xvfb, x, daemon))
            few_ms, many_ms = (report(f"first_frame_ms_1080p_{label} {name}", times[name])
                               for name, _ in lists)
            print(f"  {USERS} more users: {many_ms - few_ms:+.1f} ms", flush=True)
    finally:
        with open("/etc/passwd", "w") as f:
            f.write(few_text)
        daemon.close()
        x.close()
        xvfb.close()


if __name__ == "__main__":
    main()
