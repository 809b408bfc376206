#!/usr/bin/env python3
"""The settings window of the real kolu under a private Xvfb, driven with xdotool as a person
would: opened with its shortcut and its rail button, searched, the theme and the interface font
size changed (the workbench follows at once and after a restart), a custom OpenAI-style endpoint
and its key entered on the models page (the key then reaches the scripted model server, and is
found in no file in the clear), and the refusals of an invalid raw JSON document and of a plain
http endpoint on another host. Screenshots of every page in dark and light are saved."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("app", "shell", "sidebar", "agent"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
from app_e2e import DEADLINE, Registry, run_cases, wait_for  # noqa: E402
from shell_e2e import HEIGHT, luminance, pixel, write_png  # noqa: E402
from sidebar_e2e import Kolu  # noqa: E402
from agent_e2e import FakeModel  # noqa: E402

KEY = "sk-settings-e2e-PLAINTEXT-5309"
BULLET = "\u2022"
PAGES = ("app", "sidebar", "notifications", "shortcuts", "models", "agent", "automation", "browser", "permissions",
         "system", "fileAssociations", "backup", "settingsJSON", "reset")
TYPES = ("text/plain", "text/markdown", "text/x-python", "application/json")


# ---- the program and its files ----

def write_settings(box, **values):
    with open(os.path.join(box.data, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(values, f)


def settings_bytes(box):
    with open(os.path.join(box.data, "settings.json"), "rb") as f:
        return f.read()


def settings_doc(box):
    try:
        return json.loads(settings_bytes(box))
    except (FileNotFoundError, ValueError):
        return {}  # caught mid-replace


def wait_setting(box, what, cond):
    try:
        return wait_for(lambda: cond(settings_doc(box)), what)
    except AssertionError:
        raise AssertionError(f"timed out waiting for {what}; settings.json is {settings_doc(box)}")


def project(box):
    folder = os.path.join(box.home, "projects", "demo-app")
    os.makedirs(folder, exist_ok=True)
    return folder


def start(args, x, box):
    k = Kolu(x, box, args.kolu, [project(box)])
    k.park()
    k.settled("the first frames")
    return k


def chord(k, keys):
    # The window reads modifiers from the event; ones xdotool finds held would spoil it.
    k.xdo("key", "--clearmodifiers", keys)


def replace_text(k, key, text):
    """Clicks a field, selects what it holds and types text over it."""
    k.click(key)
    k.find(key, key + " focused", lambda e: e["focused"])
    chord(k, "ctrl+a")
    k.type(text)


def field(k, key):
    return Registry(k.dump).value(key)


def label(k, key):
    e = k.elements().get(key)
    return e["label"] if e else None


# ---- the settings window ----

def is_open(k):
    return "settings.page.title" in k.elements()


def open_page(k, section):
    """Clicks the page's navigation entry and waits for its heading."""
    k.click("settings.nav." + section)
    title = label(k, "settings.nav." + section)
    k.find("settings.page.title", "the " + section + " page", lambda e: e["label"] == title)


def close_window(k):
    k.click("settings.close")
    wait_for(lambda: not is_open(k), "the settings window to close")


def shot(k, args, name):
    k.park()
    rows = k.settled("a still frame for " + name)
    write_png(os.path.join(args.artifacts, name + ".png"), rows)
    return rows


def card_point(k):
    """A point of the window's navigation column below its entries, in window pixels."""
    card = k.find("settings/card")
    return int(card["x"]) + 24, int(card["y"]) + int(card["h"]) - 24


def workbench_point():
    return 150, HEIGHT // 2  # the workspace sidebar, clear of the window's card


def title_height(k):
    """The height of a workspace row's title in the workbench: it follows the interface font."""
    rows = [e for key, e in k.elements().items() if key.startswith("ws-title-")]
    return max((int(e["h"]) for e in rows), default=0)  # 0 until the sidebar lists a workspace


