"""The X server helpers of the system tests, on the real Xorg with the dummy driver: the
namespace's configuration, a free display and terminal, the cookie, screenshots, and the
console put back."""

import os
import signal
import struct
import subprocess
import sys
import unittest

import kelpdm_system as ks
import xorg


def write_authority(path, display, cookie):
    """One FamilyWild MIT-MAGIC-COOKIE-1 entry, in the authority-file format."""
    def counted(data):
        return struct.pack(">H", len(data)) + data
    entry = (struct.pack(">H", 0xFFFF) + counted(b"") +
             counted(display.lstrip(":").encode()) + counted(b"MIT-MAGIC-COOKIE-1") +
             counted(cookie))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(entry)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head
    return struct.unpack(">II", head[16:24])


class XorgHelperTest(unittest.TestCase):
    def test_dummy_xorg_on_a_free_terminal_takes_only_the_cookie_and_gives_a_screenshot(self):
        scratch = os.environ["KELPDM_SCRATCH"]
        with xorg.Console() as console:
            vt, display = xorg.free_vt(), xorg.free_display()
            authority = os.path.join(scratch, "auth")
            write_authority(authority, display, os.urandom(16))
            server = subprocess.Popen(
                [xorg.XORG, display, f"vt{vt}", "-keeptty", "-noreset", "-novtswitch",
                 "-nolisten", "tcp", "-auth", authority],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(xorg.wait_ready(display, authority),
                                xorg.xorg_log(display)[-3000:])
                self.assertFalse(xorg.connects(display, "/dev/null"))
                self.assertIn("drivers/dummy_drv.so", xorg.xorg_log(display))
                shot = xorg.screenshot(display, authority, os.path.join(scratch, "shot.png"))
                self.assertEqual(png_size(shot), (1920, 1080))
                xorg.switch_vt(vt)
                self.assertEqual(xorg.active_vt(), vt)
            finally:
                server.send_signal(signal.SIGTERM)
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
        self.assertEqual(xorg.active_vt(), console.vt)


if __name__ == "__main__":
    ks.enter_namespace()
    ks.prepare_namespace()
    reason = xorg.console_unavailable()
    if reason:
        print(reason)
        sys.exit(ks.SKIP)
    xorg.install_dummy_config()
    unittest.main(verbosity=2)
