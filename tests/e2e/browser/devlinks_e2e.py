#!/usr/bin/env python3
"""End-to-end cases of the workbench's developer links: a terminal's folder kept across a restart
(the shell reports it with OSC 7) and the editor's selection sent to the agent's composer. The
real kolu under a private Xvfb, driven by the real kvt and xdotool."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
from app_e2e import Registry, run_cases, wait_for  # noqa: E402
from control_e2e import Kvt, live_terminals, screen_has  # noqa: E402
from shell_e2e import Kolu, project, write_png, write_settings  # noqa: E402


def start(args, x, box):
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    write_settings(box, appearance="dark", locale="en")
    k = Kolu(args, x, box, project(box))
    endpoint = os.path.join(box.data, "kolu-sdk.endpoint.json")
    wait_for(lambda: os.path.exists(endpoint), "the endpoint file")
    return k, Kvt(args.kvt, box), Registry(box.env["KOLU_TEST_AUTOMATION"])


def case_osc7_folder_restored(args, x, box):
    """A shell that moves and says so with OSC 7 comes back in that folder after a restart."""
    moved = os.path.join(box.root, "moved here")
    os.makedirs(moved)
    k, kvt, _ = start(args, x, box)
    try:
        term = live_terminals(kvt, 1)[0]["surface_id"]
        # What a shell's prompt hook sends: the folder as a file URL, its space escaped.
        kvt.run("send", term, f"cd '{moved}' && printf '\\033]7;file://%s%s\\033\\\\' \"$(hostname)\""
                              f" \"$(pwd | sed 's/ /%20/g')\"; echo osc7''-sent")
        kvt.run("surface", "send-key", term, "Enter")
        screen_has(kvt, term, "osc7-sent")
        k.settled("the folder taken")
    finally:
        k.close()
    # A clean quit takes the endpoint away, so the next start is waited for, not the old one.
    assert not os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json"))
    k, kvt, _ = start(args, x, box)
    try:
        term = live_terminals(kvt, 1)[0]["surface_id"]
        out = os.path.join(box.root, "where.txt")
        kvt.run("send", term, f"pwd > '{out}'")
        kvt.run("surface", "send-key", term, "Enter")
        wait_for(lambda: os.path.exists(out) and open(out).read().strip() != "", "the restored shell's folder")
        with open(out) as f:
            assert f.read().strip() == moved, open(out).read()
        write_png(os.path.join(args.artifacts, "terminal-folder-restored.png"), k.settled("the restored terminal"))
    finally:
        k.close()


SAMPLE = "def answer():\n    return 42\n"


def case_editor_sends_selection(args, x, box):
    """The editor's "Send Selection to Agent" puts the selection in the composer as a fenced block
    headed by the file's path."""
    folder = project(box)
    os.makedirs(os.path.join(folder, "src"), exist_ok=True)
    with open(os.path.join(folder, "src", "Sample.PY"), "w") as f:
        f.write(SAMPLE)
    k, kvt, registry = start(args, x, box)
    try:
        assert kvt.run("fs", "open", os.path.join(folder, "src", "Sample.PY"))["opened"]

        def text_area():
            for key, (role, _l, ex, ey, ew, eh) in registry.read()[0].items():
                if role == "code-editor-text":
                    return ex, ey, ew, eh
            return None
        ex, ey, ew, eh = wait_for(text_area, "the code editor")
        k.click(ex + 40, ey + 10)
        k.xdo("key", "ctrl+a")

        def send_item():
            for key, (role, label, ix, iy, iw, ih) in registry.read()[0].items():
                if key.endswith("-menu-send") and label == "Send Selection to Agent":
                    return ix, iy, iw, ih
            return None

        def menu_opened():
            # A right press on the selected text (past the line numbers); pressed again when it was lost.
            k.xdo("mousemove", str(k.pos[0] + ex + 120), str(k.pos[1] + ey + 10))
            time.sleep(0.05)  # X delivers the motion before the press; no state to wait on
            k.xdo("click", "3")
            try:
                return wait_for(send_item, "the menu", deadline=10)
            except AssertionError:
                return None
        ix, iy, iw, ih = wait_for(menu_opened, "the menu's Send Selection to Agent")
        write_png(os.path.join(args.artifacts, "editor-send-selection-menu.png"), k.settled("the editor's menu"))
        k.click(ix + iw // 2, iy + ih // 2)
        want = "`src/Sample.PY`\n```py\n" + SAMPLE.strip() + "\n```\n"
        wait_for(lambda: registry.value("composer-input") == want,
                 f"the block in the composer (it holds {registry.value('composer-input')!r})")
        write_png(os.path.join(args.artifacts, "editor-selection-in-composer.png"), k.settled("the composer"))
    finally:
        k.close()


run_cases({"osc7_folder_restored": case_osc7_folder_restored,
           "editor_sends_selection": case_editor_sends_selection})
