#!/usr/bin/env python3
"""End-to-end cases of the source-control panel: the real kolu opened on a git repository under a
private Xvfb, driven with xdotool; after each action the real git on the command line must show
the same state. Element rectangles come from the automation dump (KOLU_TEST_AUTOMATION)."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "explorer"))
from app_e2e import run_cases, wait_for  # noqa: E402
from explorer_e2e import Panel as WindowWithRegistry, git, write  # noqa: E402


def out(folder, *args):
    return subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True, text=True).stdout


class Scm(WindowWithRegistry):
    def __init__(self, args, x, box):
        super().__init__(args, x, box)
        git(self.folder, "config", "user.name", "Test User")
        git(self.folder, "config", "user.email", "test@example.invalid")
        self.click("rail-sourceControl", "the rail's source control entry")
        self.wait_key("scm-panel", "the source-control panel")

    def click_enabled(self, key):
        """Clicks once the control is enabled, as a person waits out "Working…"."""
        def enabled():
            return next((r for r in self.registry.records() if r.get("key") == key and r.get("enabled")), None)
        e = wait_for(enabled, key + " enabled")
        self.k.click(int(e["x"] + min(e["w"] / 2, 60)), int(e["y"] + e["h"] / 2))

    def shot(self, name):
        self.k.settled(name)
        super().shot(name)

    def repo_state(self):
        return out(self.folder, "status", "--porcelain=v2") + out(self.folder, "stash", "list")


def case_stage_commit_discard(args, x, box):
    p = Scm(args, x, box)
    p.wait_key("file:unstaged:README.md", "the changed file's row")
    p.wait_key("file:untracked:notes.txt", "the untracked file's row")
    p.shot("scm-list")

    # Stage one file with its "+" button: git sees it staged.
    p.click_enabled("stage:README.md")
    p.wait_key("file:staged:README.md", "the staged row")
    assert out(p.folder, "diff", "--cached", "--name-only") == "README.md\n"

    # Its diff opens inline with the hunk buttons of the staged side.
    p.click("file:staged:README.md")
    p.wait_key("unstage-hunk:0", "the inline diff's hunk button")
    p.shot("scm-diff")
    p.click("diff-close")

    # Commit with a message typed into the composer.
    p.click("scm-message")
    p.type("Change the readme")
    p.click_enabled("scm-commit")
    wait_for(lambda: out(p.folder, "log", "-1", "--format=%s") == "Change the readme\n", "the commit in git")
    p.wait_key("file:staged:README.md", "the staged row gone", gone=True)

    # Discard asks first: Cancel leaves everything, Discard deletes the untracked file.
    before = p.repo_state()
    p.click_enabled("discard:notes.txt")
    p.wait_key("confirm-discard:1", "the discard dialog")
    p.shot("scm-confirm")
    p.click("confirm-discard:0")
    p.wait_key("confirm-discard:1", "the dialog closed", gone=True)
    assert p.repo_state() == before, "a declined discard changed the repository"
    p.click_enabled("discard:notes.txt")
    p.click("confirm-discard:1")
    wait_for(lambda: not os.path.exists(p.path("notes.txt")), "notes.txt deleted")
    p.wait_key("file:untracked:notes.txt", "the untracked row gone", gone=True)

    # A change made outside the panel, then the tree layout.
    write(p.path("src/deep/inner/x.py"), "x = 1\n")
    git(p.folder, "add", "src/deep/inner/x.py")
    p.click_enabled("scm-icon:refresh")
    p.wait_key("file:staged:src/deep/inner/x.py", "the file staged outside the panel")
    p.click("scm-layout")
    p.wait_key("dir:staged:src/deep/inner", "the folded folder row")
    p.shot("scm-tree")
    p.close()


run_cases({"stage_commit_discard": case_stage_commit_discard}, kvt=False)
