#!/usr/bin/env python3
"""End-to-end cases of the agent chat: the real kolu under a private Xvfb with a workspace,
kvt's chat commands from outside, a scripted OpenAI-style model server on 127.0.0.1 configured
as a custom endpoint whose key sits in the vault, and the ACP test agent."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from app_e2e import DEADLINE, run_cases, start, stop, wait_first_frame, wait_for  # noqa: E402

KEY = "sk-e2e-secret"


class FakeModel:
    def __init__(self, box):
        self.log = os.path.join(box.root, "model-requests.jsonl")
        self.proc = subprocess.Popen([os.environ["KOLU_E2E_FAKEMODEL"], "--log", self.log],
                                     stdout=subprocess.PIPE, text=True)
        self.base = self.proc.stdout.readline().strip()
        assert self.base.startswith("http://127.0.0.1:"), self.base

    def requests(self):
        """The requests logged so far. A long line (an image) reaches the file in parts: the one
        still being written, past the last newline, waits for a later read."""
        try:
            with open(self.log, "rb") as f:
                whole = f.read().split(b"\n")[:-1]
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in whole if line.strip()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Chat:
    """A kolu with a workspace folder and the chat configured, and kvt against it."""

    def __init__(self, a, box, settings, vault=True):
        self.a, self.box = a, box
        self.proj = os.path.join(box.home, "proj")
        os.makedirs(self.proj, exist_ok=True)
        with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"agent": settings}, f)
        if vault:
            subprocess.run([os.environ["KOLU_E2E_VAULT_PUT"], box.data, "custom", KEY], env=box.env, check=True)
        # Tools the agent runs find kvt on the PATH, as a user's shell would.
        box.env["PATH"] = os.path.dirname(os.path.abspath(a.kvt)) + os.pathsep + box.env.get("PATH", "")
        self.proc = None

    def start(self):
        self.proc = start(self.a.kolu, self.box, cwd=self.proj)
        wait_first_frame(self.proc, self.box)
        wait_for(lambda: self.kvt("ping").returncode == 0, "the control API")

    def kvt(self, *args, timeout=DEADLINE):
        return subprocess.run([self.a.kvt, *args], env=self.box.env, capture_output=True, text=True,
                              timeout=timeout)

    def kvt_json(self, *args):
        r = self.kvt("--json", *args)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
        return json.loads(r.stdout)

    def send_wait(self, text):
        return subprocess.Popen([self.a.kvt, "chat", "send", "--wait", "--timeout", "120s", text],
                                env=self.box.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def status(self):
        return self.kvt_json("chat", "status")

    def messages(self):
        convs = self.kvt_json("chat", "conversations")["conversations"]
        return [m for c in convs for m in c["messages"]]

    def transcripts(self):
        """The messages on disk as the store reads them back: a later line of a message replaces
        it, a text-tail record ["append", id, content, reasoning] adds to it, a torn line is skipped."""
        folder = os.path.join(self.box.data, "agent-chat-transcripts")
        out = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            messages, index = [], {}
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        record = json.loads(line) if line.strip() else None
                    except ValueError:
                        continue
                    if isinstance(record, list):
                        if len(record) == 4 and record[0] == "append" and record[1] in index:
                            m = messages[index[record[1]]]
                            m["content"] = (m.get("content") or "") + record[2]
                            m["reasoning"] = (m.get("reasoning") or "") + record[3]
                    elif isinstance(record, dict):
                        if record.get("id") in index:
                            messages[index[record["id"]]] = record
                        else:
                            if record.get("id"):
                                index[record["id"]] = len(messages)
                            messages.append(record)
            out += messages
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            code, out, err = stop(self.proc)
            assert code == 0, (code, err)


def custom_endpoint(model, **extra):
    s = {"defaultProvider": "custom", "defaultModel": "fake", "confirmDangerousTool": True,
         "autoVerifyEnabled": False, "preKeepLintEnabled": False,
         "customModels": [{"provider": "custom", "modelId": "fake", "baseURL": model.base, "enabled": True}]}
    s.update(extra)
    return s


def saved_workspace_ids(box):
    """The workspace IDs in the session file now; none while it is not there."""
    path = os.path.join(box.data, "session-snapshot-v1.json")
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        return []
    return [ws.get("id") for w in doc.get("windows") or [] for ws in w.get("workspaces") or []]


# A change is saved within seconds; this stays well below the 30 s of the periodic save, which
# would otherwise hide a missing one.
SAVED_SOON = 15.0


def kill(chat):
    chat.proc.send_signal(signal.SIGKILL)
    chat.proc.wait(DEADLINE)


def finish(proc):
    out, err = proc.communicate(timeout=DEADLINE * 2)
    assert proc.returncode == 0, (proc.returncode, out, err)
    return out


def case_write_approve_queue(a, x, box):
    """A turn streams, its write waits for approval, kvt approves from outside, the file is
    written; a prompt sent meanwhile is queued and runs next; status shows the finished turn."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    try:
        chat.start()
        waiting = chat.send_wait("please write notes.txt containing hello from the agent")
        wait_for(lambda: chat.status().get("pending_confirmation"), "the write to wait for approval")
        assert chat.status()["phase"] == "running"
        assert not os.path.exists(os.path.join(chat.proj, "notes.txt"))
        queued = chat.kvt_json("chat", "send", "hello again")
        assert queued["accepted"] is True, queued

        approved = chat.kvt_json("chat", "approve")
        assert approved["ok"] is True and approved["status"] == "approved", approved
        finish(waiting)
        with open(os.path.join(chat.proj, "notes.txt"), encoding="utf-8") as f:
            got = f.read()
            assert got == "hello from the agent", repr(got)
        st = chat.status()
        assert st["phase"] == "idle" and not st["pending_confirmation"], st
        texts = [(m["role"], m["text"]) for m in chat.messages()]
        users = [t for r, t in texts if r == "user"]
        assert users[-2:] == ["please write notes.txt containing hello from the agent", "hello again"], texts
        assert texts[-1] == ("assistant", "Hello from the fake model."), texts
        assert any(r == "assistant" and "Done." in t for r, t in texts), texts
        # The key went to the loopback endpoint, and only there.
        auth = {r["authorization"] for r in model.requests()}
        assert auth == {"Bearer " + KEY}, auth
        # A second answer to the same approval finds nothing.
        again = chat.kvt_json("chat", "approve")
        assert again["ok"] is False, again
    finally:
        chat.stop()
        model.close()


