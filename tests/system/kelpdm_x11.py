"""X11 pieces of the greeter's system tests: an Xvfb of a chosen size, screenshots read back
as pixels, xdotool input, and a small Xlib client (through ctypes) that reads the pointer's
cursor image (XFixes), covers parts of the screen with a window and takes the input focus.
"""

import ctypes
import ctypes.util
import os
import struct
import subprocess
import tempfile
import time

XWD = "/usr/bin/xwd"
CONVERT = "/usr/bin/convert"  # ImageMagick's own, not a stand-in earlier on PATH
XDOTOOL = "/usr/bin/xdotool"


def display_is_free(n):
    if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
        return False
    with open("/proc/net/unix") as f:
        return f"@/tmp/.X11-unix/X{n}\n" not in f.read()


class Xvfb:
    """One Xvfb on the first free display from :50 on (or of first to last); ended by its pid.
    With new_session it has a session of its own, out of reach of the terminal's Ctrl-C."""

    def __init__(self, width, height, first=50, last=99, new_session=False):
        self.width, self.height = width, height
        self.proc = None
        for n in range(first, last + 1):
            if not display_is_free(n):
                continue
            read_end, write_end = os.pipe()
            proc = subprocess.Popen(
                self.argv(n) + ["-nolisten", "tcp", "-noreset", "-displayfd", str(write_end)],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=new_session)
            os.close(write_end)
            ready = self._wait_ready(read_end, proc)
            os.close(read_end)
            if ready:
                self.proc, self.display = proc, f":{n}"
                return
            # Another server took the display between the check and the start: next one.
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        raise RuntimeError("no free X display for Xvfb")

    def argv(self, n):
        return ["/usr/bin/Xvfb", f":{n}", "-screen", "0", f"{self.width}x{self.height}x24"]

    @staticmethod
    def _wait_ready(fd, proc, timeout=15.0):
        # -displayfd writes the display number once the server accepts connections; a server
        # that cannot start closes the pipe without a word.
        import select
        deadline = time.monotonic() + timeout
        data = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                chunk = os.read(fd, 64)
                if not chunk:
                    return False
                data += chunk
                if data.endswith(b"\n"):
                    return True
            if proc.poll() is not None:
                return False
        return False

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Xephyr(Xvfb):
    """The same, as a window on the X server of $DISPLAY."""

    def argv(self, n):
        return ["/usr/bin/Xephyr", f":{n}", "-screen", f"{self.width}x{self.height}",
                "-title", f"kelpdm :{n}"]


class Screenshot:
    """The root window's pixels as xwd writes them (read here directly: ImageMagick takes
    about a second for a 1080p picture; it only makes the PNG of a failure)."""

    def __init__(self, display):
        self.xwd = subprocess.run([XWD, "-root", "-silent", "-display", display], check=True,
                                  stdout=subprocess.PIPE).stdout
        h = struct.unpack(">25I", self.xwd[:100])
        header_size, pixmap_format, depth = h[0], h[2], h[3]
        self.width, self.height = h[4], h[5]
        byte_order, bits_per_pixel, self.stride, ncolors = h[7], h[11], h[12], h[19]
        if pixmap_format != 2 or bits_per_pixel != 32 or byte_order != 0 or depth != 24:
            raise ValueError(f"unexpected xwd picture: format {pixmap_format}, depth {depth}, "
                             f"{bits_per_pixel} bits, byte order {byte_order}")
        self.offset = header_size + ncolors * 12
        self.data = memoryview(self.xwd)[self.offset:self.offset + self.stride * self.height]

    def pixel(self, x, y):
        """(red, green, blue) of the pixel; the bytes are blue, green, red, pad."""
        i = int(y) * self.stride + int(x) * 4
        b, g, r = self.data[i], self.data[i + 1], self.data[i + 2]
        return (r, g, b)

    def row(self, y, x0=0, x1=None):
        x1 = self.width if x1 is None else x1
        return bytes(self.data[y * self.stride + x0 * 4:y * self.stride + x1 * 4])

    def diff_bounds(self, other):
        """The smallest (x0, y0, x1, y1) holding every pixel that differs, or None."""
        x0 = y0 = None
        x1 = y1 = -1
        for y in range(self.height):
            a, b = self.row(y), other.row(y)
            if a == b:
                continue
            first = next(i for i in range(len(a)) if a[i] != b[i]) // 4
            last = next(i for i in range(len(a) - 1, -1, -1) if a[i] != b[i]) // 4
            x0 = first if x0 is None else min(x0, first)
            x1 = max(x1, last + 1)
            y0 = y if y0 is None else y0
            y1 = y + 1
        return None if x0 is None else (x0, y0, x1, y1)

    def save_png(self, path):
        subprocess.run([CONVERT, "xwd:-", path], input=self.xwd, check=True)


