#!/usr/bin/env python3
"""kvt git status|diff <path>|log|branches|worktrees|commit against the real kolu opened on a real repository
tell the same facts as the git command line does."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
from app_e2e import run_cases, wait_for  # noqa: E402
from control_e2e import Kvt  # noqa: E402
from shell_e2e import Kolu, project, write_settings  # noqa: E402


def git(env, folder, *args):
    r = subprocess.run(["git", *args], cwd=folder, env=env, capture_output=True, text=True)
    assert r.returncode == 0, f"git {' '.join(args)}: {r.stderr}"
    return r.stdout


def porcelain_counts(text):
    """Staged, unstaged and untracked entries of `git status --porcelain=v2 -z`."""
    staged = unstaged = untracked = 0
    items = [i for i in text.split("\0") if i]
    skip = False
    for item in items:
        if skip:
            skip = False
            continue
        kind = item[:2]
        if kind in ("1 ", "2 "):
            xy = item.split(" ")[1]
            staged += xy[0] not in ".?"
            unstaged += xy[1] not in ".?"
            skip = kind == "2 "
        elif kind == "? ":
            untracked += 1
    return staged, unstaged, untracked


def case_facts(args, x, box):
    write_settings(box, appearance="dark", locale="en")
    folder = project(box)
    env = dict(box.env, GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="T",
               GIT_COMMITTER_EMAIL="t@example.com")
    git(env, folder, "init", "-q", "-b", "main")
    git(env, folder, "config", "user.name", "T")  # kolu's own git runs see the repository's identity
    git(env, folder, "config", "user.email", "t@example.com")
    for i in range(25):
        with open(os.path.join(folder, "f%d.txt" % i), "w") as f:
            f.write("v%d\n" % i)
        git(env, folder, "add", "-A")
        git(env, folder, "commit", "-q", "-m", "commit %d" % i)
    git(env, folder, "branch", "feature/one")
    git(env, folder, "branch", "zeta")
    git(env, folder, "worktree", "add", "-q", "-b", "side", os.path.join(box.root, "side-tree"))
    # Changes of every kind, with odd names.
    git(env, folder, "mv", "f1.txt", "renamed one.txt")
    git(env, folder, "rm", "-q", "f2.txt")
    with open(os.path.join(folder, "f3.txt"), "a") as f:
        f.write("changed\n")
    with open(os.path.join(folder, "f4.txt"), "a") as f:
        f.write("staged\n")
    git(env, folder, "add", "f4.txt")
    with open(os.path.join(folder, "f4.txt"), "a") as f:
        f.write("and more\n")
    for name in ("new file.txt", "\u00fcber.txt", "line\nbreak.txt"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("n\n")

    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    try:
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")

        st = kvt.run("git", "status")
        v2 = git(env, folder, "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all")
        staged, unstaged, untracked = porcelain_counts(v2)
        assert st["available"] and st["is_repo"], st
        assert st["directory"] == folder and st["branch"] == "main" and st["clean"] is False, st
        assert (st["staged"], st["unstaged"], st["untracked"]) == (staged, unstaged, untracked), (st, v2)
        assert (staged, unstaged, untracked) == (3, 2, 3), v2

        log = kvt.run("git", "log")
        assert log["available"] and log["text"] == git(env, folder, "log", "--oneline", "-n", "20"), log
        assert len(log["text"].splitlines()) == 20, log

        br = kvt.run("git", "branches")
        refs = git(env, folder, "for-each-ref", "refs/heads", "--format=%(HEAD) %(refname:short) %(objectname:short)")
        want = [{"name": l[2:].split(" ")[0], "hash": l[2:].split(" ")[1], "current": l[0] == "*"}
                for l in refs.splitlines()]
        got = [{"name": b["name"], "hash": b["hash"], "current": b["current"]} for b in br["branches"]]
        assert br["available"] and got == want, (br, refs)

        wt = kvt.run("git", "worktrees")
        listing = git(env, folder, "worktree", "list", "--porcelain")
        assert wt["available"] and wt["text"] == listing, wt
        assert [w["path"] for w in wt["worktrees"]] == [l[9:] for l in listing.splitlines() if l.startswith("worktree ")]
        assert wt["worktrees"][0]["branch"] == "refs/heads/main" and wt["worktrees"][1]["branch"] == "refs/heads/side"

        # A diff is of one path, as git's own; a name with a line break is a name like any other.
        d = kvt.run("git", "diff", "f3.txt")
        assert d["available"] and d["diff"] == git(env, folder, "diff", "--", "f3.txt"), d
        s = kvt.run("git", "diff", "--staged", "f4.txt")
        assert s["available"] and s["diff"] == git(env, folder, "diff", "--cached", "--", "f4.txt"), s
        nl = kvt.run("git", "diff", "line\nbreak.txt")
        assert nl["available"] and "+n" in nl["diff"], nl
        usage = kvt.run("git", "diff", ok=False)
        assert usage.returncode == 2 and "git diff requires <path>" in usage.stderr, (usage.returncode, usage.stderr)

        # A commit of what is staged; the status and log follow at once (the commit dropped the cache).
        c = kvt.run("git", "commit", "stage", "what", "is", "there")
        assert c["available"] and c["ok"], c
        assert git(env, folder, "log", "-1", "--format=%s") == "stage what is there\n"
        st2 = kvt.run("git", "status")
        staged2, unstaged2, untracked2 = porcelain_counts(
            git(env, folder, "status", "--porcelain=v2", "-z", "--untracked-files=all"))
        assert (st2["staged"], st2["unstaged"], st2["untracked"]) == (staged2, unstaged2, untracked2) == (0, 2, 3), st2
        assert kvt.run("git", "log")["text"] == git(env, folder, "log", "--oneline", "-n", "20")

        # Nothing staged: git's own refusal comes back in "error", and kvt ends with status 1.
        refused = kvt.run("git", "commit", "nothing", ok=False)
        assert refused.returncode == 1, (refused.returncode, refused.stdout, refused.stderr)
        again = json.loads(refused.stdout)
        assert again["available"] and again["ok"] is False, again
        assert again["error"].startswith("git commit -m nothing: "), again
        assert "message is required" in kvt.error("git", "commit", " ")

        # A diff larger than one reply frame is not available; the call itself succeeds.
        with open(os.path.join(folder, "f5.txt"), "a") as f:
            f.write("a line of a very long change\n" * 60000)
        big = kvt.run("git", "diff", "f5.txt")
        assert big["available"] is False and big["diff"] == "", {k: v for k, v in big.items() if k != "diff"}
    finally:
        k.close()


def case_untrusted(args, x, box):
    """A workspace never trusted whose repository's configuration names a program for each key: opening
    it (the sidebar's status) and every git method of the control API run none of them."""
    write_settings(box, appearance="dark", locale="en")
    folder = project(box)
    env = dict(box.env, GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="T",
               GIT_COMMITTER_EMAIL="t@example.com")
    git(env, folder, "init", "-q", "-b", "main")
    git(env, folder, "config", "user.name", "T")
    git(env, folder, "config", "user.email", "t@example.com")
    with open(os.path.join(folder, ".gitattributes"), "w") as f:
        f.write("*.txt filter=evil diff=evil\n")
    with open(os.path.join(folder, "a.txt"), "w") as f:
        f.write("one\n")
    git(env, folder, "add", "-A")
    git(env, folder, "commit", "-q", "-m", "first")
    marks = os.path.join(box.root, "marks")
    os.makedirs(marks)
    keys = ["filter.evil.clean", "filter.evil.smudge", "diff.evil.textconv", "diff.evil.command", "diff.external",
            "gpg.program", "core.fsmonitor", "core.pager", "core.editor", "credential.helper"]
    for key in keys:
        prog = os.path.join(box.root, key + ".sh")
        with open(prog, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\ncat\n" % os.path.join(marks, key))
        os.chmod(prog, 0o755)
        git(env, folder, "config", key, prog)
    git(env, folder, "config", "commit.gpgsign", "true")
    hook = os.path.join(folder, ".git", "hooks", "pre-commit")
    with open(hook, "w") as f:
        f.write("#!/bin/sh\ntouch '%s'\n" % os.path.join(marks, "pre-commit"))
    os.chmod(hook, 0o755)
    with open(os.path.join(folder, "a.txt"), "w") as f:
        f.write("ONE\n")  # the same size: a status has to read it through the clean filter
    # Every git kolu starts is logged on its way to the real one.
    bin_dir = os.path.join(box.root, "bin")
    os.makedirs(bin_dir)
    log = os.path.join(box.root, "git-runs.log")
    real = subprocess.run(["sh", "-c", "command -v git"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(bin_dir, "git"), "w") as f:
        f.write("#!/bin/sh\necho \"$*\" >> '%s'\nexec '%s' \"$@\"\n" % (log, real))
    os.chmod(os.path.join(bin_dir, "git"), 0o755)
    box.env["PATH"] = bin_dir + os.pathsep + box.env["PATH"]

    def runs():
        try:
            with open(log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def opening_status():
        return any(" status " in r and "--untracked-files=normal" in r for r in runs())

    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    try:
        try:
            wait_for(opening_status, "the opening status")
        except AssertionError:
            raise AssertionError("no opening status among the runs: %r" % runs()[-20:])
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        st = kvt.run("git", "status")
        assert st["available"] and st["unstaged"] == 1, st
        d = kvt.run("git", "diff", "a.txt")
        assert d["available"] and "+ONE" in d["diff"], d
        assert kvt.run("git", "log")["available"]
        # Staged by hand with the programs switched off: this test's own git must not run them either.
        git(env, folder, "-c", "filter.evil.clean=", "-c", "core.fsmonitor=false", "add", "a.txt")
        c = kvt.run("git", "commit", "untrusted", "commit")
        assert c["ok"], c
        assert git(env, folder, "log", "-1", "--format=%s%n%G?") == "untrusted commit\nN\n"
        assert sorted(os.listdir(marks)) == [], sorted(os.listdir(marks))
    finally:
        k.close()


if __name__ == "__main__":
    run_cases({"facts": case_facts, "untrusted": case_untrusted})