def case_cancel_then_prompt(a, x, box):
    """kvt chat cancel stops a long streaming turn; the next prompt runs."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    try:
        chat.start()
        chat.kvt_json("chat", "send", "stream slowly please")
        wait_for(lambda: chat.status()["phase"] == "running", "the turn to run")
        wait_for(lambda: len(model.requests()) >= 1, "the model request")
        cancelled = chat.kvt_json("chat", "cancel")
        assert cancelled["status"] == "cancelled", cancelled
        wait_for(lambda: chat.status()["phase"] == "idle", "the turn to stop")
        finish(chat.send_wait("hello there"))
        texts = [(m["role"], m["text"]) for m in chat.messages()]
        assert texts[-1] == ("assistant", "Hello from the fake model."), texts
        states = {m["id"]: m.get("state") for m in chat.transcripts()}
        assert "interrupted" in states.values() or "failed" in states.values(), states
    finally:
        chat.stop()
        model.close()


def case_tool_cannot_approve(a, x, box):
    """A command the agent runs cannot answer approvals: its kvt chat approve is refused."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    try:
        chat.start()
        waiting = chat.send_wait("please run: kvt --json chat approve; echo exit=$?")
        wait_for(lambda: chat.status().get("pending_confirmation"), "the command to wait for approval")
        assert chat.kvt_json("chat", "approve")["ok"] is True
        finish(waiting)
        tools = [t for m in chat.transcripts() for t in (m.get("toolEvents") or [])]
        outputs = " ".join(t.get("output", "") for t in tools if t.get("name") == "run_command")
        assert "exit=1" in outputs, outputs
        assert "approvals cannot come from an agent's tools" in outputs, outputs
    finally:
        chat.stop()
        model.close()


