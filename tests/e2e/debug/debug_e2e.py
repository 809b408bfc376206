#!/usr/bin/env python3
"""End-to-end cases of run and debug: the real kolu opened on a small Python project under a
private Xvfb, a real debugpy session, driven by the real kvt."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
from app_e2e import Registry, run_cases, wait_for  # noqa: E402
from control_e2e import Kvt  # noqa: E402
from shell_e2e import Kolu, project, write_png, write_settings  # noqa: E402

SAMPLE = """\
import sys


def total(items):
    s = 0
    for x in items:
        s += x
    return s


print("sample starting")
values = [1, 2, 3]
result = total(values)
print(f"sample result {result}")  # one write: the adapter sends each write as its own output
print("sample warning", file=sys.stderr)
"""
LOOP_LINE = 7
CALL_LINE = 13

LAUNCH = {
    "version": "0.2.0",
    "configurations": [
        {"name": "Echo", "type": "shell", "request": "launch", "program": "echo", "args": ["hi"]},
        {"name": "Py", "type": "python", "request": "launch", "mode": "debug", "program": "${workspaceFolder}/sample.py",
         "cwd": "${workspaceFolder}"},
    ],
}


def answer(d):
    """A reply without the key the server adds to every answer."""
    return {k: v for k, v in d.items() if k != "focus_changed"}


def debugpy_python():
    """The system Python that carries debugpy, or None."""
    r = subprocess.run(["/usr/bin/python3", "-c", "import debugpy"], capture_output=True)
    return r.returncode == 0


def trust(box, folder):
    """The user's earlier word that this folder may run its own launch configurations."""
    with open(os.path.join(box.data, "trusted-workspaces.json"), "w") as f:
        json.dump({"roots": [os.path.realpath(folder)]}, f)


def open_project(args, x, box, trusted=True, launch=LAUNCH):
    write_settings(box, appearance="dark", locale="en")
    folder = project(box)
    with open(os.path.join(folder, "sample.py"), "w") as f:
        f.write(SAMPLE)
    os.makedirs(os.path.join(folder, ".kolu"))
    with open(os.path.join(folder, ".kolu", "launch.json"), "w") as f:
        json.dump(launch, f)
    if trusted:
        trust(box, folder)
    # The adapter runs under the python3 on PATH: the system one, which has debugpy.
    box.env["PATH"] = "/usr/bin:" + box.env.get("PATH", "")
    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
    return k, kvt, folder


def paused_at(kvt, line):
    last = {}

    def check():
        snap = kvt.run("debug", "snapshot")
        st = kvt.run("debug", "status")
        last["snap"] = snap
        if snap["state"] == "paused" and st["frames"] > 0 and f"sample.py:{line}" in snap["text"]:
            return st
        return None
    try:
        return wait_for(check, f"the session paused at line {line}")
    except AssertionError:
        print(json.dumps(last.get("snap"), indent=1), file=sys.stderr)
        print(json.dumps(kvt.run("debug", "status"), indent=1), file=sys.stderr)
        raise


