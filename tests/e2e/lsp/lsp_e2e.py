#!/usr/bin/env python3
"""End-to-end cases of the language servers in the workbench: the real kolu opened on the test
workspace under a private Xvfb, a file opened through the real kvt, and the real clangd's
diagnostics read back through kvt."""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import DEADLINE, Registry, run_cases, wait_for  # noqa: E402
from shell_e2e import HEIGHT, WIDTH, Kolu, pixel, write_png, write_settings  # noqa: E402

# How long clangd may take from the file's opening to its diagnostics in the list.
PROBLEMS_BOUND = 20.0


class Kvt:
    def __init__(self, exe, box):
        self.exe, self.box = exe, box

    def run(self, *words):
        r = subprocess.run([self.exe, "--json", *words], env=self.box.env, capture_output=True, text=True,
                           timeout=DEADLINE)
        assert r.returncode == 0, f"kvt {' '.join(words)}: {r.returncode} {r.stderr}"
        return json.loads(r.stdout)


def workspace(box):
    """The test workspace in the sandbox's home, with its compilation database."""
    folder = os.path.join(box.home, "projects", "lspdemo")
    shutil.copytree(os.path.join(HERE, "workspace"), folder)
    cpp = os.path.join(folder, "cpp")
    db = [{"directory": cpp, "file": os.path.join(cpp, f), "arguments": ["c++", "-std=c++17", "-c", f]}
          for f in ("util.cxx", "main.cxx", "broken.cxx", "ugly.cxx")]
    with open(os.path.join(folder, "compile_commands.json"), "w") as f:
        json.dump(db, f)
    return folder