def all_pages(k, args, theme):
    for section in PAGES:
        open_page(k, section)
        shot(k, args, f"settings-{section}-{theme}")
    open_page(k, "app")


# ---------------------------------------------------------------------------

def case_theme_and_font(args, x, box):
    """Shortcut and rail button open it; the search finds a setting; Light and a larger interface
    font reach the workbench at once and after a restart; every page in dark and light."""
    write_settings(box, locale="en", appearance="dark")
    k = start(args, x, box)
    try:
        # The shortcut opens it although the terminal has the keys, and types nothing into it;
        # the close button shuts it, the rail's gear opens it again.
        surface = wait_for(lambda: Registry(k.dump).focused_terminal(), "the terminal to have the keys")
        chord(k, "ctrl+comma")
        k.find("settings.page.title", "the window opened by Ctrl+,", lambda e: e["label"] == "App & Appearance")
        close_window(k)
        k.click(surface)
        k.type("touch after-shortcut")
        k.key("Return")
        wait_for(lambda: os.path.exists(os.path.join(project(box), "after-shortcut")),
                 "a clean command line after the shortcut (a stray ',' would spoil it)")
        k.click("rail-settings")
        k.find("settings.page.title", "the window opened by the rail button")

        # The search keeps only the pages that hold what was asked for.
        k.click("settings.sidebar.search")
        k.type("allowlist")
        wait_for(lambda: field(k, "settings.sidebar.search") == "allowlist", "the typed query")
        wait_for(lambda: "settings.nav.app" not in k.elements(), "the search to hide unrelated pages")
        navs = sorted(key for key in k.elements() if key.startswith("settings.nav."))
        assert navs == ["settings.nav.browser"], navs
        shot(k, args, "settings-search-dark")
        open_page(k, "browser")
        k.find("settings.browser.advanced", "the allowlist on the page found")
        k.click("settings.sidebar.search")
        chord(k, "ctrl+a")
        chord(k, "BackSpace")
        k.find("settings.nav.app", "every page listed again")

        all_pages(k, args, "dark")
        dark = k.settled("the dark window")
        assert luminance(pixel(dark, *card_point(k))) < 80, "the dark window is not dark"
        before_h = wait_for(lambda: title_height(k), "a workspace title in the sidebar")

        # Light, and the interface font two steps up: stored and shown at once.
        k.click("settings.app.appearance.1")
        wait_setting(box, "the light appearance in settings.json", lambda d: d.get("appearance") == "light")
        k.click("settings.app.uiFont.inc")
        k.find("settings.app.uiFont.value", "font 14", lambda e: e["label"] == "14")
        wait_setting(box, "fontSize 14 in settings.json", lambda d: d.get("fontSize") == 14)
        k.click("settings.app.uiFont.inc")
        k.find("settings.app.uiFont.value", "font 15", lambda e: e["label"] == "15")
        wait_setting(box, "fontSize 15 in settings.json", lambda d: d.get("fontSize") == 15)
        wait_for(lambda: title_height(k) > before_h, "the workbench's text to grow")
        light = k.settled("the light window")
        assert luminance(pixel(light, *card_point(k))) > 180, "the window did not turn light at once"
        all_pages(k, args, "light")
        close_window(k)
        bench = shot(k, args, "workbench-light-font15")
        assert luminance(pixel(bench, *workbench_point())) > 180, "the workbench did not turn light"
        grown_h = title_height(k)
    finally:
        k.close()

    # After a restart: still light and still the larger font, in the workbench and the window.
    k = start(args, x, box)
    try:
        bench = k.settled("the restarted workbench")
        assert luminance(pixel(bench, *workbench_point())) > 180, "light was lost in the restart"
        wait_for(lambda: title_height(k) == grown_h, f"the title height {grown_h} after the restart")
        chord(k, "ctrl+comma")
        k.find("settings.app.uiFont.value", "the stored font size in the window", lambda e: e["label"] == "15")
        shot(k, args, "settings-app-light-restarted")
    finally:
        k.close()


