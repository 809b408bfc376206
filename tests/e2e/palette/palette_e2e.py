#!/usr/bin/env python3
"""End-to-end cases of the command palette, the workbench shortcuts and the notification bell:
the real kolu under a private Xvfb, keys typed with xdotool, screenshots saved as PNG."""

import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "app"))
sys.path.insert(0, os.path.join(here, "..", "shell"))
from app_e2e import DEADLINE, Registry, run_cases, snapshot_doc, wait_for  # noqa: E402
from shell_e2e import RAIL_W, TITLE_H, WIDTH, Kolu, bind_spare_keys, project, region, write_png, write_settings  # noqa: E402

CAPTION_W = 3 * 42
BELL_X = WIDTH - CAPTION_W - 28 - 2 - 14  # the bell sits left of the "+" button


def rail(shot):
    return region(shot, 0, TITLE_H + 2, RAIL_W, 300)


def bell(shot):
    return region(shot, BELL_X - 16, 4, 32, 32)


def key(k, *chord):
    k.xdo("key", "--clearmodifiers", *chord)


def type_text(k, text):
    # xdotool reads the text in the locale's encoding: UTF-8 for the Chinese case.
    env = {"DISPLAY": k.x.display, "PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"}
    subprocess.run(["xdotool", "type", "--delay", "40", text], env=env, check=True)


def first_row(reg):
    """The label of the palette's first result row, once the list shows one."""
    rows = [(k, v) for k, v in reg.find("pal-") if k != "pal-" and v[0] == "button"]
    rows.sort(key=lambda kv: kv[1][3])  # by y
    return rows[0][1][1] if rows else None


def with_registry(box):
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    return Registry(box.env["KOLU_TEST_AUTOMATION"])


def panes(node):
    if not node:
        return 0
    return (1 if node.get("pane") else 0) + panes(node.get("first")) + panes(node.get("second"))


def case_palette(args, x, box):
    write_settings(box, appearance="dark", locale="en")
    reg = with_registry(box)
    folder = project(box)
    k = Kolu(args, x, box, folder)
    k.park()
    base = k.settled("the first frames")

    # Ctrl+Shift+P reaches the window although the terminal has the keys.
    key(k, "ctrl+shift+p")
    opened = k.settled("the open palette", changed_from=base)
    write_png(os.path.join(args.artifacts, "palette-open.png"), opened)
    type_text(k, "zen")
    typed = k.settled("the palette filtered by 'zen'", changed_from=opened)
    write_png(os.path.join(args.artifacts, "palette-zen.png"), typed)
    wait_for(lambda: first_row(reg) == "Toggle Zen Mode", "Toggle Zen Mode ranked first for 'zen'")
    key(k, "Return")
    zen = k.settled("zen mode from the palette", changed_from=typed)
    assert rail(zen) != rail(base), "Enter did not run the first command (Toggle Zen Mode)"

    # The zen chord leaves zen mode again.
    key(k, "ctrl+alt+z")
    back = k.settled("the frame after Ctrl+Alt+Z", changed_from=zen)
    assert rail(back) == rail(base), "Ctrl+Alt+Z did not restore the rail"

    # Chinese through the alias table: the zen command ranks first for its Chinese name.
    key(k, "ctrl+shift+p")
    k.settled("the palette again", changed_from=back)
    # Keys of their own for the characters, so no press of them comes before its mapping.
    for name, want in zip(bind_spare_keys(x.display, "禅模式"), ("禅", "禅模", "禅模式")):
        key(k, name)
        wait_for(lambda: reg.value("palette-search") == want, "the query " + want)
    shot = k.settled("the Chinese query")
    zh = shot
    wait_for(lambda: first_row(reg) == "Toggle Zen Mode", "Toggle Zen Mode ranked first for its Chinese alias")
    write_png(os.path.join(args.artifacts, "palette-zh-alias.png"), zh)
    key(k, "Return")
    zen_again = k.settled("zen mode from the Chinese alias", changed_from=zh)
    assert rail(zen_again) != rail(base), "the Chinese alias did not rank Toggle Zen Mode first"
    key(k, "ctrl+alt+z")
    k.settled("zen left", changed_from=zen_again)

    # A shortcut splits the focused pane (Ctrl+Shift+D: plain Ctrl+D stays with the shell).
    before_split = k.settled("the single pane")
    key(k, "ctrl+shift+d")
    split = k.settled("the split stage", changed_from=before_split)
    write_png(os.path.join(args.artifacts, "shortcut-split.png"), split)
    k.close()
    ws = next(w for w in snapshot_doc(box)["windows"][0]["workspaces"] if w.get("rootPath") == folder)
    assert panes(ws.get("rootSplit")) == 2, f"expected two panes after Ctrl+Shift+D: {ws.get('rootSplit')}"


