#!/usr/bin/env python3
"""The agent chat pane of the real kolu under a private Xvfb, driven with xdotool. Elements are
found through the automation registry kolu writes for tests (KOLU_TEST_AUTOMATION); screenshots
come straight from the X server."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "sidebar"))
sys.path.insert(0, os.path.join(HERE, "..", "agent"))
from agent_e2e import KEY, FakeModel, custom_endpoint  # noqa: E402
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


class ChatKolu(Kolu):
    """kolu on a workspace with the chat on the scripted model server, and kvt against it."""

    def __init__(self, args, x, box, model, appearance="dark", locale="en", **agent):
        self.args = args
        folder = project(box)
        with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"appearance": appearance, "locale": locale, "agent": custom_endpoint(model, **agent)}, f)
        subprocess.run([os.environ["KOLU_E2E_VAULT_PUT"], box.data, "custom", KEY], env=box.env, check=True)
        super().__init__(x, box, args.kolu, [folder])
        self.folder = folder
        wait_for(lambda: self.kvt("ping").returncode == 0, "the control API")

    def kvt(self, *cmd):
        return subprocess.run([self.args.kvt, *cmd], env=self.box.env, capture_output=True, text=True, timeout=60)

    def keys(self, prefix):
        return sorted(k for k in self.elements() if k.startswith(prefix))


def case_conversation(args, x, box):
    """A prompt sent with kvt shows in the pane and its answer streams in; the write tool's card
    waits with its approval buttons and "Allow once" clicked in the pane lets it run; each answer
    shows the diff of its own write; a failing model shows the error banner with Retry."""
    model = FakeModel(box)
    try:
        k = ChatKolu(args, x, box, model, confirmDangerousTool=True)
        open_pane(k)
        sent = k.kvt("chat", "send", "please write notes.txt containing hello from the agent")
        assert sent.returncode == 0, sent.stderr
        wait_for(lambda: k.keys("user-bubble-"), "the prompt in the pane")
        approve = wait_for(lambda: k.keys("approve-once-"), "the tool card's approval buttons")
        shot(k, args, "chatpane-approval-dark-en")
        assert not os.path.exists(os.path.join(k.folder, "notes.txt"))
        k.click(approve[0])
        wait_for(lambda: os.path.exists(os.path.join(k.folder, "notes.txt")), "the approved write")
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")
        wait_for(lambda: k.keys("copy-msg-"), "the finished answer's actions")
        shot(k, args, "chatpane-answer-dark-en")
        # The answer shows the written file as an inline diff card with its added line.
        def named(e):
            return e.get("label", "") in ("notes.txt", os.path.join(k.folder, "notes.txt"))
        card = wait_for(lambda: [key for key, e in k.elements().items() if key.startswith("diff-open-") and named(e)],
                        "the inline diff card of notes.txt")
        wait_for(lambda: [key for key, e in k.elements().items() if key.startswith("diffline-")
                          and "notes.txt-0-" in key and "hello from the agent" in e.get("label", "")],
                 "the diff card's added line")
        k.find(card[0], "the diff card's file button")
        shot(k, args, "chatpane-inline-diff-dark-en")
        # A second answer's write shows under that answer, and the first answer keeps its own card.
        sent = k.kvt("chat", "send", "please write more.txt containing the second answer")
        assert sent.returncode == 0, sent.stderr
        approve = wait_for(lambda: k.keys("approve-once-"), "the second write's approval buttons")
        k.click(approve[0])
        wait_for(lambda: os.path.exists(os.path.join(k.folder, "more.txt")), "the second approved write")
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the second turn to end")

        def card_owners():
            owners = {}
            for key in k.elements():
                if key.startswith("diff-open-"):
                    message, _, path = key[len("diff-open-"):].partition(":diff:")
                    owners[os.path.basename(path)] = message
            return owners if {"notes.txt", "more.txt"} <= owners.keys() else None
        owners = wait_for(card_owners, "the diff cards of both answers")
        assert owners["notes.txt"] != owners["more.txt"], owners
        shot(k, args, "chatpane-two-answers-diffs-dark-en")
        # The model server goes away: the next turn fails and the banner offers Retry.
        model.close()
        sent = k.kvt("chat", "send", "hello again")
        assert sent.returncode == 0, sent.stderr
        banner = wait_for(lambda: k.keys("error-banner-"), "the error banner")
        assert k.keys("retry:"), k.keys("retry")
        label = k.elements()[banner[0]]["label"]
        # A plain sentence, never a catalogue key or a raw transport error.
        assert " " in label and not label.startswith("agentchat.") and "dial tcp" not in label, label
        shot(k, args, "chatpane-error-dark-en")
        k.close()
    finally:
        model.close()


def case_acp_permission(args, x, box):
    """Provider "acp": the ACP test agent's permission request shows as the approval card on its
    tool row, and "Allow once" clicked in the pane answers it (no kvt chat approve)."""
    peers = os.environ["KOLU_E2E_PEERS"]
    agent = os.path.join(peers, "acp_agent.mjs")
    if not os.path.exists(agent) or not os.path.isdir(os.path.join(peers, "node_modules")):
        print("skipped: the ACP test agent is not installed")
        return
    bin_dir = os.path.join(box.root, "bin")
    os.makedirs(bin_dir)
    wrapper = os.path.join(bin_dir, "claude")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec node {agent}\n")
    os.chmod(wrapper, 0o755)
    box.env["PATH"] = bin_dir + os.pathsep + box.env["PATH"]
    folder = project(box)
    with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"appearance": "dark", "locale": "en",
                   "agent": {"defaultProvider": "acp", "defaultModel": "claude-acp", "confirmDangerousTool": True}}, f)
    k = Kolu(x, box, args.kolu, [folder])
    try:
        def kvt(*cmd):
            return subprocess.run([args.kvt, *cmd], env=box.env, capture_output=True, text=True, timeout=60)
        wait_for(lambda: kvt("ping").returncode == 0, "the control API")
        open_pane(k)
        assert kvt("chat", "send", "hi agent").returncode == 0
        approve = wait_for(lambda: sorted(key for key in k.elements() if key.startswith("approve-once-")),
                           "the approval card of the agent's permission request")
        shot(k, args, "chatpane-acp-permission-dark-en")
        k.click(approve[0])

        def answered():
            convs = json.loads(kvt("--json", "chat", "conversations").stdout or "{}").get("conversations", [])
            texts = [m.get("text", "") for c in convs for m in c.get("messages", []) if m.get("role") == "assistant"]
            return texts if texts and "[selected:yes-once]" in texts[-1] else None
        wait_for(answered, "the agent's answer after the click")
        wait_for(lambda: not any(key.startswith("approve-once-") for key in k.elements()), "the card to go")
        k.close()
    except BaseException:
        k.close()
        raise


def case_settings_apply(args, x, box):
    """"Confirm dangerous tools" switched on in the Settings window holds for the next write at once:
    the first write runs unasked, after the switch the next one waits for its approval card."""
    model = FakeModel(box)
    try:
        k = ChatKolu(args, x, box, model, confirmDangerousTool=False)
        open_pane(k)
        assert k.kvt("chat", "send", "please write first.txt containing one").returncode == 0
        wait_for(lambda: os.path.exists(os.path.join(k.folder, "first.txt")), "the unasked write")
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")
        k.xdo("key", "--clearmodifiers", "ctrl+comma")
        k.find("settings.page.title", "the settings window")
        k.click("settings.nav.agent")
        k.click("settings.agent.confirm")
        wait_for(lambda: json.load(open(os.path.join(box.data, "settings.json"), encoding="utf-8"))
                 .get("agent", {}).get("confirmDangerousTool") is True, "the switch saved")
        k.click("settings.close")
        wait_for(lambda: "settings.page.title" not in k.elements(), "the settings window to close")
        assert k.kvt("chat", "send", "please write second.txt containing two").returncode == 0
        approve = wait_for(lambda: k.keys("approve-once-"), "the approval card, without a restart")
        assert not os.path.exists(os.path.join(k.folder, "second.txt"))
        # The custom endpoint's turn has its live status pill, waiting on the user.
        pill = k.find("live-status-pill", "the live status pill",
                      lambda e: e.get("label", "").startswith("Waiting for permission"))
        assert "write_file" in pill["label"], pill
        shot(k, args, "chatpane-settings-applied-dark-en")
        k.click(approve[0])
        wait_for(lambda: os.path.exists(os.path.join(k.folder, "second.txt")), "the approved write")
        k.close()
    finally:
        model.close()


def case_default_locale(args, x, box):
    """No locale in the settings: the failed turn's banner speaks the language of the rest of the
    window (the default, Simplified Chinese), not a second one."""
    settings = {"agent": {"defaultProvider": "custom", "defaultModel": "fake", "customModels": [
        {"provider": "custom", "modelId": "fake", "baseURL": "http://127.0.0.1:9", "enabled": True}]}}
    with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)
    subprocess.run([os.environ["KOLU_E2E_VAULT_PUT"], box.data, "custom", KEY], env=box.env, check=True)
    k = Kolu(x, box, args.kolu, [project(box)])
    open_pane(k)
    k.click("composer-input")
    k.find("composer-input", "the composer's focus", lambda e: e.get("focused"))
    k.xdo("type", "--delay", "0", "hello")
    k.xdo("key", "Return")
    banner = wait_for(lambda: next((e for key, e in k.elements().items() if key.startswith("error-banner-")), None),
                      "the error banner of the failed turn")

    def chinese(text):
        return any("\u4e00" <= ch <= "\u9fff" for ch in text)
    assert chinese(banner["label"]), banner
    retry = next(e for key, e in k.elements().items() if key.startswith("retry:"))
    assert chinese(retry["label"]), retry
    shot(k, args, "chatpane-default-locale-error")
    k.close()


def case_plugin_tab(args, x, box):
    """A plug-in tab opened from the header's launcher, in English and Chinese: its toolbar, its
    state and the way back to the native chat."""
    for locale in ("en", "zh-Hans"):
        write_settings(box, appearance="dark", locale=locale)
        k = Kolu(x, box, args.kolu, [project(box)])
        open_pane(k)
        k.click("header-plugin-dropdown")
        k.click("plugin-open-codex")
        view = k.find("plugin-tab-view", "the plug-in tab's view")
        pane = k.find("agentchat-pane", "the pane")
        toolbar, card = k.find("plugin-toolbar"), k.find("plugin-card", "the launch-state card")
        assert "empty-timeline" not in k.elements(), "the conversation shows under a plug-in tab"
        assert view["x"] >= pane["x"] - 1 and view["x"] + view["w"] <= pane["x"] + pane["w"] + 1, (view, pane)
        assert toolbar["y"] <= card["y"] and card["w"] <= 421, (toolbar, card)
        for action in ("plugin:new-session", "plugin:reload", "plugin:popout", "plugin:back-native", "plugin:close",
                       "plugin:start", "plugin:use-native", "plugin:terminal"):
            e = k.find(action)
            # Every button lies inside the pane, none clipped at its right edge.
            assert e["x"] + e["w"] <= pane["x"] + pane["w"] + 1, (action, e, pane)
        shot(k, args, "chatpane-plugin-tab-" + locale)
        k.click("plugin:back-native")
        k.find("empty-timeline", "the native chat back")
        assert "plugin-tab-codex" in k.elements(), "going back closed the plug-in tab"
        k.click("plugin-tab-close-codex")
        k.gone("plugin-tab-codex")
        k.close()


def case_changes(args, x, box):
    """A turn that rewrites a file lists it in the changes drawer; Drop puts the old text back on
    disk, and Keep of a later turn's file leaves it as the agent wrote it."""
    model = FakeModel(box)
    try:
        k = ChatKolu(args, x, box, model)
        notes = os.path.join(k.folder, "notes.txt")
        with open(notes, "w", encoding="utf-8") as f:
            f.write("the user's notes\n")
        open_pane(k)
        sent = k.kvt("chat", "send", "please write notes.txt containing hello from the agent")
        assert sent.returncode == 0, sent.stderr
        k.click(wait_for(lambda: k.keys("approve-once-"), "the write's approval buttons")[0])
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")
        drop = wait_for(lambda: [key for key in k.keys("drop-file:") if key.endswith("notes.txt")],
                        "the changed file in the changes drawer")
        with open(notes, encoding="utf-8") as f:
            assert "hello from the agent" in f.read()
        shot(k, args, "chatpane-changes-drawer-dark-en")
        k.click(drop[0])
        wait_for(lambda: open(notes, encoding="utf-8").read() == "the user's notes\n", "Drop to restore the file")
        k.gone(drop[0])
        sent = k.kvt("chat", "send", "please write more.txt containing the second answer")
        assert sent.returncode == 0, sent.stderr
        k.click(wait_for(lambda: k.keys("approve-once-"), "the second write's approval buttons")[0])
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the second turn to end")
        keep = wait_for(lambda: [key for key in k.keys("keep-file:") if key.endswith("more.txt")],
                        "the second file in the drawer")
        k.click(keep[0])
        k.gone(keep[0])
        with open(os.path.join(k.folder, "more.txt"), encoding="utf-8") as f:
            assert "the second answer" in f.read()
        shot(k, args, "chatpane-changes-kept-dark-en")
        k.close()
    finally:
        model.close()


