#!/usr/bin/env python3
"""The workbench's own buttons and its start end to end, in the real kolu under a private Xvfb,
driven with xdotool: a warm restart shows what the previous run saved in its first frame, and
the status strip's model segment opens the model settings; an empty pane's "Open File" goes
through the desktop's real file chooser (zenity, under openbox), and a tab's "Reveal in File
Manager" reaches the desktop's file manager through the real xdg-open."""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("app", "shell", "sidebar"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
from app_e2e import run_cases, wait_for  # noqa: E402
from shell_e2e import write_png  # noqa: E402
from sidebar_e2e import Kolu, git, write_settings  # noqa: E402


def repo(box, name):
    """A git repository with one committed file changed since."""
    proj = os.path.join(box.home, name)
    os.makedirs(proj)
    git(proj, "init", "-q")
    with open(os.path.join(proj, "a.txt"), "w", encoding="utf-8") as f:
        f.write("one\n")
    git(proj, "add", "a.txt")
    git(proj, "commit", "-q", "-m", "first")
    with open(os.path.join(proj, "a.txt"), "a", encoding="utf-8") as f:
        f.write("two\n")
    return proj


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None  # not written yet, or caught mid-replace


def first_frame(k):
    """The registry of the window's first frame, by key."""
    def read():
        try:
            with open(k.dump + ".first", encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except (FileNotFoundError, ValueError):
            return None
    return {r["key"]: r for r in wait_for(read, "the first frame's registry") if "key" in r}


MODELS = {"defaultProvider": "custom", "defaultModel": "warm-beta",
          "customModels": [{"provider": "custom", "modelId": "warm-alpha", "enabled": True},
                           {"provider": "custom", "modelId": "warm-beta", "enabled": True}]}


def case_warm_restart(a, x, box):
    """The first run saves its snapshot once the loads after its first frame are done (the
    explorer's folder with the changed file, and the chat's models), and again as it ends. The
    second run reads it before its first frame, which already shows the chosen model on the
    status strip; a click on it opens the model settings."""
    proj = repo(box, "proj")
    write_settings(box, locale="en", agent=MODELS)
    snapshot = os.path.join(box.data, "cache", "boot-v1.json")
    k = Kolu(x, box, a.kolu, [proj])

    def saved():
        doc = read_json(snapshot)
        if not doc or "warm-beta" not in (doc.get("models") or {}).get("names", []):
            return None
        preview = (doc.get("workspaces") or {}).get(proj)
        return doc if preview and any(e.endswith("/a.txt") for e in preview.get("entries", [])) else None
    doc = wait_for(saved, "the snapshot saved after the loads")
    assert doc["models"]["selected"] == "warm-beta", doc["models"]
    k.close()
    doc = read_json(snapshot)  # saved again as the program ended
    assert doc["models"]["selected"] == "warm-beta", doc

    for stale in (k.dump + ".first", box.screenshot):
        if os.path.exists(stale):
            os.remove(stale)
    k = Kolu(x, box, a.kolu, [proj])
    try:
        seg = first_frame(k).get("st-model")
        assert seg is not None, "no model segment in the first frame"
        assert seg["label"].startswith("warm-beta"), seg
        wait_for(lambda: os.path.exists(box.screenshot), "the first frame's picture")
        shutil.copy(box.screenshot, os.path.join(a.artifacts, "warm-restart-first-frame.png"))
        k.click("st-model")
        k.find("settings.models.preset.custom", "the model settings page")
        write_png(os.path.join(a.artifacts, "warm-restart-model-settings.png"), k.grab())
    finally:
        k.close()


def start_openbox(x):
    env = {"DISPLAY": x.display, "PATH": os.environ["PATH"]}
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                                   capture_output=True, text=True).stdout, "openbox to run")
    return wm


def file_manager(box):
    """The desktop's file manager as xdg-open finds it in a fresh home: the default program of
    folders, a desktop entry whose program writes down what it was asked to show."""
    shown = os.path.join(box.root, "shown.txt")
    prog = os.path.join(box.root, "files-app")
    with open(prog, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + shown + "'\n")
    os.chmod(prog, 0o755)
    apps = os.path.join(box.home, ".local", "share", "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "files-app.desktop"), "w", encoding="utf-8") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Files\nExec=" + prog + " %f\n"
                "MimeType=inode/directory;\n")
    config = os.path.join(box.home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write("[Default Applications]\ninode/directory=files-app.desktop\n")
    # No session bus: no file manager answers over D-Bus, and xdg-open is asked.
    box.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(box.root, "no-bus")
    box.env.pop("XDG_CURRENT_DESKTOP", None)
    return shown


def open_chooser(k, x):
    """Closes the workspace's only tab and presses the empty pane's "Open File": the window id
    of zenity's chooser."""
    close = wait_for(lambda: next((key for key in k.elements() if key.startswith("tab-x-")), None),
                     "the terminal tab's close button")
    k.settled("the first frames")  # the window drawn whole, the shell at its prompt
    k.click(close)
    empty = wait_for(lambda: next((key for key in k.elements() if key.startswith("empty-file-")), None),
                     "the empty pane")
    k.click(empty)
    env = {"DISPLAY": x.display, "PATH": os.environ["PATH"]}

    def chooser():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"], env=env,
                           capture_output=True, text=True)
        return r.stdout.split()[0] if r.stdout.split() else None
    return wait_for(chooser, "zenity's file chooser")


