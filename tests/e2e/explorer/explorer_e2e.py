#!/usr/bin/env python3
"""End-to-end cases of the explorer panel: the real kolu opened on a git repository under a
private Xvfb, driven with xdotool. Element rectangles come from the file kolu writes its
explorer's automation entries to (KOLU_AUTOMATION_DUMP); screenshots are saved as PNG."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import Registry, run_cases, wait_for  # noqa: E402
from shell_e2e import RAIL_W, TITLE_H, Kolu, write_png, write_settings  # noqa: E402


def git(folder, *args):
    subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t",
                        "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"})


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def repository(box):
    folder = os.path.join(box.home, "projects", "demo")
    write(os.path.join(folder, "README.md"), "# demo\n")
    write(os.path.join(folder, "src", "app.py"), "def main():\n    return 'needle here'\n")
    write(os.path.join(folder, ".koluignore"), "secret.log\n")
    write(os.path.join(folder, "secret.log"), "hidden\n")
    write(os.path.join(folder, "package.json"),
          '{"name":"demo","version":"1.0.0","scripts":{"test":"node run.js"}}\n')
    write(os.path.join(folder, "run.js"),
          "let p = 0, f = 0;\n"
          "for (const [name, ok] of [['adds', 1 + 1 === 2], ['subtracts', 2 - 1 === 0]]) {\n"
          "  if (ok) { p++; } else { f++; console.log('FAIL ' + name); }\n"
          "}\n"
          "console.log(`Tests: ${f} failed, ${p} passed`);\n"
          "process.exit(f ? 1 : 0);\n")
    git(folder, "init", "-q")
    git(folder, "add", "-A")
    git(folder, "commit", "-qm", "start")
    write(os.path.join(folder, "README.md"), "# demo, changed\n")      # M
    write(os.path.join(folder, "notes.txt"), "untracked\n")            # U
    return folder


class Panel:
    """The kolu window plus its explorer's automation entries."""

    def __init__(self, args, x, box):
        self.args, self.box = args, box
        box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
        self.registry = Registry(box.env["KOLU_TEST_AUTOMATION"])
        write_settings(box, appearance="dark", locale="en")
        self.folder = repository(box)
        self.k = Kolu(args, x, box, self.folder)
        self.k.settled("the first frames")
        self.k.click(RAIL_W // 2, TITLE_H + 6 + 18)  # the rail's explorer item
        self.wait_key(os.path.join(self.folder, "README.md"), "the tree")

    def entries(self):
        elems, _ = self.registry.read()
        return {k: {"key": k, "role": v[0], "label": v[1], "x": v[2], "y": v[3], "w": v[4], "h": v[5]}
                for k, v in elems.items() if k}

    def wait_key(self, key, what, deadline=30.0, gone=False):
        def found():
            e = self.entries()
            if gone:
                return key not in e
            return e.get(key)
        return wait_for(found, what, deadline=deadline)

    def click(self, key, what=None):
        e = self.wait_key(key, what or key)
        self.k.click(int(e["x"] + min(e["w"] / 2, 60)), int(e["y"] + e["h"] / 2))

    def tab(self, label, what):
        """The stage's tab of that title."""
        def found():
            return next((e for e in self.entries().values() if e["role"] == "tab" and e["label"] == label), None)
        return wait_for(found, what)

    def key(self, *keys):
        self.k.xdo("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.k.xdo("type", "--delay", "20", text)

    def shot(self, name):
        write_png(os.path.join(self.args.artifacts, name + ".png"), self.k.grab())

    def path(self, rel):
        return os.path.join(self.folder, rel)

    def close(self):
        self.k.close()


def case_files(args, x, box):
    p = Panel(args, x, box)
    e = p.entries()
    # Ignore rules and the always-hidden ".git" keep their rows out; git letters show.
    assert p.path("secret.log") not in e, "an ignored file is listed"
    assert p.path(".git") not in e, ".git is listed"
    assert p.wait_key("git:" + p.path("README.md"), "the M letter")["label"] == "M"
    assert p.wait_key("git:" + p.path("notes.txt"), "the U letter")["label"] == "U"
    p.shot("explorer-tree")

    # Create through the toolbar.
    p.click("explorer-new-file")
    p.wait_key("explorer-inline", "the draft input")
    p.type("made.txt")
    p.key("Return")
    wait_for(lambda: os.path.exists(p.path("made.txt")), "made.txt on disk")
    p.wait_key(p.path("made.txt"), "the made.txt row")

    # A click opens the file in a tab; F2 renames it, and the tab follows.
    p.click(p.path("made.txt"))
    p.tab("made.txt", "the made.txt tab")
    p.key("F2")
    p.wait_key("explorer-inline", "the rename input")
    p.key("ctrl+a")
    p.type("renamed.txt")
    p.shot("explorer-rename")
    p.key("Return")
    wait_for(lambda: os.path.exists(p.path("renamed.txt")) and not os.path.exists(p.path("made.txt")),
             "the rename on disk")
    p.wait_key(p.path("renamed.txt"), "the renamed row")
    p.tab("renamed.txt", "the tab renamed with its file")

    # Duplicate with Ctrl+D.
    p.click(p.path("renamed.txt"))
    p.key("ctrl+d")
    wait_for(lambda: os.path.exists(p.path("renamed copy.txt")), "the duplicate on disk")
    p.wait_key(p.path("renamed copy.txt"), "the duplicate's row")

    # Delete to the Trash after the confirmation.
    p.click(p.path("renamed copy.txt"))
    p.key("Delete")
    p.click("explorer-delete-dialog.confirm", "the delete confirmation")
    trash = os.path.join(box.home, ".local", "share", "Trash")
    wait_for(lambda: os.path.exists(os.path.join(trash, "files", "renamed copy.txt")), "the file in the Trash")
    with open(os.path.join(trash, "info", "renamed copy.txt.trashinfo"), encoding="utf-8") as f:
        info = f.read()
    assert info.startswith("[Trash Info]\n"), info
    assert "Path=" + p.path("renamed copy.txt").replace(" ", "%20") + "\n" in info, info
    assert not os.path.exists(p.path("renamed copy.txt"))
    p.wait_key(p.path("renamed copy.txt"), "the trashed row gone", gone=True)

    # A file made by `touch` in the workspace's terminal shows (within a second on an idle
    # machine; the time is printed, the bound is a speed target and no timed check here).
    terminal = p.tab("Terminal", "the terminal's tab")
    p.k.click(int(terminal["x"] + terminal["w"] / 2), int(terminal["y"] + terminal["h"] / 2))
    p.k.click(780, 400)
    p.type("touch touched.txt")
    started = time.monotonic()
    p.key("Return")
    p.wait_key(p.path("touched.txt"), "the touched file's row")
    took = time.monotonic() - started
    print(f"touch to row: {took * 1000:.0f} ms")
    p.shot("explorer-after-actions")

    # The filter finds a file by name, as a flat row with its relative path.
    p.click("explorer-filter")
    p.type("app")
    row = p.wait_key(p.path("src/app.py"), "the filter hit")
    assert row["label"] == "src/app.py", row
    p.shot("explorer-filter")
    p.close()


def case_search(args, x, box):
    p = Panel(args, x, box)
    p.click("explorer-tabs:1")
    p.click("explorer-search")
    p.type("needle")

    def hit():
        return next((k for k in p.entries() if k.startswith("hit:")), None)
    wait_for(hit, "a search hit")
    p.shot("explorer-search")
    p.click("explorer-replace")
    p.type("thread")
    p.click("explorer-replace-all")
    p.wait_key("explorer-replace-dialog.confirm", "the replace confirmation")
    p.shot("explorer-replace-confirm")
    p.click("explorer-replace-dialog.confirm")

    def replaced():
        with open(p.path("src/app.py"), encoding="utf-8") as f:
            return "thread here" in f.read()
    wait_for(replaced, "the replaced text on disk")
    p.close()


def case_tests(args, x, box):
    p = Panel(args, x, box)
    p.click("explorer-tabs:3")
    p.click("explorer-tests-run")
    wait_for(lambda: p.entries().get("explorer-tests-passed", {}).get("label") == "1 passed", "1 passed")
    assert p.entries()["explorer-tests-failed"]["label"] == "1 failed"
    p.shot("explorer-tests")
    p.close()


CASES = {"files": case_files, "search": case_search, "tests": case_tests}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
