#!/usr/bin/env python3
"""End-to-end cases of the built-in browser: the real kolu opened on a folder under a private Xvfb,
driven by the real kvt against pages served on 127.0.0.1; the page is the real Chromium's."""

import base64
import http.server
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
from app_e2e import DEADLINE, Registry, run_cases, wait_for  # noqa: E402
from control_e2e import Kvt, open_kolu  # noqa: E402
from shell_e2e import HEIGHT, WIDTH, Kolu, project, write_png, write_settings  # noqa: E402

PAGE_RGB = (0x1E, 0x90, 0xFF)
PAGE = ("<html><head><title>Kolu test page</title></head>"
        "<body style='margin:0;background:#1e90ff;font:20px sans-serif;color:white'>"
        "<h1 id=h>Hello from the page</h1><p id=p>served on loopback</p></body></html>")


# The pages of the control-method case: a form that answers a click, text that shows up late, a
# console line, a thrown error and a request that fails.
FORM = ("<html><head><title>Form page</title></head><body style='margin:0;background:#1e90ff;color:white'>"
        "<input id=name value='Ada'> <button id=go onclick=\"document.getElementById('out').textContent="
        "'hi ' + document.getElementById('name').value\">go</button><p id=out>waiting</p>"
        "<a id=next href='/next'>next</a>"
        "<script>console.log('form ready'); setTimeout(function(){ var p = document.createElement('p');"
        " p.id = 'late'; p.textContent = 'Late arrival'; document.body.appendChild(p); }, 400);"
        " fetch('/missing?token=hunter2'); setTimeout(function(){ throw new Error('form boom'); }, 0);"
        "</script></body></html>")
NEXT = "<html><head><title>Next page</title></head><body>the next page</body></html>"


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        body, status = {"/form": (FORM, 200), "/next": (NEXT, 200), "/missing": ("gone", 404)}.get(path, (PAGE, 200))
        body = body.encode()
        self.send_response(status)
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
        assert ev["ok"] is True and ev["value"] == len("Hello from the page") + 1, ev
        bad = kvt.run("browser", "eval", "no_such_name.x")
        assert bad["ok"] is False and "no_such_name" in bad["error"], bad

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


