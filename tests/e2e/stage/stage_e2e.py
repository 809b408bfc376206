#!/usr/bin/env python3
"""End-to-end cases of the split stage: the real kolu opened on a folder under a private Xvfb,
driven with xdotool as a person would. Controls are found through the automation registry that
kolu writes when KOLU_TEST_AUTOMATION is set; what the terminals draw is read from the screen."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import Registry, run_cases, stop, wait_for  # noqa: E402
from shell_e2e import Kolu, luminance, project, write_png, write_settings  # noqa: E402

# A row of the terminal holding at least this many bright pixels is a row of block characters:
# text and prompts cover far less of a row.
BRIGHT = 150
BLOCK_ROW_PIXELS = 160


class Stage:
    def __init__(self, args, x, box, folder):
        self.box = box
        self.reg = Registry(box.env["KOLU_TEST_AUTOMATION"])
        self.k = Kolu(args, x, box, folder)
        self.folder = folder
        self.artifacts = args.artifacts

    def terminals(self):
        return sorted(self.reg.by_role("terminal").items(), key=lambda kv: (kv[1][2], kv[1][3]))

    def wait_terminals(self, n):
        return wait_for(lambda: len(self.terminals()) == n and self.terminals(), f"{n} terminals on the stage")

    def center(self, elem):
        _, _, x, y, w, h = elem
        return x + w // 2, y + h // 2

    def click_elem(self, elem, button="1"):
        cx, cy = self.center(elem)
        self.k.xdo("mousemove", str(self.k.pos[0] + cx), str(self.k.pos[1] + cy))
        time.sleep(0.1)  # X delivers the motion before the press; no state to wait on
        self.k.xdo("click", button)

    def type_line(self, text):
        self.k.xdo("type", "--delay", "15", text)
        self.k.xdo("key", "Return")

    def block_rows(self, shot, term):
        """Rows of the terminal's rectangle that hold a run of block characters."""
        _, _, x, y, w, h = term[1]
        rows = []
        for row in range(y, min(y + h, len(shot))):
            line = shot[row]
            bright = sum(1 for px in range(x, x + w) if luminance(line[px * 3: px * 3 + 3]) > BRIGHT)
            if bright >= BLOCK_ROW_PIXELS:
                rows.append(row)
        return rows

    def lit_rows_below(self, shot, term, row):
        """Rows below row inside the terminal that hold any bright pixel (a prompt, text)."""
        _, _, x, y, w, h = term[1]
        out = 0
        for r in range(row + 1, min(y + h, len(shot))):
            line = shot[r]
            if any(luminance(line[px * 3: px * 3 + 3]) > BRIGHT for px in range(x, x + min(w, 300))):
                out += 1
        return out

    def wait_blocks(self, terms, what):
        last = []

        def ok():
            shot = self.k.grab()
            last[:] = [shot]
            return shot if all(self.block_rows(shot, t) for t in terms) else None
        try:
            return wait_for(ok, what)
        except AssertionError:
            if last and self.artifacts:
                write_png(os.path.join(self.artifacts, "failed-" + what.replace(" ", "-") + ".png"), last[0])
            raise

    def marker(self, name):
        return os.path.join(self.folder, name)

    def close(self):
        self.k.close()


def blocks_command(count, marker):
    # count full-block characters in the foreground colour, then a file that says the line ran.
    return f"printf '\\342\\226\\210%.0s' $(seq {count}); echo; touch {marker}"


def sleep_running(kolu_pid):
    """A `sleep 100` below kolu's process tree."""
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,args="], capture_output=True, text=True).stdout
    parent = {}
    cmd = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) < 3:
            continue
        parent[int(parts[0])] = int(parts[1])
        cmd[int(parts[0])] = parts[2]
    for pid, args in cmd.items():
        if args.strip() != "sleep 100":
            continue
        p = pid
        while p in parent and p > 1:
            p = parent[p]
            if p == kolu_pid:
                return pid
    return None


