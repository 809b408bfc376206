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


if __name__ == "__main__":
    run_cases({"problems": case_problems})
