#!/usr/bin/env python3
"""kill -9 while an answer streams into a long transcript, many times over: every run must be
found again and every state file must read back whole. Also measures the disk bytes kolu writes
per streamed KB (write_bytes of /proc/<pid>/io, so the data folder must be on a real disk).

  bench/store_kill_loop.py [--build build/test] [--iterations 100] [--long 3000] [--pieces 300]

The real kolu runs under a private Xvfb with the scripted model server; "stream long <n>" has it
stream n pieces of 1000 bytes, one every 10 ms. Not run by the tests: it takes about ten minutes."""

import argparse
import glob
import json
import os
import random
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e", "agent"))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e", "app"))
from agent_e2e import Chat, FakeModel, custom_endpoint, kill, saved_workspace_ids, SAVED_SOON  # noqa: E402
from app_e2e import Sandbox, Xvfb, wait_for  # noqa: E402


def write_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def start(chat, box):
    if os.path.exists(box.screenshot):
        os.remove(box.screenshot)
    chat.start()


def corrupt_files(box):
    """State files that do not parse, and transcript lines that do not (a torn last line included)."""
    bad = []
    for path in glob.glob(os.path.join(box.data, "**", "*.json"), recursive=True):
        try:
            with open(path, encoding="utf-8") as f:
                json.load(f)
        except (ValueError, UnicodeDecodeError):
            bad.append(path)
    for path in glob.glob(os.path.join(box.data, "agent-chat-transcripts", "*.jsonl")):
        with open(path, encoding="utf-8", errors="strict") as f:
            for n, line in enumerate(f):
                try:
                    if line.strip():
                        json.loads(line)
                except ValueError:
                    bad.append(f"{path}:{n + 1}")
    return bad


def reply_to(messages, prompt):
    """The text of the answer that follows the user message prompt ("" when there is none)."""
    for i, m in enumerate(messages):
        if m.get("role") == "user" and m.get("content") == prompt:
            following = messages[i + 1] if i + 1 < len(messages) else {}
            return following.get("content") or "" if following.get("role") == "assistant" else ""
    return ""


def journal_prompts(box):
    try:
        with open(os.path.join(box.data, "task-journal-v1.json"), encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        return {}
    return {e.get("prompt", ""): e.get("state") for e in doc.get("entries") or []}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(here, "..", "build", "test"))
    p.add_argument("--iterations", type=int, default=100)
    p.add_argument("--long", type=int, default=3000, help="pieces of the first, measured answer")
    p.add_argument("--pieces", type=int, default=300, help="pieces of each answer that is cut off")
    a = p.parse_args()
    a.kolu = os.path.join(a.build, "apps", "kolu", "kolu")
    a.kvt = os.path.join(a.build, "apps", "kvt", "kvt")
    os.environ.setdefault("KOLU_E2E_FAKEMODEL", os.path.join(a.build, "tests", "fakemodel", "kolu_fakemodel_server"))
    os.environ.setdefault("KOLU_E2E_VAULT_PUT", os.path.join(a.build, "tests", "e2e", "agent", "kolu_e2e_vault_put"))
    x = Xvfb()
    box = Sandbox(x.display)
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    tally = {"iterations": 0, "lost_runs": 0, "corrupt": [], "temp_files_max": 0}
    try:
        start(chat, box)
        opened = chat.kvt_json("workspace", "list")["selected"]
        wait_for(lambda: opened in saved_workspace_ids(box), "the session saved", deadline=SAVED_SOON)

        # The measured answer: a whole long one, written as it streams.
        before = write_bytes(chat.proc.pid)
        began = time.monotonic()
        chat.kvt_json("chat", "send", f"stream long {a.long}")
        wait_for(lambda: chat.status()["phase"] == "idle" and len(chat.messages()) >= 2, "the long answer",
                 deadline=a.long * 0.05 + 120)
        took = time.monotonic() - began
        written = write_bytes(chat.proc.pid) - before
        streamed = a.long * 1000
        print(f"long answer: {streamed} bytes streamed in {took:.1f} s, {written} bytes written to disk: "
              f"{written / streamed:.2f} disk bytes per streamed byte", flush=True)
        tally["disk_per_streamed"] = written / streamed
        tally["long_answer_seconds"] = took

        sent = []
        for i in range(a.iterations):
            prompt = f"stream long {a.pieces} (run {i})"
            chat.kvt_json("chat", "send", prompt)
            sent.append(prompt)
            marker = f"piece {random.randint(1, a.pieces - 50)} "

            def streaming():
                return marker in reply_to(chat.transcripts(), prompt)
            wait_for(streaming, "the answer streaming", deadline=120)
            kill(chat)
            tally["temp_files_max"] = max(tally["temp_files_max"],
                                          len(glob.glob(os.path.join(box.data, "**", ".kolu-tmp-*"), recursive=True)))
            start(chat, box)
            tally["iterations"] += 1
            messages = chat.transcripts()
            lost = [s for s in sent if "piece 0 " not in reply_to(messages, s)]
            journal = journal_prompts(box)
            tally["lost_runs"] = len(lost)
            # A run the journal does not name as its own (its entry may have been taken over).
            tally["journal_missing"] = len([s for s in sent if s not in journal])
            tally["corrupt"] = corrupt_files(box)
            if lost or tally["corrupt"]:
                print("iteration", i, "lost", lost, "corrupt", tally["corrupt"], flush=True)
            if i % 10 == 9:
                size = os.path.getsize(glob.glob(os.path.join(box.data, "agent-chat-transcripts", "*.jsonl"))[0])
                print(f"{i + 1} kills: transcript {size} bytes, lost {len(lost)}, corrupt {len(tally['corrupt'])}",
                      flush=True)
        listed = chat.kvt("--json", "chat", "conversations")
        tally["conversations_answer"] = "ok" if listed.returncode == 0 else listed.stderr.strip()
        tally["temp_files_at_end"] = len(glob.glob(os.path.join(box.data, "**", ".kolu-tmp-*"), recursive=True))
        modes = sorted({oct(os.stat(p).st_mode & 0o777) for p in glob.glob(os.path.join(box.data, "**"),
                                                                          recursive=True)})
        tally["modes"] = modes
    finally:
        print(json.dumps(tally, indent=1), flush=True)
        chat.stop()
        model.close()
        box.close()
        x.close()
    return 0 if tally["lost_runs"] == 0 and not tally["corrupt"] else 1


if __name__ == "__main__":
    sys.exit(main())
