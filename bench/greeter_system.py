"""Figures of the built kelpdm-greeter on Xvfb against kelpdmd --test-mode, in a private mount
namespace through the system tests' harness:

- exec -> first frame on screen at 1920x1080, with a 3840x2160 JPEG wallpaper and without one
  (the moment the bottom-right pixel, part of the frame's last upload chunk, leaves the
  window's black), median of several starts;
- CPU of greeter and Xvfb together while idle for 30 s with the caret blinking, as a share of
  one core (from /proc/PID/schedstat, nanoseconds);
- CPU of greeter and Xvfb per full frame (the pointer moved on and off a power button, each
  move a hover change that redraws and uploads the whole frame), idle share subtracted;
- resident memory of the greeter, settled, with that wallpaper.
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

WIDTH, HEIGHT = 1920, 1080


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def write_config(wallpaper):
    fallback = wallpaper or "/nonexistent/wallpaper.jpg"
    with open(tg.CONFIG, "w") as f:
        f.write(f'[kelpbg]\nenabled = false\nfallback = "{fallback}"\n')


def first_frame_ms(xvfb, x, wallpaper, runs=7):
    write_config(wallpaper)
    times = []
    for _ in range(runs):
        # Between runs the greeter's window is gone and the root is black again.
        kx.wait_for(lambda: x.pixel(WIDTH - 1, HEIGHT - 1) == 0, what="a black screen")
        began = time.monotonic()
        g = tg.Greeter(xvfb.display)
        try:
            while x.pixel(WIDTH - 1, HEIGHT - 1) == 0:
                if g.proc.poll() is not None:
                    raise RuntimeError(f"greeter exited:\n{g.log()}{g.errors()}")
                if time.monotonic() - began > 10:
                    raise RuntimeError("no frame within 10 s")
            times.append((time.monotonic() - began) * 1000)
        finally:
            g.close()
    return statistics.median(times), min(times)


def main():
    ks.enter_namespace()
    ks.prepare_namespace()
    wallpaper = kx.scratch_file(".jpg")
    subprocess.run([kx.CONVERT, "-size", "3840x2160", "-seed", "7", "plasma:fractal",
                    "-quality", "90", wallpaper], check=True)
    xvfb = kx.Xvfb(WIDTH, HEIGHT)
    x = kx.XClient(xvfb.display)
    daemon = ks.Daemon()
    try:
        median, best = first_frame_ms(xvfb, x, wallpaper)
        print(f"first_frame_ms_1080p_4k_jpeg median {median:.1f} best {best:.1f}")
        median, best = first_frame_ms(xvfb, x, None)
        print(f"first_frame_ms_1080p_solid median {median:.1f} best {best:.1f}")

        write_config(wallpaper)
        kx.xdotool(xvfb.display, "mousemove", 5, 5)
        g = tg.Greeter(xvfb.display)
        try:
            g.wait_for_log("Entering main loop", 15)
            time.sleep(2)
            print(f"greeter_rss_kib_1080p_4k_jpeg {ks.status_kib(g.proc.pid)}")
            pids = (g.proc.pid, xvfb.proc.pid)
            seconds = 30
            before = [cpu_ns(p) for p in pids]
            time.sleep(seconds)
            after = [cpu_ns(p) for p in pids]
            idle = [(a - b) / (seconds * 1e9) for a, b in zip(after, before)]
            print(f"idle_cpu_percent_of_a_core greeter {idle[0] * 100:.3f} "
                  f"xvfb {idle[1] * 100:.3f} together {sum(idle) * 100:.3f}")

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
            print(f"full_frame_cpu_ms_1080p greeter_and_xvfb {spent / frames / 1e6:.2f}")
            print(f"greeter_peak_rss_kib {ks.status_kib(g.proc.pid, 'VmHWM')}")
        finally:
            g.close()
    finally:
        daemon.close()
        x.close()
        xvfb.close()


if __name__ == "__main__":
    main()
