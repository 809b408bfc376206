#!/usr/bin/env python3
"""End-to-end cases of the source-control panel: the real kolu opened on a git repository under a
private Xvfb, driven with xdotool; after each action the real git on the command line must show
the same state. Element rectangles come from the automation dump (KOLU_TEST_AUTOMATION)."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "explorer"))
from app_e2e import run_cases, wait_for  # noqa: E402
from explorer_e2e import Panel as WindowWithRegistry, write  # noqa: E402


def git(folder, *args):
    """git on the command line, as the user beside the panel; its error text when it fails."""
    r = subprocess.run(["git", "-C", folder, *args], capture_output=True, text=True,
                       env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t",
                            "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"})
    assert r.returncode == 0, "git %s: %s" % (" ".join(args), r.stderr)


def text_of(path):
    """A file's text; None while git swaps it for the resolved one."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def out(folder, *args):
    """git's output; a read caught while the panel's own git writes the same refs fails now and
    then, and reads as its error text so a wait goes on and an assertion shows why."""
    r = subprocess.run(["git", "-C", folder, *args], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else "<git %s failed: %s>" % (" ".join(args), r.stderr.strip())


class Scm(WindowWithRegistry):
    def __init__(self, args, x, box, path_first=None):
        if path_first:
            box.env["PATH"] = path_first + os.pathsep + box.env["PATH"]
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

    def reveal(self, key):
        """Scrolls the panel's list until the element lies inside it, as a person would."""
        for _ in range(40):
            e, area = self.wait_key(key, key), self.wait_key("scm-scroll", "the panel's list")
            if e["y"] >= area["y"] and e["y"] + e["h"] <= area["y"] + area["h"]:
                return e
            self.k.xdo("mousemove", str(self.k.pos[0] + area["x"] + area["w"] // 2),
                       str(self.k.pos[1] + area["y"] + area["h"] // 2))
            self.k.xdo("click", "5" if e["y"] > area["y"] else "4")
            time.sleep(0.1)  # the wheel's frame; the loop reads the new rectangles
        raise AssertionError(key + " never scrolled into view")

    def click_in_list(self, key):
        self.reveal(key)
        self.click_enabled(key)

    def type_into(self, key, text):
        """Types into a field and waits until it holds the text, as a person sees it before going on."""
        self.click(key)
        # The caret first: keys that reach kolu before the frame that focuses the field are
        # dropped (text input is still off), as they would be for a person typing ahead.
        wait_for(lambda: key in self.registry.read()[1].get("input_focus", []), key + " focused")
        self.type(text)
        wait_for(lambda: self.registry.value(key) == text, "the typed text in " + key)

    def refresh_until(self, key, what):
        """Refresh until the row shows: the status of the last two seconds is served from the
        cache, so a change made outside a moment ago can take a second click, as for a person."""
        for _ in range(10):
            self.click_enabled("scm-icon:refresh")
            end = time.monotonic() + 3.0
            while time.monotonic() < end:
                e = self.entries().get(key)
                if e:
                    return e
                time.sleep(0.05)
        return self.wait_key(key, what, deadline=1.0)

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
    p.type_into("scm-message", "Change the readme")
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
    p.refresh_until("file:staged:src/deep/inner/x.py", "the file staged outside the panel")
    p.click("scm-layout")
    p.wait_key("dir:staged:src/deep/inner", "the folded folder row")
    p.shot("scm-tree")
    p.close()



def case_hunks_amend_branch_stash(args, x, box):
    p = Scm(args, x, box)
    # Branches beside the first, and a remote whose tracking branch the picker lists apart.
    git(p.folder, "branch", "feature/login")
    git(p.folder, "branch", "fix/typo")
    origin = os.path.join(box.root, "origin.git")
    git(p.folder, "clone", "-q", "--bare", p.folder, origin)
    git(p.folder, "remote", "add", "origin", origin)
    git(p.folder, "fetch", "-q", "origin")
    lines = ["line %d\n" % i for i in range(1, 31)]
    write(p.path("long.txt"), "".join(lines))
    git(p.folder, "add", "long.txt")
    git(p.folder, "commit", "-qm", "add long")
    changed = list(lines)
    changed[1] = "line 2 changed\n"
    changed[27] = "line 28 changed\n"
    write(p.path("long.txt"), "".join(changed))
    p.refresh_until("file:unstaged:long.txt", "the file of two hunks")

    # Stage one hunk of two from the inline diff: git holds the first change only.
    p.click("file:unstaged:long.txt")
    p.wait_key("stage-hunk:1", "the second hunk's button")
    p.shot("scm-diff-hunks")
    p.click_enabled("stage-hunk:0")
    wait_for(lambda: "line 2 changed" in out(p.folder, "diff", "--cached"), "the first hunk staged")
    assert "line 28 changed" not in out(p.folder, "diff", "--cached")
    assert "line 28 changed" in out(p.folder, "diff")
    p.wait_key("file:staged:long.txt", "the staged side of the file")
    p.wait_key("stage-hunk:1", "the rest of the diff reloaded", gone=True)

    # Unstage it with the row's minus: nothing staged in git.
    p.click_enabled("unstage:long.txt")
    wait_for(lambda: out(p.folder, "diff", "--cached", "--name-only") == "", "the file unstaged")
    p.wait_key("file:staged:long.txt", "the staged row gone", gone=True)
    p.click("diff-close")

    # Stage the readme and commit it with a message.
    p.click_enabled("stage:README.md")
    p.wait_key("file:staged:README.md", "the staged readme")
    p.type_into("scm-message", "Update the readme")
    p.click_enabled("scm-commit")
    wait_for(lambda: out(p.folder, "log", "-1", "--format=%s") == "Update the readme\n", "the commit")
    commits = out(p.folder, "rev-list", "--count", "HEAD")

    # Amend: the switch over a blank composer brings the last message back; the commit folds
    # long.txt into it without a new commit.
    p.click_enabled("stage:long.txt")
    p.wait_key("file:staged:long.txt", "long.txt staged")
    p.click_enabled("scm-amend")
    wait_for(lambda: p.registry.value("scm-message") == "Update the readme", "the last message preloaded")
    p.click_enabled("scm-commit")
    wait_for(lambda: "long.txt" in out(p.folder, "show", "--name-only", "--format=", "HEAD"), "the amended commit")
    assert out(p.folder, "rev-list", "--count", "HEAD") == commits, "amend made a new commit"
    assert out(p.folder, "log", "-1", "--format=%s") == "Update the readme\n"
    p.click_enabled("scm-amend")

    # Create a branch from the picker and switch back to the first.
    first = out(p.folder, "branch", "--show-current").strip()
    p.click_enabled("branch-pill")
    p.wait_key("checkout:" + first, "the picker's current branch")
    p.wait_key("checkout:feature/login", "another local branch")
    p.wait_key("checkout-remote:origin/" + first, "the remote-tracking branch")
    p.type_into("new-branch", "topic/e2e")
    p.shot("scm-branch-picker")
    p.click_enabled("create-branch")
    wait_for(lambda: out(p.folder, "branch", "--show-current") == "topic/e2e\n", "the new branch checked out")
    p.wait_key("branch-picker", "the picker closed", gone=True)
    p.click_enabled("branch-pill")
    p.click_enabled("checkout:" + first)
    wait_for(lambda: out(p.folder, "branch", "--show-current") == first + "\n", "the first branch again")
    p.wait_key("branch-picker", "the picker closed", gone=True)

    # Stash with a note, then pop it back.
    write(p.path("README.md"), "# demo, changed again\n")
    p.refresh_until("file:unstaged:README.md", "the changed readme")
    p.click_in_list("section:history")  # folded, so the stashes sit in view
    p.reveal("stash-note")
    p.type_into("stash-note", "e2e stash")
    p.click_in_list("stash-push")
    # git records the stash before it cleans the tree: both, in either order, end the wait.
    wait_for(lambda: "e2e stash" in out(p.folder, "stash", "list")
             and "README.md" not in out(p.folder, "status", "--porcelain"), "the stash in git, the change gone")
    p.wait_key("file:unstaged:README.md", "the readme row gone", gone=True)
    p.click_in_list("pop:stash@{0}")
    wait_for(lambda: out(p.folder, "stash", "list") == "", "the stash popped")
    assert " M README.md" in out(p.folder, "status", "--porcelain")
    p.wait_key("file:unstaged:README.md", "the readme row back")
    p.close()


def case_conflict_ours_theirs(args, x, box):
    p = Scm(args, x, box)
    write(p.path("a.txt"), "base\n")
    write(p.path("b.txt"), "base\n")
    git(p.folder, "add", "-A")
    git(p.folder, "commit", "-qm", "base")
    first = out(p.folder, "branch", "--show-current").strip()
    git(p.folder, "checkout", "-qb", "other")
    write(p.path("a.txt"), "theirs\n")
    write(p.path("b.txt"), "theirs\n")
    git(p.folder, "commit", "-qam", "other side")
    git(p.folder, "checkout", "-q", first)
    write(p.path("a.txt"), "ours\n")
    write(p.path("b.txt"), "ours\n")
    git(p.folder, "commit", "-qam", "our side")
    subprocess.run(["git", "-C", p.folder, "merge", "other"], capture_output=True)  # stops on the conflicts
    p.refresh_until("file:conflict:a.txt", "the conflicted row")
    p.wait_key("scm-abort", "the merge banner")
    p.shot("scm-conflicts")

    p.click_enabled("ours:a.txt")
    wait_for(lambda: text_of(p.path("a.txt")) == "ours\n", "a.txt resolved with ours")
    p.wait_key("file:conflict:a.txt", "a.txt no longer conflicted", gone=True)
    p.click_enabled("theirs:b.txt")
    wait_for(lambda: text_of(p.path("b.txt")) == "theirs\n", "b.txt resolved with theirs")
    p.wait_key("file:conflict:b.txt", "b.txt no longer conflicted", gone=True)
    status = out(p.folder, "status", "--porcelain=v2")
    assert not any(line.startswith("u ") for line in status.splitlines()), status
    assert out(p.folder, "diff", "--cached", "--name-only") == "b.txt\n", out(p.folder, "diff", "--cached")

    # Commit the merge from the composer: git's merge ends.
    p.type_into("scm-message", "Merge other")
    p.click_enabled("scm-commit")
    wait_for(lambda: out(p.folder, "log", "-1", "--format=%s") == "Merge other\n", "the merge commit")
    assert len(out(p.folder, "log", "-1", "--format=%P").split()) == 2
    p.wait_key("scm-abort", "the merge banner gone", gone=True)
    p.close()


SLOW_GIT = """#!/bin/sh
# git as a slow remote makes it: a fetch waits a minute before it starts.
case " $* " in
  *" fetch "*) echo $$ > "$SLOW_GIT_PID"; sleep 60;;
esac
exec /usr/bin/git "$@"
"""


def case_slow_job_cancel(args, x, box):
    bin_dir = os.path.join(box.root, "slow-bin")
    os.makedirs(bin_dir)
    write(os.path.join(bin_dir, "git"), SLOW_GIT)
    os.chmod(os.path.join(bin_dir, "git"), 0o755)
    pid_file = os.path.join(box.root, "slow-git.pid")
    box.env["SLOW_GIT_PID"] = pid_file
    frames_file = os.path.join(box.root, "frames")
    box.env["KOLU_TEST_FRAMES"] = frames_file

    def frames():
        try:
            with open(frames_file) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0
    p = Scm(args, x, box, path_first=bin_dir)
    p.wait_key("file:unstaged:README.md", "the panel's first refresh")

    p.click_enabled("scm-icon:globe")  # Fetch
    wait_for(lambda: os.path.exists(pid_file), "the slowed git running")
    p.wait_key("scm-cancel-job", "the cancel control")
    slow_pid = int(open(pid_file).read().strip())

    # The window keeps answering: typing in the composer draws frames and the text shows.
    before = frames()
    p.type_into("scm-message", "typed while fetching")
    assert frames() > before, "no frames were drawn while the job ran"
    assert os.path.exists("/proc/%d" % slow_pid), "the job ended before it was cancelled"
    drawn = frames()
    wait_for(lambda: frames() >= drawn + 2, "the typed text's frame on screen")
    WindowWithRegistry.shot(p, "scm-working")  # the spinner keeps drawing: never idle

    # Cancel ends the job and its git at once, with no error shown.
    started = time.monotonic()
    p.click("scm-cancel-job")
    p.wait_key("scm-cancel-job", "the job gone", gone=True, deadline=15.0)
    wait_for(lambda: not os.path.exists("/proc/%d" % slow_pid), "the slowed git stopped", deadline=15.0)
    assert time.monotonic() - started < 15.0
    assert not p.registry.find("scm-banner-dismiss"), "a cancelled job reported an error"
    assert p.registry.value("scm-message") == "typed while fetching"
    # The slot is free: an action runs right after.
    p.click_enabled("stage:README.md")
    wait_for(lambda: out(p.folder, "diff", "--cached", "--name-only") == "README.md\n", "a stage after the cancel")
    p.close()


def case_many_files_commit(args, x, box):
    """A full history page and 30 changed files: the panel follows commits made outside it without a
    Refresh, the lists scroll under a composer that keeps its place, and Commit clicked with the mouse
    makes the commit git shows."""
    p = Scm(args, x, box)
    p.wait_key("file:unstaged:README.md", "the changed file's row")
    git(p.folder, "add", "-A")
    git(p.folder, "commit", "-qm", "first outside")
    for i in range(25):
        write(p.path("h%02d.txt" % i), "v%d\n" % i)
        git(p.folder, "add", "-A")
        git(p.folder, "commit", "-qm", "history %d" % i)
    for i in range(25):
        write(p.path("h%02d.txt" % i), "changed %d\n" % i)
    for i in range(5):
        write(p.path("n%02d.txt" % i), "new %d\n" % i)
    # No Refresh clicked: the repository's watcher brings the commits and the changes in.
    p.wait_key("file:unstaged:h24.txt", "the changes made outside", deadline=15.0)
    p.wait_key("file:untracked:n04.txt", "the new files made outside", deadline=15.0)
    p.shot("scm-many")
    composer, commit, area = p.wait_key("scm-message", "the composer"), p.wait_key("scm-commit", "Commit"), \
        p.wait_key("scm-scroll", "the panel's list")
    assert composer["h"] >= 72 and commit["h"] > 0, (composer, commit)
    assert area["y"] >= commit["y"] + commit["h"], (commit, area)
    before = p.repo_state()
    p.type_into("scm-message", "Thirty at once")
    assert p.repo_state() == before, "a click in the message box changed the repository"
    p.click_enabled("scm-commit")
    p.wait_key("confirm-stage-commit:1", "the stage-and-commit question")
    p.click("confirm-stage-commit:1")
    wait_for(lambda: out(p.folder, "log", "-1", "--format=%s") == "Thirty at once\n", "the commit in git")
    assert out(p.folder, "show", "--name-only", "--format=", "HEAD").count("\n") == 30
    wait_for(lambda: out(p.folder, "status", "--porcelain") == "", "a clean tree")
    p.wait_key("file:unstaged:h24.txt", "the committed rows gone", gone=True)
    p.shot("scm-many-committed")
    p.close()


run_cases({"stage_commit_discard": case_stage_commit_discard,
           "hunks_amend_branch_stash": case_hunks_amend_branch_stash,
           "conflict_ours_theirs": case_conflict_ours_theirs,
           "slow_job_cancel": case_slow_job_cancel,
           "many_files_commit": case_many_files_commit}, kvt=False)