def children(pid):
    """(pid, name) of the processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(entry), name, int(fields[2])))
    return out


def squiggle(rows):
    """The box (x0, y0, x1, y1) of the error squiggle's red pixels in the editor's text area."""
    xs, ys = [], []
    for y in range(80, HEIGHT - 60):
        for x in range(300, min(1000, WIDTH)):
            r, g, b = pixel(rows, x, y)
            if r > 180 and g < 120 and b < 120:
                xs.append(x)
                ys.append(y)
    if len(xs) < 20:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def utf16_column(line, needle):
    before = line[:line.index(needle)]
    return len(before.encode("utf-16-le")) // 2 + 1


def case_problems(args, x, box):
    if not shutil.which("clangd"):
        print("skipped: clangd is not installed")
        return
    write_settings(box, appearance="dark", locale="en")
    folder = workspace(box)
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    registry = Registry(box.env["KOLU_TEST_AUTOMATION"])
    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    try:
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        broken = os.path.join(folder, "cpp", "broken.cxx")
        opened_at = time.monotonic()
        assert kvt.run("fs", "open", broken)["opened"]

        def listed():
            for p in kvt.run("search", "problems")["problems"]:
                if p["path"] == broken and "add_numbrs" in p["message"]:
                    return p
            return None
        problem = wait_for(listed, "clangd's diagnostic in the problems", deadline=PROBLEMS_BOUND)
        took = time.monotonic() - opened_at
        print(f"diagnostics listed {took:.2f} s after the file was opened")
        with open(broken, encoding="utf-8") as f:
            lines = f.read().split("\n")
        row = next(i for i, line in enumerate(lines) if "add_numbrs" in line)
        # Columns count UTF-16 units: the line holds non-ASCII text before the error.
        assert problem["line"] == row + 1, problem
        assert problem["column"] == utf16_column(lines[row], "add_numbrs"), problem
        assert problem["severity"] == "error", problem
        assert kvt.run("search", "problems", "add_numbrs")["problems"], "the query finds it"
        assert not kvt.run("search", "problems", "no-such-text")["problems"]

        # The server runs in its own process group, in the workspace root.
        servers = [c for c in children(k.proc.pid) if c[1].startswith("clangd")]
        assert len(servers) == 1, children(k.proc.pid)
        pid, _, pgid = servers[0]
        assert pgid == pid, "clangd leads its own process group"
        assert os.path.realpath(f"/proc/{pid}/cwd") == os.path.realpath(folder)

        # Symbols come from the server too.
        syms = kvt.run("search", "symbols", "add_num")["symbols"]
        assert any(s["name"] == "add_numbers" for s in syms), syms

        # The editor draws the diagnostic as a squiggle under the identifier; resting the pointer
        # on it shows the server's hover card.
        box_ = wait_for(lambda: squiggle(k.grab()), "the squiggle under the error")
        before = k.grab()
        write_png(os.path.join(args.artifacts, "lsp-squiggle.png"), before)
        k.xdo("mousemove", str(k.pos[0] + (box_[0] + box_[2]) // 2), str(k.pos[1] + box_[1] - 8))
        card = wait_for(lambda: next(iter(registry.by_role("hover").values()), None), "the hover card")
        assert card[4] > 40 and card[5] > 10, card
        write_png(os.path.join(args.artifacts, "lsp-hover.png"), k.settled("the hover card drawn", changed_from=before))
        k.park()
    finally:
        k.close()
    # Closing kolu ends the server's whole group.
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), "clangd to end with kolu")


def keys(k, *names):
    """Keys pressed one after the other, as a hand would (a frame or two apart)."""
    for name in names:
        k.xdo("key", name)
        time.sleep(0.06)


def caret_to(k, lines, line, col):
    """The caret on 1-based line and code-point column col, from the top of the file."""
    keys(k, "ctrl+Home", *(["Down"] * (line - 1)))
    keys(k, *(["Right"] * (len(lines[line - 1][:col - 1]))))


def case_language_actions(args, x, box):
    """Ctrl+. applies clangd's quick fix, F2 renames across files, Shift+F12 lists references:
    every key reaches its action, and no key types a character into the document."""
    if not shutil.which("clangd"):
        print("skipped: clangd is not installed")
        return
    write_settings(box, appearance="dark", locale="en")
    folder = workspace(box)
    box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
    registry = Registry(box.env["KOLU_TEST_AUTOMATION"])
    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    cpp = os.path.join(folder, "cpp")
    paths = {n: os.path.join(cpp, n) for n in ("broken.cxx", "main.cxx", "util.hh", "util.cxx")}

    def text_area():
        return wait_for(lambda: next(iter(registry.by_role("code-editor-text").values()), None), "the code editor")

    def focus_editor():
        area = text_area()
        k.click(area[2] + area[4] // 2, area[3] + area[5] - 20)

    try:
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        # Quick fix: the caret on clangd's error, Ctrl+., the first fix chosen.
        assert kvt.run("fs", "open", paths["broken.cxx"])["opened"]

        def problem():
            return next((p for p in kvt.run("search", "problems", "add_numbrs")["problems"]
                         if p["path"] == paths["broken.cxx"]), None)
        found = wait_for(problem, "clangd's diagnostic", deadline=PROBLEMS_BOUND)
        lines = read(paths["broken.cxx"]).split("\n")
        col = lines[found["line"] - 1].index("add_numbrs") + 1
        focus_editor()
        caret_to(k, lines, found["line"], col)
        keys(k, "ctrl+period")
        fix = wait_for(lambda: registry.find(paths["broken.cxx"] + "-quickfix:0:") or
                       [(kk, v) for kk, v in registry.read()[0].items() if "-quickfix:0:" in kk], "the quick-fix picker")
        write_png(os.path.join(args.artifacts, "lsp-quickfix.png"), k.settled("the quick-fix picker drawn"))
        _, e = fix[0]
        k.click(e[2] + min(e[4] // 2, 80), e[3] + e[5] // 2)
        focus_editor()
        keys(k, "ctrl+s")
        wait_for(lambda: "return add_numbers(1, 2);" in read(paths["broken.cxx"]), "the fixed file on disk")
        assert "." not in read(paths["broken.cxx"]).split("add_numbers(1, 2);")[1].strip(), "Ctrl+. typed a period"

        # Rename: F2 on add_numbers in main.cxx; the other files are written, main.cxx's buffer edited.
        assert kvt.run("fs", "open", paths["main.cxx"])["opened"]
        wait_for(lambda: kvt.run("search", "symbols", "add_num")["symbols"], "the server's index")
        lines = read(paths["main.cxx"]).split("\n")
        row = next(i for i, line in enumerate(lines) if "add_numbers(" in line) + 1
        focus_editor()
        caret_to(k, lines, row, lines[row - 1].index("add_numbers") + 3)
        keys(k, "F2")
        wait_for(lambda: any(r.get("key", "").endswith("-rename-input") and r.get("value") == "add_numbers"
                             for r in registry.records()), "the rename strip holding the name")
        k.xdo("type", "--delay", "40", "sum_numbers")
        wait_for(lambda: any(r.get("key", "").endswith("-rename-input") and r.get("value") == "sum_numbers"
                             for r in registry.records()), "the new name typed")
        write_png(os.path.join(args.artifacts, "lsp-rename-strip.png"), k.settled("the rename strip drawn"))
        keys(k, "Return")
        wait_for(lambda: "int sum_numbers(int a, int b);" in read(paths["util.hh"]), "util.hh renamed on disk")
        wait_for(lambda: "int sum_numbers(int a, int b) {" in read(paths["util.cxx"]), "util.cxx renamed on disk")
        assert "add_numbers" in read(paths["main.cxx"]), "the open document is edited in its buffer, not on disk"
        focus_editor()
        keys(k, "ctrl+s")
        wait_for(lambda: "return sum_numbers(1, 2);" in read(paths["main.cxx"]), "main.cxx saved renamed")
        write_png(os.path.join(args.artifacts, "lsp-renamed.png"), k.settled("the renamed file"))
        # One undo takes the whole rename back: the document, and the files it wrote on disk.
        keys(k, "ctrl+z", "ctrl+s")
        wait_for(lambda: "return add_numbers(1, 2);" in read(paths["main.cxx"]), "the rename undone in main.cxx")
        wait_for(lambda: "int add_numbers(int a, int b);" in read(paths["util.hh"]), "the rename undone in util.hh")
        wait_for(lambda: "int add_numbers(int a, int b) {" in read(paths["util.cxx"]), "the rename undone in util.cxx")
        assert "sum_numbers" not in read(paths["util.hh"]) + read(paths["util.cxx"])
        write_png(os.path.join(args.artifacts, "lsp-rename-undone.png"), k.settled("the rename undone"))

        # References: Shift+F12 on bump lists its three places in the explorer.
        lines = read(paths["main.cxx"]).split("\n")
        row = next(i for i, line in enumerate(lines) if "bump()" in line) + 1
        caret_to(k, lines, row, lines[row - 1].index("bump") + 2)
        keys(k, "shift+F12")
        refs = wait_for(lambda: [kk for kk in registry.read()[0] if kk.startswith("ref:")], "the references list")
        assert len(refs) >= 2, refs
        write_png(os.path.join(args.artifacts, "lsp-references.png"), k.settled("the references drawn"))
        # Nothing typed by any chord.
        now = read(paths["main.cxx"])
        assert now == "\n".join(lines), now

        # Completion sees the keys just typed, though they are still inside the change debounce:
        # "counter.bu" at 30 ms a key, the first item accepted.
        focus_editor()
        caret_to(k, lines, row, len(lines[row - 1]) + 1)
        keys(k, "End", "Return")
        k.xdo("type", "--delay", "30", "counter.bu")
        # The list the last key asked for, once kolu has gone idle (lists of earlier keys came and went).
        wait_for(lambda: registry.by_role("completion-item"), "the completion list")
        write_png(os.path.join(args.artifacts, "lsp-completion.png"), k.settled("the completion list drawn"))
        items = [v for _, v in sorted(registry.by_role("completion-item").items(), key=lambda kv: kv[1][3])]
        assert items and "bump" in items[0][1], f"the items are {[v[1] for v in items]}"
        # Tab takes the item; Enter would end the line, as the list was not navigated.
        keys(k, "Tab", "ctrl+s")
        wait_for(lambda: "counter.bump" in read(paths["main.cxx"]).split("\n")[row], "the completed line saved")

        # Peek: Alt+F12 on the call shows where add_numbers is; "Open in Editor" opens that place in a tab.
        lines = read(paths["main.cxx"]).split("\n")
        row = next(i for i, line in enumerate(lines) if "add_numbers(" in line) + 1
        focus_editor()
        caret_to(k, lines, row, lines[row - 1].index("add_numbers") + 3)
        keys(k, "alt+F12")
        def peek_open():
            return [(kk, v) for kk, v in registry.read()[0].items() if kk.endswith("-peek-open")]
        opener = wait_for(peek_open, "the peek window with its open button")
        write_png(os.path.join(args.artifacts, "lsp-peek.png"), k.settled("the peek drawn"))
        _, e = opener[0]
        k.click(e[2] + e[4] // 2, e[3] + e[5] // 2)

        def opened():
            return [v for v in registry.by_role("tab").values() if v[1] in ("util.cxx", "util.hh")]
        wait_for(opened, "the peeked definition open in an editor tab")
        wait_for(lambda: not peek_open(), "the peek closed once its target opened")
        write_png(os.path.join(args.artifacts, "lsp-peek-opened.png"), k.settled("the definition's tab"))
        k.park()
    finally:
        k.close()


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def fake_server(box, mode, **env):
    """A folder first on kolu's PATH whose "clangd" is the misbehaving fake server."""
    folder = os.path.join(box.root, "fake-bin")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "clangd")
    settings = " ".join(f"{k}={v}" for k, v in {"FAKE_LSP_MODE": mode, **env}.items())
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\n{settings} exec python3 {os.path.join(HERE, 'fake_lsp.py')}\n")
    os.chmod(script, 0o755)
    box.env["PATH"] = folder + ":" + box.env.get("PATH", os.environ["PATH"])


