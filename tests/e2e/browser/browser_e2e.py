#!/usr/bin/env python3
"""End-to-end cases of the built-in browser: the real kolu opened on a folder under a private Xvfb,
driven by the real kvt against pages served on 127.0.0.1; the page is the real Chromium's."""

import base64
import http.server
import json
import os
import struct
import sys
import threading
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
from app_e2e import run_cases, wait_for  # noqa: E402
from control_e2e import Kvt, open_kolu  # noqa: E402
from shell_e2e import HEIGHT, WIDTH, write_png  # noqa: E402

PAGE_RGB = (0x1E, 0x90, 0xFF)
PAGE = ("<html><head><title>Kolu test page</title></head>"
        "<body style='margin:0;background:#1e90ff;font:20px sans-serif;color:white'>"
        "<h1 id=h>Hello from the page</h1><p id=p>served on loopback</p></body></html>")


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def serve():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, "http://127.0.0.1:%d/" % srv.server_address[1]


def png_pixels(data):
    """Width, height and RGB rows of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride, rows, prev = w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, [bytes(px for j in range(0, stride, bpp) for px in r[j:j + 3]) for r in rows]


def close_to(px, want, tol=6):
    return all(abs(a - b) <= tol for a, b in zip(px, want))


def chromium_pids(profile_root):
    """The processes started on this sandbox's browser profile."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                if profile_root.encode() in f.read():
                    pids.append(int(d))
        except OSError:
            pass
    return pids


def case_live_panel(args, x, box):
    srv, url = serve()
    k, kvt, folder = open_kolu(args, x, box)
    closed = False
    try:
        opened = kvt.run("browser", "open", url)
        assert opened["url"] == url and opened["id"].startswith("tab-"), opened

        # The live page answers, not the built-in model.
        def page_title():
            r = kvt.run("browser", "eval", "document.title", ok=False)
            # Until the page is there the panel says its web view is unavailable.
            return r.returncode == 0 and json.loads(r.stdout).get("value") == "Kolu test page"
        title = wait_for(page_title, "the page's title through kvt") and "Kolu test page"
        assert title == "Kolu test page"
        ev = kvt.run("browser", "eval", "document.getElementById('h').textContent.length + 1")
        assert ev["evaluated"] is True and ev["value"] == len("Hello from the page") + 1, ev
        bad = kvt.error("browser", "eval", "no_such_name.x")
        assert "no_such_name" in bad, bad

        shot = kvt.run("browser", "screenshot")
        assert shot["ok"] is True and shot["mime"] == "image/png", {k: v for k, v in shot.items() if k != "data_base64"}
        data = base64.b64decode(shot["data_base64"])
        assert len(data) == shot["bytes"] and os.path.exists(shot["path"]), shot["path"]
        w, h, rows = png_pixels(data)
        px = rows[h - 5][w // 2 * 3:w // 2 * 3 + 3]
        assert close_to(px, PAGE_RGB), (w, h, px)

        # The browser tab sits beside the terminal and shows the page's own frames.
        def page_on_screen():
            now = k.grab()
            hits = sum(1 for r in now[HEIGHT // 2:HEIGHT // 2 + 1] for i in range(0, WIDTH * 3, 3)
                       if close_to(r[i:i + 3], PAGE_RGB, 10))
            return now if hits > WIDTH // 8 else None
        wait_for(page_on_screen, "the page's colour in the browser tab")
        screen = k.settled("the browser beside the terminal")
        write_png(os.path.join(args.artifacts, "browser-beside-terminal.png"), screen)
        listed = kvt.run("workspace", "list")
        ws = next(w for w in listed["workspaces"] if w["id"] == listed["selected"])
        assert len(ws["panes"]) == 2, ws

        profile = os.path.join(box.data, "browser-profile")
        assert chromium_pids(profile), "no chromium runs on the program's profile"
        k.close()
        closed = True
        wait_for(lambda: not chromium_pids(profile), "chromium ended with kolu", deadline=20)
    finally:
        if not closed:
            k.close()
        srv.shutdown()


run_cases({"live_panel": case_live_panel})