def case_acp_agent(a, x, box):
    """Provider "acp": the ACP test agent on the PATH runs the turn; its permission request is
    answered by kvt chat approve from outside."""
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
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    chat = Chat(a, box, {"defaultProvider": "acp", "defaultModel": "claude-acp", "confirmDangerousTool": True},
                vault=False)
    box.env["PATH"] = bin_dir + os.pathsep + box.env["PATH"]
    try:
        chat.start()
        waiting = chat.send_wait("hi agent")
        wait_for(lambda: chat.status().get("pending_confirmation"), "the agent's permission request")
        assert chat.kvt_json("chat", "approve")["ok"] is True
        finish(waiting)
        answers = [m["text"] for m in chat.messages() if m["role"] == "assistant"]
        assert answers and "[selected:yes-once]" in answers[-1], answers
        assert answers[-1].startswith("Hello you said:"), answers
        assert chat.status()["phase"] == "idle"
    finally:
        chat.stop()


def case_kill_during_stream(a, x, box):
    """kill -9 while a reply streams: the next start shows the turn interrupted with what was
    written before, and a new prompt runs."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    try:
        chat.start()
        opened = chat.kvt_json("workspace", "list")["selected"]
        # The workspace opened at start is saved within seconds, so it (and its chats) come
        # back under the same ID after the kill.
        wait_for(lambda: opened in saved_workspace_ids(box), "the session saved", deadline=SAVED_SOON)
        chat.kvt_json("chat", "send", "hello first")
        wait_for(lambda: chat.status()["phase"] == "idle" and len(chat.messages()) >= 2, "the first turn")
        chat.kvt_json("chat", "send", "stream slowly please")

        def partial_on_disk():
            return any("partial answer" in (m.get("content") or "") for m in chat.transcripts())
        wait_for(partial_on_disk, "the streamed text on disk")
        kill(chat)

        chat.start()
        assert chat.kvt_json("workspace", "list")["selected"] == opened
        texts = [(m["role"], m["text"]) for m in chat.messages()]
        assert ("user", "hello first") in texts and ("assistant", "Hello from the fake model.") in texts, texts
        assert any(r == "assistant" and "partial answer before the wait" in t for r, t in texts), texts
        latest = {}
        for m in chat.transcripts():
            latest[m["id"]] = m
        partial = [m for m in latest.values() if "partial answer" in (m.get("content") or "")]
        assert partial and partial[0]["state"] == "interrupted", partial
        assert chat.status()["phase"] == "idle"
        finish(chat.send_wait("hello after the crash"))
        texts = [(m["role"], m["text"]) for m in chat.messages()]
        assert texts[-2:] == [("user", "hello after the crash"), ("assistant", "Hello from the fake model.")], texts
    finally:
        chat.stop()
        model.close()


def case_kill_soon_after_open(a, x, box):
    """A workspace opened while kolu runs, a chat in it, then kill -9 as soon as the session
    file holds it: the next start brings the workspace back under the same ID, with its chat."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    other = os.path.join(box.home, "other")
    os.makedirs(other)
    try:
        chat.start()
        ws = chat.kvt_json("workspace", "create", "other", other)
        chat.kvt_json("workspace", "select", ws["id"])
        finish(chat.send_wait("hello in the new workspace"))
        wait_for(lambda: ws["id"] in saved_workspace_ids(box), "the new workspace in the session file",
                 deadline=SAVED_SOON)
        kill(chat)

        chat.start()
        listed = chat.kvt_json("workspace", "list")
        assert ws["id"] in [w["id"] for w in listed["workspaces"]], listed
        chat.kvt_json("workspace", "select", ws["id"])
        texts = [(m["role"], m["text"]) for m in chat.messages()]
        assert ("user", "hello in the new workspace") in texts, texts
        assert ("assistant", "Hello from the fake model.") in texts, texts
    finally:
        chat.stop()
        model.close()


def tool_outputs(chat, name):
    """The outputs of the named tool's calls, oldest first, as the transcripts keep them."""
    return [t.get("output", "") for m in chat.transcripts() for t in (m.get("toolEvents") or [])
            if t.get("name") == name]


