"""Real X servers for the system tests: the console, free displays, the dummy driver's
configuration, readiness and screenshots.

Use it inside the private mount namespace of kelpdm_system (after prepare_namespace):

    import xorg
    reason = xorg.console_unavailable()
    if reason: print(reason); sys.exit(xorg.SKIP)
    xorg.install_dummy_config()          # Xorg on this namespace now uses the dummy driver
    with xorg.Console() as console:      # the active terminal is put back at the end
        vt, display = xorg.free_vt(), xorg.free_display()
        ... start kelpdmd --vt {vt} --display {display}, or Xorg yourself ...
        xorg.wait_ready(display, xorg.daemon_authority(display))
        xorg.screenshot(display, xorg.daemon_authority(display), "/tmp/shot.png")

Processes started by a test are the test's to end, by their pid. Displays and terminals are
shared with every other test on the machine: take them free, as these helpers do.
"""

import fcntl
import os
import random
import shutil
import struct
import subprocess
import time

SKIP = 77
SOURCE_DIR = os.environ.get("KELPDM_SOURCE_DIR", "")
DUMMY_CONFIG = os.path.join(SOURCE_DIR, "tests", "data", "xorg-dummy.conf")
CONSOLE = "/dev/tty0"
XORG = "/usr/bin/Xorg"

# Console ioctls (linux/vt.h).
VT_OPENQRY, VT_GETSTATE, VT_ACTIVATE, VT_WAITACTIVE = 0x5600, 0x5603, 0x5606, 0x5607


def _console():
    return os.open(CONSOLE, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)


def console_unavailable():
    """Why Xorg on a virtual terminal cannot run here (print it and exit SKIP), or None."""
    if not os.access(XORG, os.X_OK):
        return f"no {XORG}"
    try:
        fd = _console()
    except OSError as e:
        return f"no {CONSOLE}: {e.strerror}"
    try:
        free = struct.unpack("i", fcntl.ioctl(fd, VT_OPENQRY, b"\0" * 4))[0]
    except OSError as e:
        return f"VT_OPENQRY failed: {e.strerror}"
    finally:
        os.close(fd)
    return None if free >= 1 else "no free virtual terminal"


def free_vt():
    """The first terminal that the kernel reports free (VT_OPENQRY)."""
    fd = _console()
    try:
        return struct.unpack("i", fcntl.ioctl(fd, VT_OPENQRY, b"\0" * 4))[0]
    finally:
        os.close(fd)


def active_vt():
    fd = _console()
    try:
        return struct.unpack("HHH", fcntl.ioctl(fd, VT_GETSTATE, b"\0" * 6))[0]
    finally:
        os.close(fd)


def switch_vt(vt):
    fd = _console()
    try:
        fcntl.ioctl(fd, VT_ACTIVATE, vt)
        fcntl.ioctl(fd, VT_WAITACTIVE, vt)
    finally:
        os.close(fd)


class Console:
    """Remembers the active terminal and switches back to it when the block ends."""

    def __enter__(self):
        self.vt = active_vt()
        return self

    def __exit__(self, *exc):
        if active_vt() != self.vt:
            switch_vt(self.vt)
        return False


ACL = "system.posix_acl_access"


class KeptTerminal:
    """The terminals are the host's: whatever a session or the daemon does to `tty` (owner,
    mode, ACL) is put back when the block ends; a terminal the machine lacks is left alone."""

    def __init__(self, tty):
        self.tty = tty

    def __enter__(self):
        self.before = os.stat(self.tty) if os.path.exists(self.tty) else None
        try:
            self.acl = os.getxattr(self.tty, ACL)
        except OSError:
            self.acl = None
        return self

    def __exit__(self, *exc):
        if self.before is None:
            return False
        os.chown(self.tty, self.before.st_uid, self.before.st_gid)
        os.chmod(self.tty, self.before.st_mode & 0o7777)
        if self.acl is not None:
            os.setxattr(self.tty, ACL, self.acl)
        else:
            try:
                os.removexattr(self.tty, ACL)
            except OSError:
                pass
        return False


def display_taken(n):
    """A lock file, a socket file (a server killed at the end of a test leaves its own behind,
    which a test that binds that name itself could never take), or a listening abstract socket
    (not private to a mount namespace)."""
    if os.path.exists(f"/tmp/.X{n}-lock") or os.path.lexists(f"/tmp/.X11-unix/X{n}"):
        return True
    wanted = f"@/tmp/.X11-unix/X{n}"
    with open("/proc/net/unix") as f:
        return any(line.rstrip().endswith(wanted) for line in f)


def free_display(low=100, high=500):
    """A display name free on the host, from a random start so parallel tests rarely meet."""
    start = random.randrange(low, high)
    for k in range(high - low):
        n = low + (start - low + k) % (high - low)
        if not display_taken(n):
            return f":{n}"
    raise RuntimeError("no free X display")


def install_dummy_config():
    """Makes every Xorg of this mount namespace use the dummy driver and nothing of the host's
    X configuration: a tmpfs over /etc/X11/xorg.conf.d holding the test configuration, an
    empty /etc/X11/xorg.conf, and a tmpfs over /var/log for the server's log file."""
    os.makedirs("/etc/X11/xorg.conf.d", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc/X11/xorg.conf.d"], check=True)
    shutil.copy(DUMMY_CONFIG, "/etc/X11/xorg.conf.d/10-kelpdm-dummy.conf")
    if os.path.exists("/etc/X11/xorg.conf"):
        subprocess.run(["mount", "--bind", "/dev/null", "/etc/X11/xorg.conf"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/log"], check=True)


def daemon_authority(display):
    """Where kelpdmd keeps the authority file of the X server it runs on `display`."""
    return f"/run/kelpdm/xauth/X{display.lstrip(':').split('.')[0]}"


def _x_env(authority):
    return dict(os.environ, XAUTHORITY=authority)


def wait_ready(display, authority, timeout=15.0):
    """Polls until a client with the cookie in `authority` connects; False on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(authority) and subprocess.run(
                ["xdpyinfo", "-display", display], env=_x_env(authority),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def connects(display, authority):
    """Whether a client presenting `authority` (e.g. /dev/null: no cookie) is admitted."""
    return subprocess.run(["xdpyinfo", "-display", display], env=_x_env(authority),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def screenshot(display, authority, png_path):
    """The whole screen as a PNG file, through xwd and ImageMagick's convert."""
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                         env=_x_env(authority), stdout=subprocess.PIPE, check=True)
    subprocess.run(["convert", "xwd:-", f"png:{png_path}"], input=xwd.stdout, check=True)
    return png_path


def xorg_log(display):
    """The server's log in this namespace (after install_dummy_config), for failure output."""
    try:
        with open(f"/var/log/Xorg.{display.lstrip(':')}.log", errors="replace") as f:
            return f.read()
    except OSError:
        return ""