def case_endpoint_and_key(args, x, box):
    """A custom OpenAI-style endpoint and its key typed on the models page; Fetch Models lists the
    server's models; a prompt from kvt reaches the server with that key; no file holds it."""
    write_settings(box, locale="en", appearance="dark")
    model = FakeModel(box)
    box.env["PATH"] = os.path.dirname(os.path.abspath(args.kvt)) + os.pathsep + box.env.get("PATH", "")
    k = start(args, x, box)
    try:
        k.click("rail-settings")
        open_page(k, "models")
        k.click("settings.models.preset.custom")
        k.find("settings.models.baseURL.custom", "the custom endpoint field")
        replace_text(k, "settings.models.baseURL.custom", model.base)
        wait_setting(box, "the endpoint in settings.json", lambda d: d.get("agent", {}).get("openaiBaseURL") == model.base)

        k.click("settings.models.apiKey")
        k.type(KEY)
        wait_for(lambda: field(k, "settings.models.apiKey") == BULLET * len(KEY), "the key typed, shown masked")
        k.click("settings.models.saveKey")
        k.find("settings.models.note", "the saved note", lambda e: e["label"] == "API key saved encrypted")
        k.find("settings.models.status", "the saved pill", lambda e: e["label"] == "Saved encrypted")

        k.click("settings.models.fetch")
        k.find("settings.models.fetched.fake", "the fetched model chip")
        lists = [r for r in model.requests() if r["target"].endswith("/models")]
        assert [r["authorization"] for r in lists] == ["Bearer " + KEY], lists
        shot(k, args, "settings-models-fetched-dark")
        k.click("settings.models.fetched.fake")

        def chosen(d):
            a = d.get("agent", {})
            return a.get("defaultModel") == "fake" and a.get("defaultProvider") == "custom" and any(
                m.get("modelId") == "fake" and m.get("baseURL") == model.base for m in a.get("customModels", []))
        wait_setting(box, "the fetched model added and chosen", chosen)
        k.find("settings.models.active.custom.fake", "the Default badge on the added model")
        k.find("settings.models.count", "the model count in the singular", lambda e: e["label"] == "1 model")
        shot(k, args, "settings-models-chosen-dark")
        chord(k, "Escape")
        wait_for(lambda: not is_open(k), "Escape to close the window")

        # The composer's model picker offers the added model and the other one fetched.
        k.click("composer-model-btn")
        for model_id in ("fake", "fake-large"):
            prefix = f"model-byok-custom-{model_id}-"
            wait_for(lambda: any(key.startswith(prefix) and key[len(prefix):].isdigit() for key in k.elements()),
                     f"{model_id} in the composer's model picker")
        shot(k, args, "composer-models-from-settings-dark")
        chord(k, "Escape")
        wait_for(lambda: "model-popover" not in k.elements(), "the model picker to close")

        # A prompt from outside runs on the endpoint just entered, with the key just typed.
        wait_for(lambda: subprocess.run([args.kvt, "ping"], env=box.env, capture_output=True).returncode == 0,
                 "the control API")
        sent = subprocess.run([args.kvt, "chat", "send", "--wait", "--timeout", "120s", "hello from settings"],
                              env=box.env, capture_output=True, text=True, timeout=DEADLINE * 2)
        assert sent.returncode == 0, sent
        chats = [r for r in model.requests() if "/chat/completions" in r["target"]]
        assert chats, model.requests()
        assert {r["authorization"] for r in chats} == {"Bearer " + KEY}, chats
        assert any("hello from settings" in r["body"] for r in chats), chats
    finally:
        k.close()
        model.close()

    # The key is in no file in the clear: settings, vault, drafts, logs, the automation dump.
    vault = os.path.join(box.data, "credentials-v1.enc")
    assert os.path.getsize(vault) > 0, "the vault was not written"
    needle = KEY.encode()
    looked, found = 0, []
    for top in (box.data, box.home, box.cache, box.runtime):
        for folder, _, files in os.walk(top):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append(path)
                looked += 1
    for path in (k.dump, box.env["KVT_DEBUG_LOG"]):
        if os.path.exists(path):
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(path)
    assert looked > 3 and not found, f"the key in the clear in {found}"
    assert b"PLAINTEXT" not in settings_bytes(box)