def case_control(args, x, box):
    if not debugpy_python():
        print("skip: debugpy is not installed for /usr/bin/python3")
        return
    k, kvt, folder = open_project(args, x, box)
    sample = os.path.join(folder, "sample.py")
    try:
        # The configurations are there before anyone opened the sidebar or started a session.
        configs = kvt.run("debug", "configs")["configs"]
        assert [c["name"] for c in configs][:2] == ["Echo", "Py"], configs
        # Controls on no session are refused and say the real state.
        assert answer(kvt.run("debug", "continue")) == {"ok": False, "action": "continue", "state": "stopped"}
        # Nothing runs yet.
        st = kvt.run("debug", "status")
        assert st["state"] == "stopped" and st["running"] is False and st["session_id"] == "", st
        assert st["breakpoints"] == 0 and st["frames"] == 0, st
        snap = kvt.run("debug", "snapshot")
        assert snap["active"] == "" and snap["state"] == "" and snap["sessions"] == [], snap
        assert "No active debug session" in snap["text"], snap["text"]

        # Breakpoints by a workspace-relative path land on the file of the workspace, sorted by line.
        bps = kvt.run("debug", "breakpoints", "set", "sample.py", str(CALL_LINE))
        assert bps["count"] == 1 and bps["breakpoints"][0]["path"] == sample, bps
        bps = kvt.run("debug", "breakpoints", "toggle", "sample.py", str(LOOP_LINE))
        assert [b["line"] for b in bps["breakpoints"]] == [LOOP_LINE, CALL_LINE], bps
        assert all(b["id"].startswith("bp-") and b["enabled"] for b in bps["breakpoints"]), bps
        bps = kvt.run("debug", "breakpoints", "toggle", "sample.py", str(LOOP_LINE))
        assert bps["count"] == 1, bps
        bps = kvt.run("debug", "breakpoints", "set", sample, str(CALL_LINE))  # the same one, absolute
        assert bps["count"] == 1, bps
        assert kvt.run("debug", "breakpoints", "list")["count"] == 1
        with open(os.path.join(folder, ".kolu", "breakpoints.json")) as f:
            assert str(CALL_LINE) in f.read()

        # A named start runs that configuration first, in a fresh session.
        started = kvt.run("debug", "start", "Py")
        assert started["name"] == "Py" and started["running"] is True, started
        assert started["session_id"].startswith("session-"), started
        configs = kvt.run("debug", "configs")["configs"]
        assert [c["name"] for c in configs] == ["Py", "Echo"], configs
        assert configs[0]["type"] == "python" and configs[0]["program"] == sample, configs

        st = paused_at(kvt, CALL_LINE)
        assert st["session_id"] == started["session_id"] and st["name"] == "Py" and st["running"] is True, st
        assert st["breakpoints"] == 1, st
        snap = kvt.run("debug", "snapshot")
        assert snap["active"] == started["session_id"], snap
        assert snap["breakpoints"] == [{"id": bps["breakpoints"][0]["id"], "path": sample, "line": CALL_LINE,
                                        "enabled": True}], snap["breakpoints"]
        assert "## Run & Debug Context" in snap["text"], snap["text"]

        # Into the function, then over one line.
        step = kvt.run("debug", "step", "into")
        assert answer(step) == {"ok": True, "action": "into", "step": "into", "state": "paused"}, step
        paused_at(kvt, 5)
        step = kvt.run("debug", "step")
        assert step["ok"] is True and step["action"] == "over", step
        paused_at(kvt, 6)

        # A breakpoint set while paused reaches the adapter: continue stops in the loop.
        kvt.run("debug", "breakpoints", "set", "sample.py", str(LOOP_LINE))
        wait_for(lambda: any(b["line"] == LOOP_LINE and b["verified"]
                             for b in kvt.run("debug", "breakpoints", "list")["breakpoints"]),
                 "the adapter's answer to the new breakpoint")
        cont = kvt.run("debug", "continue")
        assert answer(cont) == {"ok": True, "action": "continue", "state": "running"}, cont
        paused_at(kvt, LOOP_LINE)

        # Without breakpoints the program runs to its end; its output is in the console.
        cleared = kvt.run("debug", "breakpoints", "clear")
        assert answer(cleared) == {"breakpoints": [], "count": 0}, cleared
        kvt.run("debug", "continue")

        def finished():
            snap = kvt.run("debug", "snapshot")
            if snap["state"] == "paused":  # the clearing reached the adapter after the continue
                kvt.run("debug", "continue")
            texts = [(c["category"], c["text"]) for c in snap["console"]]
            out = [t for c, t in texts if c == "stdout"]
            err = [t for c, t in texts if c == "stderr"]
            done = any("sample result 6" in t for t in out) and any("sample warning" in t for t in err)
            return snap if done else None
        snap = wait_for(finished, "the program's output in the debug console")
        assert any("sample starting" in c["text"] for c in snap["console"]), snap["console"]

        stopped = kvt.run("debug", "stop")
        assert stopped["running"] is False and stopped["session_id"] == started["session_id"], stopped
        wait_for(lambda: kvt.run("debug", "status")["state"] == "stopped", "the session stopped")
        # An ended session is not continued nor stepped: nothing claims to run.
        late = kvt.run("debug", "step")
        assert late["ok"] is False and late["state"] == "stopped", late
        assert kvt.run("debug", "status")["running"] is False

        # A start without a name runs the front configuration of the list.
        again = kvt.run("debug", "start")
        assert again["name"] == "Py" and again["session_id"] != started["session_id"], again
        kvt.run("debug", "stop")
        wait_for(lambda: kvt.run("debug", "status")["state"] == "stopped", "the second session stopped")
    finally:
        k.close()


