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

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("app", "shell", "sidebar", "agent"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
from app_e2e import DEADLINE, run_cases, start, wait_first_frame, wait_for  # noqa: E402
from shell_e2e import write_png  # noqa: E402
from sidebar_e2e import Kolu  # noqa: E402
from agent_e2e import Chat, FakeModel, custom_endpoint  # noqa: E402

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


def run_turn(chat, model):
    chat.kvt_json("chat", "send", "stream slowly please")
    wait_for(lambda: chat.status()["phase"] == "running", "the turn to run")
    wait_for(lambda: len(model.requests()) >= 1, "the model request")


def quit_code(k):
    return wait_for(lambda: k.proc.poll() is not None and str(k.proc.returncode), "kolu to quit")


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
        assert quit_code(k) == "0"
        chat.proc = None
    finally:
        chat.stop()
        model.close()
        k.screen.close()
        desk.close()


def case_no_tray(a, x, box):
    """Without a tray host a close never hides: even with a turn running, the window closes and
    the program ends, since nothing could bring a hidden window back."""
    desk = Desktop(box)
    model, chat, k = busy_kolu(a, x, box)
    try:
        run_turn(chat, model)
        k.click("win-close")
        assert quit_code(k) == "0"
        chat.proc = None
    finally:
        chat.stop()
        model.close()
        k.screen.close()
        desk.close()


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
        chat.stop()
        model.close()
        k.screen.close()
        desk.close()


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


CASES = {"tray": case_tray, "no_tray": case_no_tray, "power": case_power, "integrations": case_integrations}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