def case_refusals(args, x, box):
    """The raw JSON page refuses an invalid document and keeps settings.json; a valid one is
    applied. An http endpoint on another host is refused with a message, and no key is saved
    for it."""
    write_settings(box, locale="en", appearance="dark")
    k = start(args, x, box)
    try:
        chord(k, "ctrl+comma")
        open_page(k, "settingsJSON")
        k.find("settings.json.editor", "the JSON editor")
        stored = settings_bytes(box)
        replace_text(k, "settings.json.editor", '{"appearance": "light", oops}')
        k.click("settings.json.apply")
        err = k.find("settings.json.error", "the JSON error")
        assert "line 1, column" in err["label"], err["label"]
        assert settings_bytes(box) == stored, "an invalid document reached settings.json"
        shot(k, args, "settings-json-invalid-dark")

        # Leaving with the invalid text asks first; Cancel stays.
        k.click("settings.nav.app")
        k.click("settings.leaveDialog.button.0")
        k.gone("settings.leaveDialog.button.0")
        k.find("settings.page.title", "still the JSON page", lambda e: e["label"] == label(k, "settings.nav.settingsJSON"))

        replace_text(k, "settings.json.editor", '{"locale": "en", "appearance": "light", "palette": "graphiteBlue"}')
        k.click("settings.json.apply")
        wait_setting(box, "the applied document", lambda d: d.get("appearance") == "light" and
                     d.get("palette") == "graphiteBlue")
        k.gone("settings.json.error")
        shot(k, args, "settings-json-applied-light")

        # Plain http to a host other than this computer would carry the key in the clear.
        open_page(k, "models")
        k.click("settings.models.preset.custom")
        replace_text(k, "settings.models.baseURL.custom", "http://models.example.com/v1")
        # Each typed character is checked: the refusal of a partial text comes first.
        k.find("settings.models.baseURLError", "the plain http refusal", lambda e: "plain http" in e["label"])
        k.click("settings.models.apiKey")
        k.type("sk-never-stored")
        k.click("settings.models.saveKey")
        k.find("settings.models.note", "the refused save", lambda e: "plain http" in e["label"])
        assert label(k, "settings.models.status") == "Key not saved", label(k, "settings.models.status")
        shot(k, args, "settings-models-refused-light")
        assert "example.com" not in settings_bytes(box).decode(), "the refused endpoint reached settings.json"
    finally:
        k.close()
    assert not os.path.exists(os.path.join(box.data, "credentials-v1.enc")), "a key was stored for the refused endpoint"


def rail_order(k):
    """The activity rail's tool buttons top to bottom, by item."""
    items = [(e["y"], key[len("rail-"):]) for key, e in k.elements().items()
             if key.startswith("rail-") and key[len("rail-"):] in ACTIVITY_ITEMS]
    return [item for _, item in sorted(items)]


ACTIVITY_ITEMS = ("files", "documents", "sourceControl", "runDebug", "agentChat", "plugins", "remote", "supervisor",
                  "workspaces", "notebook", "workConsole", "backup")


