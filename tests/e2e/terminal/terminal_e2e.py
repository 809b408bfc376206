#!/usr/bin/env python3
"""End-to-end cases of a terminal's input: the real kolu under a private Xvfb (and under openbox
for the window frame), driven with xdotool through X as a person would. What the shell got is
read back over the control API (kvt read-screen), what the view shows from the registry and the
screen."""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "stage"))
from app_e2e import DEADLINE, Sandbox, run_cases, start, stop, wait_for  # noqa: E402
from shell_e2e import Kolu, project, write_png, write_settings  # noqa: E402
from stage_e2e import Stage  # noqa: E402


class Term(Stage):
    """The stage with its one terminal focused, and the kvt of the same data folder."""

    def __init__(self, args, x, box):
        box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
        write_settings(box, appearance="dark", locale="en")
        super().__init__(args, x, box, project(box))
        self.kvt_exe = args.kvt
        self.term = self.wait_terminals(1)[0]
        self.k.settled("the first frames")
        self.click_elem(self.term[1])
        wait_for(lambda: self.reg.focused_terminal() == self.term[0], "the keys in the terminal")

    def kvt(self, *words):
        r = subprocess.run([self.kvt_exe, "--json", *words], env=self.box.env, capture_output=True, text=True,
                           timeout=DEADLINE)
        assert r.returncode == 0, r
        return json.loads(r.stdout)

    def screen(self):
        return self.kvt("read-screen", self.term[0])["screen"]

    def wait_screen(self, pattern, what):
        return wait_for(lambda: re.search(pattern, self.screen(), re.M), what)

    def shells(self):
        return [t for t in self.kvt("terminal", "list")["terminals"] if not t["exited"]]

    def scrolled_up(self):
        return bool(self.reg.find(self.term[0] + "-bottom"))

    def point(self, dx, dy):
        """Moves the pointer to a point of the terminal's box."""
        _, _, x, y, _, _ = self.term[1]
        self.k.xdo("mousemove", str(self.k.pos[0] + x + dx), str(self.k.pos[1] + y + dy))
        time.sleep(0.1)  # X delivers the motion before the next event; no state to wait on

    def shot(self, name):
        write_png(os.path.join(self.artifacts, name), self.k.grab())


