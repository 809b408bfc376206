#!/usr/bin/env python3
"""A language server that misbehaves on purpose, for the cases no real server shows on demand.

FAKE_LSP_MODE picks the behaviour:
  stubborn  answers initialize and every request with null, and ignores the end of its input
            and SIGTERM (it would outlive a client that only closes its pipes)
  hang      never answers initialize
  flood     after "initialized", publishes one diagnostic for each of FAKE_LSP_FILES files
            (default 100000) under the root, then answers requests normally
FAKE_LSP_PIDFILE, when set, gets this process's id; FAKE_LSP_DONEFILE, when set, is written once a
flood has been sent. FAKE_LSP_LOG, when set, gets one line per
message received: its method (or "reply"), so tests can see what a client sent in which order.
"""

import json
import os
import signal
import sys
import time


def read_frame(stream):
    length = None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.decode("ascii", "replace").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = stream.read(length or 0)
    return json.loads(body) if body else None


def write_frame(stream, msg):
    body = json.dumps(msg).encode()
    stream.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    stream.flush()


def main():
    mode = os.environ.get("FAKE_LSP_MODE", "stubborn")
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    if os.environ.get("FAKE_LSP_PIDFILE"):
        with open(os.environ["FAKE_LSP_PIDFILE"] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(os.environ["FAKE_LSP_PIDFILE"] + ".tmp", os.environ["FAKE_LSP_PIDFILE"])
    log = open(os.environ["FAKE_LSP_LOG"], "a", buffering=1) if os.environ.get("FAKE_LSP_LOG") else None
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    root = "/"
    while True:
        msg = read_frame(stdin)
        if msg is None:
            # The end of input: a well-behaved server exits; this one stays.
            while True:
                time.sleep(3600)
        method = msg.get("method")
        if log:
            log.write((method or "reply") + "\n")
        if method == "initialize":
            if mode == "hang":
                continue
            root = (msg.get("params") or {}).get("rootUri") or "file:///"
            write_frame(stdout, {"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": {}}})
            continue
        if method == "initialized" and mode == "flood":
            count = int(os.environ.get("FAKE_LSP_FILES", "100000"))
            for i in range(count):
                write_frame(stdout, {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {
                    "uri": f"{root.rstrip('/')}/gen/f{i}.c",
                    "diagnostics": [{"range": {"start": {"line": 0, "character": 0},
                                               "end": {"line": 0, "character": 1}},
                                     "severity": 1, "source": "fake", "message": f"flood {i}"}]}})
            write_frame(stdout, {"jsonrpc": "2.0", "method": "window/logMessage",
                                 "params": {"type": 3, "message": "flood done"}})
            if os.environ.get("FAKE_LSP_DONEFILE"):
                with open(os.environ["FAKE_LSP_DONEFILE"], "w") as f:
                    f.write(str(time.time()))
            continue
        if "id" in msg and method is not None:
            write_frame(stdout, {"jsonrpc": "2.0", "id": msg["id"], "result": None})


if __name__ == "__main__":
    main()
