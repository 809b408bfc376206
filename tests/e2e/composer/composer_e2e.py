#!/usr/bin/env python3
"""The chat composer of the real kolu under a private Xvfb, typed into with xdotool: Enter sends
(checked at the scripted model server), Shift+Enter breaks the line, "/" opens the command list
and Tab completes, Up brings back the last prompt, a prompt typed while a reply streams waits in
the queue card, and Stop ends the turn. An image dropped from a file manager (an XDND drag
source) or pasted from the clipboard (xclip) becomes a chip and reaches the model as an image
part. Screenshots come straight from the X server."""

import base64
import json
import os
import stat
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
            # The program appends its context block after a blank line.
            out.append(content.split("\n\n", 1)[0] if isinstance(content, str) else content)
    return out


def shot(k, args, name):
    k.park()
    write_png(os.path.join(args.artifacts, name + ".png"), k.settled("a still frame for " + name))


def clear(k):
    k.key("ctrl+a")
    k.key("BackSpace")
    wait_field(k, "", "the field to empty")


def image_urls(model):
    """The image URLs of the user messages in every request the model server received."""
    out = []
    for r in model.requests():
        try:
            body = json.loads(r.get("body", ""))
        except ValueError:
            continue
        for m in body.get("messages", []):
            if m.get("role") == "user" and isinstance(m.get("content"), list):
                out += [p["image_url"]["url"] for p in m["content"] if p.get("type") == "image_url"]
    return out


def start_chat(args, x, box, model):
    """kolu on a workspace with the chat pane open against the model server, the composer focused."""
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
    except BaseException:
        k.close()
        raise
    return k


def test_png(path):
    """A small PNG with a gradient, so its bytes are its own."""
    rows = [bytes(v for px in range(48) for v in (px * 5, y * 5, 200)) for y in range(32)]
    write_png(path, rows)
    with open(path, "rb") as f:
        return f.read()


def send_and_check_image(k, model, png_bytes, prompt):
    k.type(prompt)
    k.key("Return")
    wait_field(k, "", "the field to empty after the send")
    want = "data:image/png;base64," + base64.b64encode(png_bytes).decode()
    wait_for(lambda: want in image_urls(model), "the image part at the model server")
    wait_for(lambda: not chips(k), "the chips to leave with the send")


def chips(k):
    """The chip keys of the newest frame that shows the composer."""
    def read():
        elems = k.elements()
        if "composer-input" not in elems:
            return None  # not written yet, or caught mid-replace
        return [sorted(key for key, e in elems.items() if key.startswith("attach-") and e.get("role") == "chip")]
    return wait_for(read, "a frame with the composer")[0]


def case_keys_and_queue(args, x, box):
    model = FakeModel(box)
    try:
        k = start_chat(args, x, box, model)
        try:

            # Shift+Enter breaks the line; Enter sends the prompt to the model.
            k.type("hello")
            k.key("shift+Return")
            k.type("world")
            wait_field(k, "hello\nworld", "the two lines")
            k.key("Return")
            wait_field(k, "", "the field to empty after the send")
            wait_for(lambda: "hello\nworld" in user_prompts(model), "the prompt at the model server")

            # "/" alone lists every command: the rows keep their height and the list scrolls.
            k.type("/")
            k.find("slash-picker", "the command list")
            rows = sorted((e for key, e in k.elements().items() if key.startswith("slash-/")), key=lambda e: e["y"])
            assert len(rows) > 8, [r.get("label") for r in rows]
            for above, below in zip(rows, rows[1:]):
                assert below["y"] >= above["y"] + above["h"] - 1, (above, below)
                assert below["h"] == above["h"], (above, below)
            shot(k, args, "composer-slash-list-all")
            for _ in range(len(rows) - 1):
                k.key("Down")
            last = rows[-1]
            picker = k.find("slash-picker", "the command list")
            k.find(last["key"], "the last command scrolled into view",
                   lambda e: picker["y"] <= e["y"] and e["y"] + e["h"] <= picker["y"] + picker["h"] + 1)
            shot(k, args, "composer-slash-list-end")
            clear(k)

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


def case_drop_image(args, x, box):
    """A PNG dragged from a file manager onto the composer: a chip, then an image part at the model."""
    model = FakeModel(box)
    try:
        png = os.path.join(box.home, "dropped shot.png")
        png_bytes = test_png(png)
        k = start_chat(args, x, box, model)
        try:
            e = k.find("composer-input", "the composer")
            at = (k.pos[0] + int(e["x"] + e["w"] / 2), k.pos[1] + int(e["y"] + e["h"] / 2))
            drag = subprocess.run([os.environ["KOLU_E2E_XDND"], str(at[0]), str(at[1]), png],
                                  env={"DISPLAY": x.display, "PATH": os.environ["PATH"]},
                                  capture_output=True, text=True, timeout=60)
            assert drag.returncode == 0, (drag.stdout, drag.stderr)
            assert "finished accepted" in drag.stdout, drag.stdout
            k.find("attach-" + png, "the dropped image's chip")
            assert chips(k) == ["attach-" + png], chips(k)
            shot(k, args, "composer-image-chip-dropped")
            send_and_check_image(k, model, png_bytes, "what is in the dropped picture")
        finally:
            k.close()
    finally:
        model.close()


