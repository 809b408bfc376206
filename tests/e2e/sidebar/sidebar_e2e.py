#!/usr/bin/env python3
"""The workspace sidebar end to end: three workspaces (a git repository with a changed file, one
whose terminal rang its bell, a plain one) in the real kolu under a private Xvfb, driven with
xdotool. Elements are found through the automation registry kolu writes for tests
(KOLU_TEST_AUTOMATION); screenshots come straight from the X server."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import Registry, run_cases, snapshot_doc, start, stop, wait_for  # noqa: E402
from shell_e2e import HEIGHT, WIDTH, Screen, luminance, pixel, write_png  # noqa: E402


def git(folder, *args):
    subprocess.run(["git", "-C", folder, "-c", "user.name=t", "-c", "user.email=t@example.com",
                    "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", *args],
                   check=True, capture_output=True)


class Kolu:
    def __init__(self, x, box, kolu, folders):
        self.x, self.box = x, box
        self.dump = os.path.join(box.root, "automation.jsonl")
        if os.path.exists(self.dump):
            os.remove(self.dump)
        box.env["KOLU_TEST_AUTOMATION"] = self.dump
        self.proc = start(kolu, box, folders)
        self.window = wait_for(self._find_window, "the kolu window")
        out = self.xdo_out("getwindowgeometry", self.window)
        pos = out.split("Position: ")[1].split()[0].split(",")
        self.pos = int(pos[0]), int(pos[1])
        self.screen = Screen(x.display)

    def _env(self):
        return {"DISPLAY": self.x.display, "PATH": os.environ["PATH"]}

    def _find_window(self):
        if self.proc.poll() is not None:
            _, err = self.proc.communicate()
            raise AssertionError(f"kolu exited early with {self.proc.returncode}: {err}")
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^kolu$"], env=self._env(),
                           capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def xdo(self, *cmd):
        subprocess.run(["xdotool", *cmd], env=self._env(), check=True)

    def xdo_out(self, *cmd):
        return subprocess.run(["xdotool", *cmd], env=self._env(), check=True, capture_output=True, text=True).stdout

    # ---- the automation registry ----
    def elements(self):
        return {r["key"]: r for r in Registry(self.dump).records() if "key" in r}

    def find(self, key, what=None, cond=lambda e: True):
        def look():
            e = self.elements().get(key)
            return e if e is not None and cond(e) else None
        try:
            return wait_for(look, what or key)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what or key}; {key} is {self.elements().get(key)}")

    def still(self, key):
        """The element once it stays put: a change of font or layout moves controls a frame or
        two after the change shows, and a click aimed at the old place would be lost."""
        last = [self.find(key)]

        def settled():
            time.sleep(0.1)
            now = self.find(key)
            same = all(now[k] == last[0][k] for k in ("x", "y", "w", "h"))
            last[0] = now
            return now if same else None
        return wait_for(settled, key + " to stay in place", step=0)

    def gone(self, key):
        wait_for(lambda: key not in self.elements(), key + " to go")

    def rows(self):
        """Workspace rows top to bottom: (id, title)."""
        rows = [e for k, e in self.elements().items() if k.startswith("ws-") and e["role"] == "listitem"]
        return [(e["key"][3:], e["label"]) for e in sorted(rows, key=lambda e: e["y"])]

    # ---- pointer and keys ----
    def move_to(self, e):
        self.xdo("mousemove", str(self.pos[0] + int(e["x"] + e["w"] / 2)), str(self.pos[1] + int(e["y"] + e["h"] / 2)))

    def click(self, key, button="1", repeat=1):
        e = self.still(key)
        self.move_to(e)
        self.xdo("click", "--repeat", str(repeat), "--delay", "60", button)

    def hover(self, key):
        self.move_to(self.find(key))

    def park(self):
        self.xdo("mousemove", str(self.pos[0] + WIDTH - 5), str(self.pos[1] + HEIGHT // 2))

    def type(self, text):
        self.xdo("type", "--delay", "30", text)

    def key(self, name):
        self.xdo("key", name)

    def grab(self):
        return self.screen.grab(self.pos[0], self.pos[1], WIDTH, HEIGHT)

    def settled(self, what):
        last = [None]

        def stable():
            time.sleep(0.4)
            now = self.grab()
            # Two grabs alike, and drawn: a window not yet painted is black and just as still.
            ok = now == last[0] and any(b for b in now[HEIGHT // 2])
            last[0] = now
            return now if ok else None
        return wait_for(stable, what, step=0)

    def close(self):
        self.screen.close()
        code, _, err = stop(self.proc)
        assert code == 0, f"kolu ended with {code}: {err}"


def sidebar_shot(k, name, args):
    k.park()
    shot = k.settled("a still frame for " + name)
    write_png(os.path.join(args.artifacts, name + ".png"), shot)
    return shot


def write_settings(box, **values):
    with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(values, f)


def set_appearance(box, appearance):
    path = os.path.join(box.data, "settings.json")
    with open(path, encoding="utf-8") as f:
        st = json.load(f)
    st["appearance"] = appearance
    with open(path, "w", encoding="utf-8") as f:
        json.dump(st, f)


def run(args, x, box):
    projects = os.path.join(box.home, "projects")
    repo, bell, plain = (os.path.join(projects, n) for n in ("alpha-repo", "bravo-bell", "charlie-plain"))
    for d in (repo, bell, plain):
        os.makedirs(d)
    git(repo, "init", "-q")
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("first\n")
    git(repo, "add", ".")
    git(repo, "commit", "-q", "-m", "first")
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("changed\n")
    write_settings(box, appearance="dark", locale="en")

    k = Kolu(x, box, args.kolu, [repo, bell, plain])
    names = ("alpha-repo", "bravo-bell", "charlie-plain")
    # The folder kolu starts in (the home folder) is a workspace of its own too.
    wait_for(lambda: all(n in [t for _, t in k.rows()] for n in names), "the three workspace rows")
    ids = {title: wid for wid, title in k.rows()}
    a, b, c = (ids[n] for n in names)

    def order(k):
        return [w for w, _ in k.rows() if w in (a, b, c)]

    # The repository's row shows its branch and its one changed file, from git off the UI thread.
    k.find("ws-branch-" + a, "the branch of " + repo, lambda e: e["label"] == "main")
    k.find("ws-dirty-" + a, "the changed-file count", lambda e: e["label"] == "●1")

    # Ring the bell in bravo's terminal: select it, its new terminal takes the keys.
    k.click("ws-btn-" + b)
    k.find("ws-" + b, "bravo active", lambda e: True)
    wait_for(lambda: any(key.startswith("sess-" + b + "-") for key in k.elements()), "bravo's terminal session")
    # Keys typed before the prompt wait in the terminal until the shell reads them. A bell in the
    # terminal the user is looking at asks for nothing: it rings once charlie is selected.
    k.type("sleep 1.5; printf '\\a'")
    k.key("Return")
    # Select charlie, then click bravo's session: bravo is selected and its terminal takes the keys.
    k.click("ws-btn-" + c)
    wait_for(lambda: ("ws-attention-" + b) in k.elements() or ("ws-unread-" + b) in k.elements(),
             "bravo's attention after the bell")
    sess = wait_for(lambda: next((key for key in k.elements() if key.startswith("sess-" + b + "-")), None),
                    "bravo's session listed while it needs the user")
    shot = sidebar_shot(k, "sidebar-dark", args)
    assert luminance(pixel(shot, 150, HEIGHT // 2)) < 80, "the dark sidebar is not dark"
    k.click(sess)
    k.type("touch focused-by-session")
    k.key("Return")
    wait_for(lambda: os.path.exists(os.path.join(bell, "focused-by-session")), "the keys in bravo's terminal")

    # Rename by double click: Enter commits, Escape cancels.
    k.click("ws-btn-" + c, repeat=2)
    k.find("ws-rename-" + c, "the rename field", lambda e: e["focused"])
    k.type("Charlie Renamed")
    k.find("ws-rename-" + c, "the typed name", lambda e: e["value"] == "Charlie Renamed")
    k.key("Return")
    try:
        k.find("ws-title-" + c, "the new title", lambda e: e["label"] == "Charlie Renamed")
    except AssertionError:
        raise AssertionError(f"rename not committed: field {k.elements().get('ws-rename-' + c)}")
    k.click("ws-btn-" + c, repeat=2)
    k.find("ws-rename-" + c, "the rename field again", lambda e: e["focused"])
    k.type("Not This")
    k.key("Escape")
    k.gone("ws-rename-" + c)
    assert k.elements()["ws-title-" + c]["label"] == "Charlie Renamed"

    # Pin charlie and move it up, from its actions popover.
    def popover(entry):
        k.hover("ws-" + c)
        k.click("ws-more-" + c)
        k.click(entry + c)
    popover("ws-pop-pin-")
    k.find("ws-pinned-" + c, "the pin on charlie")
    # Bravo sits in the Needs You section, so the first move (over bravo in the global order) shows
    # nothing; the second passes alpha, which shares charlie's section.
    popover("ws-pop-up-")
    popover("ws-pop-up-")
    wait_for(lambda: order(k).index(c) < order(k).index(a), "charlie moved above alpha")

    # Close alpha from its hover button.
    k.hover("ws-" + a)
    k.click("ws-x-" + a)
    wait_for(lambda: a not in order(k), "alpha closed")
    sidebar_shot(k, "sidebar-dark-after-actions", args)
    k.close()

    # A restart keeps all of it; the light appearance is screenshotted too.
    set_appearance(box, "light")
    k = Kolu(x, box, args.kolu, [])
    # The bell is gone after a restart: one section, rows in the saved order (charlie now first).
    try:
        wait_for(lambda: order(k) == [c, b], "the same rows in the saved order after the restart")
    except AssertionError:
        raise AssertionError(f"rows after the restart: {order(k)}, expected {[c, b]}")
    k.find("ws-title-" + c, "the kept title", lambda e: e["label"] == "Charlie Renamed")
    k.find("ws-pinned-" + c, "the kept pin")
    shot = sidebar_shot(k, "sidebar-light", args)
    assert luminance(pixel(shot, 150, HEIGHT // 2)) > 180, "the light sidebar is not light"
    k.close()


def saved_ids(box):
    try:
        doc = snapshot_doc(box)
    except FileNotFoundError:
        return []
    return [ws.get("id") for w in doc.get("windows") or [] for ws in w.get("workspaces") or []]


def closed_then_quit(args, x, box):
    """A workspace closed right before quitting stays closed, though the session was saved with
    it seconds before (the quit's save is the last word)."""
    projects = os.path.join(box.home, "projects")
    keep, gone = (os.path.join(projects, n) for n in ("keep-me", "close-me"))
    for d in (keep, gone):
        os.makedirs(d)
    write_settings(box, appearance="dark", locale="en")
    k = Kolu(x, box, args.kolu, [gone, keep])
    wait_for(lambda: {"keep-me", "close-me"} <= {t for _, t in k.rows()}, "both rows")
    ids = {title: wid for wid, title in k.rows()}
    wait_for(lambda: ids["close-me"] in saved_ids(box), "the session saved with both")
    k.hover("ws-" + ids["close-me"])
    k.click("ws-x-" + ids["close-me"])
    wait_for(lambda: ids["close-me"] not in [w for w, _ in k.rows()], "the row closed")
    k.close()

    k = Kolu(x, box, args.kolu, [])
    wait_for(lambda: ids["keep-me"] in [w for w, _ in k.rows()], "the kept row after the restart")
    assert ids["close-me"] not in [w for w, _ in k.rows()], f"the closed workspace came back: {k.rows()}"
    k.close()


CASES = {"rows_and_actions": run, "closed_then_quit": closed_then_quit}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