def case_shortcut_rebind(args, x, box):
    """A shortcut rebound on the shortcuts page works at once, from the terminal, and the old
    chord no longer does; a binding two actions share is marked as a conflict."""
    write_settings(box, locale="en", appearance="dark")
    k = start(args, x, box)
    try:
        surface = wait_for(lambda: Registry(k.dump).focused_terminal(), "the terminal to have the keys")
        chord(k, "ctrl+comma")
        open_page(k, "shortcuts")
        k.find("shortcut-conflict:closePane", "the Ctrl+W conflict of the defaults")
        k.find("shortcut-conflict:closeSurface", "the Ctrl+W conflict on its other row")
        replace_text(k, "settings.shortcuts.search", "opensettings")
        k.gone("shortcut:closePane")
        # Junk is refused on the row and never stored.
        replace_text(k, "shortcut:openSettings", "Ctrl+Nope")
        k.find("shortcut-invalid:openSettings", "the refusal of a chord that is none",
               lambda e: e["label"] == "Not a shortcut")
        shot(k, args, "settings-shortcuts-invalid-dark")
        assert b"Nope" not in settings_bytes(box), "the junk binding was stored"
        replace_text(k, "shortcut:openSettings", "Ctrl+Alt+J")
        wait_setting(box, "the new binding in settings.json",
                     lambda d: d.get("shortcuts", {}).get("openSettings") == "Ctrl+Alt+J")
        shot(k, args, "settings-shortcuts-rebound-dark")
        close_window(k)

        # The old chord now reaches the terminal, the new one opens the window.
        k.click(surface)
        chord(k, "ctrl+comma")
        k.settled("the frame after the old chord")
        assert not is_open(k), "the old chord still opens the settings"
        chord(k, "ctrl+alt+j")
        k.find("settings.page.title", "the window opened by the new chord")

        # The other new pages' buttons, as a user tries them.
        open_page(k, "permissions")
        k.find("perm-status:pty", "the pseudo-terminal row", lambda e: e["label"] == "Granted")
        k.click("perm-action:filesAndFolders")
        k.find("perm-status:filesAndFolders", "the folder row after a new probe", lambda e: e["label"] == "Granted")
        k.click("settings.permissions.optional")
        k.find("perm-status:accessibility", "a row Linux has no such permission for",
               lambda e: e["label"] == "Not on Linux")
        shot(k, args, "settings-permissions-open-dark")
        open_page(k, "fileAssociations")
        k.click("assoc:.md")
        k.click("assoc:.md.System")
        wait_setting(box, ".md opened by the system", lambda d: d.get("fileAssociations", {}).get(".md") == "System")
        open_page(k, "backup")
        k.click("settings.backup.now")
        wait_for(lambda: not is_open(k), "Create Backup to close the window for the backup view")
    finally:
        k.close()


def case_activity_bar_restart(args, x, box):
    """The activity bar reordered and thinned on the sidebar page: the rail follows at once and
    after a restart."""
    write_settings(box, locale="en", appearance="dark")
    k = start(args, x, box)
    try:
        before = wait_for(lambda: rail_order(k), "the activity rail")
        assert before.index("documents") < before.index("sourceControl"), before
        k.click("rail-settings")
        open_page(k, "sidebar")
        k.click("settings-activity-documents.down")
        wait_setting(box, "the new order in settings.json",
                     lambda d: (d.get("activityBarOrder") or [])[1:3] == ["sourceControl", "documents"])
        k.click("settings-activity-files.toggle")
        k.find("settings-activity-files.toggle", "the label turned to Show",
               lambda e: e["label"] == "Show · Explorer")
        wait_setting(box, "files hidden in settings.json", lambda d: d.get("activityBarHidden") == ["files"])
        shot(k, args, "settings-sidebar-customised-dark")
        close_window(k)
        now = wait_for(lambda: (lambda o: o if "files" not in o else None)(rail_order(k)), "the rail without files")
        assert now.index("sourceControl") < now.index("documents"), now
    finally:
        k.close()

    k = start(args, x, box)
    try:
        after = wait_for(lambda: rail_order(k), "the restarted rail")
        assert "files" not in after, after
        assert after.index("sourceControl") < after.index("documents"), after
        shot(k, args, "workbench-rail-after-restart-dark")
        # A preset brings every tool back, in the same order.
        k.click("rail-settings")
        open_page(k, "sidebar")
        k.click("settings.sidebar.preset.all")
        wait_setting(box, "nothing hidden", lambda d: not d.get("activityBarHidden"))
        close_window(k)
        wait_for(lambda: "files" in rail_order(k), "files back on the rail")
    finally:
        k.close()


