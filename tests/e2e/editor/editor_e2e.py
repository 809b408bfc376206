#!/usr/bin/env python3
"""End-to-end cases of the code editor: the real kolu on a small repository under a private
Xvfb, driven with xdotool as a person would. Element rectangles come from the automation
entries kolu writes (KOLU_TEST_AUTOMATION); screenshots are saved as PNG."""

import os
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


CASES = {"edit": case_edit, "merge": case_merge}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
