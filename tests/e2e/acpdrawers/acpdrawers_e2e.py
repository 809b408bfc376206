#!/usr/bin/env python3
"""The chat pane's external-sessions, checkpoints and fleet drawers in the real kolu under a
private Xvfb, against the ACP test agent of the official SDK started from wrapper scripts named
like the agent programs kolu looks for on the PATH. Another tool's session left in the home folder
opens as a message of the chat; a chat turn over ACP changes a file, the checkpoints drawer lists
the turn and Rollback brings the file back on disk; the fleet drawer runs two agents on one task."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "chatpane"))
from chatpane_e2e import Kolu, open_pane, project, run_cases, shot, wait_for  # noqa: E402


def install_agents(box, *names):
    """Wrappers on the PATH that start the SDK test agent with the maker's extensions; false when
    the agent is not installed."""
    peers = os.environ.get("KOLU_E2E_PEERS", "")
    agent = os.path.join(peers, "acp_agent.mjs")
    if not os.path.exists(agent) or not os.path.isdir(os.path.join(peers, "node_modules")):
        print("skipped: the ACP test agent is not installed")
        return False
    bin_dir = os.path.join(box.root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in names:
        wrapper = os.path.join(bin_dir, name)
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec node {agent} --brisel \"$@\"\n")
        os.chmod(wrapper, 0o755)
    box.env["PATH"] = bin_dir + os.pathsep + box.env["PATH"]
    return True


class AgentKolu(Kolu):
    """kolu on a project with the chat on an ACP agent, and kvt against it."""

    def __init__(self, args, x, box):
        self.args = args
        self.folder = project(box)
        with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"appearance": "dark", "locale": "en",
                       "agent": {"defaultProvider": "acp", "defaultModel": "grok-acp"}}, f)
        super().__init__(x, box, args.kolu, [self.folder])
        wait_for(lambda: self.kvt("ping").returncode == 0, "the control API")

    def kvt(self, *cmd):
        return subprocess.run([self.args.kvt, *cmd], env=self.box.env, capture_output=True, text=True, timeout=60)

    def keys(self, prefix, suffix=""):
        return sorted(k for k in self.elements() if k.startswith(prefix) and k.endswith(suffix))

    def open_drawer(self, name):
        """A header drawer: its own button on a wide header, else the header's overflow menu."""
        if "header-" + name in self.elements():
            self.click("header-" + name)
        else:
            self.click("header-more")
            self.click("header-more-" + name)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def case_external_sessions(args, x, box):
    rollout = os.path.join(box.home, ".codex", "rollout.jsonl")
    os.makedirs(os.path.dirname(rollout))
    with open(rollout, "w", encoding="utf-8") as f:
        f.write('{"message":{"content":[{"text":"Add tests for the parser"}]}}\n')
    k = AgentKolu(args, x, box)
    try:
        open_pane(k)
        k.open_drawer("external")
        item = k.find("external-rollout", "the other tool's session in the drawer")
        assert item["label"] == "external:rollout", item
        shot(k, args, "chatpane-external-sessions-dark-en")
        k.click("external-rollout")
        k.gone("external-drawer")

        def opened():
            convs = json.loads(k.kvt("--json", "chat", "conversations").stdout or "{}").get("conversations", [])
            texts = [m.get("text", "") for c in convs for m in c.get("messages", []) if m.get("role") == "assistant"]
            return [t for t in texts if t.startswith("[codex] Add tests for the parser\n\n")]
        wait_for(opened, "the session as a message of the chat")
        shot(k, args, "chatpane-external-opened-dark-en")
        k.close()
    except BaseException:
        k.close()
        raise