def case_reset_keeps_vault(args, x, box):
    """Reset to Defaults asks first, then brings back every default; the credentials vault with
    the saved key is left as it was."""
    write_settings(box, locale="en", appearance="light", palette="graphiteBlue", fontSize=16,
                   shortcuts={"openSettings": "Ctrl+Alt+J"})
    k = start(args, x, box)
    try:
        chord(k, "ctrl+alt+j")
        open_page(k, "models")
        k.click("settings.models.preset.openai")
        k.click("settings.models.apiKey")
        k.type(KEY)
        k.click("settings.models.saveKey")
        k.find("settings.models.status", "the saved pill", lambda e: e["label"] == "Saved encrypted")
        vault = os.path.join(box.data, "credentials-v1.enc")
        with open(vault, "rb") as f:
            kept = f.read()
        assert kept and KEY.encode() not in kept

        open_page(k, "reset")
        k.click("settings.reset.open")
        k.find("settings.resetDialog.button.0", "the confirmation")
        shot(k, args, "settings-reset-confirm-light")
        # Cancel keeps everything.
        k.click("settings.resetDialog.button.0")
        k.gone("settings.resetDialog.button.0")
        assert settings_doc(box).get("palette") == "graphiteBlue"
        k.click("settings.reset.open")
        k.click("settings.resetDialog.button.1")
        wait_setting(box, "the defaults in settings.json",
                     lambda d: d.get("appearance") == "dark" and d.get("palette") == "monochrome" and
                     d.get("fontSize") == 13 and d.get("shortcuts", {}).get("openSettings") == "Ctrl+,")
        shot(k, args, "settings-reset-done-dark")
        with open(vault, "rb") as f:
            assert f.read() == kept, "the reset touched the credentials vault"
        # The key is still there for the provider: the page says so.
        open_page(k, "models")
        k.click("settings.models.preset.openai")
        k.find("settings.models.status", "the saved pill after the reset",
               lambda e: e["label"] in ("Saved encrypted", "已加密保存"))
    finally:
        k.close()


# ---- the desktop around the settings ----

def system_defaults(box):
    """A system folder whose program is the default of four types only through its MimeType, as on
    a desktop where the user never chose one."""
    sys_dir = os.path.join(box.root, "sys")
    apps = os.path.join(sys_dir, "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "sysedit.desktop"), "w", encoding="utf-8") as f:
        f.write("[Desktop Entry]\nType=Application\nName=SysEdit\nExec=/bin/true %F\n"
                "MimeType=" + ";".join(TYPES) + ";\n")
    subprocess.run(["update-desktop-database", apps], check=True, timeout=DEADLINE)
    box.env["XDG_DATA_DIRS"] = sys_dir + ":/usr/share"
    box.env["XDG_CONFIG_DIRS"] = os.path.join(box.root, "sysconf")
    box.env.pop("XDG_CURRENT_DESKTOP", None)


def desktop_defaults(box):
    out = {}
    for t in TYPES:
        xdg = subprocess.run(["xdg-mime", "query", "default", t], env=box.env, capture_output=True, text=True,
                             timeout=DEADLINE).stdout.strip()
        gio = gio_mime(box, t)
        out[t] = (xdg, gio.splitlines()[0].rsplit(" ", 1)[-1] if gio else "")
    return out


def gio_mime(box, mime):
    env = dict(box.env, LC_ALL="C")
    return subprocess.run(["gio", "mime", mime], env=env, capture_output=True, text=True, timeout=DEADLINE).stdout


def recommended(box, mime):
    out, inside = [], False
    for line in gio_mime(box, mime).splitlines():
        if line.startswith("Recommended applications"):
            inside = True
        elif inside and line.startswith("\t"):
            out.append(line.strip())
        else:
            inside = False
    return out


def home_files(box):
    files = {}
    for top, _, names in os.walk(box.home):
        for n in names:
            p = os.path.join(top, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, box.home)] = f.read()
    return files