def case_computer_own_window(a, x, box):
    """The agent's desktop tools inside kolu: they list kolu's own window and another program's,
    a click on the other program goes through once approved, and a click on kolu's window is
    refused even after approval, so the agent cannot press kolu's own buttons (its approvals)."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    logo = None
    try:
        chat.start()
        logo = subprocess.Popen(["xlogo", "-title", "e2e-logo", "-geometry", "120x90+1400+20"], env=box.env)

        def listed():
            finish(chat.send_wait("please call kolu_computer_windows {}"))
            out = tool_outputs(chat, "kolu_computer_windows")
            return json.loads(out[-1]) if out else None

        def both():
            r = listed()
            titles = [w["title"] for w in (r or {}).get("windows") or []]
            return r if "e2e-logo" in titles and any(w["pid"] == chat.proc.pid for w in r["windows"]) else None

        windows = wait_for(both, "kolu's window and xlogo listed by the agent")["windows"]
        own = next(w for w in windows if w["pid"] == chat.proc.pid)
        other = next(w for w in windows if w["title"] == "e2e-logo")

        def click(w):
            b = w["bounds"]
            waiting = chat.send_wait("please call kolu_computer_click " + json.dumps(
                {"x": b["x"] + b["width"] // 2, "y": b["y"] + b["height"] // 2}))
            wait_for(lambda: chat.status().get("pending_confirmation"), "the click to wait for approval")
            assert chat.kvt_json("chat", "approve")["ok"] is True
            finish(waiting)
            return json.loads(tool_outputs(chat, "kolu_computer_click")[-1])

        done = click(other)
        assert done["ok"] is True, done
        refused = click(own)
        assert refused["ok"] is False and refused["error"] == "computer_use_failed", refused
        assert refused["message"] == "computer use: kolu's own window is not driven by the agent", refused
        assert chat.status()["phase"] == "idle"
    finally:
        if logo:
            logo.terminate()
            logo.wait(10)
        chat.stop()
        model.close()

WORKBENCH_PY = """\
def total(items):
    s = 0
    for x in items:
        s += x
    return s