def case_scrollback(args, x, box):
    """The wheel and Shift+PageUp/PageDown page through the scrollback; the shell gets nothing
    of them; a full-screen program that asked for the mouse gets the wheel."""
    t = Term(args, x, box)
    t.type_line("seq 1 400; echo seq-$((2*3))")
    t.wait_screen(r"^seq-6$", "the numbers printed")
    _, _, _, _, w, h = t.term[1]

    # Wheel up over the terminal: the view leaves the newest output, and the scrollbar shows.
    t.point(w // 2, h // 2)
    t.k.xdo("click", "--repeat", "5", "--delay", "30", "4")
    wait_for(t.scrolled_up, "the wheel to scroll the view up")
    t.shot("terminal-wheel-scrolled.png")
    t.k.xdo("click", "--repeat", "10", "--delay", "30", "5")
    wait_for(lambda: not t.scrolled_up(), "the wheel to scroll back to the newest output")

    # Shift+PageUp pages up, Shift+PageDown back; keys typed after them reach the shell whole.
    t.k.xdo("key", "shift+Prior")
    wait_for(t.scrolled_up, "Shift+PageUp to scroll the view up")
    t.shot("terminal-shift-pageup.png")
    t.k.xdo("key", "shift+Next", "shift+Next")
    wait_for(lambda: not t.scrolled_up(), "Shift+PageDown to come back")
    t.type_line("echo after-$((2*4))")
    t.wait_screen(r"^after-8$", "the line typed after the paging")
    # Nothing of the paging keys came before the typed command (an escape sequence's "~" would).
    assert re.search(r"[$#] echo after-\$\(\(2\*4\)\)$", t.screen(), re.M), t.screen()

    # A program that asked for mouse reports gets the wheel as buttons 4/5 at the pointer's cell,
    # and the view stays where it is.
    t.type_line("stty -echo raw; printf '\\033[?1000h\\033[?1006hmouse-%s\\r\\n' $((1+1));"
                " head -c 12 | od -c | head -2 > wheel.txt; stty sane; printf '\\033[?1000l'; echo wheel-$((3*3))")
    t.wait_screen(r"^mouse-2$", "the program to ask for mouse reports")
    t.point(w // 2, h // 2)
    # One notch: the program reads one report and then turns reporting off, so a second notch
    # could arrive after that and rightly scroll the view.
    t.k.xdo("click", "4")
    t.wait_screen(r"^wheel-9$", "the program to read the wheel's reports")
    with open(os.path.join(t.folder, "wheel.txt"), encoding="utf-8") as f:
        got = f.read()
    assert "<   6   4   ;" in got, got  # ESC [ < 64 ; col ; row M: button 4 in SGR form
    assert not t.scrolled_up(), "the view scrolled under a program that took the wheel"
    t.close()


def case_line_feeds(args, x, box):
    """A stream of short lines, every one scrolling the screen, leaves each line on the screen in
    its order, the last one above the prompt, and the scrollback holds the lines before them."""
    t = Term(args, x, box)
    t.type_line("seq 1 300000; echo lines-$((2*5))")
    t.wait_screen(r"^lines-10$", "the numbers printed")
    rows = t.screen().splitlines()
    end = rows.index("lines-10")
    numbers = rows[:end]
    # Above the marker: the command line (when still on the screen) and then consecutive numbers
    # ending with the last.
    while numbers and not numbers[0].isdigit():
        numbers.pop(0)
    assert len(numbers) >= 10, rows
    assert numbers == [str(n) for n in range(300001 - len(numbers), 300001)], rows
    t.shot("terminal-line-feeds.png")
    # A page up shows the lines just above the screen, in order.
    t.k.xdo("key", "shift+Prior")
    wait_for(t.scrolled_up, "Shift+PageUp to scroll the view up")
    t.shot("terminal-line-feeds-paged.png")
    t.close()


def case_keys(args, x, box):
    """Alt+b in bash moves back a word (ESC b reached readline), as in xterm."""
    t = Term(args, x, box)
    t.type_line("env PS1='in-bash> ' bash --norc --noprofile")
    t.wait_screen(r"^in-bash>\s*$", "bash's prompt")
    t.k.xdo("type", "--delay", "15", "echo abc def")
    t.k.xdo("key", "alt+b")
    t.k.xdo("type", "--delay", "15", "X")
    t.k.xdo("key", "Return")
    t.wait_screen(r"^abc Xdef$", "Alt+b to move the cursor back a word")
    t.shot("terminal-alt-b.png")
    t.close()


def xclip(box, *words, text=None):
    r = subprocess.run(["xclip", *words], env=box.env, input=text, capture_output=True, text=True, timeout=DEADLINE)
    return r.stdout if r.returncode == 0 else None


def case_selection(args, x, box):
    """A selection is the PRIMARY selection, the middle button pastes PRIMARY, and Ctrl+Shift+C
    and Ctrl+Shift+V work with CLIPBOARD."""
    t = Term(args, x, box)
    t.type_line("clear; stty size; echo sel-$((6*7))")
    rows = int(t.wait_screen(r"^(\d+) \d+$", "the terminal's size").group(1))
    t.wait_screen(r"^sel-42$", "the line to select")
    line = t.screen().splitlines().index("sel-42")
    _, _, _, _, w, h = t.term[1]
    cell_h = (h - 4) / rows
    # A triple click takes the whole line.
    t.point(40, int(4 + (line + 0.5) * cell_h))
    t.k.xdo("click", "--repeat", "3", "--delay", "40", "1")
    wait_for(lambda: (xclip(box, "-o", "-selection", "primary") or "").strip() == "sel-42",
             "the selection to become PRIMARY")
    t.shot("terminal-selection.png")
    t.k.xdo("key", "ctrl+shift+c")
    wait_for(lambda: (xclip(box, "-o", "-selection", "clipboard") or "").strip() == "sel-42",
             "Ctrl+Shift+C to copy to CLIPBOARD")

    # PRIMARY from another program, pasted with the middle button.
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "primary", "-i"], env=box.env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    owner.stdin.write("echo primary-$((5*5))")
    owner.stdin.close()
    wait_for(lambda: xclip(box, "-o", "-selection", "primary") == "echo primary-$((5*5))", "xclip to own PRIMARY")
    t.point(w // 2, h // 2)
    t.k.xdo("click", "2")
    t.k.xdo("key", "Return")
    t.wait_screen(r"^primary-25$", "the middle button to paste PRIMARY")
    owner.terminate()
    owner.wait(10)

    clip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=box.env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    clip.stdin.write("echo clip-$((4*4))")
    clip.stdin.close()
    wait_for(lambda: xclip(box, "-o", "-selection", "clipboard") == "echo clip-$((4*4))", "xclip to own CLIPBOARD")
    t.k.xdo("key", "ctrl+shift+v")
    t.k.xdo("key", "Return")
    t.wait_screen(r"^clip-16$", "Ctrl+Shift+V to paste CLIPBOARD")
    clip.terminate()
    clip.wait(10)
    t.close()


def case_selection_follows(args, x, box):
    """A selected line keeps its selection while later output scrolls it away, and a copy made
    after that output takes the line that was selected, not the one now in its place."""
    t = Term(args, x, box)
    t.type_line("clear; stty size; echo keep-$((3*7))")
    rows = int(t.wait_screen(r"^(\d+) \d+$", "the terminal's size").group(1))
    t.wait_screen(r"^keep-21$", "the line to select")
    line = t.screen().splitlines().index("keep-21")
    _, _, _, _, w, h = t.term[1]
    cell_h = (h - 4) / rows
    t.point(40, int(4 + (line + 0.5) * cell_h))
    t.k.xdo("click", "--repeat", "3", "--delay", "40", "1")
    wait_for(lambda: (xclip(box, "-o", "-selection", "primary") or "").strip() == "keep-21",
             "the selection to become PRIMARY")
    # Output that scrolls the selected line off the screen, and a line in its old place.
    t.type_line(f"seq 1 {rows + 5}; echo after-$((2*2))")
    t.wait_screen(r"^after-4$", "the output after the selection")
    assert "keep-21" not in t.screen().splitlines(), "the selected line is still on the screen"
    t.k.xdo("key", "ctrl+shift+c")
    wait_for(lambda: (xclip(box, "-o", "-selection", "clipboard") or "").strip() == "keep-21",
             "Ctrl+Shift+C to copy the selected line after the output")
    t.shot("terminal-selection-after-output.png")
    t.close()


def case_reflow(args, x, box):
    """Narrowing the window wraps a long line onto the next row, and widening it again joins it
    back: the line is reflowed, not cut at the narrow width."""
    t = Term(args, x, box)
    t.type_line("clear; stty size")
    cols = int(t.wait_screen(r"^\d+ (\d+)$", "the terminal's size").group(1))
    n = cols - 8
    t.type_line(f"printf 'w%.0s' $(seq 1 {n}); echo END")
    whole = rf"^w{{{n}}}END$"
    t.wait_screen(whole, "the long line on one row")
    t.k.xdo("windowsize", t.k.window, "1000", "900")
    wait_for(lambda: not re.search(whole, t.screen(), re.M) and re.search(r"^w+END$", t.screen(), re.M)
             and re.search(r"^w+$", t.screen(), re.M), "the narrower terminal to wrap the line")
    t.shot("terminal-reflow-narrow.png")
    t.k.xdo("windowsize", t.k.window, "1440", "900")
    t.wait_screen(whole, "the wider terminal to join the line again")
    t.close()


BOXES = """\
┌────────┬────────┐
│ left   │ right  │
├────────┼────────┤
│ ░▒▓█   │ ▀▄▌▐   │
└────────┴────────┘
emoji 😀🎉 check ✓ 中文 end
"""


def case_full_screen_programs(args, x, box):
    """vim showing box drawing and an emoji line, and htop's tree: screenshots of both."""
    t = Term(args, x, box)
    with open(os.path.join(t.folder, "boxes.txt"), "w", encoding="utf-8") as f:
        f.write(BOXES)
    t.type_line("vim -u NONE -N -c 'set encoding=utf-8' boxes.txt")
    t.wait_screen(r"^emoji .* end", "vim to show the file")
    time.sleep(1.0)  # vim's last redraw of its message line has no state to wait on
    t.shot("terminal-vim.png")
    t.k.xdo("type", ":q!")
    t.k.xdo("key", "Return")
    t.wait_screen(r"[$#] *$", "the shell after vim")
    t.type_line("htop --tree")
    t.wait_screen(r"PID", "htop's process list")
    time.sleep(2.0)  # htop fills its meters on its second refresh
    t.shot("terminal-htop.png")
    t.k.xdo("key", "q")
    t.wait_screen(r"[$#] *$", "the shell after htop")
    t.close()


def case_tab_close(args, x, box):
    """Each terminal tab has one shell; closing a tab with its x ends that shell and starts none."""
    t = Term(args, x, box)
    pane = t.reg.find("pane-plus-", role="button")
    assert len(pane) == 1, pane
    for n in range(2, 5):
        t.click_elem(t.reg.find("pane-plus-", role="button")[0][1])
        wait_for(lambda: len(t.reg.find("tab-x-", role="button")) == n, f"{n} tabs")
        wait_for(lambda: len(t.shells()) == n, f"{n} shells")
    for n in range(3, 0, -1):
        tabs = t.reg.find("tab-x-", role="button")
        t.click_elem(tabs[-1][1])
        wait_for(lambda: len(t.reg.find("tab-x-", role="button")) == n, f"{n} tabs after a close")
        # A few frames drawn after the close, then the count of shells: still one per tab.
        t.k.settled(f"the stage with {n} tabs")
        shells = t.shells()
        assert len(shells) == n, (n, shells)
    t.shot("terminal-tabs-closed.png")
    t.close()



def case_busy_close(args, x, box):
    """A tab whose program still runs asks first, and "Close" ends it by every road (its x, the
    terminal's menu, Ctrl+Shift+W, the workspace's x) with kolu alive and drawing after each."""
    t = Term(args, x, box)
    kolu_pid = t.k.proc.pid

    def busy_tab(n):
        """Adds a tab, starts a long sleep in it and returns the tab's terminal."""
        before = {term[0] for term in t.terminals()}
        t.click_elem(t.reg.find("pane-plus-", role="button")[0][1])
        term = wait_for(lambda: [e for e in t.terminals() if e[0] not in before], f"tab {n}'s terminal")[0]
        t.click_elem(term[1])
        wait_for(lambda: t.reg.focused_terminal() == term[0], f"the keys in tab {n}")
        t.type_line(f"sleep {776 + n}")
        wait_for(lambda: sleeping(n), f"sleep {776 + n} running")
        return term

    def sleeping(n):
        return subprocess.run(["pgrep", "-f", f"^sleep {776 + n}$"], capture_output=True).returncode == 0

    def answer_close(what):
        wait_for(lambda: t.reg.find("confirm-btn-1"), f"the question before closing by {what}")
        t.shot(f"terminal-busy-close-{what}.png")
        t.click_elem(t.reg.find("confirm-btn-1")[0][1])

    def alive_after(what, term):
        wait_for(lambda: t.k.proc.poll() is not None or not t.reg.find(term[0]), f"the tab closed by {what}")
        assert t.k.proc.poll() is None, f"kolu ended ({t.k.proc.returncode}) closing a busy tab by {what}"
        t.k.settled(f"frames after closing by {what}")
        assert t.k.proc.poll() is None, f"kolu ended after closing a busy tab by {what}"
        assert t.kvt("ping"), what

    term = busy_tab(1)
    x_button = [e for e in t.reg.find("tab-x-", role="button") if e[0].endswith("-" + term[0])]
    assert len(x_button) == 1, x_button
    t.click_elem(x_button[0][1])
    answer_close("x")
    alive_after("x", term)

    term = busy_tab(2)
    t.click_elem(term[1], button="3")
    item = wait_for(lambda: t.reg.find(term[0] + "-menu-close"), "the terminal's menu")
    t.click_elem(item[0][1])
    answer_close("menu")
    alive_after("menu", term)

    term = busy_tab(3)
    t.k.xdo("key", "ctrl+shift+w")
    answer_close("keys")
    alive_after("keys", term)

    # The whole workspace, from the sidebar, with a busy tab in it.
    ws = t.kvt("workspace", "current")
    ws_id = ws["workspace_id"]
    term = busy_tab(4)
    row = wait_for(lambda: t.reg.find("ws-btn-" + ws_id), "the workspace's row")
    t.click_elem(row[0][1])  # hovering the row shows its x
    close = wait_for(lambda: t.reg.find("ws-x-" + ws_id), "the workspace's x")
    t.click_elem(close[0][1])
    answer_close("workspace")
    wait_for(lambda: not t.reg.find("ws-btn-" + ws_id), "the workspace closed")
    t.k.settled("frames after closing the workspace")
    assert t.k.proc.poll() is None, "kolu ended after closing a workspace with a busy tab"
    assert t.kvt("ping")
    wait_for(lambda: not any(sleeping(n) for n in range(1, 5)), "every sleep ended with its tab")
    assert kolu_pid == t.k.proc.pid
    t.close()


def case_copy_mode(args, x, box):
    """Ctrl+Shift+Space shows the copy-mode badge; its Copy button yanks the cursor's line into
    the clipboard (armed, then taken) and its Close leaves the mode."""
    t = Term(args, x, box)
    t.type_line("echo copy-mode-line")
    t.wait_screen(r"^copy-mode-line$", "the echoed line")
    badge = t.term[0] + "-copy-mode-badge"
    t.k.xdo("key", "ctrl+shift+space")
    wait_for(lambda: t.reg.find(badge), "the copy-mode badge")
    t.shot("terminal-copy-mode-badge.png")
    t.click_elem(t.reg.find(t.term[0] + "-cm-exit")[0][1])
    wait_for(lambda: not t.reg.find(badge), "the badge gone after Close")
    t.k.xdo("key", "ctrl+shift+space")
    wait_for(lambda: t.reg.find(badge), "the badge again")
    t.click_elem(t.reg.find(t.term[0] + "-cm-copy")[0][1])
    t.click_elem(t.reg.find(t.term[0] + "-cm-copy")[0][1])
    wait_for(lambda: not t.reg.find(badge), "copy mode left after the yank")
    # The cursor's line, the prompt, is what the yank took.
    wait_for(lambda: "demo-app" in (xclip(box, "-o", "-selection", "clipboard") or ""), "the yanked line")
    t.close()

# ---- the window frame ----

def window_props(x, win, *names):
    out = subprocess.run(["xprop", "-id", win, *names], env={"DISPLAY": x.display, "PATH": os.environ["PATH"]},
                         capture_output=True, text=True).stdout
    return out


def position(x, win):
    out = subprocess.run(["xdotool", "getwindowgeometry", win], env={"DISPLAY": x.display, "PATH": os.environ["PATH"]},
                         capture_output=True, text=True).stdout
    m = re.search(r"Position: (-?\d+),(-?\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def maximized(x, win):
    state = window_props(x, win, "_NET_WM_STATE")
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def frame_case(args, x, box, with_wm):
    wm = None
    if with_wm:
        wm = subprocess.Popen(["openbox", "--sm-disable"], env={**box.env, "DISPLAY": x.display},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # openbox owns the WM_S0 selection once it manages the screen.
        wait_for(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                        env={"DISPLAY": x.display, "PATH": os.environ["PATH"]},
                                        capture_output=True, text=True).stdout.count("window id"),
                 "openbox to manage the screen")
    try:
        box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
        write_settings(box, appearance="dark", locale="en")
        st = Stage(args, x, box, project(box))
        st.wait_terminals(1)
        shot = st.k.settled("the first frames")
        name = "frame-openbox" if with_wm else "frame-bare"
        write_png(os.path.join(args.artifacts, name + ".png"), shot)
        win = st.k.window
        if with_wm:
            # Undecorated: the window manager draws no title bar or border of its own.
            extents = window_props(x, win, "_NET_FRAME_EXTENTS")
            assert re.search(r"= 0, 0, 0, 0", extents), extents
        # The window's own caption: its buttons at the top of the window, nothing above them.
        close_btn = wait_for(lambda: st.reg.find("win-close"), "the window's close button")
        assert close_btn[0][1][3] < 40, close_btn
        lane = wait_for(lambda: st.reg.find("tb-drag-right", role="drag"), "the title bar's drag area")[0]
        if not with_wm:
            st.close()
            return
        # Dragged by its drag area, the window follows the pointer (the window manager moves it).
        cx, cy = st.center(lane[1])
        before = position(x, win)
        px, py = before[0] + cx, before[1] + cy
        st.k.xdo("mousemove", str(px), str(py))
        time.sleep(0.1)  # X delivers the motion before the press; no state to wait on
        st.k.xdo("mousedown", "1")
        # Up and left: openbox holds a window back at the screen's edges.
        for step in range(1, 11):
            time.sleep(0.05)
            st.k.xdo("mousemove", str(px - 4 * step), str(py - 2 * step))
        wait_for(lambda: position(x, win) == (before[0] - 40, before[1] - 20), "the window to follow the drag")
        st.k.xdo("mouseup", "1")
        # The press after the move counts: a double click on the drag area maximises the window.
        st.k.pos = position(x, win)
        if with_wm:
            st.k.xdo("mousemove", str(st.k.pos[0] + cx), str(st.k.pos[1] + cy))
            time.sleep(0.1)
            st.k.xdo("click", "--repeat", "2", "--delay", "80", "1")
            wait_for(lambda: maximized(x, win), "a double click on the drag area to maximise the window")
            write_png(os.path.join(args.artifacts, name + "-maximized.png"), settled_screen(x))
            # And back: a second double click restores it.
            st.k.pos = position(x, win)
            lane = wait_for(lambda: st.reg.find("tb-drag-right", role="drag"), "the maximised drag area")[0]
            cx, cy = st.center(lane[1])
            st.k.xdo("mousemove", str(st.k.pos[0] + cx), str(st.k.pos[1] + cy))
            time.sleep(0.1)
            st.k.xdo("click", "--repeat", "2", "--delay", "80", "1")
            wait_for(lambda: not maximized(x, win), "a second double click to restore the window")
        st.close()
    finally:
        if wm:
            wm.terminate()
            wm.wait(10)


def whole_screen(x):
    from app_e2e import XVFB_SIZE
    from shell_e2e import Screen
    s = Screen(x.display)
    try:
        return s.grab(0, 0, *XVFB_SIZE)
    finally:
        s.close()


def settled_screen(x):
    """The screen once two grabs in a row agree: the window redrawn at its new size."""
    last = [None]

    def same():
        time.sleep(0.3)
        now = whole_screen(x)
        ok = now == last[0]
        last[0] = now
        return now if ok else None
    return wait_for(same, "the screen to settle", step=0)


def case_frame_openbox(args, x, box):
    frame_case(args, x, box, with_wm=True)


def case_frame_bare(args, x, box):
    frame_case(args, x, box, with_wm=False)


def case_command_line(args, x, box):
    """--help and --version answer and exit at once, without a window or a data folder touched;
    an unknown option is refused."""
    for flag in ("--help", "-h"):
        r = subprocess.run([args.kolu, flag], env=box.env, capture_output=True, text=True, timeout=DEADLINE)
        assert r.returncode == 0, r
        assert r.stdout.startswith("usage: kolu"), r.stdout
    r = subprocess.run([args.kolu, "--version"], env=box.env, capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 0 and re.match(r"kolu \d+\.\d+\.\d+\n$", r.stdout), r
    r = subprocess.run([args.kolu, "--frobnicate"], env=box.env, capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 2 and "unknown option --frobnicate" in r.stderr, r
    assert not os.listdir(box.data), os.listdir(box.data)


CASES = {
    "scrollback": case_scrollback,
    "line_feeds": case_line_feeds,
    "keys": case_keys,
    "selection": case_selection,
    "selection_follows": case_selection_follows,
    "reflow": case_reflow,
    "full_screen_programs": case_full_screen_programs,
    "tab_close": case_tab_close, "busy_close": case_busy_close, "copy_mode": case_copy_mode,
    "frame_openbox": case_frame_openbox,
    "frame_bare": case_frame_bare,
    "command_line": (case_command_line, False),
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
