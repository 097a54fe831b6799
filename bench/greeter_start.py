"""The greeter's start-up in fresh processes: the built kelpdm-greeter on Xvfb (1920x1080)
against kelpdmd --test-mode, in a private mount namespace through the system tests' harness.

For each case, several starts, each a new greeter process:

- exec -> first complete frame on screen (the bottom-right pixel, part of the frame's last
  upload, polled until it leaves the empty screen's black), in ms;
- the greeter's resident memory settled (VmRSS 2 s after the first frame) and its peak during
  start-up (VmHWM at that moment), in MiB;

"cold" starts come a few seconds after the last greeter ended (what a boot or a logout
gives: the memory the last one freed has gone back), "back to back" right after it. Figures:
the median with the range (min-max).

Cases: a 3840x2160 JPEG wallpaper; no wallpaper (the solid colour); the JPEG wallpaper with an
8192x8192 PNG as the test user's ~/.face (its extra cost against the first case).

Environment: KELPDM_BENCH_SCREEN (the screen's size, default 1920x1080), KELPDM_BENCH_STARTS (starts per case and kind, default 5), KELPDM_BENCH_COLD_GAP
(seconds before a cold start, default 5).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
import kelpdm_system as ks  # noqa: E402
import kelpdm_x11 as kx  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import greeter_system as gs  # noqa: E402

STARTS = int(os.environ.get("KELPDM_BENCH_STARTS", "5"))
COLD_GAP = float(os.environ.get("KELPDM_BENCH_COLD_GAP", "5"))


def one_start(xvfb, x):
    """(first frame ms, settled RSS MiB, peak RSS MiB, log) of one fresh greeter."""
    g, frame = gs.start_until_first_frame(xvfb, x)
    try:
        time.sleep(2)
        settled = ks.status_kib(g.proc.pid) / 1024
        peak = ks.status_kib(g.proc.pid, "VmHWM") / 1024
        return frame, settled, peak, g.log()
    finally:
        g.close()


def figures(xvfb, x, cold):
    runs = []
    for _ in range(STARTS):
        if cold:
            time.sleep(COLD_GAP)
        runs.append(one_start(xvfb, x))
    return runs


def summary(values, unit):
    return (f"{statistics.median(values):.1f} {unit} "
            f"({min(values):.1f}-{max(values):.1f})")


def report(name, runs):
    frames, settled, peaks = ([r[i] for r in runs] for i in range(3))
    print(f"{name}: first frame {summary(frames, 'ms')}, settled {summary(settled, 'MiB')}, "
          f"peak {summary(peaks, 'MiB')}", flush=True)
    return statistics.median(frames), statistics.median(peaks)


def main():
    ks.enter_namespace()
    ks.prepare_namespace()
    wallpaper = kx.scratch_file(".jpg")
    subprocess.run([kx.CONVERT, "-size", "3840x2160", "-seed", "7", "plasma:fractal",
                    "-quality", "90", wallpaper], check=True)
    # The test user's home, with its picture only when that case runs.
    home = tempfile.mkdtemp(prefix="home-", dir=os.environ["KELPDM_SCRATCH"])
    subprocess.run(["usermod", "-d", home, ks.TEST_USER], check=True)
    face = os.path.join(home, ".face")
    xvfb = kx.Xvfb(gs.WIDTH, gs.HEIGHT)
    x = kx.XClient(xvfb.display)
    daemon = ks.Daemon()
    try:
        base = {}
        for label, picture in (("4k_jpeg", wallpaper), ("solid", None)):
            gs.write_config(picture)
            for kind, cold in (("cold", True), ("back_to_back", False)):
                base[(label, kind)] = report(f"{label} {kind}", figures(xvfb, x, cold))

        subprocess.run([kx.CONVERT, "-size", "8192x8192", "gradient:#3060a0-#c0d0e0",
                        "-depth", "8", "png:" + face], check=True)
        print(f"~/.face: 8192x8192 PNG, {os.path.getsize(face) // 1024} KiB", flush=True)
        gs.write_config(wallpaper)
        for kind, cold in (("cold", True), ("back_to_back", False)):
            runs = figures(xvfb, x, cold)
            frame, peak = report(f"4k_jpeg + big ~/.face {kind}", runs)
            base_frame, base_peak = base[("4k_jpeg", kind)]
            print(f"  big ~/.face extra: first frame {frame - base_frame:+.1f} ms, "
                  f"peak {peak - base_peak:+.1f} MiB", flush=True)
        passed = [line for line in runs[-1][3].splitlines() if "avatar" in line.lower()]
        print("  greeter said: " + (passed[0] if passed else "nothing of the avatar"))
    finally:
        daemon.close()
        x.close()
        xvfb.close()


if __name__ == "__main__":
    main()
