#!/usr/bin/env python3
"""End-to-end cases of the control API over the live workbench: the real kolu opened on a folder
under a private Xvfb, driven by the real kvt."""

import base64
import json
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import DEADLINE, run_cases, wait_for  # noqa: E402
from shell_e2e import HEIGHT, WIDTH, Kolu, project, write_png, write_settings  # noqa: E402


class Kvt:
    def __init__(self, exe, box):
        self.exe, self.box = exe, box

    def run(self, *words, ok=True):
        r = subprocess.run([self.exe, "--json", *words], env=self.box.env, capture_output=True, text=True,
                           timeout=DEADLINE)
        if ok:
            assert r.returncode == 0, f"kvt {' '.join(words)}: {r.returncode} {r.stderr}"
            return json.loads(r.stdout)
        return r

    def error(self, *words):
        r = self.run(*words, ok=False)
        assert r.returncode == 1, f"kvt {' '.join(words)} should fail: {r.returncode} {r.stdout}"
        return r.stderr.strip()


def open_kolu(args, x, box):
    write_settings(box, appearance="dark", locale="en")
    folder = project(box)
    with open(os.path.join(folder, "README.md"), "w") as f:
        f.write("# demo\nneedle-in-the-haystack here\n")
    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
    return k, kvt, folder


def live_terminals(kvt, n):
    def enough():
        ts = [t for t in kvt.run("terminal", "list")["terminals"] if not t["exited"]]
        return ts if len(ts) >= n else None
    return wait_for(enough, f"{n} live terminals")


def screen_has(kvt, surface, text):
    return wait_for(lambda: text in kvt.run("read-screen", surface)["screen"], f"{text!r} on {surface}")


def case_workbench(args, x, box):
    k, kvt, folder = open_kolu(args, x, box)
    try:
        listed = kvt.run("workspace", "list")
        ws = next(w for w in listed["workspaces"] if w["path"] == folder)
        assert ws["id"] == listed["selected"] and ws["name"] == "demo-app", listed
        assert len(ws["panes"]) == 1, ws
        first = live_terminals(kvt, 1)[0]
        assert first["workspace_id"] == ws["id"], first

        # A split adds a pane whose terminal the stage starts.
        before = k.settled("the first frames")
        split = kvt.run("pane", "split", "right")
        assert split["panes"] == 2 and split["before"] == 1, split
        now = next(w for w in kvt.run("workspace", "list")["workspaces"] if w["id"] == ws["id"])
        assert now["panes"][-1] == split["pane_id"], now
        terms = live_terminals(kvt, 2)
        shot = k.settled("the split stage", changed_from=before)
        write_png(os.path.join(args.artifacts, "pane-split.png"), shot)
        second = next(t for t in terms if t["surface_id"] != first["surface_id"])

        # A marker through the shell and back from the screen.
        marker = "kolu-marker-%d" % os.getpid()
        sent = kvt.run("send", second["surface_id"], "echo", marker[:5] + "''" + marker[5:])
        assert sent["sent"] > 0, sent
        kvt.run("surface", "send-key", second["surface_id"], "Enter")
        screen_has(kvt, second["surface_id"], marker)

        # kvt run inside a kolu terminal reaches this kolu with no flags.
        out = os.path.join(box.root, "inside.json")
        kvt.run("send", second["surface_id"],
                f"env | grep -c '^KOLU_SDK_SOCKET=127.0.0.1:' > {out}.env; {args.kvt} --json workspace list > {out}.part && mv {out}.part {out}")
        kvt.run("surface", "send-key", second["surface_id"], "enter")
        wait_for(lambda: os.path.exists(out), "the workspace list from inside the terminal")
        with open(out) as f:
            inside = json.load(f)
        assert inside["selected"] == ws["id"] and ws["id"] in [w["id"] for w in inside["workspaces"]], inside
        with open(out + ".env") as f:
            assert f.read().strip() == "1", "KOLU_SDK_SOCKET is not the loopback address"
        assert subprocess.run([args.kvt, "ping"], env=box.env, capture_output=True, text=True).stdout == "pong\n"
    finally:
        k.close()


def case_files(args, x, box):
    k, kvt, folder = open_kolu(args, x, box)
    try:
        outside = os.path.join(box.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(outside, os.path.join(folder, "link-out"))
        os.mkfifo(os.path.join(folder, "pipe"))

        w = kvt.run("fs", "write", "notes/today.md", "hello", "world")
        assert w["bytes"] == len("hello world") and w["path"] == os.path.join(folder, "notes/today.md"), w
        assert kvt.run("fs", "read", "notes/today.md")["content"] == "hello world"
        assert kvt.run("fs", "list", "notes")["entries"] == ["today.md"]
        assert "notes" in kvt.run("fs", "list")["entries"]

        escape = "path escapes workspace root (-32003)"
        for words, want in [
            (("fs", "read", "../outside/secret.txt"), escape),
            (("fs", "read", os.path.join(outside, "secret.txt")), escape),
            (("fs", "read", "link-out/secret.txt"), escape),
            (("fs", "write", "link-out/planted.txt", "x"), escape),
            (("fs", "write", "../planted.txt", "x"), escape),
            (("fs", "list", "link-out"), escape),
            (("fs", "read", "pipe"), "not a regular file (-32603)"),
            (("fs", "read", os.path.join(box.data, "kolu-sdk.endpoint.json")), escape),
        ]:
            got = kvt.error(*words)
            assert want in got, f"{words}: {got}"
        assert not os.path.exists(os.path.join(outside, "planted.txt"))
        assert not os.path.exists(os.path.join(box.home, "projects", "planted.txt"))

        found = kvt.run("search", "query", "needle-in-the-haystack")
        assert found["count"] == 1 and found["matches"][0]["path"] == "README.md", found
        assert found["matches"][0]["line"] == 2, found
    finally:
        k.close()


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


def case_screenshot(args, x, box):
    k, kvt, folder = open_kolu(args, x, box)
    try:
        k.settled("the first frames")
        first = kvt.run("ui", "screenshot", "shots/first.png")
        assert first["ok"] and first["mime"] == "image/png", {k: v for k, v in first.items() if k != "data_base64"}
        png = base64.b64decode(first["data_base64"])
        assert len(png) == first["bytes"]
        assert png_size(png) == (WIDTH, HEIGHT), png_size(png)
        with open(os.path.join(folder, "shots", "first.png"), "rb") as f:
            assert f.read() == png
        with open(os.path.join(args.artifacts, "ui-screenshot.png"), "wb") as f:
            f.write(png)
        assert first["stateDiff"]["added"] >= 2, first["stateDiff"]  # the workspace and the sidebar
        assert first["stateId"].startswith("ui-")

        other = os.path.join(box.home, "projects", "other")
        os.makedirs(other)
        kvt.run("workspace", "create", "other", other)
        second = kvt.run("ui", "screenshot")
        diff = second["stateDiff"]
        assert diff["added"] == 1 and diff["changed"] == 1, diff

        evil = os.path.join(box.root, "evil.png")
        refused = kvt.run("ui", "screenshot", evil)
        assert refused["ok"] is False and refused["error"] == "path escapes workspace root", refused["error"]
        assert not os.path.exists(evil)
        cached = os.path.join(box.cache, "kolu", "screenshots", "c.png")
        assert kvt.run("ui", "screenshot", cached)["ok"]
        assert os.path.getsize(cached) > 0
    finally:
        k.close()


CASES = {
    "workbench": case_workbench,
    "files": case_files,
    "screenshot": case_screenshot,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
