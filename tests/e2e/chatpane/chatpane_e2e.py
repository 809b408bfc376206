#!/usr/bin/env python3
"""The agent chat pane of the real kolu under a private Xvfb, driven with xdotool. Elements are
found through the automation registry kolu writes for tests (KOLU_TEST_AUTOMATION); screenshots
come straight from the X server."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "sidebar"))
from app_e2e import Sandbox, run_cases, wait_for  # noqa: E402
from shell_e2e import HEIGHT, WIDTH, luminance, pixel, write_png  # noqa: E402
from sidebar_e2e import Kolu, write_settings  # noqa: E402


def project(box):
    folder = os.path.join(box.home, "projects", "chat-demo")
    os.makedirs(folder, exist_ok=True)
    return folder


def open_pane(k):
    """Shows the agent column and waits for the pane's header."""
    k.find("tb-chat", "the title bar")  # the column's state is in the same frame's registry
    if "agent" not in k.elements():
        k.click("tb-chat")
    return k.find("chat-header", "the chat pane's header")


def shot(k, args, name):
    k.park()
    rows = k.settled("a still frame for " + name)
    write_png(os.path.join(args.artifacts, name + ".png"), rows)
    return rows


def case_screenshots(args, x, _box):
    """The empty pane in dark and light, English and Chinese: header, empty transcript."""
    seen = {}
    for appearance in ("dark", "light"):
        for locale in ("en", "zh-Hans"):
            box = Sandbox(x.display)
            try:
                write_settings(box, appearance=appearance, locale=locale)
                k = Kolu(x, box, args.kolu, [project(box)])
                header = open_pane(k)
                pane = k.find("agentchat-pane", "the pane")
                empty = k.find("empty-timeline", "the empty transcript")
                # The header sits on top of the pane, the empty view below it, both inside the column.
                assert header["y"] <= pane["y"] + 1 and header["w"] >= pane["w"] - 1, (header, pane)
                assert empty["y"] >= header["y"] + header["h"], (empty, header)
                assert pane["x"] + pane["w"] <= WIDTH + 1, pane
                name = f"chatpane-empty-{appearance}-{locale}"
                rows = shot(k, args, name)
                bg = pixel(rows, int(pane["x"] + pane["w"] / 2), int(empty["y"] + empty["h"] - 4))
                if appearance == "dark":
                    assert luminance(bg) < 70, f"{name}: pane {bg} is not dark"
                else:
                    assert luminance(bg) > 190, f"{name}: pane {bg} is not light"
                seen[name] = rows
                k.close()
            finally:
                box.close()
    assert seen["chatpane-empty-dark-en"] != seen["chatpane-empty-dark-zh-Hans"], "the language changed nothing"


CASES = {"screenshots": case_screenshots}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