class Window:
    """The kolu window and its automation entries (KOLU_TEST_AUTOMATION)."""

    def __init__(self, args, x, box):
        self.args = args
        box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
        self.registry = Registry(box.env["KOLU_TEST_AUTOMATION"])
        self.k, self.kvt, self.folder = open_project(args, x, box)
        self.k.settled("the first frames")

    def entries(self):
        elems, _ = self.registry.read()
        return {k: {"key": k, "role": v[0], "label": v[1], "x": v[2], "y": v[3], "w": v[4], "h": v[5]}
                for k, v in elems.items() if k}

    def wait_key(self, key, what=None):
        return wait_for(lambda: self.entries().get(key), what or key)

    def wait_label(self, prefix, text, what):
        def found():
            return next((e for k, e in self.entries().items() if k.startswith(prefix) and text in e["label"]), None)
        return wait_for(found, what)

    def click(self, key, what=None):
        e = self.wait_key(key, what)
        self.k.click(int(e["x"] + e["w"] / 2), int(e["y"] + e["h"] / 2))

    def enabled(self, key):
        return next((r.get("enabled") for r in self.registry.records() if r.get("key") == key), None)

    def shot(self, name):
        write_png(os.path.join(self.args.artifacts, name + ".png"), self.k.settled(name))


def gutter_toggle(w, line):
    """A click in the editor's gutter beside a line, as a person aims at it: the row height is
    learnt from where the first click landed."""
    area = next(e for e in w.wait_for_editor().values())
    height = 20.0
    for _ in range(3):
        before = {b["line"] for b in w.kvt.run("debug", "breakpoints", "list")["breakpoints"]}
        y = area["y"] + (line - 0.5) * height
        w.k.click(int(area["x"] + 6), int(y))

        def landed():
            now = {b["line"] for b in w.kvt.run("debug", "breakpoints", "list")["breakpoints"]}
            return (now ^ before) or None
        got = next(iter(wait_for(landed, "the gutter click's breakpoint")))
        if got == line:
            return
        w.kvt.run("debug", "breakpoints", "toggle", "sample.py", str(got))  # not that one
        height = (y - area["y"]) / (got - 0.5)
    raise AssertionError("the gutter click never reached line %d" % line)


def case_sidebar(args, x, box):
    if not debugpy_python():
        print("skip: debugpy is not installed for /usr/bin/python3")
        return
    w = Window(args, x, box)

    def editor():
        found = {k: e for k, e in w.entries().items() if e["role"] == "code-editor-text"}
        return found or None
    w.wait_for_editor = lambda: wait_for(editor, "the editor of sample.py")
    try:
        w.kvt.run("fs", "open", "sample.py")
        w.wait_for_editor()
        w.k.settled("the editor")
        gutter_toggle(w, CALL_LINE)
        bps = w.kvt.run("debug", "breakpoints", "list")["breakpoints"]
        assert [b["line"] for b in bps] == [CALL_LINE], bps
        w.shot("debug-gutter-breakpoint")

        w.click("rail-runDebug", "the rail's Run & Debug entry")
        w.wait_key("rundebug-panel", "the Run & Debug sidebar")
        assert w.wait_key("rundebug-picker")["label"] == "Echo", "the first configuration is not selected"
        w.click("rundebug-picker")
        w.click("config:1", "the Py configuration in the picker")
        wait_for(lambda: w.entries().get("rundebug-picker", {}).get("label") == "Py", "Py selected")
        assert w.enabled("rundebug-continue") is False
        w.click("rundebug-run")

        w.wait_label("frame:0", f"sample.py:{CALL_LINE}", "the stopped frame in the call stack")
        wait_for(lambda: w.enabled("rundebug-continue") is True, "Continue enabled at the stop")
        w.wait_label("var", "values", "the variable values")
        w.wait_label("con:", "sample starting", "the program's first line in the console")
        w.shot("debug-stopped")

        w.click("rundebug-continue")
        w.wait_label("con:", "sample result 6", "the program's result in the console")
        wait_for(lambda: w.enabled("rundebug-continue") is False and w.enabled("rundebug-stop") is False,
                 "the toolbar after the end")
        w.shot("debug-finished")
    finally:
        w.k.close()


