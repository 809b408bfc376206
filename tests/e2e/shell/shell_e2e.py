#!/usr/bin/env python3
"""End-to-end cases of the workbench frame: the real kolu opened on a folder under a private
Xvfb, pointer input through xdotool, screenshots read from the X server and saved as PNG."""

import ctypes
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from app_e2e import DEADLINE, Sandbox, cpu_ticks, run_cases, start, stop, wait_for  # noqa: E402

WIDTH, HEIGHT = 1440, 900


# ---- screenshots straight from the X server (no image tools needed) ----

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    def __init__(self, display):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage = self.x11.XDestroyImage if hasattr(self.x11, "XDestroyImage") else None
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError("cannot open " + display)
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def grab(self, x, y, w, h):
        """Rows of (r, g, b) bytes."""
        img = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            raise AssertionError("XGetImage failed")
        im = img.contents
        stride = im.bytes_per_line
        raw = ctypes.string_at(im.data, stride * h)
        self.x11.XFree(im.data)
        self.x11.XFree(img)
        rows = []
        for row in range(h):
            line = raw[row * stride: row * stride + w * 4]
            rgb = bytearray(w * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(bytes(rgb))
        return rows

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def bind_spare_keys(display, text):
    """Maps each character of text that the keyboard lacks onto a spare key, for good.
    `xdotool type` maps such a character for one press and puts the mapping back right after;
    a window that reads the new mapping late (a loaded machine) sees the old one and no text.
    Returns the xdotool key names that type the characters."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open " + display)
    try:
        lo, hi, per = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        x11.XDisplayKeycodes(dpy, ctypes.byref(lo), ctypes.byref(hi))
        count = hi.value - lo.value + 1
        table = x11.XGetKeyboardMapping(dpy, lo.value, count, ctypes.byref(per))
        spare = [lo.value + i for i in range(count)
                 if not any(table[i * per.value + j] for j in range(per.value))]
        x11.XFree(table)
        names = []
        for ch in text:
            keysym = 0x01000000 + ord(ch)  # the Unicode keysym of the character
            names.append("U%04X" % ord(ch))
            if x11.XKeysymToKeycode(dpy, keysym) != 0:
                continue
            if not spare:
                raise AssertionError("no spare key left for " + ch)
            syms = (ctypes.c_ulong * per.value)(*([keysym] * per.value))
            x11.XChangeKeyboardMapping(dpy, spare.pop(), per.value, syms, 1)
            x11.XSync(dpy, 0)
        return names
    finally:
        x11.XCloseDisplay(dpy)


def write_png(path, rows):
    h, w = len(rows), len(rows[0]) // 3
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    # A name of this process's own: runs of the same case side by side write the same picture.
    part = f"{path}.{os.getpid()}.part"
    with open(part, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    os.replace(part, path)


def pixel(rows, x, y):
    r = rows[y]
    return tuple(r[x * 3: x * 3 + 3])


def region(rows, x, y, w, h):
    return [r[x * 3:(x + w) * 3] for r in rows[y:y + h]]


def luminance(c):
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]


# ---- the program under test ----

class Kolu:
    def __init__(self, args, x, box, folder):
        self.x, self.box = x, box
        self.proc = start(args.kolu, box, [folder])
        self.window = wait_for(self._find_window, "the kolu window")
        self.pos = self._geometry()
        self.screen = Screen(x.display)

    def _find_window(self):
        if self.proc.poll() is not None:
            _, err = self.proc.communicate()
            raise AssertionError(f"kolu exited early with {self.proc.returncode}: {err}")
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^kolu$"], env=self._xenv(),
                           capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def _xenv(self):
        return {"DISPLAY": self.x.display, "PATH": os.environ["PATH"]}

    def _geometry(self):
        out = subprocess.run(["xdotool", "getwindowgeometry", self.window], env=self._xenv(),
                             capture_output=True, text=True, check=True).stdout
        m = re.search(r"Position: (-?\d+),(-?\d+)", out)
        g = re.search(r"Geometry: (\d+)x(\d+)", out)
        assert g and (int(g.group(1)), int(g.group(2))) == (WIDTH, HEIGHT), out
        return int(m.group(1)), int(m.group(2))

    def xdo(self, *cmd):
        subprocess.run(["xdotool", *cmd], env=self._xenv(), check=True)

    def click(self, x, y):
        self.xdo("mousemove", str(self.pos[0] + x), str(self.pos[1] + y))
        time.sleep(0.05)  # X delivers the motion before the press; no state to wait on
        self.xdo("click", "1")
        self.park()

    def park(self):
        """The pointer away from every control, so no hover or tooltip shows in a screenshot."""
        self.xdo("mousemove", str(self.pos[0] + WIDTH // 2 + 100), str(self.pos[1] + HEIGHT // 2 + 100))

    def drag(self, x, y, dx):
        px, py = self.pos[0] + x, self.pos[1] + y
        # Paced like a hand: a frame or two between the steps, so the press lands on the divider
        # the last frame laid out.
        self.xdo("mousemove", str(px), str(py))
        time.sleep(0.2)
        self.xdo("mousedown", "1")
        for step in range(1, 6):
            time.sleep(0.1)
            self.xdo("mousemove", str(px + dx * step // 5), str(py))
        time.sleep(0.2)
        self.xdo("mouseup", "1")
        self.park()

    def grab(self):
        return self.screen.grab(self.pos[0], self.pos[1], WIDTH, HEIGHT)

    def settled(self, what, changed_from=None):
        """The window once kolu has gone idle (fonts baked, no redraw pending) and two grabs in a
        row agree; when changed_from is given, also different from it."""
        last = [None, None]

        def stable():
            time.sleep(0.3)
            ticks = cpu_ticks(self.proc.pid)
            now = self.grab()
            ok = now == last[0] and ticks == last[1] and (changed_from is None or now != changed_from)
            ok = ok and any(b for b in now[HEIGHT // 2])
            last[0], last[1] = now, ticks
            return now if ok else None
        return wait_for(stable, what, step=0)

    def close(self):
        self.screen.close()
        code, _, err = stop(self.proc)
        assert code == 0, f"kolu ended with {code}: {err}"


def write_settings(box, **values):
    with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(values, f)


def read_settings(box):
    with open(os.path.join(box.data, "settings.json"), encoding="utf-8") as f:
        return json.load(f)


def project(box):
    folder = os.path.join(box.home, "projects", "demo-app")
    os.makedirs(folder, exist_ok=True)
    return folder


# Layout of the default window (logical pixels = device pixels at 96 DPI).
TITLE_H = 39
STATUS_Y = HEIGHT - 11
RAIL_W = 48


def case_screenshots(args, x, _box):
    seen = {}
    for appearance in ("dark", "light"):
        for locale in ("en", "zh-Hans"):
            box = Sandbox(x.display)
            try:
                write_settings(box, appearance=appearance, locale=locale)
                k = Kolu(args, x, box, project(box))
                # Show every area: detail pane on the explorer and the agent chat.
                k.settled("the first frames")
                k.click(RAIL_W // 2, TITLE_H + 6 + 18)
                shot = k.settled("the frame with the detail pane")
                name = f"workbench-{appearance}-{locale}"
                write_png(os.path.join(args.artifacts, name + ".png"), shot)
                canvas = pixel(shot, WIDTH - 500, HEIGHT // 2)
                if appearance == "dark":
                    assert luminance(canvas) < 60, f"{name}: canvas {canvas} is not dark"
                else:
                    assert luminance(canvas) > 200, f"{name}: canvas {canvas} is not light"
                # The title bar and the status strip are bands of their own colour.
                assert pixel(shot, 700, 3) != canvas or pixel(shot, 700, HEIGHT - 3) != canvas, name
                seen[name] = shot
                k.close()
            finally:
                box.close()
    # The language changes the texts drawn, the appearance every colour.
    assert seen["workbench-dark-en"] != seen["workbench-dark-zh-Hans"]
    assert seen["workbench-light-en"] != seen["workbench-light-zh-Hans"]


def case_layout_persists(args, x, box):
    folder = project(box)
    write_settings(box, appearance="dark", locale="en")
    k = Kolu(args, x, box, folder)
    before = k.settled("the first frames")
    divider_x = RAIL_W + 248 + 2
    k.drag(divider_x, HEIGHT // 2, 60)
    after = k.settled("the frame after the drag", changed_from=before)
    write_png(os.path.join(args.artifacts, "sidebar-dragged.png"), after)
    k.close()
    width = read_settings(box)["sidebar"]["width"]
    assert abs(width - 308) <= 2, f"sidebar width {width} after a 60 px drag from 248"

    k = Kolu(args, x, box, folder)
    again = k.settled("the first frames after the restart")
    write_png(os.path.join(args.artifacts, "sidebar-after-restart.png"), again)
    # The restarted window draws the dragged width: the divider column matches the dragged frame.
    col = int(RAIL_W + width + 2)
    assert region(again, col - 3, TITLE_H + 5, 7, HEIGHT - TITLE_H - 40) == \
        region(after, col - 3, TITLE_H + 5, 7, HEIGHT - TITLE_H - 40), "divider moved after the restart"
    k.close()
    assert abs(read_settings(box)["sidebar"]["width"] - width) < 0.01


def case_toggles(args, x, box):
    write_settings(box, appearance="dark", locale="en")
    k = Kolu(args, x, box, project(box))
    k.park()
    base = k.settled("the first frames")
    write_png(os.path.join(args.artifacts, "workbench-default.png"), base)
    rail = lambda shot: region(shot, 0, TITLE_H + 2, RAIL_W, 300)  # noqa: E731
    agent = lambda shot: region(shot, WIDTH - 200, TITLE_H + 2, 200, 300)  # noqa: E731

    # The agent chat shows by default; its title-bar toggle hides and shows it again.
    chat_x = WIDTH - 3 * 42 - 28 - 2 - 28 - 2 - 14  # left of the bell and the "+" button
    k.click(chat_x, 19)
    no_chat = k.settled("the frame without the agent chat", changed_from=base)
    assert agent(no_chat) != agent(base)
    k.click(chat_x, 19)
    back = k.settled("the agent chat back", changed_from=no_chat)
    write_png(os.path.join(args.artifacts, "agent-chat-back.png"), back)
    # The stage holds a live terminal whose prompt and cursor change, so only the chat column
    # and the rail are compared.
    assert agent(back) == agent(base) and rail(back) == rail(base)

    # Zen mode from the status strip: rail, sidebar and agent chat go; the exit pill restores them.
    k.click(WIDTH - 4 - 9, STATUS_Y)
    zen = k.settled("the zen frame", changed_from=base)
    write_png(os.path.join(args.artifacts, "zen.png"), zen)
    assert rail(zen) != rail(base) and agent(zen) != agent(base)
    # The pill sits in the title bar just left of the chat toggle.
    k.click(chat_x - 14 - 2 - 30, 19)
    restored = k.settled("the frame after zen", changed_from=zen)
    assert rail(restored) == rail(base)

    # The rail's explorer item opens the detail pane, a second click closes it.
    k.click(RAIL_W // 2, TITLE_H + 6 + 18)
    detail = k.settled("the detail pane", changed_from=restored)
    write_png(os.path.join(args.artifacts, "detail.png"), detail)
    k.click(RAIL_W // 2, TITLE_H + 6 + 18)
    closed = k.settled("the detail pane closed", changed_from=detail)
    assert region(closed, RAIL_W + 300, 100, 300, 300) == region(restored, RAIL_W + 300, 100, 300, 300)
    k.close()


CASES = {
    "screenshots": case_screenshots,
    "layout_persists": case_layout_persists,
    "toggles": case_toggles,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
