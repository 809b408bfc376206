#!/usr/bin/env python3
"""The desktop around the real kolu under a private Xvfb: its tray icon on a private session bus
with a tray host of the test's own (registration, the menu and its entries, hide-on-close while an
agent turn runs, Quit), a window that closes normally where no tray host runs, suspend and resume
from a logind stand-in on a private system bus (the session saved before, a keep-running hold
shown as an inhibitor lock), and the desktop integrations installed, probed and undone in a fresh
home folder with the real xdg-utils, a kolu:// link reaching the running instance."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("app", "shell", "sidebar", "agent"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
from app_e2e import DEADLINE, run_cases, start, wait_first_frame, wait_for  # noqa: E402
from shell_e2e import write_png  # noqa: E402
from sidebar_e2e import Kolu  # noqa: E402
from agent_e2e import Chat, FakeModel, custom_endpoint, finish  # noqa: E402

MENU_IDLE = [[1, "Show Window"], [2, "Active Tasks (0)"], [3, "-"], [4, "Quit"]]
MENU_BUSY = [[1, "Show Window"], [2, "Active Tasks (1)"], [3, "-"], [4, "Quit"]]


class Desktop:
    """The peer program: both buses, the logind stand-in, and the tray host once asked."""

    def __init__(self, box):
        self.proc = subprocess.Popen([os.environ["KOLU_E2E_DESKTOP_PEER"]], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline())
        assert "session" in first, first
        box.env["DBUS_SESSION_BUS_ADDRESS"] = first["session"]
        box.env["DBUS_SYSTEM_BUS_ADDRESS"] = first["system"]

    def ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        out = json.loads(self.proc.stdout.readline())
        assert out.get("ok", True) is not False, (words, out)
        return out

    def menu(self):
        return self.ask("menu")["menu"]

    def inhibitors(self, mode):
        return [i for i in self.ask("inhibitors")["inhibitors"] if i["mode"] == mode]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def window_shown(k):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^kolu$"], env=k._env(),
                       capture_output=True, text=True)
    return bool(r.stdout.split())


def startup_log(box):
    try:
        return box.read(box.startup_log)
    except OSError:
        return ""


def busy_kolu(a, x, box):
    """kolu with a workspace and the chat against the scripted model, an agent turn running."""
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    k = Kolu(x, box, a.kolu, [chat.proj])
    chat.proc = k.proc
    wait_for(lambda: chat.kvt("ping").returncode == 0, "the control API")
    return model, chat, k


def cleanup(*steps):
    """Runs every step even when one raises (so no fake server outlives the case), then raises the
    first failure."""
    first = None
    for step in steps:
        try:
            step()
        except Exception as e:  # noqa: BLE001
            first = first or e
    if first:
        raise first


def run_turn(chat, model):
    chat.kvt_json("chat", "send", "stream slowly please")
    wait_for(lambda: chat.status()["phase"] == "running", "the turn to run")
    wait_for(lambda: len(model.requests()) >= 1, "the model request")


def quit_code(a, k):
    try:
        return wait_for(lambda: k.proc.poll() is not None and str(k.proc.returncode), "kolu to quit")
    except AssertionError:
        # Where a program that does not end waits: every thread's stack, beside the screenshots.
        r = subprocess.run(["gdb", "-p", str(k.proc.pid), "-batch", "-ex", "thread apply all bt"],
                           capture_output=True, text=True, timeout=120)
        with open(os.path.join(a.artifacts, "kolu-not-quitting-stacks.txt"), "w") as f:
            f.write(r.stdout + r.stderr)
        raise


# ---------------------------------------------------------------------------

def case_tray(a, x, box):
    """The icon registers with the tray host and counts the running turn in its menu; closing the
    window while the turn runs hides it, the icon and its Show Window entry bring it back, and
    Quit ends the program, turn and all."""
    desk = Desktop(box)
    desk.ask("watch")
    model, chat, k = busy_kolu(a, x, box)
    try:
        item = desk.ask("item")["item"]
        assert item.startswith("org.kde.StatusNotifierItem-%d-" % k.proc.pid), item
        assert desk.menu() == MENU_IDLE, desk.menu()

        run_turn(chat, model)
        # The right click rebuilds the menu with the count of the moment.
        assert desk.menu() == MENU_BUSY, desk.menu()

        k.click("win-close")
        wait_for(lambda: not window_shown(k), "the window to hide")
        assert k.proc.poll() is None, "the close ended the program"
        assert chat.status()["phase"] == "running", "the turn stopped with the window"

        desk.ask("activate")
        wait_for(lambda: window_shown(k), "the icon's click to show the window")
        k.click("win-close")
        wait_for(lambda: not window_shown(k), "the window to hide again")
        desk.ask("click", 1)
        wait_for(lambda: window_shown(k), "Show Window to show it")
        k.park()
        write_png(os.path.join(a.artifacts, "tray-window-back.png"), k.settled("the window shown from the tray"))

        desk.ask("click", 4)
        assert quit_code(a, k) == "0"
        chat.proc = None
    finally:
        cleanup(chat.stop, model.close, k.screen.close, desk.close)


def case_tray_host_dies(a, x, box):
    """The window hidden to the tray while a turn runs, then the tray host dies: with no icon left
    to bring it back, the window shows again, and a close now ends the program."""
    desk = Desktop(box)
    desk.ask("watch")
    model, chat, k = busy_kolu(a, x, box)
    try:
        desk.ask("item")
        run_turn(chat, model)
        k.click("win-close")
        wait_for(lambda: not window_shown(k), "the window to hide")
        desk.ask("unwatch")
        wait_for(lambda: window_shown(k), "the window to show when the tray host died")
        k.park()
        write_png(os.path.join(a.artifacts, "tray-host-gone.png"), k.settled("the window back without a tray"))
        k.click("win-close")
        assert quit_code(a, k) == "0"
        chat.proc = None
    finally:
        cleanup(chat.stop, model.close, k.screen.close, desk.close)


def case_no_tray(a, x, box):
    """Without a tray host a close never hides: even with a turn running, the window closes and
    the program ends, since nothing could bring a hidden window back."""
    desk = Desktop(box)
    model, chat, k = busy_kolu(a, x, box)
    try:
        run_turn(chat, model)
        k.click("win-close")
        assert quit_code(a, k) == "0"
        chat.proc = None
    finally:
        cleanup(chat.stop, model.close, k.screen.close, desk.close)


def case_power(a, x, box):
    """The logind stand-in: a delay lock is held until the session is saved on suspend, and taken
    again on resume, when the connections are re-checked; a running agent turn keeps a block lock
    on sleep and idle, released when the turn ends."""
    desk = Desktop(box)
    model, chat, k = busy_kolu(a, x, box)
    snapshot = os.path.join(box.data, "session-snapshot-v1.json")
    try:
        delay = wait_for(lambda: desk.inhibitors("delay"), "the delay lock")
        assert delay == [{"what": "sleep", "who": "kolu", "why": "saving the session before sleep",
                          "mode": "delay", "released": False}], delay

        run_turn(chat, model)
        held = wait_for(lambda: desk.inhibitors("block"), "the keep-running lock")
        assert held == [{"what": "sleep:idle", "who": "kolu", "why": "agents and other background work are running",
                         "mode": "block", "released": False}], held

        if os.path.exists(snapshot):
            os.remove(snapshot)
        desk.ask("sleep", 1)
        wait_for(lambda: "power: suspend: session saved" in startup_log(box), "the save before sleep")
        assert os.path.exists(snapshot), "no session snapshot before sleep"
        wait_for(lambda: desk.inhibitors("delay")[0]["released"], "the delay lock to go after the save")

        desk.ask("sleep", 0)
        wait_for(lambda: "power: resume: connections re-checked" in startup_log(box), "the re-check after resume")
        wait_for(lambda: len(desk.inhibitors("delay")) == 2 and not desk.inhibitors("delay")[1]["released"],
                 "a new delay lock")

        chat.kvt_json("chat", "cancel")
        wait_for(lambda: chat.status()["phase"] == "idle", "the turn to stop")
        wait_for(lambda: desk.inhibitors("block")[0]["released"], "the keep-running lock to go with the turn")
    finally:
        cleanup(chat.stop, model.close, k.screen.close, desk.close)


def case_power_late(a, x, box):
    """logind that comes after kolu (and comes back after a restart) is asked for the delay lock
    within 2 s, and a suspend then waits for the save."""
    desk = Desktop(box)
    desk.ask("logind", "off")
    model, chat, k = busy_kolu(a, x, box)
    snapshot = os.path.join(box.data, "session-snapshot-v1.json")
    try:
        for _ in range(2):
            desk.ask("logind", "on")
            began = time.monotonic()

            def held():
                # Calls kolu made before logind came may reach it too and are let go: what counts
                # is the lock that stays.
                return [i for i in desk.inhibitors("delay") if not i["released"]]

            wait_for(lambda: len(held()) == 1, "the delay lock from a logind that came later")
            print("delay lock %.0f ms after logind came" % ((time.monotonic() - began) * 1000))
            if os.path.exists(snapshot):
                os.remove(snapshot)
            desk.ask("sleep", 1)
            wait_for(lambda: not held(), "the delay lock to go after the save")
            assert os.path.exists(snapshot), "the machine was let go before the session was saved"
            desk.ask("sleep", 0)
            desk.ask("logind", "off")
    finally:
        cleanup(chat.stop, model.close, k.screen.close, desk.close)


def x_env(x):
    return {"DISPLAY": x.display, "PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"}


def start_openbox(x):
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=x_env(x), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wait_for(lambda: "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=x_env(x),
                                                   capture_output=True, text=True).stdout, "openbox to run")
    return wm


def case_computer_approval(a, x, box):
    """Under openbox: the agent focuses an xterm and types a command; the user approves it by
    clicking the card in kolu, which takes the focus; the focus goes back to the xterm and the
    command runs. Then 60 Chinese characters go through the selections and arrive whole."""
    wm = start_openbox(x)
    ran = os.path.join(box.home, "ran.txt")
    pasted = os.path.join(box.home, "pasted.txt")
    term = subprocess.Popen(["xterm", "-u8", "-T", "e2e-target", "-geometry", "90x12+900+500", "-e", "sh"],
                            env=dict(x_env(x), HOME=box.home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    model = FakeModel(box)
    chat = Chat(a, box, custom_endpoint(model))
    k = Kolu(x, box, a.kolu, [chat.proj])
    chat.proc = k.proc
    try:
        wait_for(lambda: chat.kvt("ping").returncode == 0, "the control API")
        k.find("tb-chat", "the title bar")
        if "agent" not in k.elements():
            k.click("tb-chat")
        k.find("chat-header", "the chat pane")

        def call(tool, args):
            return chat.send_wait("please call %s %s" % (tool, json.dumps(args, ensure_ascii=False)))

        def output(tool):
            outs = [t.get("output", "") for m in chat.transcripts() for t in (m.get("toolEvents") or [])
                    if t.get("name") == tool]
            return json.loads(outs[-1]) if outs else None

        def target():
            finish(call("kolu_computer_windows", {}))
            r = output("kolu_computer_windows") or {}
            return next((w for w in r.get("windows") or [] if w["title"] == "e2e-target"), None)

        xterm = wait_for(target, "the xterm listed by the agent")
        finish(call("kolu_computer_windows", {"focus_window": xterm["handle"]}))
        assert output("kolu_computer_windows")["ok"] is True

        def approvals():
            return set(key for key in k.elements() if key.startswith("approve-once-"))

        def approved_by_click(tool, args, name):
            before = approvals()
            waiting = call(tool, args)
            buttons = wait_for(lambda: sorted(approvals() - before), "the card's approval buttons")
            k.park()
            write_png(os.path.join(a.artifacts, name + ".png"), k.settled("the approval card"))
            k.click(buttons[0])
            finish(waiting)
            return output(tool)

        typed = approved_by_click("kolu_computer_type", {"text": "echo ran > %s\n" % ran}, "computer-approval-card")
        assert typed["ok"] is True, typed
        wait_for(lambda: os.path.exists(ran), "the approved command to run in the xterm")

        chinese = "中文输入测试一二三四" * 6
        text = "printf '%%s' '%s' > %s\n" % (chinese, pasted)
        out = approved_by_click("kolu_computer_type", {"text": text}, "computer-paste-card")
        assert out["ok"] is True, out

        def pasted_text():
            try:
                with open(pasted, encoding="utf-8") as f:
                    return f.read()
            except OSError:
                return None

        got = wait_for(pasted_text, "the pasted Chinese text in the xterm's file")
        assert got == chinese, got
    finally:
        cleanup(chat.stop, model.close, k.screen.close, term.terminate, wm.terminate)


def integrate(box, *args):
    return subprocess.run([os.environ["KOLU_E2E_INTEGRATE"], *args], env=box.env, capture_output=True, text=True,
                          timeout=DEADLINE)


def xdg_mime_default(box, mime):
    r = subprocess.run(["xdg-mime", "query", "default", mime], env=box.env, capture_output=True, text=True,
                       timeout=DEADLINE)
    return r.stdout.strip()


def case_integrations(a, x, box):
    """In a fresh home: each integration installed, seen by the probe and by xdg-utils, and
    undone; a kolu:// link opened through the desktop reaches the running kolu."""
    kolu = os.path.abspath(a.kolu)
    box.env.pop("XDG_CURRENT_DESKTOP", None)
    box.env["SHELL"] = "/bin/bash"

    def probe():
        r = integrate(box, "probe", kolu)
        assert r.returncode == 0, r.stderr
        return {k: v["enabled"] for k, v in json.loads(r.stdout).items()}

    assert probe() == {"cli_path": False, "context_menu": False, "url_scheme": False, "file_assoc": False,
                       "webview2": False, "autostart": False}
    for action in ("context_menu", "webview2"):
        r = integrate(box, "apply", action, kolu)
        assert r.returncode == 1 and "not available on linux" in r.stderr, r.stderr

    for action in ("url_scheme", "file_assoc", "autostart", "cli_path"):
        r = integrate(box, "apply", action, kolu)
        assert r.returncode == 0, (action, r.stderr)
    assert all(v for k, v in probe().items() if k not in ("context_menu", "webview2")), probe()
    assert xdg_mime_default(box, "x-scheme-handler/kolu") == "kolu-url-handler.desktop"
    assert xdg_mime_default(box, "application/x-kolu-workspace") == "kolu.desktop"
    assert os.path.exists(os.path.join(box.home, ".config", "autostart", "kolu.desktop"))

    # The link goes through the desktop's handler: a second kolu that hands it to the first.
    proc = start(a.kolu, box)
    try:
        wait_first_frame(proc, box)
        opened = subprocess.run(["xdg-open", "kolu://e2e/check?token=secret-e2e"], env=box.env,
                                capture_output=True, text=True, timeout=DEADLINE)
        assert opened.returncode == 0, opened.stderr
        wait_for(lambda: "deep link: kolu://e2e" in startup_log(box), "the link to reach the running kolu")
        assert "secret-e2e" not in startup_log(box), "the link's token reached the log"
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(DEADLINE)

    for action in ("url_scheme", "file_assoc", "autostart", "cli_path"):
        r = integrate(box, "undo", action, kolu)
        assert r.returncode == 0, (action, r.stderr)
    assert not any(probe().values()), probe()
    assert xdg_mime_default(box, "x-scheme-handler/kolu") == ""
    assert xdg_mime_default(box, "application/x-kolu-workspace") == ""
    with open(os.path.join(box.home, ".profile"), encoding="utf-8") as f:
        assert os.path.dirname(kolu) not in f.read()


CASES = {"tray": case_tray, "tray_host_dies": case_tray_host_dies, "no_tray": case_no_tray, "power": case_power, "power_late": case_power_late,
         "computer_approval": case_computer_approval, "integrations": case_integrations}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