def process_gone(pid):
    """Ended: no such process, or a zombie waiting for whoever reaps orphans here."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def case_terminals(args, x, box):
    artifacts = args.artifacts
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    write_settings(box, appearance="dark", locale="en")
    folder = project(box)

    # 1. Opened on a folder, the stage shows a live terminal; a typed line runs and is drawn.
    st = Stage(args, x, box, folder)
    first = st.wait_terminals(1)
    st.k.settled("the first frames")
    st.click_elem(first[0][1])
    st.type_line(blocks_command(40, "ran-1"))
    wait_for(lambda: os.path.exists(st.marker("ran-1")), "the typed line to run in the shell")
    shot = st.wait_blocks(first, "the output drawn in the terminal")
    write_png(os.path.join(artifacts, "terminal-output.png"), shot)

    # Ctrl+Shift+F opens the find bar over the terminal; Escape closes it and the keys go back.
    term_id = first[0][0]
    st.k.xdo("key", "ctrl+shift+f")
    wait_for(lambda: term_id + "-find-input" in st.reg.read()[1].get("input_focus", []), "the focused find bar")
    empty_bar = st.k.grab()
    st.k.xdo("type", "--delay", "15", "ran-1")
    # The input's caret blinks, so the window never settles: any frame with the query will do.
    shot = wait_for(lambda: (lambda g: g if g != empty_bar else None)(st.k.grab()), "the query in the find bar")
    write_png(os.path.join(artifacts, "find-bar.png"), shot)
    st.k.xdo("key", "Escape")
    wait_for(lambda: not st.reg.find(term_id + "-find"), "the find bar to close")
    wait_for(lambda: st.reg.focused_terminal() == term_id, "the keys back in the terminal")

    # 2. Split Right from the pane actions menu: two live terminals side by side.
    more = st.reg.find("pane-more-", role="button")
    assert len(more) == 1, more
    st.click_elem(more[0][1], button="3")
    pane_id = more[0][0][len("pane-more-"):]
    item = wait_for(lambda: st.reg.find("pane-menu-split-h-" + pane_id), "the pane actions menu")
    write_png(os.path.join(artifacts, "pane-actions-menu.png"), st.k.settled("the open menu"))
    st.click_elem(item[0][1])
    two = st.wait_terminals(2)
    assert two[0][1][2] < two[1][1][2], f"terminals not side by side: {two}"
    assert len(st.reg.by_role("pane")) == 2
    # The new terminal has the keys: its line runs there.
    wait_for(lambda: st.reg.focused_terminal() == two[1][0], "the new terminal to take the keys")
    st.type_line(blocks_command(40, "ran-2"))
    wait_for(lambda: os.path.exists(st.marker("ran-2")), "the line typed in the new terminal to run")
    two = st.wait_terminals(2)
    shot = st.wait_blocks(two, "output in both terminals")
    write_png(os.path.join(artifacts, "split-two-terminals.png"), shot)

    # 3. A tab whose terminal runs a program asks before it closes; Cancel keeps it.
    st.type_line("sleep 100")
    wait_for(lambda: sleep_running(st.k.proc.pid), "sleep to run in the new terminal")
    right_tab = [kv for kv in st.reg.find("tab-x-", role="button") if two[1][0] in kv[0]]
    assert right_tab, st.reg.find("tab-x-")
    st.click_elem(right_tab[0][1])
    asked = wait_for(lambda: st.reg.confirm()[0] and st.reg.confirm(), "the close confirmation")
    assert asked[1] == "Close running terminal?", asked
    write_png(os.path.join(artifacts, "close-running-asks.png"), st.k.settled("the confirmation"))
    cancel = wait_for(lambda: st.reg.find("confirm-btn-0"), "the Cancel button")
    st.click_elem(cancel[0][1])
    wait_for(lambda: not st.reg.confirm()[0], "the confirmation to close")
    assert len(st.terminals()) == 2, "Cancel closed the tab"
    assert sleep_running(st.k.proc.pid), "Cancel ended the program"

    # 4. SIGTERM, then a new start: the layout is back and each terminal shows its output above
    # a fresh prompt.
    st.k.screen.close()
    code, _, err = stop(st.k.proc)
    assert code == 0, f"kolu ended with {code}: {err}"
    with open(os.path.join(box.data, "session-snapshot-v1.json"), encoding="utf-8") as f:
        snap = json.load(f)
    scroll = snap["windows"][0].get("scrollbacks", {})
    assert len([s for s in scroll.values() if "\u2588" * 40 in s]) == 2, scroll

    again = Stage(args, x, box, folder)
    terms = again.wait_terminals(2)
    assert [t[0] for t in terms] == [t[0] for t in two], (terms, two)
    shot = again.wait_blocks(terms, "the earlier output replayed in both terminals")

    def fresh_prompts():
        s = again.k.grab()
        ok = all(again.block_rows(s, t) and again.lit_rows_below(s, t, again.block_rows(s, t)[-1]) > 0 for t in terms)
        return s if ok else None
    shot = wait_for(fresh_prompts, "a fresh prompt below the replayed output")
    write_png(os.path.join(artifacts, "after-restart.png"), again.k.settled("the restored stage"))

    # 5. Closing the window while a terminal runs a program asks first; Cancel keeps the window,
    # Close quits and saves the session.
    again.click_elem(terms[0][1])
    again.type_line("sleep 100")
    sleeper = wait_for(lambda: sleep_running(again.k.proc.pid), "sleep to run before the window close")
    close_btn = wait_for(lambda: again.reg.find("win-close"), "the window's close button")
    again.click_elem(close_btn[0][1])
    asked = wait_for(lambda: again.reg.confirm()[0] and again.reg.confirm(), "the window-close confirmation")
    assert asked[1] == "Close running terminal?", asked
    again.click_elem(wait_for(lambda: again.reg.find("confirm-btn-0"), "Cancel")[0][1])
    wait_for(lambda: not again.reg.confirm()[0], "the confirmation to close")
    assert again.k.proc.poll() is None, "Cancel closed the window"
    again.click_elem(close_btn[0][1])
    wait_for(lambda: again.reg.confirm()[0], "the confirmation again")
    again.click_elem(wait_for(lambda: again.reg.find("confirm-btn-1"), "Close")[0][1])
    code = wait_for(lambda: again.k.proc.poll() is not None and str(again.k.proc.returncode), "kolu to quit")
    assert code == "0", f"kolu ended with {code}"
    again.k.screen.close()
    # The program the user agreed to end is gone with the window.
    wait_for(lambda: process_gone(sleeper), "the running program to end")


CASES = {"terminals": case_terminals}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