def xdotool(display, *args):
    return subprocess.run([XDOTOOL] + [str(a) for a in args], check=True,
                          env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                          text=True).stdout


def close_to(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


# --- a small Xlib client -------------------------------------------------------------------

class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def _load(name):
    path = ctypes.util.find_library(name)
    if not path:
        raise RuntimeError(f"lib{name} not found")
    return ctypes.CDLL(path)


class XClient:
    """An Xlib connection of the test itself."""

    GLYPH_ARROW, GLYPH_IBEAM, GLYPH_HAND = 68, 152, 60

    def __init__(self, display):
        self.x = _load("X11")
        self.xfixes = _load("Xfixes")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for fn in ("XDefaultRootWindow", "XCreateSimpleWindow", "XCreateFontCursor"):
            getattr(x, fn).restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XCreateFontCursor.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        for fn in ("XMapRaised", "XDestroyWindow", "XFreeCursor"):
            getattr(x, fn).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XDefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                     ctypes.c_ulong]
        x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int)]
        x.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                   ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                   ctypes.c_int, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesQueryExtension.argtypes = [ctypes.c_void_p,
                                                     ctypes.POINTER(ctypes.c_int),
                                                     ctypes.POINTER(ctypes.c_int)]
        # Core glyph cursors, as the greeter makes them, not the cursor theme's pictures that
        # libXcursor would put in their place.
        os.environ["XCURSOR_CORE"] = "1"
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        event, error = ctypes.c_int(), ctypes.c_int()
        if not self.xfixes.XFixesQueryExtension(self.dpy, ctypes.byref(event),
                                                ctypes.byref(error)):
            raise RuntimeError("the X server has no XFIXES")
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def cursor_shape(self):
        """The pointer's current cursor as (width, height, xhot, yhot, alpha mask): the shape
        without its colours, which differ between glyph cursors of other colours."""
        self.x.XSync(self.dpy, 0)
        image = self.xfixes.XFixesGetCursorImage(self.dpy)
        if not image:
            raise RuntimeError("XFixesGetCursorImage failed")
        c = image.contents
        mask = bytes((c.pixels[i] >> 24) & 0xFF for i in range(c.width * c.height))
        shape = (c.width, c.height, c.xhot, c.yhot, mask)
        self.x.XFree(image)
        return shape

    def create_window(self, x, y, width, height, white=True):
        """A mapped top-level window with a plain background; there is no window manager."""
        w = self.x.XCreateSimpleWindow(self.dpy, self.root, x, y, width, height, 0, 0,
                                       0xFFFFFF if white else 0)
        self.x.XMapRaised(self.dpy, w)
        self.x.XSync(self.dpy, 0)
        return w

    def destroy_window(self, w):
        self.x.XDestroyWindow(self.dpy, w)
        self.x.XSync(self.dpy, 0)

    def glyph_shape(self, glyph):
        """The shape of a cursor-font glyph, shown on a window of the test's own (before the
        greeter runs, so that nothing covers it)."""
        w = self.create_window(0, 0, 64, 64)
        cursor = self.x.XCreateFontCursor(self.dpy, glyph)
        self.x.XDefineCursor(self.dpy, w, cursor)
        self.x.XWarpPointer(self.dpy, 0, self.root, 0, 0, 0, 0, 20, 20)
        self.x.XSync(self.dpy, 0)
        shape = self.cursor_shape()
        self.x.XFreeCursor(self.dpy, cursor)
        self.destroy_window(w)
        return shape

    def pixel(self, x, y):
        """One pixel of the screen as 0xRRGGBB, read in one round trip (for timing)."""
        image = self.x.XGetImage(self.dpy, self.root, x, y, 1, 1, 0xFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        value = self.x.XGetPixel(image, 0, 0)
        self.x.XDestroyImage(image)
        return value & 0xFFFFFF

    def focus(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def set_focus(self, w):
        self.x.XSetInputFocus(self.dpy, w, 2, 0)  # RevertToParent, CurrentTime
        self.x.XSync(self.dpy, 0)


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls until `predicate()` returns something true and gives it back."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(interval)


def scratch_file(suffix):
    fd, path = tempfile.mkstemp(suffix=suffix, dir=os.environ.get("KELPDM_SCRATCH"))
    os.close(fd)
    return path
