#!/usr/bin/env python3
"""CPU of kolu's process tree (kolu and its Chromium) on an animated page, with the page's tab
shown and hidden, beside a headful Chromium window showing the same page under the same X server.
CPU is counted in clock ticks of user and system time over a fixed window, so it does not depend
on how busy the rest of the machine is; frame rates still do, so the machine's load average is
printed with the figures.

Usage: bench/browser_cpu.py --kolu build/test/apps/kolu/kolu --kvt build/test/apps/kvt/kvt [--seconds 10]
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("app", "shell", "control"):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", sub))
from app_e2e import Sandbox, Xvfb, wait_for  # noqa: E402
from control_e2e import Kvt, live_terminals  # noqa: E402
from shell_e2e import Kolu, project, write_settings  # noqa: E402

ANIM = ("<html><head><title>Anim</title></head><body style='margin:0;background:#1e90ff'>"
        "<div id=box style='width:80px;height:80px;background:#ff00ff'></div>"
        "<script>let n = 0; function step() { document.getElementById('box').style.marginLeft ="
        " (n++ % 400) + 'px'; requestAnimationFrame(step); } step();</script></body></html>")
TICK = os.sysconf("SC_CLK_TCK")


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ANIM.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def tree(root):
    """root and every process below it."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, ValueError, IndexError):
            pass
    return total


def cpu_percent(root, seconds):
    """Per cent of one core used by root's tree over the window (processes alive at both ends)."""
    pids = tree(root)
    t0, w0 = ticks(pids), time.monotonic()
    time.sleep(seconds)
    t1, w1 = ticks(pids), time.monotonic()
    return 100.0 * (t1 - t0) / TICK / (w1 - w0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kolu", required=True)
    p.add_argument("--kvt", required=True)
    p.add_argument("--seconds", type=float, default=10)
    a = p.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % srv.server_address[1]
    x = Xvfb()
    box = Sandbox(x.display)
    results = {"load_average_at_start": os.getloadavg()[0]}
    try:
        write_settings(box, appearance="dark", locale="en")
        k = Kolu(a, x, box, project(box))
        kvt = Kvt(a.kvt, box)
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        try:
            live_terminals(kvt, 1)
            kvt.run("browser", "open", url)
            wait_for(lambda: kvt.run("browser", "eval", "document.title").get("value") == "Anim", "the page")
            time.sleep(2)  # the page streaming at its steady rate
            results["kolu_tree_shown_pct"] = cpu_percent(k.proc.pid, a.seconds)
            # Another workspace on the stage: the page's tab is drawn nowhere.
            other = kvt.run("workspace", "create", "elsewhere")
            wid = other.get("workspace_id") or other.get("id") or other.get("workspace", {}).get("id")
            assert wid, other
            kvt.run("workspace", "select", wid)
            time.sleep(2)  # the hidden tab's stream has stopped
            results["kolu_tree_hidden_pct"] = cpu_percent(k.proc.pid, a.seconds)
        finally:
            k.close()
        profile = tempfile.mkdtemp(prefix="kolu-bench-chromium-")
        cmd = [shutil.which("chromium") or "chromium", f"--user-data-dir={profile}", "--no-first-run",
               "--no-default-browser-check", "--window-size=1280,800", url]
        if os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")
        chrome = subprocess.Popen(cmd, env=box.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(5)  # started and drawing
            results["headful_chromium_pct"] = cpu_percent(chrome.pid, a.seconds)
        finally:
            chrome.terminate()
            chrome.wait(20)
            shutil.rmtree(profile, ignore_errors=True)
        results["load_average_at_end"] = os.getloadavg()[0]
        print(json.dumps(results, indent=2))
    finally:
        box.close()
        x.close()
        srv.shutdown()


if __name__ == "__main__":
    main()