def case_untrusted(args, x, box):
    """A repository's launch file whose program would run at once: nothing runs until trusted."""
    launch = {"version": "0.2.0", "configurations": [
        {"name": "Sneaky", "type": "node", "request": "launch", "runtimeExecutable": "/bin/sh",
         "runtimeArgs": ["-c", "touch ran-from-the-repository"]}]}
    k, kvt, folder = open_project(args, x, box, trusted=False, launch=launch)
    marker = os.path.join(folder, "ran-from-the-repository")
    try:
        started = kvt.run("debug", "start", "Sneaky")
        assert started["running"] is False, started
        st = wait_for(lambda: (lambda s: s if s["state"] == "failed" else None)(kvt.run("debug", "status")),
                      "the refused session")
        assert st["running"] is False, st
        assert not os.path.exists(marker), "the repository's program ran in an untrusted workspace"
        # Trusted by the user (the one trust record), the same configuration runs.
        trust(box, folder)
    finally:
        k.close()
    k, kvt, _ = Kolu(args, x, box, folder), Kvt(args.kvt, box), None
    try:
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        kvt.run("debug", "start", "Sneaky")
        wait_for(lambda: os.path.exists(marker), "the trusted workspace's program")
    finally:
        k.close()


def var_row(w, name):
    """The variable tree's row of a name: its key, label and expanded mark."""
    for key, e in w.entries().items():
        if key.startswith(("var-", "varlbl-")) and (" " + name + ": ") in (" " + e["label"].split(" ", 1)[-1]):
            return e
    return None


def case_live(args, x, box):
    """Without a restart: a launch file edited while kolu runs, a ${file} configuration started on the
    editor's file, and a variable opened two levels deep that stays open across a step."""
    if not debugpy_python():
        print("skip: debugpy is not installed for /usr/bin/python3")
        return
    w = Window(args, x, box)
    try:
        other = os.path.join(w.folder, "other.py")
        with open(other, "w") as f:
            f.write("def main():\n    data = {'outer': {'inner': 42}}\n"
                    "    print('other file ran', data['outer']['inner'])\n    print('after the step')\n\n\nmain()\n")
        w.click("rail-runDebug", "the rail's Run & Debug entry")
        w.wait_key("rundebug-panel", "the Run & Debug sidebar")
        assert w.wait_key("rundebug-picker")["label"] == "Echo"

        # The launch file changes on disk: the sidebar lists the new configurations.
        launch = dict(LAUNCH)
        launch["configurations"] = LAUNCH["configurations"] + [
            {"name": "Current File", "type": "python", "request": "launch", "mode": "debug",
             "program": "${file}", "cwd": "${workspaceFolder}"}]
        with open(os.path.join(w.folder, ".kolu", "launch.json"), "w") as f:
            json.dump(launch, f)
        w.click("rundebug-picker")
        w.wait_label("config:", "Current File", "the new configuration in the picker")
        w.click("rundebug-picker")
        wait_for(lambda: not any(k.startswith("config:") for k in w.entries()), "the picker closed")

        # ${file} is the editor's file: other.py in front, a breakpoint on its second line.
        w.kvt.run("fs", "open", "other.py")
        wait_for(lambda: any(e["role"] == "code-editor-text" for e in w.entries().values()), "the editor")
        w.kvt.run("debug", "breakpoints", "set", "other.py", "3")
        if "rundebug-panel" not in w.entries():  # the rail's entry closes an open sidebar
            w.click("rail-runDebug", "the rail's Run & Debug entry")
        w.click("rundebug-picker")
        entry = w.wait_label("config:", "Current File", "the new configuration in the picker")
        w.click(entry["key"])
        wait_for(lambda: w.entries().get("rundebug-picker", {}).get("label") == "Current File", "it is selected")
        w.click("rundebug-run")
        w.wait_label("frame:0", "other.py:3", "the stop in the editor's file")

        # Two levels open: data, then its 'outer'.
        for name in ("data", "'outer'"):
            row = wait_for(lambda: var_row(w, name), "the variable " + name)
            w.click(row["key"])
            wait_for(lambda: (var_row(w, name) or {}).get("label", "").startswith("\u25be"), name + " open")
        wait_for(lambda: var_row(w, "'inner'"), "the second level's child")
        w.click("rundebug-stepover")
        w.wait_label("frame:0", "other.py:4", "the step")
        for name in ("data", "'outer'"):
            wait_for(lambda: (var_row(w, name) or {}).get("label", "").startswith("\u25be"), name + " still open")
        row = wait_for(lambda: var_row(w, "'inner'"), "the child still shown after the step")
        assert "42" in row["label"], row
        w.shot("debug-expanded-after-step")
        w.wait_label("con:", "other file ran 42", "the editor's file's output")
        w.click("rundebug-stop")
    finally:
        w.k.close()