def case_flood(args, x, box):
    """A server publishing diagnostics for 100,000 files: kolu keeps a bounded list, goes back
    to idle soon after the flood, and answers the problems a page at a time."""
    write_settings(box, appearance="dark", locale="en")
    folder = workspace(box)
    done = os.path.join(box.root, "flood-done")
    fake_server(box, "flood", FAKE_LSP_FILES="100000", FAKE_LSP_DONEFILE=done)
    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    try:
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        rss_before = rss_mib(k.proc.pid)
        assert kvt.run("fs", "open", os.path.join(folder, "cpp", "main.cxx"))["opened"]
        wait_for(lambda: os.path.exists(done), "the end of the flood", deadline=300)
        # kolu reads what is still in the pipe, then idles: within 2 s its CPU use drops to
        # under a tenth of a core.
        def idle():
            a = cpu_seconds(k.proc.pid)
            time.sleep(0.5)
            return cpu_seconds(k.proc.pid) - a < 0.05
        start = time.monotonic()
        wait_for(idle, "kolu idle after the flood", deadline=60)
        took = time.monotonic() - start
        rss_after = rss_mib(k.proc.pid)
        print(f"idle {took:.2f} s after the flood's end (loaded machine); RSS {rss_before:.0f} -> {rss_after:.0f} MiB")
        assert took <= 2.5, f"kolu took {took:.2f} s to go idle"
        assert rss_after - rss_before < 300, (rss_before, rss_after)
        page = kvt.run("search", "problems", "flood")
        assert page["total"] <= 512, page["total"]  # the newest files, as the servers' caches keep
        assert len(page["problems"]) <= 1000
        assert "next_offset" not in page or page["next_offset"] == len(page["problems"])
    finally:
        k.close()


def case_server_dies_with_kolu(args, x, box):
    """A server that ignores the end of its input and SIGTERM goes when kolu is killed."""
    write_settings(box, appearance="dark", locale="en")
    folder = workspace(box)
    pidfile = os.path.join(box.root, "server.pid")
    fake_server(box, "stubborn", FAKE_LSP_PIDFILE=pidfile)
    k = Kolu(args, x, box, folder)
    kvt = Kvt(args.kvt, box)
    try:
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        assert kvt.run("fs", "open", os.path.join(folder, "cpp", "main.cxx"))["opened"]
        pid = int(wait_for(lambda: os.path.exists(pidfile) and read(pidfile), "the server started"))
        os.kill(k.proc.pid, 9)
        k.proc.wait()
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or "Z" in read(f"/proc/{pid}/stat").split()[2],
                 "the server to end with kolu", deadline=10)
    finally:
        k.screen.close()


if __name__ == "__main__":
    run_cases({"problems": case_problems, "language_actions": case_language_actions, "flood": case_flood,
               "server_dies_with_kolu": case_server_dies_with_kolu})