def renderer_pids(profile_root):
    """The renderer processes of this sandbox's browser."""
    out = []
    for pid in chromium_pids(profile_root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").split()
        except OSError:
            continue
        if b"--type=renderer" in args:
            out.append(pid)
    return out


def browser_pid(profile_root):
    """The browser process itself: the one of the profile started with no --type."""
    for pid in chromium_pids(profile_root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").split()
        except OSError:
            continue
        if b"--remote-debugging-pipe" in args and not any(a.startswith(b"--type=") for a in args):
            return pid
    return None


def case_crash_recovery(args, x, box):
    """A page whose renderer is killed shows the crash notice and comes back on reload; a browser
    killed outright is started again and the page comes back at its address by itself."""
    srv, url = serve()
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    registry = Registry(box.env["KOLU_TEST_AUTOMATION"])
    k, kvt, folder = open_kolu(args, x, box)
    profile = os.path.join(box.data, "browser-profile")
    try:
        kvt.run("browser", "open", url)

        def page_title():
            r = kvt.run("browser", "eval", "document.title", ok=False)
            return r.returncode == 0 and json.loads(r.stdout).get("value") == "Kolu test page"

        def page_hits(now):
            return sum(1 for r in now[HEIGHT // 2:HEIGHT // 2 + 1] for i in range(0, WIDTH * 3, 3)
                       if close_to(r[i:i + 3], PAGE_RGB, 10))

        def page_on_screen():
            now = k.grab()
            return now if page_hits(now) > WIDTH // 8 else None
        wait_for(page_title, "the page's title through kvt")
        wait_for(page_on_screen, "the page's colour in the browser tab")

        for pid in wait_for(lambda: renderer_pids(profile), "the page's renderer"):
            os.kill(pid, signal.SIGKILL)

        def crash_said():
            r = kvt.run("browser", "eval", "1", ok=False)
            return json.loads(r.stdout).get("error") == "browser: page crashed"
        wait_for(crash_said, "the crash through kvt")
        wait_for(lambda: (lambda now: now if page_hits(now) == 0 else None)(k.grab()),
                          "the crash notice in place of the page")
        write_png(os.path.join(args.artifacts, "browser-crashed-page.png"), k.settled("the crash notice"))

        # The notice's own reload, clicked as a person would.
        _, _, bx, by, bw, bh = wait_for(lambda: registry.read()[0].get("browser-crash-reload"), "the notice's reload")
        k.click(bx + bw // 2, by + bh // 2)
        wait_for(page_title, "the reloaded page's title")
        wait_for(page_on_screen, "the reloaded page in the browser tab")

        old = browser_pid(profile)
        assert old, "no browser process on the program's profile"
        os.kill(old, signal.SIGKILL)
        # Nobody asks: the panel notices, starts the browser again and loads the same address.
        wait_for(lambda: (lambda pid: pid and pid != old)(browser_pid(profile)), "a new browser")
        wait_for(page_on_screen, "the page again after the browser ended")
        wait_for(page_title, "the page's title in the new browser")
        write_png(os.path.join(args.artifacts, "browser-recovered-page.png"), k.settled("the recovered page"))
    finally:
        k.close()
        srv.shutdown()


def mcp_call(args, box, method, params):
    """One control method through kvt's MCP server, the way an agent reaches it."""
    line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}) + "\n"
    p = subprocess.run([args.kvt, "sdk", "mcp-serve"], input=line.encode(), env=box.env, capture_output=True,
                       timeout=DEADLINE)
    assert p.returncode == 0, (method, p.returncode, p.stderr)
    answer = json.loads(p.stdout.decode().strip().splitlines()[-1])
    assert "result" in answer, (method, answer)
    answer["result"].pop("focus_changed", None)
    return answer["result"]


def case_control_methods(args, x, box):
    """Every browser method of the control API through kvt, against the live panel."""
    srv, base = serve()
    form, nxt = base + "form", base + "next"
    k, kvt, folder = open_kolu(args, x, box)

    def run(*words, ok=True):
        r = kvt.run(*words, ok=ok)
        if not ok:
            r = json.loads(r.stdout)
        r.pop("focus_changed", None)
        return r
    try:
        opened = run("browser", "open", form)
        assert opened["handoff"] is False and opened["id"].startswith("tab-") and opened["url"] == form, opened

        def form_loaded():
            r = run("browser", "eval", "document.readyState === 'complete' && document.title")
            return r["ok"] is True and r["value"] == "Form page"
        wait_for(form_loaded, "the form page in the panel")
        # The tab takes the page's title from the page's own event, a moment after the load.
        want_tab = {"id": opened["id"], "url": form, "title": "Form page"}
        wait_for(lambda: want_tab in run("browser", "tabs")["tabs"], "the tab with the page's title")

        # eval: a value, and a page error as a result rather than a failed call.
        sum_ = run("browser", "eval", "1 + 41")
        assert sum_ == {"ok": True, "value": 42}, sum_
        bad = run("browser", "eval", "no_such_name.x")
        assert bad["ok"] is False and "no_such_name" in bad["error"], bad
        assert "script is required" in kvt.error("browser", "eval", " ")

        # fill, click, wait and snapshot drive the page and read it back.
        filled = run("browser", "fill", "#name", "Grace")
        assert filled == {"ok": True, "selector": "#name", "value": "Grace"}, filled
        assert run("browser", "click", "#go") == {"ok": True, "selector": "#go"}
        missing = run("browser", "click", "#nobody", ok=False)
        assert missing == {"ok": False, "selector": "#nobody", "error": "browser: not found"}
        assert "selector is required" in kvt.error("browser", "click", " ")
        waited = run("browser", "wait", "#late", "5000")
        assert waited == {"ok": True, "ready": True, "selector": "#late"}, waited
        timed_out = run("browser", "wait", "#never", "200", ok=False)
        assert timed_out["ready"] is False, timed_out
        snap = run("browser", "snapshot")
        assert snap["ok"] is True and snap["url"] == form and "hi Grace" in snap["html"], snap["url"]

        # Telemetry: the console line, the thrown error and the failed request, credentials scrubbed.
        console = wait_for(lambda: (lambda c: c if c["count"] >= 1 else None)(run("browser", "console")),
                           "the page's console line")
        assert any(e["level"] == "log" and e["message"] == "form ready" for e in console["entries"]), console
        errors = wait_for(lambda: (lambda e: e if e["count"] >= 1 else None)(run("browser", "errors")),
                          "the page's thrown error")
        assert any("form boom" in e["message"] for e in errors["errors"]), errors
        cleared = mcp_call(args, box, "browser.console", {"clear": True})
        assert cleared["count"] == console["count"] or cleared["count"] >= 1, cleared
        assert run("browser", "console")["count"] == 0
        failures = mcp_call(args, box, "browser.network.failures", {})
        assert failures["ok"] is True and failures["count"] >= 1, failures
        hit = next(f for f in failures["failures"] if "/missing" in f["url"])
        assert hit["status"] == 404 and hit["transport"] == "fetch" and "hunter2" not in hit["url"], hit
        again = mcp_call(args, box, "browser.network.failures", {})
        assert again["count"] == failures["count"], (again, failures)
        assert mcp_call(args, box, "browser.network.failures", {"clear": True})["count"] >= 1
        assert mcp_call(args, box, "browser.network.failures", {"clear": True})["count"] == 0

        # Run plans: assertions, text waits and viewport presets.
        passed = mcp_call(args, box, "browser.assert",
                          {"script": "assert_url /form\nassert_text hi Grace\nassert_value #name Grace\n"
                                     "assert_visible #go\nviewport_preset mobile"})
        assert passed["passed"] is True and passed["failedStep"] == "" and len(passed["steps"]) == 5, passed
        assert passed["steps"][-1] == {"action": "viewport_preset", "passed": True, "detail": "390x844"}
        assert passed["warnings"] is None
        failed = mcp_call(args, box, "browser.assert", {"script": "assert_text hi Grace\nassert_text Goodbye\nreload"})
        assert failed["passed"] is False and failed["failedStep"] == "assert_text" and len(failed["steps"]) == 2
        assert failed["error"] == 'text "Goodbye" not found', failed
        by_kind = mcp_call(args, box, "browser.assert", {"kind": "url", "text": "/form"})
        assert by_kind["passed"] is True and by_kind["script"] == 'assert_url "/form"', by_kind
        dirty = mcp_call(args, box, "browser.assert", {"kind": "clean", "script": "assert_clean"})
        assert dirty["passed"] is False and dirty["error"] == "1 page error(s)", dirty
        dry = mcp_call(args, box, "browser.assert", {"kind": "clean"})
        assert dry["passed"] is True and dry["steps"] == [{"Action": "assert_clean", "Params": {}}], dry
        refused = mcp_call(args, box, "browser.assert", {"script": "teleport now"})
        assert refused == {"ok": False, "passed": False, "kind": "", "error": 'line 1: unsupported action "teleport"'}
        ready = mcp_call(args, box, "browser.wait_text", {"text": "Late arrival", "timeout_ms": 3000})
        assert ready == {"ok": True, "ready": True, "text": "Late arrival", "script": 'wait_text "Late arrival"'}
        absent = mcp_call(args, box, "browser.wait_text", {"text": "Never there", "timeout_ms": 150})
        assert absent["ok"] is True and absent["ready"] is False, absent
        tablet = mcp_call(args, box, "browser.viewport.preset", {"name": "  Tablet "})
        assert tablet == {"ok": True, "preset": "tablet", "width": 768, "height": 1024}, tablet
        watch = mcp_call(args, box, "browser.viewport.preset", {"name": "watch"})
        assert watch["ok"] is False and watch["error"] == 'line 1: unknown viewport preset "watch"', watch

        # History: navigate, back, forward, reload.
        moved = run("browser", "navigate", nxt)
        assert moved["ok"] is True, moved
        wait_for(lambda: run("browser", "eval", "document.title")["value"] == "Next page", "the next page")
        back = run("browser", "back")
        assert back["ok"] is True and back["action"] == "browser.back", back
        wait_for(lambda: run("browser", "eval", "document.title")["value"] == "Form page", "back on the form")
        fwd = run("browser", "forward")
        assert fwd["ok"] is True and fwd["action"] == "browser.forward", fwd
        wait_for(lambda: run("browser", "eval", "location.pathname")["value"] == "/next", "forward again")
        run("browser", "eval", "window.__marker = 1")
        rel = run("browser", "reload")
        # The address is read as the step is issued: the panel may not have seen the last move yet.
        assert rel["ok"] is True and rel["action"] == "browser.reload" and rel["url"] in (form, nxt), rel
        wait_for(lambda: run("browser", "eval", "typeof window.__marker")["value"] == "undefined",
                 "a fresh document after reload")

        # The screenshot lands in the data folder under the program's own name, and nowhere else.
        shot = run("browser", "screenshot")
        assert shot["ok"] is True and shot["bytes"] > 0, {k: v for k, v in shot.items() if k != "data_base64"}
        folder_shots = os.path.join(box.data, "screenshots")
        assert os.path.dirname(shot["path"]) == folder_shots, shot["path"]
        assert os.path.basename(shot["path"]).startswith("kolu-browser-") and shot["path"].endswith(".png")
        with open(shot["path"], "rb") as f:
            assert f.read() == base64.b64decode(shot["data_base64"])
        assert os.stat(shot["path"]).st_mode & 0o077 == 0 and os.stat(folder_shots).st_mode & 0o077 == 0

        write_png(os.path.join(args.artifacts, "browser-control-methods.png"), k.settled("the panel after the calls"))
    finally:
        k.close()
        srv.shutdown()


# ---- hardening: credentials, the browser's own traffic, dialogs, a window that never waits ----

SECRET = "hunter2"
ANIM = ("<html><head><title>Anim</title></head><body style='margin:0;background:#1e90ff'>"
        "<div id=box style='width:40px;height:40px;background:#ffff00'></div>"
        "<script>let n = 0; setInterval(function(){ document.getElementById('box').style.marginLeft ="
        " (n++ % 200) + 'px'; }, 16);</script></body></html>")
ASK = ("<html><head><title>Ask</title></head><body style='margin:0;background:#1e90ff;color:white'>"
       "<p id=out>none</p><button id=c onclick=\"document.getElementById('out').textContent ="
       " confirm('Really?') ? 'yes' : 'no'\">ask</button>"
       "<a id=away href='https://accounts.google.com/o/signin'>away</a></body></html>")
# A target in page pixels: the magenta block's left edge at 100 px, its top at 60 px, 120 by 80.
ZOOM = ("<html><head><title>Zoom</title></head><body style='margin:0;background:#1e90ff'>"
        "<div id=t onclick=\"document.body.style.background='#00ff00'; this.textContent='hit'\""
        " style='position:absolute;left:100px;top:60px;width:120px;height:80px;background:#ff00ff'></div>"
        "</body></html>")


# A link that opens a window, and one that downloads a file.
LINKS = ("<html><head><title>Links</title></head><body style='margin:0;background:#1e90ff;color:white'>"
         "<a id=pop href='/popped' target=_blank>pop</a> <a id=dl href='/report.txt' download>get</a></body></html>")
POPPED = "<html><head><title>Popped</title></head><body>the pop-up</body></html>"
REPORT = "quarterly numbers\n"


class HardPages(http.server.BaseHTTPRequestHandler):
    hold = threading.Event()
    spinning = threading.Event()

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/slow":
            # Headers held back for 30 s (or until the case ends).
            HardPages.hold.wait(30)
        if path == "/spin-started":
            HardPages.spinning.set()
        body = {"/anim": ANIM, "/ask": ASK, "/zoom": ZOOM, "/links": LINKS, "/popped": POPPED,
                "/report.txt": REPORT}.get(path, PAGE).encode()
        kind = "text/plain" if path.endswith(".txt") or path == "/spin-started" else "text/html; charset=utf-8"
        try:
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *a):
        pass


def serve_hard():
    HardPages.hold.clear()
    HardPages.spinning.clear()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HardPages)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, srv.server_address[1]