result = total([1, 2, 3])
print(f"sample result {result}")
"""
PY_CALL_LINE = 8


def case_workbench_tools(a, x, box):
    """The agent's language-server and debug tools against the real clangd, pyright and debugpy:
    definitions, references, hover, symbols and diagnostics; a run started and stopped only after
    approval, its paused stack read back; and the log collector taking a record."""
    peers_bin = os.path.join(os.environ["KOLU_E2E_PEERS"], "node_modules", ".bin")
    missing = [p for p in ("clangd",) if not shutil.which(p)]
    if missing or not os.path.exists(os.path.join(peers_bin, "pyright-langserver")):
        print("skipped: clangd or pyright is not installed")
        return
    if subprocess.run(["/usr/bin/python3", "-c", "import debugpy"], capture_output=True).returncode != 0:
        print("skipped: debugpy is not installed for /usr/bin/python3")
        return
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    proj = chat.proj
    files = {
        "main.c": "static int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n",
        "broken.c": "int main(void) { return missing_var; }\n",
        "sample.py": WORKBENCH_PY,
        ".kolu/launch.json": json.dumps({"version": "0.2.0", "configurations": [
            {"name": "Py", "type": "python", "request": "launch", "mode": "debug",
             "program": "${workspaceFolder}/sample.py",
             "cwd": "${workspaceFolder}"}]}),
        "compile_commands.json": json.dumps([{"directory": proj, "file": os.path.join(proj, f),
                                               "arguments": ["cc", "-c", f]} for f in ("main.c", "broken.c")]),
    }
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(proj, name)), exist_ok=True)
        with open(os.path.join(proj, name), "w", encoding="utf-8") as f:
            f.write(text)
    # Language servers and launch configurations run only in a trusted folder.
    with open(os.path.join(box.data, "trusted-workspaces.json"), "w") as f:
        json.dump({"roots": [os.path.realpath(proj)]}, f)
    # The adapter runs under the system python3, which has debugpy; pyright comes from the peers.
    box.env["PATH"] = "/usr/bin:" + peers_bin + os.pathsep + box.env["PATH"]

    def call(tool, args, approve=False):
        waiting = chat.send_wait("please call " + tool + " " + json.dumps(args))
        if approve:
            wait_for(lambda: chat.status().get("pending_confirmation"), tool + " to wait for approval")
            assert chat.kvt_json("chat", "approve")["ok"] is True
        finish(waiting)
        return json.loads(tool_outputs(chat, tool)[-1])

    def lsp_until(args, good, what):
        """A first question may come before the server has read the workspace: ask again."""
        last = {}

        def check():
            last["r"] = call("kolu_lsp", args)
            return last["r"] if good(last["r"]) else None
        try:
            return wait_for(check, what)
        except AssertionError:
            print(json.dumps(last.get("r"), indent=1), file=sys.stderr)
            raise

    try:
        chat.start()
        main_c = os.path.join(os.path.realpath(proj), "main.c")
        # clangd: the call on line 2 is defined on line 1; both are references.
        r = lsp_until({"action": " Definition", "path": "main.c", "line": 2, "column": 25},
                      lambda r: r.get("ok") and r["result"], "clangd's definition")
        assert r["action"] == "definition", r
        assert [(os.path.realpath(d["path"]), d["line"], d["column"]) for d in r["result"]] == [(main_c, 1, 12)], r
        r = call("kolu_lsp", {"action": "references", "path": "main.c", "line": 1, "col": 12})
        assert sorted(d["line"] for d in r["result"]) == [1, 2], r
        # A path outside the workspace never reaches a server.
        r = call("kolu_lsp", {"action": "hover", "path": "../../etc/passwd", "line": 1})
        assert r["ok"] is False and r["error"] == "path_outside_workspace", r

        # pyright: hover text and the file's symbols.
        r = lsp_until({"action": "hover", "path": "sample.py", "line": 1, "column": 5},
                      lambda r: r.get("ok") and "total" in str(r["result"]), "pyright's hover")
        assert "items" in r["result"], r
        r = call("kolu_lsp", {"action": "document_symbols", "path": "sample.py"})
        assert "total" in [s.get("name") for s in r["result"]], r

        # Diagnostics of a file open in an editor come from its server.
        assert chat.kvt_json("fs", "open", os.path.join(proj, "broken.c"))["opened"]
        r = lsp_until({"action": "diagnostics", "path": "broken.c"},
                      lambda r: r.get("ok") and any("missing_var" in d["message"] for d in r["result"]),
                      "clangd's diagnostic through the tool")
        d = next(d for d in r["result"] if "missing_var" in d["message"])
        assert d["line"] == 1 and d["severity"] == "error", d
        r = call("kolu_lsp", {"action": "diagnostics"})
        assert any("missing_var" in d["message"] for d in r["result"]), r

        # Run and debug: the list, a run that waits for approval, the paused stack, a stop.
        r = call("kolu_debug_list", {})
        assert [c["name"] for c in r["configs"]] == ["Py"] and r["configs"][0]["type"] == "python", r
        chat.kvt_json("debug", "breakpoints", "set", "sample.py", str(PY_CALL_LINE))
        r = call("kolu_debug_run", {"name": "Py"}, approve=True)
        assert r["ok"] is True and r["session"]["name"] == "Py", r

        seen = {}

        def paused():
            s = seen["snap"] = call("kolu_debug_snapshot", {})["snapshot"]
            return s if s["active"] and s["frames"] and s["session"]["state"] == "paused" else None
        try:
            snap = wait_for(paused, "the run paused at its breakpoint")
        except AssertionError:
            print(json.dumps(seen.get("snap"), indent=1), file=sys.stderr)
            raise
        top = snap["frames"][0]
        assert top["file"].endswith("sample.py") and top["line"] == PY_CALL_LINE, snap["frames"]
        assert "## Run & Debug Context" in snap["markdown"], snap["markdown"]
        r = call("kolu_debug_control", {"action": "STOP"}, approve=True)
        assert r["ok"] is True and r["action"] == "stop", r
        wait_for(lambda: chat.kvt_json("debug", "status")["state"] == "stopped", "the run stopped")

        # The log collector: started on loopback, a record posted to it comes back in the tail.
        r = call("kolu_debug_ingest", {"action": "start"})
        assert r["ok"] is True and r["url"].startswith("http://127.0.0.1:"), r
        req = urllib.request.Request(r["url"], data=b'{"msg": "from the program"}',
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=DEADLINE) as resp:
            assert resp.status in (200, 202, 204), resp.status
        r = call("kolu_debug_ingest", {"action": "tail"})
        assert r["count"] == 1 and "from the program" in r["lines"][0], r
        assert call("kolu_debug_ingest", {"action": "stop"})["stopped"] is True
    finally:
        chat.stop()
        model.close()


CASES = {
    "write_approve_queue": case_write_approve_queue,
    "cancel_then_prompt": case_cancel_then_prompt,
    "tool_cannot_approve": case_tool_cannot_approve,
    "acp_agent": case_acp_agent,
    "kill_during_stream": case_kill_during_stream,
    "kill_soon_after_open": case_kill_soon_after_open,
    "computer_own_window": case_computer_own_window,
    "workbench_tools": case_workbench_tools,
}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