def case_checkpoints(args, x, box):
    if not install_agents(box, "grok"):
        return
    k = AgentKolu(args, x, box)
    try:
        notes = os.path.join(k.folder, "notes.txt")
        with open(notes, "w", encoding="utf-8") as f:
            f.write("the user's notes\n")
        open_pane(k)
        sent = k.kvt("chat", "send", "edit notes.txt")
        assert sent.returncode == 0, sent.stderr
        wait_for(lambda: read(notes) == "edited in turn 1: notes.txt\n", "the agent's edit on disk")
        wait_for(lambda: k.kvt("--json", "chat", "status").stdout.find('"idle"') >= 0, "the turn to end")

        k.open_drawer("checkpoints")
        k.find("checkpoints-drawer", "the checkpoints drawer")
        rollback = wait_for(lambda: k.keys("acp-cp-", "-rewind"), "the turn's checkpoint in the drawer")
        assert len(rollback) == 1, rollback
        row = k.elements()[rollback[0][:-len("-rewind")]]
        assert row["label"] == "#1 edit notes.txt", row
        summary = k.find("acp-turn-summary", "the run receipt's summary")
        assert summary["label"] == "verdict: ready \u00b7 files: 1", summary
        shot(k, args, "chatpane-acp-checkpoints-dark-en")

        k.click(rollback[0])
        wait_for(lambda: read(notes) == "the user's notes\n", "Rollback to put the file back")
        k.gone(rollback[0])
        shot(k, args, "chatpane-acp-rolled-back-dark-en")
        k.close()
    except BaseException:
        k.close()
        raise


def quiet(k, key, seconds=1.0):
    """Waits until the element has kept its place for a while: a worker's progress grows its card,
    and the drawer, which sits on the composer, then moves every button up."""
    last, since = None, time.monotonic()

    def still():
        nonlocal last, since
        e = k.find(key)
        box = tuple(e[c] for c in ("x", "y", "w", "h"))
        if box != last:
            last, since = box, time.monotonic()
        return time.monotonic() - since >= seconds
    wait_for(still, key + " to keep its place", step=0.1)


def case_fleet(args, x, box):
    if not install_agents(box, "grok", "claude"):
        return
    k = AgentKolu(args, x, box)
    try:
        open_pane(k)
        k.open_drawer("fleet")
        k.find("fleet-drawer", "the fleet drawer")
        wait_for(lambda: k.keys("fleet-target-") == ["fleet-target-claude-1", "fleet-target-grok-0"],
                 "the two agents on the PATH as targets")
        k.click("fleet-prompt")
        k.type("steer-me")
        wait_for(lambda: (k.elements().get("fleet-prompt") or {}).get("value") == "steer-me", "the task in its field")
        k.click("fleet-launch")
        # Both workers run and wait for guidance: each shows its Steer and Stop buttons.
        for worker in ("grok-1", "claude-2"):
            k.find("fleet-stop:" + worker, "worker " + worker + " running")
        wait_for(lambda: k.keys("fleet-worker-") == ["fleet-worker-claude-2-1", "fleet-worker-grok-1-0"],
                 "both worker cards in preference order")
        shot(k, args, "chatpane-acp-fleet-running-dark-en")

        quiet(k, "fleet-drawer")
        k.click("fleet-steer-open:grok-1")
        k.find("fleet-steer-input:grok-1", "grok-1's steering field")
        quiet(k, "fleet-steer-input:grok-1")  # the box grew the drawer upwards
        k.click("fleet-steer-input:grok-1")
        k.type("take the left branch")
        # As a person would: send once the field shows the guidance.
        wait_for(lambda: (k.elements().get("fleet-steer-input:grok-1") or {}).get("value") == "take the left branch",
                 "the guidance in grok-1's steering field")
        k.click("fleet-steer-send:grok-1")
        k.gone("fleet-stop:grok-1")  # steered, it finished
        quiet(k, "fleet-drawer")
        k.click("fleet-stop:claude-2")
        k.gone("fleet-stop:claude-2")
        shot(k, args, "chatpane-acp-fleet-done-dark-en")
        k.close()
    except BaseException:
        k.close()
        raise


CASES = {"external_sessions": case_external_sessions, "checkpoints": case_checkpoints, "fleet": case_fleet}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