class LoggingProxy(http.server.BaseHTTPRequestHandler):
    """Where every request that is not for a loopback page goes: noted, never forwarded."""
    seen = []

    def _note(self):
        LoggingProxy.seen.append(f"{self.command} {self.path}")
        self.send_error(502)

    do_CONNECT = do_GET = do_POST = do_HEAD = _note

    def log_message(self, *a):
        pass


def start_proxy():
    LoggingProxy.seen = []
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoggingProxy)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, "http://127.0.0.1:%d" % srv.server_address[1]


def open_hard(args, x, box, browser=None):
    """kolu with the registry and frame count on, and the browser settings given."""
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    box.env["KOLU_TEST_FRAMES"] = os.path.join(box.root, "frames")
    settings = {"appearance": "dark", "locale": "en"}
    if browser is not None:
        settings["browser"] = browser
    write_settings(box, **settings)
    k = Kolu(args, x, box, project(box))
    wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
    return k, Kvt(args.kvt, box), Registry(box.env["KOLU_TEST_AUTOMATION"])


def frames_drawn(box):
    try:
        with open(box.env["KOLU_TEST_FRAMES"]) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def control(kvt, *words):
    r = kvt.run(*words, ok=False)
    assert r.returncode in (0, 1), (words, r.returncode, r.stderr)
    out = json.loads(r.stdout) if r.stdout.strip() else {}
    out.pop("focus_changed", None)
    return out