def case_palette_live(args, x, box):
    """A workspace created while the palette is open joins its list without a keystroke."""
    write_settings(box, appearance="dark", locale="en")
    reg = with_registry(box)
    k = Kolu(args, x, box, project(box))
    k.park()
    base = k.settled("the first frames")
    # The title bar's search box opens the workspace list (the terminal keeps Ctrl+P).
    e = wait_for(lambda: reg.find("tb-goto"), "the title bar's search box")[0][1]
    k.click(e[2] + e[4] // 2, e[3] + e[5] // 2)
    opened = k.settled("the open palette", changed_from=base)
    type_text(k, "zebra")
    wait_for(lambda: reg.value("palette-search") == "zebra", "the query zebra")
    wait_for(lambda: first_row(reg) is None, "no row for 'zebra' before the workspace exists")
    made = subprocess.run([args.kvt, "workspace", "create", "zebra-lab"], env=box.env, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert made.returncode == 0, made
    wait_for(lambda: first_row(reg) == "zebra-lab", "the new workspace listed by the open palette")
    write_png(os.path.join(args.artifacts, "palette-live.png"), k.settled("the palette with zebra-lab",
                                                                           changed_from=opened))
    k.close()


def case_bell(args, x, box):
    write_settings(box, appearance="dark", locale="en")
    reg = with_registry(box)
    k = Kolu(args, x, box, project(box))
    k.park()
    base = k.settled("the first frames")

    sent = subprocess.run([args.kvt, "notify", "Build finished", "all 964 tests passed"], env=box.env,
                          capture_output=True, text=True, timeout=DEADLINE)
    assert sent.returncode == 0, sent
    badged = k.settled("the bell with its badge", changed_from=base)
    assert bell(badged) != bell(base), "no unread badge on the bell"

    k.click(BELL_X, 19)
    popover = k.settled("the bell popover", changed_from=badged)
    write_png(os.path.join(args.artifacts, "bell-popover.png"), popover)
    entry = wait_for(lambda: reg.find("bell-note-"), "the notification in the bell popover")[0][1]
    k.click(entry[2] + entry[4] // 2, entry[3] + entry[5] // 2)
    after = k.settled("the view after opening the notification", changed_from=popover)
    write_png(os.path.join(args.artifacts, "bell-opened.png"), after)
    assert bell(after) == bell(base), "the opened notification is still counted unread"
    listed = subprocess.run([args.kvt, "--json", "list-notifications"], env=box.env, capture_output=True,
                            text=True, timeout=DEADLINE)
    assert listed.returncode == 0 and "Build finished" in listed.stdout, listed
    k.close()


def case_open_folder(args, x, box):
    """Open Folder… from the title bar's menu shows the desktop's folder chooser; the folder
    typed into it opens as the selected workspace."""
    write_settings(box, appearance="dark", locale="en")
    reg = with_registry(box)
    k = Kolu(args, x, box, project(box))
    k.settled("the first frames")
    chosen = os.path.join(box.home, "projects", "second-app")
    os.makedirs(chosen)
    for key_name in ("tb-plus", "menu-open"):
        e = wait_for(lambda: reg.find(key_name), key_name)[0][1]
        k.click(e[2] + e[4] // 2, e[3] + e[5] // 2)
    env = {"DISPLAY": x.display, "PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"}

    def chooser():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Open Folder"], env=env,
                           capture_output=True, text=True)
        return r.stdout.split()[0] if r.stdout.split() else None
    win = wait_for(chooser, "the folder chooser window")
    subprocess.run(["xdotool", "windowfocus", "--sync", win], env=env, check=True)
    # The chooser's location field takes a typed path; Enter picks that folder.
    subprocess.run(["xdotool", "key", "--window", win, "ctrl+l"], env=env, check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", chosen + "/"], env=env, check=True)
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
    wait_for(lambda: chooser() is None, "the chooser to close")
    shot = k.settled("the new workspace")
    write_png(os.path.join(args.artifacts, "open-folder.png"), shot)
    k.close()
    doc = snapshot_doc(box)
    roots = [w.get("rootPath") for w in doc["windows"][0]["workspaces"]]
    assert chosen in roots, f"{chosen} not opened: {roots}"


CASES = {"palette": case_palette, "palette_live": case_palette_live, "bell": case_bell,
         "open_folder": case_open_folder}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
