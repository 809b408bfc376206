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
from app_e2e import run_cases, start, wait_for  # noqa: E402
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


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def by_role(p, role, what, label=None):
    def found():
        return next((e for e in p.entries().values()
                     if e["role"] == role and (label is None or e["label"] == label)), None)
    return wait_for(found, what)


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


def case_doccenter_close(args, x, box):
    """Files outside the project open in the document center; closing a dirty one from its tab or
    with Ctrl+W asks the same question as every other close, and each answer does what it says."""
    p = Panel(args, x, box)
    outside = os.path.join(box.home, "outside")
    notes, other = os.path.join(outside, "notes.txt"), os.path.join(outside, "other.txt")
    write(notes, "kept on disk\n")
    write(other, "other on disk\n")
    for path in (other, notes):
        second = start(args.kolu, box, [path])
        assert second.wait(timeout=30) == 0, second.communicate()
    by_role(p, "document-center", "the document center")
    for path in (notes, other):
        p.wait_key("tab:" + path, "the tab of " + os.path.basename(path))

    def type_into(path, text):
        p.click("tab:" + path, "the tab of " + os.path.basename(path))
        wait_for(lambda: any(e["role"] == "button" and e["label"] == os.path.basename(path)
                             and e["key"].startswith("doccenter-editor-crumb:") for e in p.entries().values()),
                 "the chosen tab's document in front")
        click_entry(p, by_role(p, "code-editor-text", "the editor of the document"))
        p.key("ctrl+Home")
        p.type(text)
        p.wait_key("doccenter-editor-save", "the modified document's save button")

    def ask(what):
        title = p.wait_key("confirm-title", "the unsaved-changes question " + what)
        assert title["label"] == "Do you want to save the changes you made to notes.txt?", title

    type_into(notes, "typed ")
    p.k.settled("the dirty document")
    p.shot("editor-doccenter-dirty")
    p.click("close:" + notes, "the tab's close button")
    ask("from the tab's close")
    p.k.settled("the question")
    p.shot("editor-doccenter-question")
    p.click("confirm-btn-1", "Cancel")
    p.wait_key("confirm-title", "the question to go", gone=True)
    p.wait_key("tab:" + notes, "the kept tab")
    assert read(notes) == "kept on disk\n"
    # Ctrl+W in the document center closes its document, not a workspace tab behind it.
    p.key("ctrl+w")
    ask("from Ctrl+W")
    p.click("confirm-btn-2", "Save")
    p.wait_key("tab:" + notes, "the saved tab to close", gone=True)
    wait_for(lambda: read(notes) == "typed kept on disk\n", "the saved text on disk", deadline=15)
    # Don't Save: the tab goes and the file keeps its text.
    type_into(other, "dropped ")
    p.click("close:" + other, "the other tab's close button")
    title = p.wait_key("confirm-title", "the question about other.txt")
    assert title["label"] == "Do you want to save the changes you made to other.txt?", title
    p.click("confirm-btn-0", "Don't Save")
    p.wait_key("tab:" + other, "the discarded tab to close", gone=True)
    assert read(other) == "other on disk\n"
    p.k.settled("the emptied document center")
    p.shot("editor-doccenter-closed")
    p.close()


KOREAN = "똠 한국어 텍스트 파일입니다.\n둘째 줄입니다.\n셋째 줄입니다.\n넷째 줄입니다.\n" * 4


def case_encoding_goto(args, x, box):
    """A code page 949 file the detector cannot name opens read-only with its notice; the picker
    reopens it in the right encoding, typing and a save keep that encoding, Ctrl+G moves to a
    line, and Save with Encoding writes UTF-8. A file past the load limit names both sizes."""
    p = Panel(args, x, box)
    write_bytes(p.path("ko.txt"), KOREAN.encode("cp949"))
    p.k.click(780, 300)
    p.click(p.path("ko.txt"), "the ko.txt row")
    p.tab("ko.txt", "the ko.txt tab")
    notice = by_role(p, "encoding-unknown", "the unknown-encoding notice")
    p.k.settled("the unknown encoding")
    p.shot("editor-encoding-unknown")
    click_entry(p, by_suffix(p, "-encoding-pick", "the notice's reopen button"))
    by_role(p, "encoding-picker", "the encoding picker", "reopen")
    p.k.settled("the encoding picker")
    p.shot("editor-encoding-picker")
    click_entry(p, by_suffix(p, "-encoding:WINDOWS-949", "the code page 949 entry"))
    p.wait_key(notice["key"], "the notice to go", gone=True)
    assert by_suffix(p, "-encoding", "the encoding button")["label"] == "WINDOWS-949"
    click_entry(p, editor_text(p))
    p.key("ctrl+Home")
    p.type("ok ")
    # Ctrl+G to line 3, and text typed there.
    p.key("ctrl+g")
    goto = by_suffix(p, "-goto-input", "the go-to-line input")
    p.type("3")
    wait_value(p, "-goto-input", "3")
    p.key("Return")
    p.wait_key(goto["key"], "the go-to bar to close", gone=True)
    p.type("X")
    p.key("ctrl+s")
    lines = KOREAN.split("\n")
    lines[0] = "ok " + lines[0]
    lines[2] = "X" + lines[2]
    want = "\n".join(lines)
    wait_for(lambda: read_bytes(p.path("ko.txt")) == want.encode("cp949"), "the edit saved in code page 949",
             deadline=15)
    # Save with Encoding: UTF-8 from now on (once the save's toast has gone from over the bar).
    wait_for(lambda: not any(k.startswith("toast-") for k in p.entries()), "the save's toast to go", deadline=30)
    # The saved bar has lost its Save and Revert buttons: once the pointer moves, the next frame
    # places the encoding button where it is now drawn.
    p.k.xdo("mousemove_relative", "--", "5", "5")
    p.k.settled("the saved bar")
    click_entry(p, by_suffix(p, "-encoding", "the encoding button"))
    click_entry(p, by_suffix(p, "-encodings-save", "the picker's save switch"))
    by_role(p, "encoding-picker", "the picker in save mode", "save")
    click_entry(p, by_suffix(p, "-encoding:UTF-8", "the UTF-8 entry"))
    wait_for(lambda: read_bytes(p.path("ko.txt")) == want.encode("utf-8"), "the file in UTF-8", deadline=15)
    # A file over the limit: what is shown and how big it is.
    write(p.path("big.txt"), ("x" * 79 + "\n") * (5 * 1024 * 1024 // 80 + 1))
    p.click(p.path("big.txt"), "the big.txt row")
    p.tab("big.txt", "the big.txt tab")
    by_role(p, "large-file", "the large-file banner", "Large file: showing the first 1.9 MB of 5.0 MB read-only.")
    p.k.settled("the large file")
    p.shot("editor-large-file")
    p.close()


CASES = {"edit": case_edit, "complete_clangd": case_complete_clangd, "merge": case_merge, "unsaved_discard": case_unsaved_discard,
         "unsaved_save": case_unsaved_save, "doccenter_close": case_doccenter_close,
         "encoding_goto": case_encoding_goto}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