def clipboard_owner(x, mime, path):
    """xclip holding the file as the CLIPBOARD's only format, in the foreground until terminated."""
    env = {"DISPLAY": x.display, "PATH": os.environ["PATH"]}
    proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", mime, "-i", path], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def offered():
        # A request that reached the last owner as it went is never answered: ask again.
        try:
            r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=env,
                               capture_output=True, text=True, timeout=2)
        except subprocess.TimeoutExpired:
            return False
        return mime in r.stdout.split()
    wait_for(offered, "xclip to hold the clipboard as " + mime)
    return proc


def case_paste_image(args, x, box):
    """Ctrl+V with a PNG and no text on the clipboard: a chip of the saved image, then an image part
    at the model; with text on the clipboard Ctrl+V pastes the text and attaches nothing."""
    model = FakeModel(box)
    owner = None
    try:
        png = os.path.join(box.root, "copied.png")
        png_bytes = test_png(png)
        k = start_chat(args, x, box, model)
        try:
            owner = clipboard_owner(x, "image/png", png)
            k.key("ctrl+v")
            wait_for(lambda: chips(k), "the pasted image's chip")
            wait_field(k, "", "the field to stay empty")
            [chip] = chips(k)
            saved = chip[len("attach-"):]
            folder = os.path.join(box.cache, "kolu", "pasted-images")
            assert os.path.dirname(saved) == folder, saved
            with open(saved, "rb") as f:
                assert f.read() == png_bytes
            assert stat.S_IMODE(os.stat(saved).st_mode) == 0o600
            assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
            shot(k, args, "composer-image-chip-pasted")
            send_and_check_image(k, model, png_bytes, "what is in the pasted picture")

            owner.terminate()
            owner.wait(10)
            note = os.path.join(box.root, "note.txt")
            with open(note, "w", encoding="utf-8") as f:
                f.write("pasted words")
            owner = clipboard_owner(x, "UTF8_STRING", note)
            k.key("ctrl+v")
            wait_field(k, "pasted words", "the pasted text")
            assert not chips(k), chips(k)
        finally:
            k.close()
    finally:
        if owner:
            owner.terminate()
            owner.wait(10)
        model.close()


def keysyms(text):
    """The X key names that type text (letters, "/" and spaces)."""
    return ["slash" if c == "/" else "space" if c == " " else c for c in text]


def case_fast_enter_and_new(args, x, box):
    """Keys faster than frames: "/interrupt fastmarker" and Enter typed in one xdotool call with no
    delay send the line as typed (the command then sends "fastmarker"), never the suggestion the
    last frame's "/" list held. Then "/new" opens a second tab at once, its transcript empty, and the
    header's + opens a third and a fourth beside the chats in use."""
    model = FakeModel(box)
    try:
        k = start_chat(args, x, box, model)
        # One xdotool call with no delay: the keys and the Return reach the window before the next frame.
        k.xdo("key", "--delay", "0", *keysyms("/interrupt fastmarker"), "Return")
        wait_for(lambda: any(p.startswith("fastmarker") for p in user_prompts(model)),
                 "the prompt typed at full speed at the model server")
        assert not any(p.startswith("/status") for p in user_prompts(model)), user_prompts(model)
        wait_for(lambda: any(key.startswith("copy-msg-") for key in k.elements()), "the answer in the pane")
        def chat_tabs():  # the workbench's own tabs are "tab-pane-..."
            return [key for key, e in k.elements().items()
                    if key.startswith("tab-") and not key.startswith("tab-pane-") and e.get("role") == "tab"]
        assert len(chat_tabs()) == 1, chat_tabs()
        # "/new": Enter completes the command from the list, the second Enter runs it.
        k.xdo("key", "--delay", "0", *keysyms("/new"), "Return", "Return")

        def two_tabs():
            now = chat_tabs()
            return now if len(now) == 2 else None
        wait_for(two_tabs, "the second tab")
        k.find("empty-timeline", "the new tab's empty transcript")
        assert not any(key.startswith("copy-msg-") for key in k.elements()), "the old transcript is still shown"
        assert len(user_prompts(model)) == 1, user_prompts(model)  # "/new" reached no model
        shot(k, args, "composer-new-tab")
        # The header's + beside chats in use: one more empty chat per click, and it stays in view.
        for want in (3, 4):
            asked = len(user_prompts(model))
            # The keys are already in the new chat's composer, after "/new" and after the +.
            k.find("composer-input", "the composer's focus", lambda e: e.get("focused"))
            k.xdo("type", "--delay", "0", f"question {want}")
            k.xdo("key", "Return")
            wait_for(lambda: len(user_prompts(model)) == asked + 1, "the question at the model server")
            wait_for(lambda: any(key.startswith("copy-msg-") for key in k.elements()), "the answer in the pane")
            k.click("header-new-tab")
            wait_for(lambda: len(chat_tabs()) == want, f"{want} chat tabs")
            k.find("empty-timeline", "the new tab's empty transcript")
        plus = k.find("header-new-tab", "the header's +")
        header = k.find("chat-header", "the chat header")
        assert header["x"] <= plus["x"] and plus["x"] + plus["w"] <= header["x"] + header["w"] + 1, (plus, header)
        shot(k, args, "composer-four-tabs")
        k.close()
    finally:
        model.close()


CASES = {"keys_and_queue": case_keys_and_queue, "drop_image": case_drop_image, "paste_image": case_paste_image,
         "fast_enter_and_new": case_fast_enter_and_new}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
