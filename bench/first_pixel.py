#!/usr/bin/env python3
"""Watches the X screen for the first painted pixel. Prints "ready" once it has looked at the
screen (start the program then), and then the wall-clock time in microseconds at which a sampled
band of the screen first differs from how it looked (a bare X server's black root), or "none"
after the timeout.

    first_pixel.py DISPLAY TIMEOUT_S"""

import ctypes
import sys
import time

ZPIXMAP = 2


def main():
    display, limit = sys.argv[1], float(sys.argv[2])
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        print("none")
        return
    root = x11.XDefaultRootWindow(dpy)
    w, h = x11.XDisplayWidth(dpy, 0), x11.XDisplayHeight(dpy, 0)
    # A band across the middle of the screen and one near the top left: a centred window and one
    # placed at the origin both cross one of them.
    regions = [(0, h // 2, w, 4), (0, 40, w // 2, 4)]

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]

    def grab():
        out = []
        for x, y, rw, rh in regions:
            p = x11.XGetImage(dpy, root, x, y, rw, rh, 0xFFFFFFFF, ZPIXMAP)
            if not p:
                return None
            im = ctypes.cast(p, ctypes.POINTER(XImage)).contents
            out.append(ctypes.string_at(im.data, im.bytes_per_line * rh))
            x11.XFree(im.data)
            x11.XFree(p)
        return out

    start = time.monotonic()
    base = grab()
    print("ready", flush=True)
    while time.monotonic() - start < limit:
        now = grab()
        if now is not None and now != base:
            print(time.time_ns() // 1000, flush=True)
            return
        time.sleep(0.003)
    print("none", flush=True)


if __name__ == "__main__":
    main()