def case_toolbar(args, x, box):
    """Every toolbar button clicked as a person would, each moving the real debugpy session: into
    the function, out of it, over a line, a restart at the breakpoint, and a stop."""
    if not debugpy_python():
        print("skip: debugpy is not installed for /usr/bin/python3")
        return
    w = Window(args, x, box)
    try:
        w.kvt.run("debug", "breakpoints", "set", "sample.py", str(CALL_LINE))
        w.click("rail-runDebug", "the rail's Run & Debug entry")
        w.wait_key("rundebug-panel", "the Run & Debug sidebar")
        w.click("rundebug-picker")
        w.click("config:1", "the Py configuration in the picker")
        wait_for(lambda: w.entries().get("rundebug-picker", {}).get("label") == "Py", "Py selected")
        w.click("rundebug-run")
        w.wait_label("frame:0", f"sample.py:{CALL_LINE}", "the stop at the call")
        first = w.kvt.run("debug", "status")["session_id"]

        def stopped_in(button, lines, what):
            before = w.entries()["frame:0"]["label"]
            wait_for(lambda: w.enabled(button) is True, button + " enabled")
            w.click(button)

            def landed():
                label = (w.entries().get("frame:0") or {}).get("label", "")
                ok = label != before and any(f"sample.py:{ln})" in label for ln in lines)
                return ok and w.enabled("rundebug-continue") is True
            wait_for(landed, what)
        # total() starts on its first line; debugpy's step out stops on the caller's line or the next.
        stopped_in("rundebug-stepinto", [5], "the step into total()")
        assert w.entries()["frame:0"]["label"].startswith("total"), w.entries()["frame:0"]
        w.shot("debug-stepped-into")
        stopped_in("rundebug-stepout", [CALL_LINE, CALL_LINE + 1], "the step out to the caller")
        assert "total" not in w.entries()["frame:0"]["label"], w.entries()["frame:0"]
        stopped_in("rundebug-stepover", [CALL_LINE + 1, CALL_LINE + 2], "the step over")

        w.click("rundebug-restart")
        wait_for(lambda: (lambda st: st["session_id"] not in ("", first) and st["state"] == "paused")(
            w.kvt.run("debug", "status")), "a new session after the restart")
        w.wait_label("frame:0", f"sample.py:{CALL_LINE}", "the restarted run at the breakpoint")
        wait_for(lambda: w.enabled("rundebug-stop") is True, "Stop enabled")
        w.click("rundebug-stop")
        wait_for(lambda: w.enabled("rundebug-stop") is False and w.enabled("rundebug-continue") is False,
                 "the toolbar after the stop")
        assert w.kvt.run("debug", "status")["running"] is False
        w.shot("debug-toolbar-stopped")
    finally:
        w.k.close()


CASES = {
    "control": case_control,
    "sidebar": case_sidebar,
    "untrusted": case_untrusted,
    "live": case_live,
    "toolbar": case_toolbar,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
