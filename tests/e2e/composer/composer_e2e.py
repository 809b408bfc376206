#!/usr/bin/env python3
"""The chat composer of the real kolu under a private Xvfb, typed into with xdotool: Enter sends
(checked at the scripted model server), Shift+Enter breaks the line, "/" opens the command list
and Tab completes, Up brings back the last prompt, a prompt typed while a reply streams waits in
the queue card, and Stop ends the turn. Screenshots come straight from the X server."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("app", "shell", "sidebar", "agent"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
from app_e2e import Registry, run_cases, wait_for  # noqa: E402
from shell_e2e import write_png  # noqa: E402
from sidebar_e2e import Kolu  # noqa: E402
from agent_e2e import KEY, FakeModel, custom_endpoint  # noqa: E402


def field(k):
    return Registry(k.dump).value("composer-input")


def wait_field(k, want, what):
    wait_for(lambda: field(k) == want, f"{what} (the field holds {field(k)!r})")


def user_prompts(model):
    out = []
    for r in model.requests():
        try:
            body = json.loads(r.get("body", "")) if isinstance(r.get("body"), str) else r.get("body", {})
        except ValueError:
            continue
        users = [m for m in body.get("messages", []) if m.get("role") == "user"]
        if users:
            content = users[-1].get("content")
            if isinstance(content, list):
                content = "".join(p.get("text", "") for p in content if isinstance(p, dict))
            out.append(content)
    return out


def shot(k, args, name):
    k.park()
    write_png(os.path.join(args.artifacts, name + ".png"), k.settled("a still frame for " + name))


def clear(k):
    k.key("ctrl+a")
    k.key("BackSpace")
    wait_field(k, "", "the field to empty")


def case_keys_and_queue(args, x, box):
    model = FakeModel(box)
    try:
        proj = os.path.join(box.home, "proj")
        os.makedirs(os.path.join(proj, "src"), exist_ok=True)
        with open(os.path.join(proj, "src", "main.go"), "w", encoding="utf-8") as f:
            f.write("package main\n")
        with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"locale": "en", "agent": custom_endpoint(model)}, f)
        subprocess.run([os.environ["KOLU_E2E_VAULT_PUT"], box.data, "custom", KEY], env=box.env, check=True)
        k = Kolu(x, box, args.kolu, [proj])
        try:
            k.find("tb-chat", "the title bar")
            if "agent" not in k.elements():
                k.click("tb-chat")
            k.click("composer-input")
            k.find("composer-input", "the composer's focus", lambda e: e.get("focused"))

            # Shift+Enter breaks the line; Enter sends the prompt to the model.
            k.type("hello")
            k.key("shift+Return")
            k.type("world")
            wait_field(k, "hello\nworld", "the two lines")
            k.key("Return")
            wait_field(k, "", "the field to empty after the send")
            wait_for(lambda: "hello\nworld" in user_prompts(model), "the prompt at the model server")

            # "/" opens the command list; Tab completes the highlighted command.
            k.type("/he")
            k.find("slash-/help-0", "the /help row")
            shot(k, args, "composer-slash-list")
            k.key("Tab")
            wait_field(k, "/help ", "the completed command")
            k.gone("slash-/help-0")
            clear(k)

            # "@" offers the workspace's files, named relative to its folder.
            k.type("@mai")
            k.find("mention-src/main.go-0", "the workspace file offered")
            shot(k, args, "composer-mention-list")
            clear(k)

            # Up on the empty field brings back the last prompt.
            k.key("Up")
            wait_field(k, "hello\nworld", "the recalled prompt")
            clear(k)

            # While a reply streams, a prompt waits in the queue card; Stop ends the turn.
            k.type("stream slowly")
            k.key("Return")
            k.find("composer-stop", "the Stop button")
            k.type("after this")
            k.key("Return")
            # The row is keyed by the queue entry's ID, which the store assigns.
            wait_for(lambda: [key for key in k.elements() if key.startswith("queued-") and key.endswith("-0")],
                     "the queued prompt")
            shot(k, args, "composer-queued")
            k.click("composer-stop")
            k.find("composer-send", "the Send button after the stop")
            shot(k, args, "composer-stopped")
        finally:
            k.close()
    finally:
        model.close()


CASES = {"keys_and_queue": case_keys_and_queue}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
