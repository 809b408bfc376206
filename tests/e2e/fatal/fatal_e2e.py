#!/usr/bin/env python3
"""The fatal start-up box: corrupt settings in a Chinese locale make kolu show
its error box. The box must draw the Chinese text (screenshot kept as an
artefact), must not keep the single-instance lock (a second start runs
normally), and SIGTERM must close it."""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from app_e2e import DEADLINE, Xvfb, wait_for  # noqa: E402  (the shared e2e helpers)


def sandbox(root, display, name):
    base = os.path.join(root, name)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KOLU_", "KVT_", "XDG_", "LC_")) and k not in ("LOCALAPPDATA", "WAYLAND_DISPLAY", "LANG", "LANGUAGE")}
    dirs = {d: os.path.join(base, d) for d in ("data", "home", "cache", "runtime")}
    for d in dirs.values():
        os.makedirs(d, mode=0o700)
    env.update({
        "KOLU_DATA_DIR": dirs["data"],
        "HOME": dirs["home"],
        "XDG_CONFIG_HOME": os.path.join(dirs["home"], ".config"),
        "XDG_CACHE_HOME": dirs["cache"],
        "XDG_RUNTIME_DIR": dirs["runtime"],
        "DISPLAY": display,
        "LANG": "zh_CN.UTF-8",
        "KOLU_TEST_SCREENSHOT": os.path.join(base, "shot.png"),
    })
    return env, dirs


def read_png_rgb(path):
    """Width, height and rows of RGB(A) pixels of an 8-bit PNG written by stb."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w, h, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = {2: 3, 6: 4}[ctype]
    raw = zlib.decompress(idat)
    rows, prev, stride = [], bytearray(w * bpp), w * bpp
    for y in range(h):
        ft = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ft == 1:
                line[i] = (line[i] + a) & 255
            elif ft == 2:
                line[i] = (line[i] + b) & 255
            elif ft == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ft == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, bpp, rows


def dark_pixels(path):
    """The picture's size and how many of its pixels are dark (text ink)."""
    w, h, bpp, rows = read_png_rgb(path)
    dark = 0
    for line in rows:
        for x in range(w):
            r, g, b = line[x * bpp], line[x * bpp + 1], line[x * bpp + 2]
            if r + g + b < 300:
                dark += 1
    return w, h, dark


def title_glyph_shapes(path):
    """Dark or red ink of the title line, cut into glyph-sized cells: garbage
    (boxes or question marks drawn by a box without CJK fonts) gives identical
    cells, real Chinese gives different ones."""
    w, h, bpp, rows = read_png_rgb(path)
    band = rows[15:45]
    cells = []
    for x0 in range(18, min(w, 18 + 16 * 8), 16):
        cell = []
        for line in band:
            for x in range(x0, x0 + 16):
                r, g, b = line[x * bpp], line[x * bpp + 1], line[x * bpp + 2]
                cell.append(1 if (r + g + b) < 600 else 0)
        cells.append(tuple(cell))
    return cells


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kolu", required=True)
    p.add_argument("--artifacts", required=True)
    a = p.parse_args()
    x = Xvfb()
    root = tempfile.mkdtemp(prefix="kolu-e2e-fatal-")
    procs = []
    try:
        env, dirs = sandbox(root, x.display, "one")
        with open(os.path.join(dirs["data"], "settings.json"), "w") as f:
            f.write("[1, 2")
        failing = subprocess.Popen([a.kolu], env=env, cwd=dirs["home"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(failing)
        shot = env["KOLU_TEST_SCREENSHOT"]

        def box_drawn():
            if failing.poll() is not None:
                raise AssertionError(f"kolu ended before showing its box: {failing.returncode} {failing.stderr.read()}")
            return os.path.exists(shot)
        wait_for(box_drawn, "the fatal box's first frame")
        os.makedirs(a.artifacts, exist_ok=True)
        shutil.copy(shot, os.path.join(a.artifacts, "fatal-box-zh.png"))

        # Readable: the box is small, has text ink, and the title's glyphs differ from each other.
        w, h, dark = dark_pixels(shot)
        assert 400 <= w <= 800 and 150 <= h <= 700, (w, h)
        assert dark > 500, f"hardly any text drawn ({dark} dark pixels)"
        cells = [c for c in title_glyph_shapes(shot) if sum(c) > 8]
        assert len(cells) >= 4, f"title ink missing ({len(cells)} inked cells)"
        assert len(set(cells)) >= len(cells) - 1, "title glyphs look alike: the Chinese text is not drawn"

        # The box process no longer holds the instance: a second start with the
        # same data folder (settings repaired) comes up on its own window.
        os.remove(os.path.join(dirs["data"], "settings.json"))
        os.remove(shot)
        second = subprocess.Popen([a.kolu], env=env, cwd=dirs["home"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(second)

        def second_up():
            if second.poll() is not None:
                out, err = second.communicate()
                raise AssertionError(f"second start ended with {second.returncode} instead of running: {err}")
            return os.path.exists(shot)
        wait_for(second_up, "the second start's first frame")
        assert failing.poll() is None, "the box went away by itself"

        # SIGTERM closes the box; the failed start ends with 1.
        failing.send_signal(signal.SIGTERM)
        failing.communicate(timeout=DEADLINE)
        assert failing.returncode in (1, -signal.SIGTERM), failing.returncode
        log = open(os.path.join(dirs["cache"], "kolu", "logs", "startup.log"), encoding="utf-8").read()
        assert "FATAL [app.New]" in log, log

        second.send_signal(signal.SIGTERM)
        second.communicate(timeout=DEADLINE)
        assert second.returncode == 0, second.returncode
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(root, ignore_errors=True)
        x.close()
    print("ok fatal box")


if __name__ == "__main__":
    sys.exit(main())
