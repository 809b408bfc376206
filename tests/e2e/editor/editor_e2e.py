#!/usr/bin/env python3
"""End-to-end cases of the code editor: the real kolu on a small repository under a private
Xvfb, driven with xdotool as a person would. Element rectangles come from the automation
entries kolu writes (KOLU_TEST_AUTOMATION); screenshots are saved as PNG."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "explorer"))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import run_cases, wait_for  # noqa: E402
from explorer_e2e import Panel, write  # noqa: E402

MAIN_CPP = """#include <cstdio>
#include <string>
#include <vector>

// A greeting for each name, numbered from one. 你好，世界 👋 こんにちは
namespace demo {

struct Greeter {
  std::string prefix = "hello";
  int count = 0;

  std::string Greet(const std::string& name) {
    ++count;
    return prefix + ", " + name + " #" + std::to_string(count);
  }
};

}  // namespace demo

int main() {
  demo::Greeter g;
  const std::vector<std::string> names = {"world", "ed", "kolu"};
  for (const auto& n : names) std::printf("%s\\n", g.Greet(n).c_str());
  return names.size() > 2 ? 0 : 1;  /* always 0 */
}
"""

CONFLICT = """def total(items):
<<<<<<< HEAD
    return sum(items)
=======
    return sum(i for i in items if i > 0)
>>>>>>> feature/positive
"""


def editor_text(p):
    return wait_for(lambda: next((e for e in p.entries().values() if e["role"] == "code-editor-text"), None),
                    "the code editor")


def by_suffix(p, suffix, what):
    return wait_for(lambda: next((e for k, e in p.entries().items() if k.endswith(suffix)), None), what)


def wait_value(p, suffix, want):
    """An input's text as the last frame had it: typing lands before the next click."""
    def value():
        return next((r.get("value") for r in p.registry.records() if r.get("key", "").endswith(suffix)), None) == want
    wait_for(value, f"{want!r} in the {suffix} field")


def click_entry(p, e):
    p.k.click(int(e["x"] + min(e["w"] / 2, 60)), int(e["y"] + e["h"] / 2))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def case_edit(args, x, box):
    p = Panel(args, x, box)
    write(p.path("src/main.cpp"), MAIN_CPP)
    p.k.click(780, 300)  # leave the terminal
    p.wait_key(p.path("src"), "the src folder")
    p.click(p.path("src"))
    p.click(p.path("src/main.cpp"), "the main.cpp row")
    p.tab("main.cpp", "the main.cpp tab")
    text = editor_text(p)
    p.k.settled("the highlighted file")
    p.shot("editor-cpp-highlighted")
    click_entry(p, text)
    p.key("ctrl+End")
    p.type("// end")
    p.key("shift+Home")
    p.type("// done")
    p.key("ctrl+z")  # the last word goes
    p.type("fin")
    # Find and replace every "world".
    p.key("ctrl+h")
    by_suffix(p, "-find-input", "the find input")
    p.type("world")
    wait_value(p, "-find-input", "world")
    click_entry(p, by_suffix(p, "-replace-input", "the replace input"))
    p.type("planet")
    wait_value(p, "-replace-input", "planet")
    p.k.settled("the find and replace bar")
    p.shot("editor-find-replace")
    click_entry(p, by_suffix(p, "-find-replace-all", "the replace-all button"))
    p.key("Escape")
    click_entry(p, editor_text(p))
    p.key("ctrl+s")
    want = MAIN_CPP.replace("world", "planet") + "// fin"
    wait_for(lambda: read(p.path("src/main.cpp")) == want, "the edited text on disk", deadline=15)
    p.k.settled("after the save")
    p.shot("editor-after-save")
    p.close()


def case_merge(args, x, box):
    p = Panel(args, x, box)
    write(p.path("calc.py"), CONFLICT)
    p.k.click(780, 300)
    p.click(p.path("calc.py"), "the calc.py row")
    p.tab("calc.py", "the calc.py tab")
    banner = wait_for(lambda: next((e for e in p.entries().values() if e["role"] == "merge-banner"), None),
                      "the merge banner")
    assert banner["label"] == "1 merge conflict", banner
    p.k.settled("the conflict banner")
    p.shot("editor-merge-conflict")
    click_entry(p, by_suffix(p, "-merge-incoming", "Accept Incoming"))
    wait_for(lambda: next((e for e in p.entries().values() if e["role"] == "merge-resolved"), None),
             "all conflicts resolved")
    click_entry(p, editor_text(p))
    p.key("ctrl+s")
    want = "def total(items):\n    return sum(i for i in items if i > 0)\n"
    wait_for(lambda: read(p.path("calc.py")) == want, "the resolved text on disk", deadline=15)
    p.k.settled("the resolved file")
    p.shot("editor-merge-resolved")
    p.close()


