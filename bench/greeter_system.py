"""Figures of the built kelpdm-greeter on Xvfb against kelpdmd --test-mode, in a private mount
namespace through the system tests' harness:

- exec -> first frame on screen at 1920x1080, with a 3840x2160 JPEG wallpaper and without one
  (the moment the bottom-right pixel, part of the frame's last upload chunk, leaves the
  window's black), median of several starts, with the greeter's CPU time by that moment (less
  dependent on what else the machine runs than the time on the clock);
- CPU of greeter and Xvfb together while idle for 30 s with the caret blinking, as a share of
  one core (from /proc/PID/schedstat, nanoseconds);
- CPU of greeter and Xvfb per full frame (the pointer moved on and off a power button, each
  move a hover change that redraws and uploads the whole frame), idle share subtracted;
- resident memory of the greeter, settled, with that wallpaper.

Each figure comes from fresh greeter processes: the median of several, with the range.
Environment: KELPDM_BENCH_PARTS (a comma-separated choice of start, idle, frames; default all),
KELPDM_BENCH_SCREEN (the screen's size, default 1920x1080; the figures' names carry it as
"1080p", "4k" or WxH), KELPDM_BENCH_STARTS (starts per first-frame figure, default 7),
KELPDM_BENCH_IDLE_RUNS (greeters measured idle, default 3), KELPDM_BENCH_IDLE_SECONDS (default
30), KELPDM_BENCH_PEER (another kelpdm-greeter build, such as that of the main branch: its starts
and idle runs alternate with this one's in the same batch, and its figures are printed beside,
marked "peer").
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
import kelpdm_system as ks  # noqa: E402
import kelpdm_x11 as kx  # noqa: E402
import test_greeter as tg  # noqa: E402

WIDTH, HEIGHT = (int(n) for n in os.environ.get("KELPDM_BENCH_SCREEN", "1920x1080").split("x"))
SCREEN = {(1920, 1080): "1080p", (3840, 2160): "4k"}.get((WIDTH, HEIGHT), f"{WIDTH}x{HEIGHT}")


def cpu_ns(pid):
    """Time on a CPU of all the process's threads, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def write_config(wallpaper):
    fallback = wallpaper or "/nonexistent/wallpaper.jpg"
    with open(tg.CONFIG, "w") as f:
        f.write(f'[kelpbg]\nenabled = false\nfallback = "{fallback}"\n')


def spread(values, digits=1):
    return (f"median {statistics.median(values):.{digits}f} "
            f"range {min(values):.{digits}f}-{max(values):.{digits}f}")


def start_until_first_frame(xvfb, x):
    """A fresh greeter and the time from its exec to its first complete frame on screen, in ms;
    the caller closes the greeter."""
    # Between starts the greeter's window is gone and the root is black again.
    kx.wait_for(lambda: x.pixel(WIDTH - 1, HEIGHT - 1) == 0, what="a black screen")
    began = time.monotonic()
    g = tg.Greeter(xvfb.display)
    try:
        while x.pixel(WIDTH - 1, HEIGHT - 1) == 0:
            if g.proc.poll() is not None:
                raise RuntimeError(f"greeter exited:\n{g.log()}{g.errors()}")
            if time.monotonic() - began > 10:
                raise RuntimeError("no frame within 10 s")
    except BaseException:
        g.close()
        raise
    return g, (time.monotonic() - began) * 1000


def first_frame_ms(xvfb, x, wallpaper, runs):
    write_config(wallpaper)
    times = []
    for _ in range(runs):
        g, ms = start_until_first_frame(xvfb, x)
        try:
            times.append((ms, cpu_ns(g.proc.pid) / 1e6))
        finally:
            g.close()
    return times


def started_greeter(xvfb):
    kx.xdotool(xvfb.display, "mousemove", 5, 5)
    g = tg.Greeter(xvfb.display)
    g.wait_for_log("Entering main loop", 15)
    time.sleep(2)
    return g