def user_files(box):
    """What the integrations may write: the user's data and configuration folders, kolu's own data
    folder and caches left out."""
    return {p: v for p, v in home_files(box).items()
            if p.startswith((".local/share/applications", ".local/share/mime", ".local/share/kolu",
                             ".config/mimeapps.list", ".config/autostart"))}


def case_desktop_integration(args, x, box):
    """Choosing kolu for .md puts kolu under "Open with" of the code types while every default
    stays the system's; the app page's Setup Wizard & Doctor opens the system page, whose doctor
    rows and integration buttons act, and removing the file association leaves the user's MIME
    and desktop databases as they were."""
    system_defaults(box)
    write_settings(box, locale="en", appearance="dark")
    before = desktop_defaults(box)
    assert all(v == ("sysedit.desktop", "sysedit.desktop") for v in before.values()), before
    files_before = user_files(box)
    k = start(args, x, box)
    try:
        chord(k, "ctrl+comma")
        open_page(k, "fileAssociations")
        k.click("assoc:.md")
        k.click("assoc:.md.System")
        k.find("settings.assoc.note", "the note for System",
               lambda e: e["label"] == "The desktop's default program opens .md files; kolu changes nothing")
        k.click("assoc:.md")
        k.click("assoc:.md.kolu")
        k.find("settings.assoc.note", "the note for kolu", lambda e: e["label"].startswith("kolu is offered"))
        wait_for(lambda: os.path.exists(os.path.join(box.home, ".local/share/applications/kolu.desktop")) and
                 "kolu.desktop" in recommended(box, "text/markdown"), "kolu in the Open with list")
        assert desktop_defaults(box) == before, desktop_defaults(box)
        for t in TYPES:
            assert "kolu.desktop" in recommended(box, t), (t, recommended(box, t))
        shot(k, args, "settings-associations-dark")

        open_page(k, "app")
        k.click("settings.app.openWizard")
        k.find("settings.page.title", "the system page", lambda e: e["label"] == "System Check")
        k.find("system-status:git", "the doctor's git row", lambda e: e["label"] == "Ready")
        k.find("system-action:file_assoc", "the association's Remove", lambda e: e["label"] == "Remove")
        k.find("system-action:autostart", "the logon switch", lambda e: e["label"] == "Turn On")
        shot(k, args, "settings-system-dark")
        k.click("system-action:autostart")
        k.find("system-action:autostart", "the logon switch on", lambda e: e["label"] == "Turn Off")
        assert os.path.exists(os.path.join(box.home, ".config/autostart/kolu.desktop"))
        k.click("system-action:autostart")
        k.find("system-action:autostart", "the logon switch off", lambda e: e["label"] == "Turn On")
        k.click("system-action:file_assoc")
        k.find("system-action:file_assoc", "the association's Install", lambda e: e["label"] == "Install")
        k.find("settings.system.note", "the note of the removal", lambda e: e["label"].startswith("Done: "))
        assert desktop_defaults(box) == before
        assert "kolu.desktop" not in recommended(box, "text/markdown")
        after = user_files(box)
        assert after == files_before, sorted(set(after) ^ set(files_before))
        shot(k, args, "settings-system-after-dark")
    finally:
        k.close()


CASES = {"theme_and_font": case_theme_and_font, "desktop_integration": case_desktop_integration, "endpoint_and_key": case_endpoint_and_key,
         "refusals": case_refusals, "shortcut_rebind": case_shortcut_rebind,
         "activity_bar_restart": case_activity_bar_restart, "reset_keeps_vault": case_reset_keeps_vault}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
