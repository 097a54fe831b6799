"""Figures of the whole road on the real stack: kelpdmd in the display-manager mode, Xorg with
the dummy driver (1920x1080) on a free virtual terminal, the real kelpdm-greeter under the
account "kelpdm" with a 3840x2160 JPEG wallpaper, real PAM (pam_unix) and a desktop entry:

- kelpdmd start -> first greeter frame on screen (with, from the daemon's log, the moments the
  X server was ready and the greeter spawned): the bottom-right pixel, part of the frame's
  last upload, polled (XGetImage of one pixel, every 2 ms) until it leaves the empty screen's
  black; the greeter logs nothing after its first upload, so the screen is what is watched;
- Return -> the session's first process: the password typed with xdotool, the clock read just
  before `xdotool key Return` is spawned (its own start, a few ms, is included), the session
  program a bash script that writes $EPOCHREALTIME first;
- an X11 session's end -> the next greeter's first frame on the new X server that replaces the
  session's: the session program writes $EPOCHREALTIME last, just before it exits; the same
  pixel is then polled on the new server (with its new cookie) until it leaves black;
- CPU of the greeter and of Xorg while the login screen idles 30 s (the caret blinking), as a
  share of one core, from /proc/PID/schedstat;
- resident memory (VmRSS) of the daemon and of the greeter at the login screen.

Runs as root in a private mount namespace through the system tests' harness. Environment:
KELPDM_BENCH_STARTS (daemon starts, default 3; idle CPU and memory are taken in the first),
KELPDM_BENCH_IDLE_SECONDS (default 30), KELPDM_BENCH_VT (default: the first free terminal),
KELPDM_BENCH_DISPLAYS (default 60-65).
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)
import display_manager as bench_dm  # noqa: E402
import dm_support as dm  # noqa: E402
import greeter_system  # noqa: E402
import kelpdm_system as ks  # noqa: E402
import kelpdm_x11 as kx  # noqa: E402
import test_greeter as tg  # noqa: E402
import xorg  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
SESSION = os.path.join(dm.RUN_DIR, "bench-session")
SESSION_START = os.path.join(dm.RUN_DIR, "session-start")
SESSION_END = os.path.join(dm.RUN_DIR, "session-end")


def prepare():
    ks.prepare_system()
    ks.hide_regular_accounts()  # the test account is then the first, selected at the start
    ks.add_account(ks.TEST_USER, ks.TEST_PASSWORD)
    dm.prepare()
    xorg.install_dummy_config()
    wallpaper = os.path.join(dm.RUN_DIR, "wallpaper.jpg")
    subprocess.run([kx.CONVERT, "-size", "3840x2160", "-seed", "7", "plasma:fractal",
                    "-quality", "90", wallpaper], check=True)
    os.chmod(wallpaper, 0o644)
    with open(tg.CONFIG, "w") as f:
        f.write(f'[kelpbg]\nenabled = false\nfallback = "{wallpaper}"\n')
    with open(SESSION, "w") as f:
        f.write(f'#!/bin/bash\necho "$EPOCHREALTIME" > {SESSION_START}\n'
                f'echo "$EPOCHREALTIME" > {SESSION_END}.new\nmv {SESSION_END}.new {SESSION_END}\n')
    os.chmod(SESSION, 0o755)
    ks.add_desktop_entries([("xsessions", "Bench", SESSION)])


def log_pid(daemon, message):
    lines = bench_dm.log_lines(daemon, message)
    pid = bench_dm.log_field(lines[-1], "pid") if lines else None
    return int(pid) if pid and pid.isdigit() else None


def first_frame(display, daemon, deadline_s=30):
    """The moment (time.time()) the bottom-right pixel of `display` first leaves black."""
    x = kx.XClient(display)
    try:
        deadline = time.monotonic() + deadline_s
        while x.pixel(WIDTH - 1, HEIGHT - 1) == 0:
            if time.monotonic() > deadline or daemon.proc.poll() is not None:
                raise RuntimeError(f"no greeter frame:\n{daemon.log()[-4000:]}")
            time.sleep(0.002)
        return time.time()
    finally:
        x.close()


def next_greeter_frame_after_session(display, daemon):
    """Seconds from the session program's end to the next greeter's first frame."""
    ended = float(kx.wait_for(lambda: os.path.exists(SESSION_END) and
                              open(SESSION_END).read().strip(), timeout=20,
                              interval=0.002, what="the session's end"))
    bench_dm.wait_for("the next X server",
                      lambda: len(bench_dm.log_lines(daemon, "X server ready")) >= 2, daemon, 30)
    frame = first_frame(display, daemon)
    steps = {}
    for message in ("X11 session ended", "Stopping X server", "Started Xorg", "X server ready",
                    "Started greeter"):
        lines = bench_dm.log_lines(daemon, message)
        steps[message] = (bench_dm.log_time(lines[-1]) / 1e9 - ended) * 1000
    return frame - ended, steps


def one_start(vt, display, idle_seconds):
    for path in (SESSION_START, SESSION_END):
        if os.path.exists(path):
            os.remove(path)
    authority = xorg.daemon_authority(display)
    os.environ["XAUTHORITY"] = authority  # for the pixel reads and xdotool
    began, began_real = time.monotonic(), time.time_ns()
    daemon = ks.Daemon(["--vt", str(vt), "--display", display, "--greeter", tg.GREETER],
                       wait_ready=False)
    figures = {}
    try:
        bench_dm.wait_for("the X server", lambda: bench_dm.log_lines(daemon, "X server ready"),
                          daemon, 30)
        figures["first_frame_ms"] = (first_frame(display, daemon) * 1e9 - began_real) / 1e6
        for key, message in (("x_server_ready_ms", "X server ready"),
                             ("greeter_spawned_ms", "Started greeter")):
            lines = bench_dm.log_lines(daemon, message)
            figures[key] = (bench_dm.log_time(lines[0]) - began_real) / 1e6
        greeter_pid, xorg_pid = log_pid(daemon, "Started greeter"), log_pid(daemon, "Started Xorg")
        if idle_seconds:
            time.sleep(2)  # the start's work done, the caret blinking
            figures["daemon_rss_kib"] = daemon.rss_kib()
            figures["greeter_rss_kib"] = ks.status_kib(greeter_pid)
            pids = (greeter_pid, xorg_pid)
            before = [greeter_system.cpu_ns(p) for p in pids]
            time.sleep(idle_seconds)
            after = [greeter_system.cpu_ns(p) for p in pids]
            share = [(a - b) / (idle_seconds * 1e9) * 100 for a, b in zip(after, before)]
            figures["idle_cpu_percent"] = share
        kx.xdotool(display, "type", ks.TEST_PASSWORD)
        pressed = time.time()
        kx.xdotool(display, "key", "Return")
        started = float(kx.wait_for(lambda: os.path.exists(SESSION_START) and
                                    open(SESSION_START).read().strip(), timeout=20,
                                    interval=0.005, what="the session's first process"))
        figures["return_to_session_ms"] = (started - pressed) * 1000
        took, steps = next_greeter_frame_after_session(display, daemon)
        figures["session_end_to_next_frame_ms"] = took * 1000
        figures["session_end_steps"] = steps
        daemon.stop()
        return figures
    finally:
        bench_dm.end_children(daemon, tg.GREETER)


def main():
    ks.enter_namespace()
    reason = xorg.console_unavailable()
    if reason:
        print(f"end_to_end: {reason}; skipped")
        sys.exit(ks.SKIP)
    prepare()
    starts = max(1, bench_dm.env_int("KELPDM_BENCH_STARTS", 3))
    idle_seconds = bench_dm.env_int("KELPDM_BENCH_IDLE_SECONDS", 30)
    results = []
    with xorg.Console():
        vt = bench_dm.env_int("KELPDM_BENCH_VT", 0) or xorg.free_vt()
        # The daemon gives the terminal to root's tty group before each X server.
        with xorg.KeptTerminal(f"/dev/tty{vt}"):
            for i in range(starts):
                results.append(one_start(vt, bench_dm.free_display(),
                                         idle_seconds if i == 0 else 0))
    for key, target in (("x_server_ready_ms", ""), ("greeter_spawned_ms", ""),
                        ("first_frame_ms", " (target 500)"), ("return_to_session_ms", ""),
                        ("session_end_to_next_frame_ms", " (target 700, a new X server)")):
        values = [r[key] for r in results]
        print(f"{key} median {statistics.median(values):.1f} min {min(values):.1f} "
              f"max {max(values):.1f} of {len(values)}{target}")
    print("  after the session's end, ms (median): " + ", ".join(
        f"{step} {statistics.median(r['session_end_steps'][step] for r in results):.1f}"
        for step in results[0]["session_end_steps"]))
    first = results[0]
    if "idle_cpu_percent" in first:
        greeter, server = first["idle_cpu_percent"]
        print(f"idle_cpu_percent_of_a_core over {idle_seconds} s: greeter {greeter:.3f} "
              f"xorg {server:.3f} together {greeter + server:.3f} (target 0.1)")
        print(f"rss_kib_at_login_screen daemon {first['daemon_rss_kib']} "
              f"greeter {first['greeter_rss_kib']}")


if __name__ == "__main__":
    main()