def idle_shares(xvfb, seconds):
    """The CPU shares of one core of a fresh greeter and of the X server while it idles."""
    g = started_greeter(xvfb)
    try:
        pids = (g.proc.pid, xvfb.proc.pid)
        before = [cpu_ns(p) for p in pids]
        time.sleep(seconds)
        after = [cpu_ns(p) for p in pids]
        return [(a - b) / (seconds * 1e9) for a, b in zip(after, before)]
    finally:
        g.close()


def main():
    ks.enter_namespace()
    ks.prepare_namespace()
    wallpaper = kx.scratch_file(".jpg")
    subprocess.run([kx.CONVERT, "-size", "3840x2160", "-seed", "7", "plasma:fractal",
                    "-quality", "90", wallpaper], check=True)
    xvfb = kx.Xvfb(WIDTH, HEIGHT)
    x = kx.XClient(xvfb.display)
    daemon = ks.Daemon()
    parts = os.environ.get("KELPDM_BENCH_PARTS", "start,idle,frames").split(",")
    starts = int(os.environ.get("KELPDM_BENCH_STARTS", "7"))
    idle_runs = int(os.environ.get("KELPDM_BENCH_IDLE_RUNS", "3"))
    seconds = float(os.environ.get("KELPDM_BENCH_IDLE_SECONDS", "30"))
    builds = {"": tg.GREETER}
    if os.environ.get("KELPDM_BENCH_PEER"):
        builds[" peer"] = os.environ["KELPDM_BENCH_PEER"]

    def alternating(runs, measure):
        """`runs` measurements of each build, taken in turn, by build."""
        results = {label: [] for label in builds}
        for _ in range(runs):
            for label, program in builds.items():
                tg.GREETER = program
                results[label].append(measure())
        tg.GREETER = builds[""]
        return results

    try:
        if "start" in parts:
            for name, picture in ((f"{SCREEN}_4k_jpeg", wallpaper), (f"{SCREEN}_solid", None)):
                times = alternating(starts, lambda: first_frame_ms(xvfb, x, picture, 1)[0])
                for label, t in times.items():
                    print(f"first_frame_ms_{name}{label} {spread([w for w, _ in t])}, "
                          f"greeter CPU by then {spread([c for _, c in t])}")

        write_config(wallpaper)
        idle = [0.0, 0.0]
        if "idle" in parts:
            for label, shares in alternating(idle_runs, lambda: idle_shares(xvfb, seconds)).items():
                print(f"idle_cpu_percent_of_a_core_{SCREEN}{label} "
                      f"greeter {spread([s[0] * 100 for s in shares], 3)} "
                      f"xvfb {spread([s[1] * 100 for s in shares], 3)} "
                      f"together {spread([sum(s) * 100 for s in shares], 3)}")
                if not label:
                    idle = [statistics.median(s[i] for s in shares) for i in (0, 1)]

        if "frames" in parts:
            g = started_greeter(xvfb)
            try:
                print(f"greeter_rss_kib_{SCREEN}_4k_jpeg {ks.status_kib(g.proc.pid)}")
                pids = (g.proc.pid, xvfb.proc.pid)
                frames = 200
                bx, by = WIDTH - 72 + 24, HEIGHT - 72 + 24  # the shutdown button's centre
                began = time.monotonic()
                before = [cpu_ns(p) for p in pids]
                for i in range(frames):
                    kx.xdotool(xvfb.display, "mousemove", *((bx, by) if i % 2 == 0 else (5, 5)))
                    time.sleep(0.04)  # more than a cycle: each move gets a frame of its own
                after = [cpu_ns(p) for p in pids]
                elapsed = time.monotonic() - began
                spent = sum(a - b for a, b in zip(after, before)) - sum(idle) * elapsed * 1e9
                print(f"full_frame_cpu_ms_{SCREEN} greeter_and_xvfb {spent / frames / 1e6:.2f}")
                print(f"greeter_peak_rss_kib {ks.status_kib(g.proc.pid, 'VmHWM')}")
            finally:
                g.close()
    finally:
        daemon.close()
        x.close()
        xvfb.close()


if __name__ == "__main__":
    main()