def case_privacy(args, x, box):
    """Credentials never leave the panel, a hand-off goes to the browser the settings chose, and
    Chromium itself calls no host but the pages' (every other request goes to a logging proxy)."""
    srv, port = serve_hard()
    proxy, proxy_url = start_proxy()
    for var in ("all_proxy", "http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"):
        box.env[var] = proxy_url
    box.env.pop("no_proxy", None)
    box.env.pop("NO_PROXY", None)
    # The chosen external browser: a stand-in on PATH that notes what it was handed.
    bindir = os.path.join(box.root, "bin")
    os.makedirs(bindir)
    handed = os.path.join(box.root, "handed.txt")
    with open(os.path.join(bindir, "firefox"), "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + handed + "\n")
    os.chmod(os.path.join(bindir, "firefox"), 0o755)
    box.env["PATH"] = bindir + ":" + box.env["PATH"]
    k, kvt, registry = open_hard(args, x, box, {"externalBrowser": "firefox"})
    secret_url = f"http://ada:{SECRET}@127.0.0.1:{port}/ask?token={SECRET}"
    try:
        answers = [control(kvt, "browser", "open", secret_url)]
        wait_for(lambda: control(kvt, "browser", "eval", "document.title").get("value") == "Ask", "the page")
        answers.append(control(kvt, "browser", "navigate", secret_url))
        wait_for(lambda: control(kvt, "browser", "eval", "document.readyState").get("value") == "complete",
                 "the page again")
        for words in (("browser", "tabs"), ("browser", "snapshot"), ("browser", "reload"), ("browser", "back"),
                      ("browser", "forward")):
            answers.append(control(kvt, *words))
        # Back and forward answer once issued, not once the page is back: wait for it to be.
        wait_for(lambda: control(kvt, "browser", "eval", "location.pathname + document.readyState").get("value")
                 == "/askcomplete", "the page after forward")
        answers.append(mcp_call(args, box, "browser.assert", {"script": "assert_url /nowhere"}))
        answers.append(mcp_call(args, box, "browser.assert", {"script": "assert_url /ask"}))
        for a in answers:
            assert SECRET not in json.dumps(a), a
        assert answers[-1]["passed"] is True, (answers[-1], answers[2:-2], control(kvt, "browser", "tabs"),
                                               control(kvt, "browser", "eval", "location.href"),
                                               control(kvt, "browser", "eval", "history.length"))
        # The address bar drops the name and password, as browsers do.
        wait_for(lambda: (registry.value("browser-address") or "").startswith(f"http://127.0.0.1:{port}/ask"),
                 "the address bar")
        assert f"ada:{SECRET}" not in registry.value("browser-address"), registry.value("browser-address")

        # A link handed to the system browser goes to the one chosen in the settings.
        # The click's own answer may be cut short by the navigation it starts; the hand-off is what counts.
        control(kvt, "browser", "click", "#away")
        wait_for(lambda: os.path.exists(handed) and "accounts.google.com" in open(handed).read(),
                 "the hand-off in the chosen browser")
        opened = control(kvt, "browser", "open", "https://accounts.google.com/o/x")
        assert opened["handoff"] is True and opened["id"].startswith("tab-"), opened
        # A few more page loads, then nothing but the pages was asked for.
        for path in ("/anim", "/zoom", "/ask"):
            control(kvt, "browser", "navigate", f"http://127.0.0.1:{port}{path}")
            wait_for(lambda: control(kvt, "browser", "eval", "document.readyState").get("value") == "complete",
                     "page " + path)
        write_png(os.path.join(args.artifacts, "browser-privacy.png"), k.settled("the panel after the loads"))
        assert LoggingProxy.seen == [], LoggingProxy.seen
    finally:
        k.close()
        HardPages.hold.set()
        srv.shutdown()
        proxy.shutdown()


def page_rect(registry):
    found = registry.find("wv:", "browser-page")
    return found[0][1][2:] if found else None


def case_typed_url_keeps_frames(args, x, box):
    """A URL typed in the address bar whose server holds its headers: the window keeps drawing
    the animated page meanwhile."""
    srv, port = serve_hard()
    k, kvt, registry = open_hard(args, x, box)
    try:
        kvt.run("browser", "open", f"http://127.0.0.1:{port}/anim")
        wait_for(lambda: control(kvt, "browser", "eval", "document.title").get("value") == "Anim", "the page")
        wait_for(lambda: page_rect(registry), "the page in its tab")
        # The rate the page is drawn at on this machine, before the address is typed.
        before, t0 = frames_drawn(box), time.monotonic()
        time.sleep(2.0)  # the measurement window itself
        baseline = (frames_drawn(box) - before) / (time.monotonic() - t0)
        _, _, ax, ay, aw, ah = wait_for(lambda: registry.read()[0].get("browser-address"), "the address bar")
        k.click(ax + aw // 2, ay + ah // 2)
        k.xdo("key", "ctrl+a")
        k.xdo("type", "--delay", "15", f"127.0.0.1:{port}/slow")
        k.xdo("key", "Return")
        # The typed address is what the tab and the bar show while it loads.
        wait_for(lambda: "/slow" in (registry.value("browser-address") or ""), "the loading address")
        before, t0 = frames_drawn(box), time.monotonic()
        time.sleep(2.0)  # the measurement window itself
        drawn, elapsed = frames_drawn(box) - before, time.monotonic() - t0
        rate = drawn / elapsed
        print(f"frames drawn: {baseline:.1f}/s before, {rate:.1f}/s while the typed URL waits")
        write_png(os.path.join(args.artifacts, "browser-typed-url-waits.png"), k.grab())
        # A window that waited on the page would draw nothing; this one goes on as before (the
        # absolute rate is the machine's, so it is compared with the one just measured).
        assert rate >= 0.5 * baseline and drawn > 0, f"{rate:.1f}/s against {baseline:.1f}/s before"
        tabs = control(kvt, "browser", "tabs")["tabs"]
        assert any(t["url"].endswith("/slow") for t in tabs), tabs
    finally:
        HardPages.hold.set()
        k.close()
        srv.shutdown()


def case_zoom(args, x, box):
    """At 150% the page fills its area and a click lands on the element under the pointer."""
    srv, port = serve_hard()
    k, kvt, registry = open_hard(args, x, box)
    magenta = (0xFF, 0x00, 0xFF)
    try:
        kvt.run("browser", "open", f"http://127.0.0.1:{port}/zoom")
        wait_for(lambda: control(kvt, "browser", "eval", "document.title").get("value") == "Zoom", "the page")
        # The zoom control opens its list of choices; 150% is picked from it.
        _, _, zx, zy, zw, zh = wait_for(lambda: registry.read()[0].get("browser-zoom"), "the zoom control")
        k.click(zx + zw // 2, zy + zh // 2)
        _, _, cx, cy, cw, ch = wait_for(lambda: registry.read()[0].get("browser-zoom-150%"), "the 150% choice")
        k.click(cx + cw // 2, cy + ch // 2)
        wait_for(lambda: (registry.read()[0].get("browser-zoom") or ("", ""))[1] == "150%", "zoom 150%")
        px, py, pw, ph = wait_for(lambda: page_rect(registry), "the page area")

        def block():
            now = k.grab()
            xs, ys = [], []
            for yy in range(py, py + ph, 2):
                row = now[yy]
                for xx in range(px, px + pw, 2):
                    if close_to(row[xx * 3:xx * 3 + 3], magenta, 12):
                        xs.append(xx)
                        ys.append(yy)
            if not xs:
                return None
            w, h = max(xs) - min(xs), max(ys) - min(ys)
            # Drawn at the page's scale: 120 by 80 page pixels at 150%.
            if abs(w - 180) > 6 or abs(h - 120) > 6:
                return None
            # The page fills its area: its own colour at the far corner, not the white behind a
            # small frame. The frame at the new size may come a little after the first scaled one.
            corner = now[py + ph - 4][(px + pw - 4) * 3:(px + pw - 4) * 3 + 3]
            seen["corner"] = corner
            return (now, min(xs), min(ys), w, h) if close_to(corner, PAGE_RGB, 12) else None
        seen = {}
        try:
            now, bx, by, bw, bh = wait_for(block, "the block at 150% filling the page area")
        except Exception:
            write_png(os.path.join(args.artifacts, "browser-zoom-150-failed.png"), k.grab())
            raise AssertionError(f"far corner stays {seen.get('corner')!r}")
        write_png(os.path.join(args.artifacts, "browser-zoom-150.png"), now)
        k.click(bx + bw // 2, by + bh // 2)
        wait_for(lambda: control(kvt, "browser", "eval", "document.getElementById('t').textContent").get("value")
                 == "hit", "the click on the block")
    finally:
        k.close()
        srv.shutdown()


def case_dialogs(args, x, box):
    """A page's confirm waits for the person; the control API meets it as an error naming it."""
    srv, port = serve_hard()
    k, kvt, registry = open_hard(args, x, box)
    try:
        opened = control(kvt, "browser", "open", f"http://127.0.0.1:{port}/ask")
        last = {}

        def titled():
            last["eval"] = control(kvt, "browser", "eval", "document.title")
            return last["eval"].get("value") == "Ask"
        try:
            wait_for(titled, "the page")
        except AssertionError:
            raise AssertionError(f"the page: open {opened}, last eval {last}, tabs {control(kvt, 'browser', 'tabs')}")
        clicked = control(kvt, "browser", "click", "#c")
        assert clicked["ok"] is False and "confirm dialog" in clicked["error"], clicked
        held = control(kvt, "browser", "eval", "1")
        assert held["ok"] is False and "Really?" in held["error"], held
        wait_for(lambda: registry.read()[0].get("browser-dialog-ok"), "the dialog's OK")
        write_png(os.path.join(args.artifacts, "browser-confirm-dialog.png"), k.settled("the dialog"))
        # Where the button is once the dialog has settled on screen, as a person sees it.
        _, _, ox, oy, ow, oh = registry.read()[0]["browser-dialog-ok"]
        k.click(ox + ow // 2, oy + oh // 2)
        wait_for(lambda: control(kvt, "browser", "eval", "document.getElementById('out').textContent").get("value")
                 == "yes", "the page told yes")
    finally:
        k.close()
        srv.shutdown()


def case_hangup_stops_eval(args, x, box):
    """A kvt that goes while its evaluation runs takes the evaluation with it: the page answers the
    next call at once instead of after the script's time limit (30 s here)."""
    srv, port = serve_hard()
    box.env["KOLU_SDK_TIMEOUT_MS"] = "60000"
    k, kvt, registry = open_hard(args, x, box)
    try:
        kvt.run("browser", "open", f"http://127.0.0.1:{port}/")
        wait_for(lambda: control(kvt, "browser", "eval", "document.readyState").get("value") == "complete",
                 "the page")
        spin = ("(() => { window.__spin = 'started'; const x = new XMLHttpRequest();"
                " x.open('GET', '/spin-started', false); x.send();"
                " const t = Date.now(); while (Date.now() - t < 90000) {} window.__spin = 'finished'; return 1; })()")
        busy = subprocess.Popen([args.kvt, "--json", "browser", "eval", spin], env=box.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(HardPages.spinning.is_set, "the page's script to start")
        finally:
            busy.kill()
            busy.wait()
        gone = time.monotonic()
        after = control(kvt, "browser", "eval", "window.__spin")
        took = time.monotonic() - gone
        assert after.get("ok") is True and after.get("value") == "started", after
        assert took < 12, f"the page answered {took:.1f} s after its caller went"
        print(f"the page answered {took:.2f} s after the caller hung up")
    finally:
        k.close()
        srv.shutdown()


def case_popup_behind(args, x, box):
    """A pop-up that a control click opens joins the strip behind its opener: the next calls still
    act on the opener."""
    srv, port = serve_hard()
    k, kvt, registry = open_hard(args, x, box)
    try:
        kvt.run("browser", "open", f"http://127.0.0.1:{port}/links")
        wait_for(lambda: control(kvt, "browser", "eval", "document.title").get("value") == "Links", "the page")
        clicked = control(kvt, "browser", "click", "#pop")
        assert clicked.get("ok") is True, clicked

        def two_tabs():
            tabs = control(kvt, "browser", "tabs").get("tabs", [])
            return tabs if len(tabs) == 2 and tabs[1].get("url", "").endswith("/popped") else None
        tabs = wait_for(two_tabs, "the pop-up's tab")
        assert control(kvt, "browser", "eval", "document.title").get("value") == "Links"
        active = [t for t in tabs if t.get("active")]
        assert not active or active[0]["url"].endswith("/links"), tabs
        wait_for(lambda: registry.read()[0].get("btab:" + tabs[1]["id"]), "the pop-up in the tab strip")
        write_png(os.path.join(args.artifacts, "browser-popup-behind.png"), k.settled("the pop-up tab"))
    finally:
        k.close()
        srv.shutdown()


def case_download(args, x, box):
    """A download lands in the download folder and a toast says where."""
    srv, port = serve_hard()
    home = box.env["HOME"]
    os.makedirs(box.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(box.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Saved Files"\n')
    k, kvt, registry = open_hard(args, x, box)
    try:
        kvt.run("browser", "open", f"http://127.0.0.1:{port}/links")
        wait_for(lambda: control(kvt, "browser", "eval", "document.title").get("value") == "Links", "the page")
        assert control(kvt, "browser", "click", "#dl").get("ok") is True
        saved = os.path.join(home, "Saved Files", "report.txt")
        wait_for(lambda: os.path.exists(saved) and open(saved).read() == REPORT, "the saved file")

        seen = set()

        def toast():
            for key, (role, label, *_r) in registry.read()[0].items():
                if role == "toast":
                    seen.add(label)
                    if label == "Downloaded report.txt":
                        return key
            return None
        try:
            wait_for(toast, "the download's toast")
        except AssertionError:
            raise AssertionError(f"no download toast; toasts seen: {sorted(seen)}")
        write_png(os.path.join(args.artifacts, "browser-download-toast.png"), k.settled("the toast"))
    finally:
        k.close()
        srv.shutdown()


def case_traffic_list(args, x, box):
    """The tabs the workbench opens are listed under Proxy Traffic in the remote hosts sidebar."""
    srv, port = serve_hard()
    k, kvt, registry = open_hard(args, x, box)
    try:
        kvt.run("browser", "open", f"http://127.0.0.1:{port}/links")
        _, _, rx, ry, rw, rh = wait_for(lambda: registry.read()[0].get("rail-remote"), "the rail's remote entry")
        k.click(rx + rw // 2, ry + rh // 2)
        row = wait_for(lambda: registry.read()[0].get("px-row-px-1"), "the page's row in the traffic list")
        assert row[0] == "listitem" and row[1] == "127.0.0.1:80 200", row
        write_png(os.path.join(args.artifacts, "browser-traffic-list.png"), k.settled("the traffic list"))
    finally:
        k.close()
        srv.shutdown()


run_cases({"live_panel": case_live_panel, "control_methods": case_control_methods,
           "crash_recovery": case_crash_recovery, "privacy": case_privacy,
           "typed_url_keeps_frames": case_typed_url_keeps_frames, "zoom": case_zoom, "dialogs": case_dialogs,
           "hangup_stops_eval": case_hangup_stops_eval, "popup_behind": case_popup_behind, "download": case_download,
           "traffic_list": case_traffic_list})