def git(folder, *cmd):
    return subprocess.run(["git", "-C", folder, *cmd], capture_output=True, text=True, check=True).stdout


def case_review(args, x, box):
    """One turn edits two files of a git repository: the changes drawer lists both and the answer
    shows their inline diffs; rejecting one hunk of an inline diff takes exactly that hunk off the
    disk, Keep stages the file in git and Drop puts the other file's committed text back."""
    folder = project(box)
    alpha_before = "".join(f"alpha line {i}\n" for i in range(1, 21))
    alpha_agent = alpha_before.replace("alpha line 2\n", "alpha line 2 by the agent\n").replace(
        "alpha line 19\n", "alpha line 19 by the agent\n")
    beta_before, beta_agent = "beta one\nbeta two\n", "beta one\nbeta two by the agent\n"
    for name, text in (("alpha.txt", alpha_before), ("beta.txt", beta_before)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    git(folder, "init", "-q", "-b", "main")
    git(folder, "-c", "user.email=e2e@example.com", "-c", "user.name=e2e", "add", "-A")
    git(folder, "-c", "user.email=e2e@example.com", "-c", "user.name=e2e", "commit", "-q", "-m", "start")
    model = FakeModel(box)

    def read(name):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return f.read()
    try:
        k = ChatKolu(args, x, box, model, confirmDangerousTool=False)
        open_pane(k)
        calls = [{"tool": "write_file", "args": {"path": "alpha.txt", "content": alpha_agent}},
                 {"tool": "write_file", "args": {"path": "beta.txt", "content": beta_agent}}]
        sent = k.kvt("chat", "send", "please call all " + json.dumps(calls))
        assert sent.returncode == 0, sent.stderr
        wait_for(lambda: read("alpha.txt") == alpha_agent and read("beta.txt") == beta_agent, "both writes")
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")

        def drawer(action, name):
            return [key for key in k.keys(action + ":") if key.endswith("/" + name)]
        wait_for(lambda: drawer("keep-file", "alpha.txt") and drawer("keep-file", "beta.txt"),
                 "both files in the changes drawer")

        def hunk_buttons(name):
            return sorted(key for key in k.keys("reject-hunk-") if ("-" + name + "-") in key)
        wait_for(lambda: len(hunk_buttons("alpha.txt")) == 2 and hunk_buttons("beta.txt"),
                 "the inline diffs of both files with alpha.txt's two hunks")
        shot(k, args, "chatpane-review-two-files-dark-en")

        # Rejecting alpha.txt's first hunk: line 2 comes back, line 19 stays as the agent wrote it.
        k.click(hunk_buttons("alpha.txt")[0])
        one_left = alpha_before.replace("alpha line 19\n", "alpha line 19 by the agent\n")
        wait_for(lambda: read("alpha.txt") == one_left, "the rejected hunk off the disk")
        wait_for(lambda: len(hunk_buttons("alpha.txt")) == 1, "the inline diff down to the remaining hunk")
        shot(k, args, "chatpane-review-hunk-rejected-dark-en")

        k.click(drawer("keep-file", "alpha.txt")[0])
        wait_for(lambda: git(folder, "diff", "--cached", "--name-only") == "alpha.txt\n", "alpha.txt staged")
        assert read("alpha.txt") == one_left
        k.click(drawer("drop-file", "beta.txt")[0])
        wait_for(lambda: read("beta.txt") == beta_before, "Drop to restore beta.txt")
        wait_for(lambda: not drawer("keep-file", "alpha.txt") and not drawer("keep-file", "beta.txt"),
                 "the drawer to empty")
        assert git(folder, "diff", "--cached", "--name-only") == "alpha.txt\n"
        shot(k, args, "chatpane-review-settled-dark-en")
        k.close()
    finally:
        model.close()


def case_rewind_hand_edit(args, x, box):
    """One turn edits one file twice: the changes drawer shows it once with the turn's total. The
    user then edits the file by hand; "/rewind" typed in the composer asks first and names the
    file, Cancel leaves the hand edit, and Rewind puts back what was there before the agent."""
    folder = project(box)
    path = os.path.join(folder, "notes.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write("first line\nsecond line\n")
    model = FakeModel(box)

    def read():
        with open(path, encoding="utf-8") as f:
            return f.read()
    try:
        k = ChatKolu(args, x, box, model, confirmDangerousTool=False)
        open_pane(k)
        calls = [{"tool": "write_file", "args": {"path": "notes.txt", "content": "FIRST line\nsecond line\n"}},
                 {"tool": "write_file", "args": {"path": "notes.txt", "content": "FIRST line\nSECOND line\n"}}]
        sent = k.kvt("chat", "send", "please call all " + json.dumps(calls))
        assert sent.returncode == 0, sent.stderr
        wait_for(lambda: read() == "FIRST line\nSECOND line\n", "both writes")
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")
        rows = wait_for(lambda: [key for key in k.keys("keep-file:") if key.endswith("/notes.txt")] or None,
                        "notes.txt in the changes drawer")
        assert len(rows) == 1, ("a row per edit call", k.keys("keep-file:"))
        # The turn's end is told before the UI thread has folded the last edit into the row.
        def counts():
            return [e.get("label") for key, e in k.elements().items()
                    if key.startswith("change-counts:") and key.endswith("/notes.txt")]
        try:
            wait_for(lambda: counts() == ["+2 -2"], "the row's counts to total both edits")
        except AssertionError:
            raise AssertionError(f"the row's counts: {counts()}")
        shot(k, args, "chatpane-rewind-one-row-dark-en")

        with open(path, "w", encoding="utf-8") as f:
            f.write("FIRST line\nSECOND line\nmy own line\n")
        k.click("composer-input")
        k.type("/rewind")
        k.key("Tab")
        k.key("Return")
        body = wait_for(lambda: (k.elements().get("confirm-rewind-body") or {}).get("label") or None,
                        "the rewind dialog")
        assert "notes.txt" in body, body
        shot(k, args, "chatpane-rewind-asks-dark-en")
        assert read().endswith("my own line\n"), "the file changed before the answer"
        k.click("confirm-rewind-cancel")
        wait_for(lambda: "confirm-rewind-body" not in k.elements(), "the dialog to close")
        assert read().endswith("my own line\n"), "Cancel overwrote the hand edit"

        k.click("composer-input")
        k.type("/rewind")
        k.key("Tab")
        k.key("Return")
        k.find("confirm-rewind-confirm", "the rewind dialog again")
        k.click("confirm-rewind-confirm")
        wait_for(lambda: read() == "first line\nsecond line\n", "the text from before the agent")
        shot(k, args, "chatpane-rewind-done-dark-en")
        k.close()
    finally:
        model.close()


def case_interrupted(args, x, box):
    """Answers whose stream breaks off (the connection cut mid-body, a torn event line with no
    "[DONE]") keep their text and say in the transcript that they are interrupted, with the reason
    and Retry; Retry runs the prompt again."""
    model = FakeModel(box)
    try:
        k = ChatKolu(args, x, box, model)
        open_pane(k)
        for script in ("stream cut", "stream torn"):
            sent = k.kvt("chat", "send", script)
            assert sent.returncode == 0, sent.stderr
            wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")
            banner = wait_for(lambda: [e for key, e in k.elements().items() if key.startswith("error-banner-")
                                       and e.get("label", "").startswith("Interrupted")] or None,
                              "the interrupted banner of " + script)
            label = banner[-1]["label"]
            assert " \u00b7 " in label, ("no reason", label)
            wait_for(lambda: k.keys("retry:"), "the Retry button")
            shot(k, args, "chatpane-interrupted-" + script.split()[1] + "-dark-en")
        before = len(model.requests())
        k.click(k.keys("retry:")[-1])
        wait_for(lambda: len(model.requests()) > before, "Retry to ask the model again")
        k.close()
    finally:
        model.close()


def case_command_approval(args, x, box):
    """A command the gate holds waits on its tool card with the approval buttons, like a write:
    a read-only one ("ls", which runs in the side-by-side batch) and one that changes things."""
    model = FakeModel(box)
    try:
        k = ChatKolu(args, x, box, model, confirmDangerousTool=True)
        open_pane(k)
        for command, made in (("ls", None), ("touch made-by-agent.txt", "made-by-agent.txt")):
            sent = k.kvt("chat", "send", "please run: " + command)
            assert sent.returncode == 0, sent.stderr
            approve = wait_for(lambda: k.keys("approve-once-"), "the approval card of " + command)
            shot(k, args, "chatpane-command-approval-" + command.split()[0] + "-dark-en")
            k.click(approve[0])
            wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")
            if made:
                assert os.path.exists(os.path.join(k.folder, made)), "the approved command did not run"
        k.close()
    finally:
        model.close()


def case_ping_while_streaming(args, x, box):
    """The control API answers while an answer streams into the open pane: whole kvt pings, one
    after another, each return, and the stream is still running after them. The times are printed
    as a figure for the note, not checked (a loaded machine says little about speed)."""
    model = FakeModel(box)
    try:
        k = ChatKolu(args, x, box, model)
        open_pane(k)
        sent = k.kvt("chat", "send", "stream long 3000")
        assert sent.returncode == 0, sent.stderr
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') < 0 or None, "the stream to start")
        wait_for(lambda: model.requests() or None, "the model to be asked")
        times = []
        for _ in range(20):
            started = time.monotonic()
            ping = k.kvt("ping")
            times.append((time.monotonic() - started) * 1000)
            assert ping.returncode == 0, ping.stderr
        assert k.kvt("--json", "chat", "status").stdout.find('"idle"') < 0, "the stream ended before the pings"
        times.sort()
        print(f"kvt ping while streaming: median {times[len(times) // 2]:.1f} ms, max {times[-1]:.1f} ms")
        shot(k, args, "chatpane-ping-while-streaming-dark-en")
        k.close()
    finally:
        model.close()


CASES = {"screenshots": case_screenshots, "conversation": case_conversation, "changes": case_changes, "acp_permission": case_acp_permission,
         "settings_apply": case_settings_apply, "default_locale": case_default_locale, "plugin_tab": case_plugin_tab,
         "review": case_review, "rewind_hand_edit": case_rewind_hand_edit,
         "interrupted": case_interrupted, "command_approval": case_command_approval,
         "ping_while_streaming": case_ping_while_streaming}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))  # only the conversation case talks to kvt
