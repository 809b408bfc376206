#!/usr/bin/env python3
"""End-to-end cases of the document views: fixture files made here (PNG, JPEG and a two-page PDF
from ghostscript, a binary, markdown with a table and code, damaged images and PDFs) opened from
the explorer of the real kolu under a private Xvfb, each in its own view; a real git change
reviewed in a diff tab, hunk by hunk and whole; a file handed to a second instance opening in the
document center. Screenshots land in the artefacts."""

import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "explorer"))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from app_e2e import run_cases, start, wait_for  # noqa: E402
from explorer_e2e import Panel, git, write  # noqa: E402

NOTES_MD = """# Release notes

Files the previews open, with their sizes:

| file | kind | size |
|------|------|-----:|
| pic.png | image | 320 × 200 |
| two.pdf | document | 2 pages |
| tool.bin | binary | 64 B |

```python
def greet(name):
    return f"hello, {name}"
```

中文与日本語の見出しも読める。
"""


def png(w, h):
    """A gradient PNG with an alpha channel, written by hand (zlib only)."""
    rows = b""
    for y in range(h):
        rows += b"\x00" + b"".join(bytes((x * 255 // (w - 1), y * 255 // (h - 1), 200, 255)) for x in range(w))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ghostscript(device, out, pages, extra=()):
    ps = "%!PS\n/Helvetica findfont 40 scalefont setfont\n"
    for i in range(1, pages + 1):
        ps += ("0.2 0.4 0.8 setrgbcolor 72 560 468 160 rectfill 1 setgray 100 620 moveto (Page %d) show "
               "0 setgray 100 400 moveto (kolu preview fixture) show showpage\n" % i)
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device, "-dDEVICEWIDTHPOINTS=612",
                    "-dDEVICEHEIGHTPOINTS=792", "-dFIXEDMEDIA", *extra, "-sOutputFile=" + out, "-"],
                   input=ps.encode(), check=True, capture_output=True)


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fixtures(folder):
    d = os.path.join(folder, "media")
    write_bytes(os.path.join(d, "pic.png"), png(320, 200))
    ghostscript("jpeg", os.path.join(d, "photo.jpg"), 1, ["-r40"])
    ghostscript("pdfwrite", os.path.join(d, "two.pdf"), 2)
    write_bytes(os.path.join(d, "tool.bin"), b"\x7fELF\x02\x01\x01\x00" + bytes(range(56)))
    write(os.path.join(d, "notes.md"), NOTES_MD)
    good = png(64, 64)
    write_bytes(os.path.join(d, "truncated.png"), good[:len(good) // 2])
    write_bytes(os.path.join(d, "bomb.png"), good[:16] + struct.pack(">II", 60000, 60000) + good[24:])
    with open(os.path.join(d, "two.pdf"), "rb") as f:
        pdf = f.read()
    write_bytes(os.path.join(d, "broken.pdf"), pdf.replace(b"xref", b"xqzf").replace(b"startxref", b"startxqzf"))
    write_bytes(os.path.join(d, "empty.png"), b"")
    return d


def by_role(p, role, what, label=None):
    def found():
        return next((e for e in p.entries().values()
                     if e["role"] == role and (label is None or e["label"].startswith(label))), None)
    return wait_for(found, what)


def open_from_explorer(p, rel):
    p.click(p.path(rel), rel)
    p.tab(os.path.basename(rel), "the " + rel + " tab")


def case_previews(args, x, box):
    p = Panel(args, x, box)
    fixtures(p.folder)
    p.wait_key(p.path("media"), "the media folder")
    p.click(p.path("media"))
    p.wait_key(p.path("media/pic.png"), "the fixture files")

    open_from_explorer(p, "media/pic.png")
    by_role(p, "preview-image", "the decoded image", "320x200")
    by_role(p, "preview-meta", "the image facts", "PNG · 320 × 200")
    p.k.settled("the image preview")
    p.shot("docs-image-png")
    zoom_in = wait_for(lambda: next((e for k, e in p.entries().items() if k.endswith("-zoom-in")), None), "zoom in")
    for _ in range(4):
        p.k.click(int(zoom_in["x"] + zoom_in["w"] / 2), int(zoom_in["y"] + zoom_in["h"] / 2))
    by_role(p, "zoom-label", "100% after four presses", "100%")

    open_from_explorer(p, "media/photo.jpg")
    by_role(p, "preview-meta", "the JPEG facts", "JPEG · 340 × 440")
    p.k.settled("the jpeg preview")
    p.shot("docs-image-jpeg")

    open_from_explorer(p, "media/two.pdf")
    by_role(p, "preview-meta", "the PDF card", "PDF · 2 page(s)")
    by_role(p, "preview-image", "the first-page thumbnail")
    p.k.settled("the pdf card")
    p.shot("docs-pdf")

    open_from_explorer(p, "media/tool.bin")
    by_role(p, "inspector-kind", "the inspector", "Type: ELF")
    by_role(p, "inspector-dump", "the hex dump", "00000000  7F 45 4C 46")
    p.k.settled("the binary inspector")
    p.shot("docs-binary")

    open_from_explorer(p, "media/notes.md")
    by_role(p, "markdown-preview", "the markdown preview")
    p.k.settled("the markdown preview")
    p.shot("docs-markdown-preview")
    p.click(next(k for k, e in p.entries().items() if k.endswith("-md-mode:1")), "the split switch")
    by_role(p, "markdown-source", "the source beside the preview")
    p.k.settled("the markdown split")
    p.shot("docs-markdown-split")

    # Damaged inputs open their card; kolu stays up.
    for rel, role, label in [("media/truncated.png", "preview-error", "Unable to preview image"),
                             ("media/bomb.png", "preview-error",
                              "Unable to preview image: image exceeds preview size limit"),
                             ("media/broken.pdf", "preview-meta", "PDF · "),
                             ("media/empty.png", "preview-error", "Unable to preview image")]:
        open_from_explorer(p, rel)
        by_role(p, role, rel + " shown as a card", label)
        if rel.endswith("bomb.png"):
            p.k.settled("the bomb-sized header")
            p.shot("docs-malformed-bomb")
    p.close()


def three_hunks():
    return ["line %d\n" % i for i in range(1, 31)]


def case_diff(args, x, box):
    p = Panel(args, x, box)
    lines = three_hunks()
    write(p.path("long.txt"), "".join(lines))
    git(p.folder, "add", "long.txt")
    git(p.folder, "commit", "-qm", "add long")
    changed = list(lines)
    changed[1], changed[14], changed[27] = "line 2 changed\n", "line 15 changed\n", "line 28 changed\n"
    write(p.path("long.txt"), "".join(changed))

    p.click("rail-sourceControl", "the rail's source control entry")
    p.wait_key("scm-panel", "the source-control panel")
    p.wait_key("file:unstaged:long.txt", "the changed file")
    p.click("file:unstaged:long.txt")
    tab = "diff-long.txt-false"
    by_role(p, "diff-hunk-of", "the diff tab's navigation", "Hunk 1/3")
    p.k.settled("the diff tab")
    p.shot("docs-diff-review")

    def disk():
        with open(p.path("long.txt"), encoding="utf-8") as f:
            return f.read()

    p.click(tab + "-diff-keep-hunk", "Keep 1")          # line 2 stays changed
    by_role(p, "diff-hunk-of", "two hunks left", "Hunk 1/2")
    p.click(tab + "-diff-revert-hunk", "Revert 1")      # line 15 goes back
    wait_for(lambda: "line 15 changed" not in disk(), "line 15 reverted on disk")
    assert "line 2 changed" in disk() and "line 28 changed" in disk()
    p.click(tab + "-diff-revert", "Revert all")          # line 28 goes back, the kept hunk stays
    wait_for(lambda: "line 28 changed" not in disk(), "the rest reverted on disk")
    assert "line 2 changed" in disk()
    diff = subprocess.run(["git", "-C", p.folder, "diff", "-U0", "long.txt"], capture_output=True, text=True).stdout
    assert diff.count("\n@@ ") == 1 and "line 2 changed" in diff, diff
    p.k.settled("after the review")
    p.shot("docs-diff-after-review")
    p.close()


def case_doccenter(args, x, box):
    p = Panel(args, x, box)
    outside = os.path.join(box.home, "outside")
    write(os.path.join(outside, "readme.md"), NOTES_MD)
    write_bytes(os.path.join(outside, "pic.png"), png(160, 100))
    # A second instance hands its files to the running one, which routes them past the checks.
    for path in (os.path.join(outside, "pic.png"), os.path.join(outside, "readme.md"), os.path.join(outside, "nope")):
        second = start(args.kolu, box, [path])
        assert second.wait(timeout=30) == 0, second.communicate()
    by_role(p, "document-center", "the document center")
    p.wait_key("open:" + os.path.join(outside, "readme.md") + ":button", "the open markdown document")
    p.wait_key("open:" + os.path.join(outside, "pic.png") + ":button", "the open image")
    by_role(p, "markdown-preview", "the markdown document in preview")
    p.k.settled("the document center")
    p.shot("docs-document-center")
    p.click("tab:" + os.path.join(outside, "pic.png"), "the image's tab")
    by_role(p, "preview-meta", "the image in the document center", "PNG · 160 × 100")
    p.k.settled("the image in the document center")
    p.shot("docs-document-center-image")
    p.close()


CASES = {"previews": case_previews, "diff": case_diff, "doccenter": case_doccenter}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, kvt=False))