def open_and_type(p, name, text, typed, below_last_line=False):
    """The file opened from the explorer with typed put at its start (or, clicking in the empty
    part below the last line, at its end); its tab shows the mark."""
    write(p.path(name), text)
    p.k.click(780, 300)  # leave the terminal
    p.click(p.path(name), "the " + name + " row")
    p.tab(name, "the " + name + " tab")
    e = editor_text(p)
    if below_last_line:
        p.k.click(int(e["x"] + e["w"] / 2), int(e["y"] + e["h"] - 12))
    else:
        click_entry(p, e)
        p.key("ctrl+Home")
    p.type(typed)
    wait_for(lambda: any(r.get("role") == "modified" for r in p.registry.records()), "the tab's modified mark")
    p.k.settled("the dirty tab")


def close_window_and_answer(p, button, what):
    """The title bar's close asks about the unsaved file; the answer is pressed."""
    p.click("win-close", "the window's close button")
    title = p.wait_key("confirm-title", "the unsaved-changes question")
    assert title["label"] == "Do you want to save the changes you made to notes.txt?", title
    p.k.settled("the question")
    p.shot("editor-unsaved-question")
    p.click(button, what)


def exited(p):
    wait_for(lambda: p.k.proc.poll() is not None, "kolu to end after the close", deadline=30)
    p.k.screen.close()
    assert p.k.proc.returncode == 0, f"kolu ended with {p.k.proc.returncode}"


def case_unsaved_discard(args, x, box):
    p = Panel(args, x, box)
    open_and_type(p, "notes.txt", "kept on disk\n", "typed ")
    p.shot("editor-dirty-tab")
    # Cancel: the window stays, the edit stays unsaved, the file is untouched.
    close_window_and_answer(p, "confirm-btn-1", "Cancel")
    p.wait_key("confirm-title", "the question to go", gone=True)
    assert p.k.proc.poll() is None, "Cancel closed the window"
    assert read(p.path("notes.txt")) == "kept on disk\n"
    assert any(r.get("role") == "modified" for r in p.registry.records()), "the mark went"
    # Don't Save: the window closes and the file keeps its old text.
    close_window_and_answer(p, "confirm-btn-0", "Don't Save")
    exited(p)
    assert read(p.path("notes.txt")) == "kept on disk\n"


def case_unsaved_save(args, x, box):
    p = Panel(args, x, box)
    # A click below the last line takes the keys and puts the caret at the end.
    open_and_type(p, "notes.txt", "kept on disk\n", "typed", below_last_line=True)
    close_window_and_answer(p, "confirm-btn-2", "Save")
    exited(p)
    got = read(p.path("notes.txt"))
    assert got == "kept on disk\ntyped", repr(got)


def case_complete_clangd(args, x, box):
    """The real clangd offers its list for every word typed at 100 ms a key; the punctuation
    closes it and Enter is a new line, so the text on disk is what was typed."""
    if not shutil.which("clangd"):
        print("skipped: clangd is not installed")
        return
    p = Panel(args, x, box)
    write(p.path("hello.c"), "")
    p.k.click(780, 300)
    p.click(p.path("hello.c"), "the hello.c row")
    p.tab("hello.c", "the hello.c tab")
    click_entry(p, editor_text(p))
    p.k.xdo("type", "--delay", "100", "int main(void) {")
    p.key("Return")
    p.k.settled("after the typing")
    p.shot("editor-typed-past-completions")
    p.key("ctrl+s")
    wait_for(lambda: read(p.path("hello.c")).startswith("int main(void) {\n"), "the typed line on disk",
             deadline=15)
    got = read(p.path("hello.c"))
    assert "linux" not in got and got.count("main") == 1, repr(got)
    p.close()


CASES = {"edit": case_edit, "complete_clangd": case_complete_clangd, "merge": case_merge, "unsaved_discard": case_unsaved_discard,
         "unsaved_save": case_unsaved_save}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
