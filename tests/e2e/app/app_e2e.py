#!/usr/bin/env python3
"""End-to-end cases of the desktop program: the real kolu under a private Xvfb,
with every user folder pointed into a temporary directory."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 60.0  # seconds; generous for a loaded machine


def wait_for(cond, what, deadline=DEADLINE, step=0.05):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    if _on_timeout:
        _on_timeout[0]()
    raise AssertionError("timed out waiting for " + what)


# What run_cases does before a wait times out: save the screen while the program still shows it.
_on_timeout = []


XVFB_SIZE = (1600, 1000)


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            # -noreset: the server otherwise starts over each time its last client leaves (an
            # xdotool call, the kolu of before a restart), and a kolu connecting just then can
            # wait for a window that never comes.
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % XVFB_SIZE, "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise AssertionError("Xvfb did not start")
                number += c
        self.display = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Sandbox:
    """Temporary data, cache, runtime and home folders, and the environment over them."""

    def __init__(self, display):
        self.root = tempfile.mkdtemp(prefix="kolu-e2e-app-")
        self.data = os.path.join(self.root, "data")
        self.home = os.path.join(self.root, "home")
        self.cache = os.path.join(self.root, "cache")
        self.runtime = os.path.join(self.root, "runtime")
        for d in (self.data, self.home, self.cache):
            os.makedirs(d)
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("KOLU_", "KVT_", "XDG_")) and k not in ("LOCALAPPDATA", "WAYLAND_DISPLAY")}
        self.env.update({
            "KOLU_DATA_DIR": self.data,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": self.cache,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": self.runtime,
            "KVT_DEBUG_LOG": os.path.join(self.root, "launch.log"),
            "KOLU_TEST_SCREENSHOT": os.path.join(self.root, "first-frame.png"),
        })
        if display:
            self.env["DISPLAY"] = display
        else:
            self.env.pop("DISPLAY", None)

    @property
    def startup_log(self):
        return os.path.join(self.cache, "kolu", "logs", "startup.log")

    @property
    def screenshot(self):
        return self.env["KOLU_TEST_SCREENSHOT"]

    def read(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start(kolu, box, args=(), cwd=None):
    return subprocess.Popen([kolu, *args], env=box.env, cwd=cwd or box.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_first_frame(proc, box):
    def ready():
        if proc.poll() is not None:
            out, err = proc.communicate()
            raise AssertionError(f"kolu exited early with {proc.returncode}: {err}")
        return os.path.exists(box.screenshot)
    wait_for(ready, "the first frame")


def stop(proc, sig=signal.SIGTERM):
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=DEADLINE)
    return proc.returncode, out, err


def kolu_windows(display):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env={"DISPLAY": display, "PATH": os.environ["PATH"]},
                          capture_output=True, text=True, check=True).stdout
    return [line for line in tree.splitlines() if re.search(r'"kolu": \("kolu" "kolu"\)', line)]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def shell_at_prompt(kolu_pid):
    """A shell started by kolu that has printed its prompt: asleep, waiting for a key."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            with open(f"/proc/{entry}/wchan") as f:
                wchan = f.read()
        except OSError:
            continue
        fields = tail.split()
        children.setdefault(int(fields[1]), []).append((int(entry), head.split("(", 1)[1], fields[0], wchan))
    todo = [kolu_pid]
    while todo:
        for pid, name, state, wchan in children.get(todo.pop(), []):
            if name in ("bash", "sh", "dash", "zsh") and state == "S" and \
                    wchan.split(".")[0] in ("poll_schedule_timeout", "do_select", "n_tty_read", "wait_woken"):
                return pid
            todo.append(pid)
    return None


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def snapshot_doc(box):
    path = os.path.join(box.data, "session-snapshot-v1.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def snapshot_roots(doc):
    roots = []
    for window in doc.get("windows") or []:
        for ws in window.get("workspaces") or []:
            roots.append(ws.get("rootPath", ""))
    return roots


# ---------------------------------------------------------------------------

def case_window(a, x, box):
    """Start line, a window titled kolu, an idle loop, the screenshot, SIGTERM."""
    frames_file = os.path.join(box.root, "frames")
    box.env["KOLU_TEST_FRAMES"] = frames_file

    def frames():
        try:
            return int(box.read(frames_file).strip() or 0)
        except (OSError, ValueError):
            return 0
    proc = start(a.kolu, box)
    wait_first_frame(proc, box)
    log = box.read(box.startup_log)
    assert re.search(rf"^\[[^\]]+\] kolu starting version=5\.7\.26 build=5726001 pid={proc.pid}$", log, re.M), log
    windows = wait_for(lambda: kolu_windows(x.display), "a window titled kolu")
    assert len(windows) == 1, windows
    assert "1440x900" in windows[0], windows[0]

    # Idle: nothing happens, so the frame loop must not run. The glyphs the first frame asked
    # for are baked first (a CJK face takes a while), and the home workspace's shell prints its
    # prompt, which kolu draws (a loaded machine starts the shell seconds late); the count
    # starts once both are done. Frames, not CPU time: what a frame costs depends on the load.
    wait_for(lambda: shell_at_prompt(proc.pid), "the shell to wait at its prompt")
    def settled():
        n = frames()
        time.sleep(1.0)
        return n > 0 and frames() == n
    wait_for(settled, "the window to go idle", step=0)
    before, ticks = frames(), cpu_ticks(proc.pid)
    t0 = time.monotonic()
    time.sleep(3.0)  # the measurement window itself
    drawn, used = frames() - before, cpu_ticks(proc.pid) - ticks
    elapsed = time.monotonic() - t0
    hz = os.sysconf("SC_CLK_TCK")
    print(f"idle: {drawn} frames, {1000.0 * used / hz:.0f} ms CPU over {elapsed:.1f} s; RSS {rss_kib(proc.pid)} KiB")
    assert drawn == 0, f"the idle window drew {drawn} frames in 3 s"
    # A thread spinning without drawing would still use most of a core.
    assert used < hz, f"the idle window used {used} ticks in 3 s"

    os.makedirs(a.artifacts, exist_ok=True)
    shutil.copy(box.screenshot, os.path.join(a.artifacts, "app-empty-window.png"))

    code, out, err = stop(proc)
    assert code == 0, (code, err)
    state = json.loads(box.read(os.path.join(box.data, "window-state.json")))
    assert state["kolu.main"]["width"] == 1440 and state["kolu.main"]["height"] == 900, state
    assert os.path.exists(os.path.join(box.data, "cache", "boot-v1.json"))
    phases = box.read(box.env["KVT_DEBUG_LOG"])
    assert re.search(r"^\[kolu\.launch\] phase=first_paint \+\d+ms$", phases, re.M), phases


def case_sigterm_saves_session(a, x, box):
    proj = os.path.join(box.home, "proj")
    os.makedirs(proj)
    proc = start(a.kolu, box, cwd=proj)
    wait_first_frame(proc, box)
    code, out, err = stop(proc, signal.SIGTERM)
    assert code == 0, (code, err)
    doc = snapshot_doc(box)
    assert os.path.realpath(proj) in [os.path.realpath(r) for r in snapshot_roots(doc)], doc


def case_sigint_is_a_session_end(a, x, box):
    proc = start(a.kolu, box)
    wait_first_frame(proc, box)
    code, out, err = stop(proc, signal.SIGINT)
    assert code == 0, (code, err)


def case_second_instance(a, x, box):
    first = start(a.kolu, box)
    wait_first_frame(first, box)
    work = os.path.join(box.home, "work")
    os.makedirs(os.path.join(work, "other-project"))
    t0 = time.monotonic()
    second = subprocess.run([a.kolu, "other-project"], env=box.env, cwd=work, capture_output=True, text=True,
                            timeout=DEADLINE)
    took = time.monotonic() - t0
    assert second.returncode == 0, second
    print(f"second start handed over and exited in {took:.2f} s")
    assert len(kolu_windows(x.display)) == 1, "the second start opened no window"
    # The receipt comes once the first instance has queued the request on its
    # UI loop, which runs it before the shutdown posted by SIGTERM.
    code, out, err = stop(first)
    assert code == 0, (code, err)
    roots = [os.path.realpath(r) for r in snapshot_roots(snapshot_doc(box))]
    assert os.path.realpath(os.path.join(work, "other-project")) in roots, roots


def case_side_by_side(a, x, box):
    other = Sandbox(x.display)
    try:
        one = start(a.kolu, box)
        two = start(a.kolu, other)
        wait_first_frame(one, box)
        wait_first_frame(two, other)
        assert len(kolu_windows(x.display)) == 2
        for p in (one, two):
            code, _, err = stop(p)
            assert code == 0, (code, err)
    finally:
        other.close()


def case_corrupt_settings(a, x, box):
    with open(os.path.join(box.data, "settings.json"), "w") as f:
        f.write("[1, 2")
    # No display: the fatal message goes to standard error instead of a box.
    box.env.pop("DISPLAY", None)
    r = subprocess.run([a.kolu], env=box.env, cwd=box.home, capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 1, r
    log = box.read(box.startup_log)
    assert re.search(r"^\[[^\]]+\] FATAL \[app\.New\]: .+$", log, re.M), log
    assert "kolu 启动失败" in r.stderr and "阶段：app.New" in r.stderr, r.stderr
    assert f"诊断日志：{box.startup_log}" in r.stderr, r.stderr
    assert not os.path.exists(os.path.join(box.data, "window-state.json"))


def case_no_display(a, x, box):
    box.env.pop("DISPLAY", None)
    r = subprocess.run([a.kolu], env=box.env, cwd=box.home, capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 1, r
    assert re.search(r"^\[[^\]]+\] FATAL \[window\]: window: no display", box.read(box.startup_log), re.M)


def case_build_number(a, x, box):
    box.env["KOLU_BUILD"] = " 6100042 "
    box.env.pop("DISPLAY", None)  # the start line is written before anything can fail
    r = subprocess.run([a.kolu], env=box.env, cwd=box.home, capture_output=True, text=True, timeout=DEADLINE)
    log = box.read(box.startup_log)
    assert re.search(rf"kolu starting version=5\.7\.26 build=6100042 pid=\d+$", log, re.M), log


def case_control_api(a, x, box):
    """A running kolu answers kvt over its control API (socket and loopback)."""
    proj = os.path.join(box.home, "proj")
    os.makedirs(proj)
    proc = start(a.kolu, box, cwd=proj)
    wait_first_frame(proc, box)
    endpoint = os.path.join(box.data, "kolu-sdk.endpoint.json")
    wait_for(lambda: os.path.exists(endpoint), "the endpoint file")
    assert os.stat(endpoint).st_mode & 0o777 == 0o600, oct(os.stat(endpoint).st_mode)
    ep = json.loads(box.read(endpoint))
    assert ep["transport"] == "tcp-loopback" and ep["addr"].startswith("127.0.0.1:"), ep

    def kvt(*args):
        return subprocess.run([a.kvt, *args], env=box.env, capture_output=True, text=True, timeout=DEADLINE)

    ping = kvt("--json", "ping")
    assert ping.returncode == 0, ping
    ident = kvt("--json", "identify")
    assert ident.returncode == 0, ident
    assert "linux" in ident.stdout, ident.stdout
    lst = kvt("--json", "--socket", ep["addr"], "ping")
    assert lst.returncode == 0, lst
    code, out, err = stop(proc)
    assert code == 0, (code, err)
    assert not os.path.exists(endpoint), "the endpoint file outlived the server"
    after = kvt("ping")
    assert after.returncode == 1, after


CASES = {
    "control_api": (case_control_api, True),
    "window": (case_window, True),
    "sigterm_saves_session": (case_sigterm_saves_session, True),
    "sigint": (case_sigint_is_a_session_end, True),
    "second_instance": (case_second_instance, True),
    "side_by_side": (case_side_by_side, True),
    "corrupt_settings": (case_corrupt_settings, False),
    "no_display": (case_no_display, False),
    "build_number": (case_build_number, False),
}


class Registry:
    """The finished frame's elements, by key: (role, label, x, y, w, h), from the JSON lines kolu
    writes when KOLU_TEST_AUTOMATION names a file; its records with a "meta" field say whether
    the confirm dialog is open and which terminal has the keys."""

    def __init__(self, path):
        self.path = path

    def records(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except (FileNotFoundError, ValueError):
            return []  # not written yet, or caught mid-replace

    def read(self):
        elems, meta = {}, {}
        for r in self.records():
            if "meta" in r:
                meta[r["meta"]] = r
                continue
            elems[r["key"]] = (r["role"], r["label"], int(r["x"]), int(r["y"]), int(r["w"]), int(r["h"]))
            if r.get("focused"):
                meta.setdefault("input_focus", []).append(r["key"])
        return elems, meta

    def by_role(self, role):
        elems, _ = self.read()
        return {k: v for k, v in elems.items() if v[0] == role}

    def find(self, prefix, role=None):
        elems, _ = self.read()
        return [(k, v) for k, v in sorted(elems.items()) if k.startswith(prefix) and (role is None or v[0] == role)]

    def value(self, key):
        """The text an input element holds, or None when the element is not there."""
        for r in self.records():
            if r.get("key") == key:
                return r.get("value", "")
        return None

    def focused_terminal(self):
        _, meta = self.read()
        return meta.get("focused", {}).get("surface", "")

    def confirm(self):
        _, meta = self.read()
        c = meta.get("confirm", {})
        return bool(c.get("open")), c.get("title", "")


def run_cases(cases, kvt=True):
    """The command line of every end-to-end script: --kolu, --kvt, --artifacts and --case. A case
    is a function of (args, x, box), or a pair (function, needs X); each gets its own private
    Xvfb and sandbox."""
    p = argparse.ArgumentParser()
    p.add_argument("--kolu", required=True)
    p.add_argument("--kvt", required=kvt)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--case", required=True, choices=sorted(cases))
    a = p.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    fn, needs_x = cases[a.case] if isinstance(cases[a.case], tuple) else (cases[a.case], True)
    x = Xvfb() if needs_x else None
    box = Sandbox(x.display if x else None)
    if x:
        _on_timeout.append(lambda: save_failure_shot(x, os.path.join(a.artifacts, "FAILED-" + a.case + ".png")))
    try:
        fn(a, x, box)
    finally:
        box.close()
        if x:
            x.close()
    print("ok", a.case)


def save_failure_shot(x, path):
    """The whole screen as the failure left it, so a run that failed far away can be read."""
    try:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
        from shell_e2e import Screen, write_png
        screen = Screen(x.display)
        try:
            write_png(path, screen.grab(0, 0, *XVFB_SIZE))
        finally:
            screen.close()
        print("screen at the failure:", path, file=sys.stderr)
    except Exception as e:  # the failure itself matters more than its picture
        print("no screen at the failure:", e, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
