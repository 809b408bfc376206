#!/usr/bin/env python3
"""End-to-end tests of the control API: a real server process (the test host
with the built-in model) and real kvt processes, over loopback TCP and the
Unix socket. Every wait has a deadline; nothing sleeps a fixed time."""

import argparse
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

MIB = 1_048_576
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


class Host:
    def __init__(self, exe, tmp, extra=(), env_extra=None):
        self.tmp = tmp
        self.env = test_env(tmp)
        if env_extra:
            self.env.update(env_extra)
        os.makedirs(os.path.join(tmp, "root"), exist_ok=True)
        self.root = os.path.join(tmp, "root")
        self.proc = subprocess.Popen([exe, "--root", self.root, *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        if not ready:
            raise RuntimeError("host did not start")
        self.info = json.loads(self.proc.stdout.readline())
        with open(self.info["endpoint"]) as f:
            self.endpoint = json.load(f)
        self.token = self.endpoint["token"]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stderr = self.proc.stderr.read().decode()


def test_env(tmp):
    env = dict(os.environ)
    for d in ("data", "run", "home", "config"):
        os.makedirs(os.path.join(tmp, d), exist_ok=True)
    os.chmod(os.path.join(tmp, "run"), 0o700)
    env.update(KOLU_DATA_DIR=os.path.join(tmp, "data"), XDG_RUNTIME_DIR=os.path.join(tmp, "run"),
               HOME=os.path.join(tmp, "home"), XDG_CONFIG_HOME=os.path.join(tmp, "config"))
    for k in ("KOLU_TAG", "KVT_TAG", "KOLU_SDK_TIMEOUT_MS", "KVT_CLI_RESPONSE_TIMEOUT_SEC"):
        env.pop(k, None)
    return env


class Conn:
    """A raw control connection that reads whole lines with a deadline."""

    def __init__(self, host, unix=False):
        if unix:
            self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.s.connect(host.info["pipe"])
        else:
            h, p = host.info["addr"].rsplit(":", 1)
            self.s = socket.create_connection((h, int(p)), timeout=10)
        self.buf = b""

    def send(self, data):
        if isinstance(data, (dict, list)):
            data = json.dumps(data, separators=(",", ":")) + "\n"
        if isinstance(data, str):
            data = data.encode()
        self.s.sendall(data)

    def line(self, timeout=10):
        """The next line, or None when the peer closed the connection."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply")
            self.s.settimeout(left)
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def closed(self, timeout=10):
        try:
            return self.line(timeout) is None
        except (ConnectionResetError, BrokenPipeError):
            return True

    def auth(self, token):
        self.send({"jsonrpc": "2.0", "id": "auth", "method": "auth.token", "params": {"token": token}})
        r = self.line()
        assert r["result"] == {"authenticated": True}, r
        return self

    def call(self, method, params=None, rid=1):
        req = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            req["params"] = params
        self.send(req)
        return self.line()

    def close(self):
        self.s.close()


def authed(host, unix=False):
    return Conn(host, unix).auth(host.token)


def err_of(reply):
    return (reply["error"]["code"], reply["error"]["message"])


def still_open(c):
    r = c.call("system.ping", rid=99)
    return r is not None and r.get("result", {}).get("pong") is True


def case_auth(host):
    for unix in (False, True):
        kind = "unix" if unix else "tcp"
        # Missing token: a first frame that is not auth.token.
        c = Conn(host, unix)
        c.send({"jsonrpc": "2.0", "id": 1, "method": "system.ping"})
        r = c.line()
        check(err_of(r) == (-32001, "auth required") and r["id"] == 1, f"{kind}: missing token -> -32001 {r}")
        check(c.closed(), f"{kind}: closed after auth required")
        c = Conn(host, unix)
        c.send({"jsonrpc": "2.0", "method": "system.ping"})
        check(c.closed(), f"{kind}: no-id first frame closes without reply")
        # Wrong token: same length with one different byte, and another length.
        bad = host.token[:-1] + ("0" if host.token[-1] != "0" else "1")
        for tok in (bad, host.token + "00", ""):
            c = Conn(host, unix)
            c.send({"jsonrpc": "2.0", "id": 5, "method": "auth.token", "params": {"token": tok}})
            r = c.line()
            check(err_of(r) == (-32002, "auth failed") and r["id"] == 5, f"{kind}: wrong token {tok!r} -> {r}")
            check(c.closed(), f"{kind}: closed after auth failed")
        # Right token, with and without an id, with no jsonrpc member.
        c = Conn(host, unix)
        c.send({"method": "auth.token", "params": {"token": host.token}})
        r = c.line()
        check(r == {"jsonrpc": "2.0", "id": "auth", "result": {"authenticated": True}}, f"{kind}: auth reply {r}")
        check(still_open(c), f"{kind}: authenticated connection serves calls")
        c.close()
        # A blank first line is a parse failure answered with -32603.
        c = Conn(host, unix)
        c.send("\n")
        r = c.line()
        check(err_of(r) == (-32603, "Internal error") and r["id"] is None, f"{kind}: blank first line {r}")
        check(c.closed(), f"{kind}: closed after blank first line")


def case_errors(host):
    c = authed(host)
    cases = [
        ('[{"jsonrpc":"2.0","id":1,"method":"system.ping"}]', (-32600, "Invalid Request"), None, True),
        ('{"jsonrpc":"1.0","id":7,"method":"system.ping"}', (-32600, "Invalid Request"), 7, True),
        ('{"jsonrpc":"2.0","id":8,"method":5}', (-32600, "Invalid Request"), None, True),
        ('{"jsonrpc":"2.0","id":9,"method":"workspace.delete"}', (-32601, "Method not found"), 9, True),
        ('{"jsonrpc":"2.0","id":10,"method":"workspace.select"}', (-32602, "workspace_id is required"), 10, True),
        ('{"jsonrpc":"2.0","id":11,"method":"system.identify","params":[]}', (-32602, "params must be an object"), 11, True),
        ('{"jsonrpc":"2.0","id":12,"method":"fs.read","params":{"path":"../outside"}}', (-32003, "path escapes workspace root"), 12, True),
        ('{"jsonrpc":"2.0","id":13,"method":"pane.focus","params":{"pane_id":"nope"}}', (-32004, "pane not found"), 13, True),
        ('{"jsonrpc":"2.0","id":14,"method":"test.big","params":{"bytes":1100000}}', (-32005, "payload_too_large"), 14, True),
        ('{"jsonrpc":"2.0","id":15,"method":"test.crash"}', (-32603, "Internal error"), 15, True),
    ]
    for line, want, want_id, stays in cases:
        c.send(line + "\n")
        r = c.line()
        check(r is not None and err_of(r) == want and r["id"] == want_id, f"{line} -> {r}")
        check(still_open(c) == stays, f"{line}: connection open={stays}")
    # -32700 closes the connection.
    c.send("hello\n")
    r = c.line()
    check(err_of(r) == (-32700, "Parse error") and r["id"] is None, f"parse error {r}")
    check(c.closed(), "closed after parse error")
    # Invalid request without an id: no reply, connection stays.
    c = authed(host)
    c.send('{"jsonrpc":"1.0","method":"x"}\n')
    check(still_open(c), "invalid notification dropped silently")
    # -32005 for an over-long frame closes the connection.
    c.send(b"x" * (MIB + 1) + b"\n")
    r = c.line()
    check(err_of(r) == (-32005, "payload_too_large") and r["id"] is None, f"oversized frame {r}")
    check(c.closed(), "closed after oversized frame")


def padded_request(total, rid):
    """A request whose line content is exactly total bytes."""
    head = '{"jsonrpc":"2.0","id":%d,"method":"system.ping","params":{"pad":"' % rid
    tail = '"}}'
    return head + "x" * (total - len(head) - len(tail)) + tail


def case_framing(host):
    for unix in (False, True):
        kind = "unix" if unix else "tcp"
        c = authed(host, unix)
        line = padded_request(MIB, 21)
        assert len(line) == MIB
        c.send(line + "\n")
        r = c.line()
        check(r is not None and r.get("id") == 21 and r["result"]["pong"], f"{kind}: 1 MiB frame accepted")
        c.send(padded_request(MIB + 1, 22) + "\n")
        r = c.line()
        check(r is not None and err_of(r) == (-32005, "payload_too_large"), f"{kind}: 1 MiB + 1 refused {r}")
        check(c.closed(), f"{kind}: closed after 1 MiB + 1")

        # Notifications get no reply; pipelined requests come back in order.
        c = authed(host, unix)
        batch = '{"jsonrpc":"2.0","method":"notify.send","params":{"title":"n"}}\n'
        batch += "".join('{"jsonrpc":"2.0","id":%d,"method":"system.ping"}\n' % i for i in range(1, 51))
        batch += '{"jsonrpc":"2.0","id":null,"method":"system.ping"}\n'
        c.send(batch)
        ids = [c.line()["id"] for _ in range(51)]
        check(ids == list(range(1, 51)) + [None], f"{kind}: ordered pipelined replies {ids[:5]}...")
        r = c.call("notify.list", rid=60)
        check(any(n["title"] == "n" for n in r["result"]["notifications"]), f"{kind}: notification executed")

        # focus_changed: true for the four focus methods only.
        r = c.call("window.focus", {"target": "  "}, rid=61)
        check(r["result"] == {"target": "main", "focus_changed": True}, f"{kind}: window.focus {r}")
        r = c.call("system.ping", rid=62)
        check(r["result"] == {"pong": True, "focus_changed": False}, f"{kind}: ping focus_changed false")

        # A last request without a line feed is answered when the stream ends.
        c.send('{"jsonrpc":"2.0","id":70,"method":"system.ping"}')
        c.s.shutdown(socket.SHUT_WR)
        r = c.line()
        check(r is not None and r["id"] == 70, f"{kind}: partial last frame answered")
        check(c.closed(), f"{kind}: closed after the partial frame")


def case_model(host):
    c = authed(host)
    n = [100]

    def call(method, params=None):
        n[0] += 1
        r = c.call(method, params, rid=n[0])
        return r

    r = call("workspace.list")
    check(r["result"]["workspaces"] == [] and r["result"]["selected"] == "", f"fresh model {r}")
    ws1 = call("workspace.create", {"name": "  alpha  "})["result"]
    check(ws1["id"] == "ws-1" and ws1["name"] == "alpha" and ws1["panes"] is None, f"create {ws1}")
    pane = call("pane.split", {"direction": " Vertical "})["result"]
    check(pane == {"pane_id": "pane-2", "workspace_id": "ws-1", "direction": "vertical", "focus_changed": False}, f"split {pane}")
    ws3 = call("workspace.create", {"name": "beta", "path": "sub"})["result"]
    check(ws3["id"] == "ws-3" and ws3["path"] == os.path.join(host.root, "sub"), f"second create {ws3}")
    r = call("workspace.create", {"name": "x", "path": "../elsewhere"})
    check(err_of(r) == (-32003, "path escapes workspace root"), f"create outside root {r}")
    r = call("workspace.focus", {"workspace_id": "ws-3"})
    check(r["result"] == {"workspace_id": "ws-3", "focus_changed": True}, f"workspace.focus {r}")
    r = call("workspace.current")["result"]
    check(r["workspace_id"] == "ws-3" and r["name"] == "beta", f"current {r}")
    r = call("workspace.set_progress", {"workspace_id": "ws-1", "value": 1.5})
    check(err_of(r) == (-32602, "value must be between 0 and 1"), f"progress range {r}")
    call("workspace.set_progress", {"workspace_id": "ws-1", "value": 0.5})
    r = call("pane.focus", {"pane_id": "pane-2"})
    check(r["result"]["workspace_id"] == "ws-1" and r["result"]["focus_changed"], f"pane.focus {r}")
    r = call("workspace.close", {"workspace_id": "ws-3"})
    lst = call("workspace.list")["result"]
    check([w["id"] for w in lst["workspaces"]] == ["ws-1"] and lst["selected"] == "ws-1", f"after close {lst}")
    check(lst["workspaces"][0]["progress"] == 0.5 and lst["workspaces"][0]["panes"] == ["pane-2"], f"row {lst}")

    # Notifications.
    r = call("notify.send", {"title": "build", "body": "done"})["result"]
    check(r["id"].startswith("ntf-") and r["title"] == "build", f"notify.send {r}")
    r = call("notify.list")["result"]["notifications"]
    check([x["title"] for x in r] == ["build"], f"notify.list {r}")
    call("notify.clear")
    check(call("notify.list")["result"]["notifications"] == [], "notify.clear")

    # Terminals: the screen keeps what was sent.
    call("terminal.send", {"surface_id": "s1", "text": "echo hi"})
    r = call("terminal.read_screen", {"surface_id": "s1"})["result"]
    check(r["screen"] == "echo hi", f"read_screen {r}")
    r = call("terminal.read_screen", {"surface_id": "missing"})
    check(err_of(r) == (-32004, "surface not found"), f"missing surface {r}")

    # Files below the root; a symlink out of the root is refused.
    outside = os.path.join(host.tmp, "outside")
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(outside, os.path.join(host.root, "escape"))
    r = call("fs.write", {"path": "docs/a/readme.md", "content": "hello\nworld\n"})["result"]
    check(r["bytes"] == 12 and r["path"] == os.path.join(host.root, "docs/a/readme.md"), f"fs.write {r}")
    r = call("fs.read", {"path": "docs/a/readme.md", "start_line": 2})["result"]
    check(r["content"] == "world\n", f"fs.read window {r}")
    r = call("fs.list", {"path": "docs"})["result"]
    check(r["entries"] == ["a"], f"fs.list {r}")
    r = call("search.query", {"query": "WORLD"})["result"]
    check(len(r["matches"]) == 1 and r["matches"][0]["line"] == 2, f"search {r}")
    for method, params in (("fs.read", {"path": "escape/secret.txt"}), ("fs.write", {"path": "escape/new.txt", "content": "x"}),
                           ("fs.list", {"path": "escape"})):
        r = call(method, params)
        check(err_of(r) == (-32003, "path escapes workspace root"), f"{method} through symlink {r}")
    check(not os.path.exists(os.path.join(outside, "new.txt")), "nothing written outside the root")
    r = call("fs.read", {"path": "docs/missing.txt"})
    check(err_of(r) == (-32004, "file not found"), f"missing file {r}")
    big = os.path.join(host.root, "big.bin")
    with open(big, "w") as f:
        f.write("a" * 200_000)
    r = call("fs.read", {"path": "big.bin"})["result"]
    check(len(r["content"]) == 131072 and r["truncated"] is True, "fs.read cap and truncated mark")


def run_kvt(kvt, env, *args, stdin=None, timeout=30):
    p = subprocess.run([kvt, *args], env=env, input=stdin, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def case_kvt(host, kvt):
    env = host.env
    rc, out, err = run_kvt(kvt, env, "ping")
    check((rc, out) == (0, "pong\n"), f"kvt ping {rc} {out!r} {err!r}")
    rc, out, _ = run_kvt(kvt, env, "--socket", host.info["pipe"], "ping", "--json")
    check(rc == 0 and json.loads(out) == {"pong": True, "focus_changed": False}, f"kvt over unix socket {out!r}")
    # The pipe form of other systems names this tag's socket; an unknown one
    # falls back to TCP through the endpoint file.
    for sock in ("\\\\.\\pipe\\kolu-sdk-default", "\\\\.\\pipe\\kolu-sdk-nosuch"):
        rc, out, err = run_kvt(kvt, env, "--socket", sock, "ping")
        check((rc, out) == (0, "pong\n"), f"kvt --socket {sock}: {rc} {err!r}")
    rc, out, _ = run_kvt(kvt, env, "ping", "--version")
    check((rc, out) == (0, "pong\n"), "only the first word selects --version")
    rc, out, _ = run_kvt(kvt, env, "--version")
    check((rc, out) == (0, "5.7.26\n"), "kvt --version")
    rc, out, _ = run_kvt(kvt, env, "version")
    check((rc, out) == (0, "5.7.26\n"), "kvt version")
    rc, out, _ = run_kvt(kvt, env)
    check(rc == 2 and out.startswith("kvt \u2014 kolu control plane client\n"), "bare kvt: usage, status 2")
    rc, out, _ = run_kvt(kvt, env, "help")
    check(rc == 0 and "Commands:" in out, "kvt help: status 0")
    for args, msg in ((["frobnicate"], "unknown command frobnicate\n"), (["--tag"], "--tag requires a value\n"),
                      (["--tag=", "ping"], "--tag requires a value\n"),
                      (["read-screen", "a", "b"], "read-screen requires <surface-id>\n"),
                      (["set-progress", "ws-1", "1.01"], "progress must be a number between 0 and 1\n"),
                      (["workspace"], "workspace requires list|create|select|focus|close\n"),
                      (["debug", "breakpoints", "f.c", "0"], "debug breakpoints line must be a positive integer\n")):
        rc, out, err = run_kvt(kvt, env, *args)
        check((rc, err) == (2, msg), f"kvt {args}: {rc} {err!r}")
    rc, out, err = run_kvt(kvt, env, "send", "s9", "hello", "big  world")
    check(rc == 0 and json.loads(out)["sent"] == len("hello big  world"), f"kvt send {out!r}")
    rc, out, _ = run_kvt(kvt, env, "read-screen", "s9")
    check((rc, out) == (0, "hello big  world\n"), f"kvt read-screen raw {out!r}")
    rc, out, err = run_kvt(kvt, env, "workspace", "select", "ws-404")
    check((rc, err) == (1, "workspace not found (-32004)\n"), f"kvt error object {rc} {err!r}")
    rc, out, _ = run_kvt(kvt, env, "sdk", "prompt")
    check(rc == 0 and out.startswith("You are connected to kolu.sdk.v1."), "kvt sdk prompt")
    # No server: another data folder without an endpoint file.
    other = dict(env, KOLU_DATA_DIR=os.path.join(host.tmp, "nothing-here"))
    rc, out, err = run_kvt(kvt, other, "ping")
    check(rc == 1 and err.count("\n") == 1 and "kolu-sdk.endpoint.json" in err, f"kvt no server {rc} {err!r}")
    rc, out, err = run_kvt(kvt, other, "sdk", "doctor")
    check(rc == 1, "kvt sdk doctor without server")
    # setup path-add / path-remove manage a marked block in ~/.profile.
    rc, out, _ = run_kvt(kvt, env, "setup", "path-add", "/opt/kolu tools/bin")
    check((rc, out) == (0, "ok\n"), "setup path-add")
    rc, out, _ = run_kvt(kvt, env, "setup", "path-add", "/opt/kolu tools/bin/")
    profile = open(os.path.join(env["HOME"], ".profile")).read()
    check(profile.count("/opt/kolu tools/bin") == 1, f"path-add keeps one entry {profile!r}")
    sh = subprocess.run(["sh", "-c", ". \"$HOME/.profile\"; printf %s \"$PATH\""], env=env, capture_output=True)
    check(sh.stdout.decode().endswith(":/opt/kolu tools/bin"), f"profile block extends PATH {sh.stdout!r}")
    rc, out, _ = run_kvt(kvt, env, "setup", "path-remove", "/opt/kolu tools/bin")
    check(rc == 0 and "/opt/kolu tools/bin" not in open(os.path.join(env["HOME"], ".profile")).read(), "setup path-remove")
    rc, _, err = run_kvt(kvt, env, "setup", "path-add", "relative/dir")
    check(rc == 1 and err == 'syssetup: install dir must be absolute: "relative/dir"\n', f"setup relative {err!r}")
    # chat send: the prompt from words and piped standard input; --stream-json
    # prints "accepted" then "result" once the phase is not "running".
    rc, out, err = run_kvt(kvt, env, "chat", "send", "--stream-json", "fix", "-", "now", stdin=b"  the build  \n")
    lines = [json.loads(x) for x in out.splitlines()]
    check(rc == 0 and [x["type"] for x in lines] == ["accepted", "result"], f"chat send stream {rc} {out!r} {err!r}")
    check(lines[0]["conversation_id"] == "chat-main" and lines[1]["phase"] == "idle", f"chat send events {lines}")
    rc, out, _ = run_kvt(kvt, env, "chat", "conversations")
    texts = [c["text"] for c in json.loads(out)["conversations"]]
    check(texts == ["fix the build now"], f"chat prompt joined {texts}")
    rc, _, err = run_kvt(kvt, env, "chat", "send", stdin=b"   ")
    check((rc, err) == (2, "chat send requires <text> or stdin\n"), f"chat send blank stdin {err!r}")
    # A call deadline of 1 ms fails with status 1.
    rc, _, err = run_kvt(kvt, dict(env, KOLU_SDK_TIMEOUT_MS="1"), "ping")
    check(rc in (0, 1), "tiny time-out does not hang")


def mcp_frame(obj):
    body = json.dumps(obj).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def read_mcp_answers(data):
    """Splits kvt's output into (framed, message) pairs."""
    out = []
    while data:
        if data.startswith(b"Content-Length: "):
            head, rest = data.split(b"\r\n\r\n", 1)
            n = int(head.split(b":")[1])
            out.append((True, json.loads(rest[:n])))
            data = rest[n:]
        else:
            line, data = data.split(b"\n", 1)
            out.append((False, json.loads(line)))
    return out


def case_mcp(host, kvt):
    msgs = [
        mcp_frame({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}),
        b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n',
        b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n',
        mcp_frame({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                   "params": {"name": "kolu_workspace_create", "arguments": {"name": "mcp"}}}),
        b'{"jsonrpc":"2.0","id":"four","method":"tools/call","params":{"name":"workspace_list"}}\n',
        b'{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nosuchtool"}}\n',
        mcp_frame({"jsonrpc": "2.0", "id": 6, "method": "workspace.list"}),
        b'{"jsonrpc":"2.0","id":7,"method":"frobnicate"}\n',
        b'[1,2]\n',
        b'{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"kolu_pane_focus","arguments":{"pane_id":"x"}}}',
    ]
    p = subprocess.run([kvt, "sdk", "mcp-serve"], input=b"".join(msgs), env=host.env, capture_output=True, timeout=60)
    check(p.returncode == 0, f"mcp-serve exit {p.returncode} {p.stderr!r}")
    answers = read_mcp_answers(p.stdout)
    check(len(answers) == 9, f"mcp answers {len(answers)}")
    by_id = {json.dumps(m.get("id")): (framed, m) for framed, m in answers}
    framed, init = by_id["1"]
    check(framed and init["result"]["protocolVersion"] == "2024-11-05" and init["result"]["serverInfo"] == {"name": "kolu", "version": "5.7.26"}, f"initialize {init}")
    framed, tools = by_id["2"]
    names = [t["name"] for t in tools["result"]["tools"]]
    check(not framed and len(names) == 94 and names[0] == "system.ping" and names[-1] == "mcp.status", "tools/list 94 tools")
    framed, created = by_id["3"]
    content = json.loads(created["result"]["content"][0]["text"])
    check(framed and created["result"]["isError"] is False and content["name"] == "mcp", f"tools/call create {created}")
    framed, listed = by_id['"four"']
    rows = json.loads(listed["result"]["content"][0]["text"])["workspaces"]
    check(not framed and any(w["name"] == "mcp" for w in rows), f"tools/call list {listed}")
    _, unknown = by_id["5"]
    check(unknown["result"] == {"content": [{"type": "text", "text": "unknown tool: nosuchtool"}], "isError": True}, f"unknown tool {unknown}")
    framed, passed = by_id["6"]
    check(framed and "workspaces" in passed["result"], f"pass-through {passed}")
    _, nf = by_id["7"]
    check(nf["error"] == {"code": -32601, "message": "Method not found"}, f"method not found {nf}")
    _, parse = by_id["null"]
    check(parse["error"]["code"] == -32700, f"batch parse error {parse}")
    _, failed = by_id["8"]
    check(failed["result"]["isError"] is True and failed["result"]["content"][0]["text"] == "pane not found (-32004)", f"error call {failed}")
    # Framing errors end the server with status 1.
    p = subprocess.run([kvt, "sdk", "mcp-serve"], input=b"Content-Length: 0\r\n\r\n", env=host.env, capture_output=True, timeout=30)
    check(p.returncode == 1 and p.stderr == b'invalid Content-Length "0"\n', f"bad Content-Length {p.stderr!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--kvt", required=True)
    ap.add_argument("--case", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="kolu-sdk-e2e-") as tmp:
        host = Host(a.host, tmp, extra=["--test-handlers"])
        try:
            {"auth": lambda: case_auth(host), "errors": lambda: case_errors(host), "framing": lambda: case_framing(host),
             "model": lambda: case_model(host), "kvt": lambda: case_kvt(host, a.kvt),
             "mcp": lambda: case_mcp(host, a.kvt)}[a.case]()
        finally:
            host.stop()
        check(not os.path.exists(host.info["endpoint"]), "endpoint file removed at close")
        check(not os.path.exists(host.info["pipe"]), "socket removed at close")
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
