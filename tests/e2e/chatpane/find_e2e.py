#!/usr/bin/env python3
"""Find in a long transcript of the real kolu under a private Xvfb: a conversation of 5,000
messages is written into the data folder's store, kolu shows it, and Ctrl+F with typed queries
(mixed case, Japanese) steps between the matches; each step brings its prompt into view."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from chatpane_e2e import open_pane, project, shot  # noqa: E402
from app_e2e import run_cases, wait_for  # noqa: E402
from sidebar_e2e import Kolu, write_settings  # noqa: E402

MESSAGES = 5000


def workspace_id(args, box):
    def current():
        r = subprocess.run([args.kvt, "--json", "workspace", "current"], env=box.env, capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            return None
        doc = json.loads(r.stdout)
        doc = doc.get("workspace", doc)
        return doc.get("id") or doc.get("ID") or doc.get("workspace_id")
    return wait_for(current, "the workspace's ID from kvt")


def counter(k):
    e = k.elements().get("chat-find-count")
    return e["label"] if e else None


def in_view(k, message_id):
    """The prompt's bubble is laid out inside the transcript's visible box."""
    e = k.elements().get("user-bubble-" + message_id)
    view = k.elements().get("chat-transcript")
    return e is not None and view is not None and e["y"] >= view["y"] - 1 and \
        e["y"] + e["h"] <= view["y"] + view["h"] + 1


def paste(k, box, text):
    """Text as an input method or another program hands it over: xdotool cannot type Japanese."""
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=box.env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    owner.stdin.write(text)
    owner.stdin.close()
    wait_for(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=box.env, capture_output=True,
                                    text=True).stdout == text, "xclip to own the clipboard")
    k.key("ctrl+v")
    return owner


def query(k, text, expect_count, box=None):
    k.key("ctrl+a")
    owner = paste(k, box, text) if box else None
    if not box:
        k.type(text)
    try:
        # The field holds the new query before its count is read: the old query may have had as many.
        wait_for(lambda: (k.elements().get("chat-find-input") or {}).get("value") == text, f"{text!r} in the field")
        # A new query keeps the current match number, held within the new count.
        label = wait_for(lambda: (counter(k) or "").endswith(f" of {expect_count}") and counter(k),
                         f"{expect_count} matches of {text!r}")
    finally:
        if owner:
            owner.terminate()
            owner.wait()
    return int(label.split()[0])


def case_find(args, x, box):
    folder = project(box)
    write_settings(box, appearance="dark", locale="en")
    k = Kolu(x, box, args.kolu, [folder])
    ws = workspace_id(args, box)
    k.close()
    seeded = subprocess.run([os.environ["KOLU_E2E_SEED_TRANSCRIPT"], box.data, ws, str(MESSAGES)],
                            env=box.env, capture_output=True, text=True, timeout=120, check=True)
    needles = seeded.stdout.split()
    assert len(needles) == 5, seeded.stdout

    k = Kolu(x, box, args.kolu, [folder])
    open_pane(k)
    wait_for(lambda: [key for key in k.elements() if key.startswith("user-bubble-")], "the transcript's rows")
    assert not in_view(k, needles[0]), "the oldest match should start out of view"
    k.click("composer-input")
    k.key("ctrl+f")
    k.find("chat-find-input", "the find field's focus", lambda e: e.get("focused"))

    # Letter case folds both ways: the stored text reads "NeedLe".
    for text in ("needle", "NEEDLE"):
        assert query(k, text, len(needles)) == 1
        wait_for(lambda: in_view(k, needles[0]), "the first match in view")
    for step in range(1, len(needles)):
        k.key("Return")
        wait_for(lambda: counter(k) == f"{step + 1} of {len(needles)}", f"match {step + 1}")
        wait_for(lambda: in_view(k, needles[step]), f"match {step + 1} in view")
    k.key("Return")  # past the last match, round to the first
    wait_for(lambda: counter(k) == f"1 of {len(needles)}", "the search to wrap round")
    wait_for(lambda: in_view(k, needles[0]), "the first match in view again")
    k.key("shift+Return")
    wait_for(lambda: counter(k) == f"{len(needles)} of {len(needles)}", "a step back to the last match")
    wait_for(lambda: in_view(k, needles[-1]), "the last match in view")

    assert query(k, "検索テスト", len(needles), box) == len(needles)  # held at the last match
    for _ in range(3):
        k.key("Return")
    wait_for(lambda: counter(k) == f"3 of {len(needles)}", "the third Japanese match")
    wait_for(lambda: in_view(k, needles[2]), "the third Japanese match in view")
    shot(k, args, "chatpane-find-5000-cjk-dark-en")

    k.key("ctrl+a")
    k.type("zzqx")
    wait_for(lambda: counter(k) == "No results", "no results for a word nobody wrote")
    k.key("Escape")
    k.gone("chat-find-bar")
    k.close()


CASES = {"find": case_find}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