def case_chooser_at_exit(a, x, box):
    """A chooser still open when the program is told to end is closed with it: the program
    exits at once, with 0, and leaves no chooser behind."""
    wm = start_openbox(x)
    try:
        proj = os.path.join(box.home, "proj")
        os.makedirs(proj)
        write_settings(box, locale="en")
        k = Kolu(x, box, a.kolu, [proj])
        open_chooser(k, x)
        k.close()  # SIGTERM; asserts the exit code
        env = {"DISPLAY": x.display, "PATH": os.environ["PATH"]}
        wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"],
                                            env=env, capture_output=True, text=True).stdout.split(),
                 "the chooser to close with the program")
    finally:
        wm.terminate()
        wm.wait(10)


def case_open_file_and_reveal(a, x, box):
    """Under openbox: the workspace's only tab is closed, the empty pane's "Open File" shows
    zenity's chooser, the path typed there opens as a tab; that tab's "Reveal in File Manager"
    shows the file's folder in the file manager."""
    wm = start_openbox(x)
    try:
        proj = os.path.join(box.home, "proj")
        os.makedirs(proj)
        notes = os.path.join(proj, "notes.txt")
        with open(notes, "w", encoding="utf-8") as f:
            f.write("notes\n")
        write_settings(box, locale="en", appearance="dark")
        shown = file_manager(box)
        k = Kolu(x, box, a.kolu, [proj])
        try:
            dialog = open_chooser(k, x)
            env = {"DISPLAY": x.display, "PATH": os.environ["PATH"]}
            subprocess.run(["xdotool", "windowactivate", "--sync", dialog], env=env, check=False)
            wait_for(lambda: subprocess.run(["xdotool", "getactivewindow"], env=env, capture_output=True,
                                            text=True).stdout.strip() == dialog, "the chooser to have the keys")
            write_png(os.path.join(a.artifacts, "open-file-chooser.png"), k.screen.grab(0, 0, 1600, 1000))
            # Ctrl+L opens the location field at once (a typed "/" opens it late and loses keys).
            subprocess.run(["xdotool", "key", "ctrl+l"], env=env, check=True)
            subprocess.run(["xdotool", "type", "--delay", "40", notes], env=env, check=True)
            subprocess.run(["xdotool", "key", "Return"], env=env, check=True)

            def chooser_gone():
                if not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"], env=env,
                                      capture_output=True, text=True).stdout.split():
                    return True
                # GTK's location field may take the first Enter for its completion, as a person
                # sees; the next one opens the file.
                subprocess.run(["xdotool", "key", "Return"], env=env, check=False)
                return False
            wait_for(chooser_gone, "the chooser to take the path", step=1.0)

            def file_tab():
                return next((key for key, e in k.elements().items()
                             if key.startswith("tab-") and not key.startswith(("tab-x-", "tab-menu-", "tab-rename-"))
                             and "notes.txt" in e["label"]), None)
            tab = wait_for(file_tab, "the chosen file's tab")
            k.click(tab, button="3")
            reveal = wait_for(lambda: next((key for key in k.elements() if key.startswith("tab-menu-reveal-")), None),
                              "the tab menu's reveal entry")
            write_png(os.path.join(a.artifacts, "tab-menu-reveal.png"), k.grab())
            k.click(reveal)
            got = wait_for(lambda: os.path.exists(shown) and open(shown, encoding="utf-8").read().split("\n")[0],
                           "the file manager to be asked")
            assert got == proj, (got, proj)
        finally:
            k.close()
    finally:
        wm.terminate()
        wm.wait(10)


if __name__ == "__main__":
    sys.exit(run_cases({"warm_restart": case_warm_restart, "open_file_and_reveal": case_open_file_and_reveal,
                        "chooser_at_exit": case_chooser_at_exit}, kvt=False))
