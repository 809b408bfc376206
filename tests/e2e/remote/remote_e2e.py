#!/usr/bin/env python3
"""End-to-end cases of the remote hosts: the real kolu under a private Xvfb, a real OpenSSH sshd on
127.0.0.1 logging in a throwaway account with a key, the user's ~/.ssh/config checked with the real
`ssh -G`, the real kvt, and (where Debian's qemu is installed) a real QEMU seen through QMP."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
from app_e2e import Registry, run_cases, wait_for  # noqa: E402
from control_e2e import Kvt  # noqa: E402
from shell_e2e import Kolu, project, write_png, write_settings  # noqa: E402

REMOTE_TEXT = "hello from the remote side\n"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    """sshd on a free loopback port with its own host key, and an account it logs in with a key."""

    def __init__(self, box):
        self.why = None
        self.proc = None
        self.user = None
        if os.geteuid() != 0:
            self.why = "not root: cannot create a test account"
            return
        for tool in ("/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/sbin/useradd", "/usr/bin/ssh"):
            if not os.access(tool, os.X_OK):
                self.why = tool + " missing"
                return
        self.dir = os.path.join(box.root, "sshd")
        os.makedirs(self.dir)
        os.chmod(box.root, 0o755)
        os.chmod(self.dir, 0o755)
        self.user = "koluremote%d" % os.getpid()
        self.home = "/home/" + self.user
        subprocess.run(["userdel", "-r", "-f", self.user], capture_output=True)
        subprocess.run(["useradd", "-m", "-d", self.home, "-s", "/bin/sh", self.user], check=True, capture_output=True)
        # sshd without PAM refuses a locked account even to a key: give it a password nobody uses.
        subprocess.run(["chpasswd"], input="%s:pw-%s" % (self.user, os.urandom(8).hex()), text=True, check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.dir + "/host"], check=True)
        self.key = os.path.join(box.home, ".ssh", "id_kolu")
        os.makedirs(os.path.dirname(self.key), mode=0o700, exist_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        shutil.copy(self.key + ".pub", self.dir + "/authorized_keys")
        os.chmod(self.dir + "/authorized_keys", 0o644)
        with open(os.path.join(self.home, "readme.txt"), "w") as f:
            f.write(REMOTE_TEXT)
        os.makedirs(os.path.join(self.home, "notes"))
        uid = pwd.getpwnam(self.user)
        for p in (os.path.join(self.home, "readme.txt"), os.path.join(self.home, "notes")):
            os.chown(p, uid.pw_uid, uid.pw_gid)
        self.port = free_port()
        conf = self.dir + "/sshd_config"
        with open(conf, "w") as f:
            f.write("ListenAddress 127.0.0.1\nHostKey %s/host\nPidFile none\nAuthorizedKeysFile %s/authorized_keys\n"
                    "StrictModes no\nUsePAM no\nPasswordAuthentication no\nPubkeyAuthentication yes\n"
                    "PrintMotd no\nLogLevel ERROR\nSubsystem sftp /usr/lib/openssh/sftp-server\n"
                    % (self.dir, self.dir))
        self.log = open(self.dir + "/sshd.log", "w")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf, "-p", str(self.port)],
                                     stdout=self.log, stderr=self.log, start_new_session=True)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                return False
        wait_for(accepts, "sshd on its port")

    def fingerprint(self):
        out = subprocess.run(["ssh-keygen", "-lf", self.dir + "/host.pub"], capture_output=True, text=True,
                             check=True).stdout
        return next(w for w in out.split() if w.startswith("SHA256:"))

    def close(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
        if self.user:
            # The account's shells and sftp servers, by pid: every one of them came from our sshd.
            uid = pwd.getpwnam(self.user).pw_uid
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        if os.stat("/proc/" + entry).st_uid == uid:
                            os.kill(int(entry), 9)
                    except (FileNotFoundError, ProcessLookupError):
                        pass
            subprocess.run(["userdel", "-r", "-f", self.user], capture_output=True)


def write_ssh_config(box, server, alias="loop"):
    path = os.path.join(box.home, ".ssh", "config")
    with open(path, "w") as f:
        f.write("# kept as written\nHost %s\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
                % (alias, server.port, server.user, server.key))
    os.chmod(path, 0o600)


def ssh_g(box, alias):
    """What the real OpenSSH client makes of the user's configuration for a host."""
    out = subprocess.run(["ssh", "-G", "-F", os.path.join(box.home, ".ssh", "config"), alias],
                         capture_output=True, text=True, check=True, env=box.env).stdout
    got = {}
    for line in out.splitlines():
        k, _, v = line.partition(" ")
        got.setdefault(k, v)
    return got


class Window:
    def __init__(self, args, x, box, appearance="dark", locale="en"):
        self.args = args
        box.env["KOLU_TEST_AUTOMATION"] = os.path.join(box.root, "automation.tsv")
        self.registry = Registry(box.env["KOLU_TEST_AUTOMATION"])
        write_settings(box, appearance=appearance, locale=locale)
        self.k = Kolu(args, x, box, project(box))
        self.kvt = Kvt(args.kvt, box)
        wait_for(lambda: os.path.exists(os.path.join(box.data, "kolu-sdk.endpoint.json")), "the endpoint file")
        self.k.settled("the first frames")

    def entries(self):
        elems, _ = self.registry.read()
        return {k: {"key": k, "role": v[0], "label": v[1], "x": v[2], "y": v[3], "w": v[4], "h": v[5]}
                for k, v in elems.items() if k}

    def wait_key(self, key, what=None):
        return wait_for(lambda: self.entries().get(key), what or key)

    def wait_label(self, key, text, what):
        return wait_for(lambda: text in (self.entries().get(key) or {}).get("label", ""), what)

    def click(self, key, what=None):
        e = self.wait_key(key, what)
        self.k.click(int(e["x"] + e["w"] / 2), int(e["y"] + e["h"] / 2))

    def type_into(self, key, text):
        self.click(key)
        wait_for(lambda: key in self.registry.read()[1].get("input_focus", []), "focus in " + key)
        self.k.xdo("type", "--delay", "5", text)
        wait_for(lambda: self.registry.value(key) == text, "the text in " + key)

    def shot(self, name):
        write_png(os.path.join(self.args.artifacts, name + ".png"), self.k.settled(name))


def case_kvt(args, x, box):
    server = Server(box)
    if server.why:
        print("skip:", server.why)
        return
    try:
        write_ssh_config(box, server)
        w = Window(args, x, box)
        try:
            hosts = wait_for(lambda: w.kvt.run("ssh", "list")["hosts"] or None, "the configured hosts")
            assert hosts == [{"alias": "loop", "user": server.user, "host": "127.0.0.1", "port": server.port}], hosts
            assert w.kvt.run("ssh", "hosts")["hosts"] == hosts
            # A host key never seen is shown with its fingerprint and asked about, as OpenSSH does;
            # refused, nothing is recorded and the command does not run.
            known = os.path.join(box.home, ".ssh", "known_hosts")
            fp = server.fingerprint()
            pending = subprocess.Popen([args.kvt, "--json", "ssh", "exec", "loop", "echo ran"], env=box.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            w.wait_key("remote-hostkey-cancel", "the host-key question")
            assert any(fp in e["label"] for e in w.entries().values()), "the fingerprint is not shown"
            w.shot("remote-hostkey-prompt")
            w.click("remote-hostkey-cancel")
            out, err = pending.communicate(timeout=60)
            assert pending.returncode != 0 and "not trusted" in err, (out, err)
            assert not os.path.exists(known) or "[127.0.0.1]:%d" % server.port not in open(known).read()
            # Trusted: recorded, and the command runs.
            pending = subprocess.Popen([args.kvt, "--json", "ssh", "exec", "loop",
                                        "echo out-$((6*7)); echo err >&2; exit 3"], env=box.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            w.click("remote-hostkey-confirm", "the host-key question again")
            out, err = pending.communicate(timeout=60)
            assert pending.returncode == 0, err
            r = json.loads(out)
            assert r["stdout"] == "out-42\n" and r["stderr"] == "err\n" and r["exit_code"] == 3, r
            assert r["truncated"] is False, r
            assert "[127.0.0.1]:%d" % server.port in open(known).read()
            # Output past the cap comes back cut, and says so, instead of failing.
            big = w.kvt.run("ssh", "exec", "loop", "head -c 3000000 /dev/zero | tr '\\0' x")
            assert big["truncated"] is True and 0 < len(big["stdout"]) < 1048576, len(big["stdout"])
            by_address = w.kvt.run("ssh", "exec", "127.0.0.1:%d" % server.port, "whoami")
            assert by_address["stdout"].strip() == server.user, by_address
            err = w.kvt.error("ssh", "exec", "nowhere", "true")
            assert "host not found" in err, err
            with open(known, "w") as f:
                f.write("[127.0.0.1]:%d ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
                        % server.port)
            err = w.kvt.error("ssh", "exec", "loop", "true")
            assert "host key" in err.lower(), err
        finally:
            w.k.close()
    finally:
        server.close()


def case_sidebar(args, x, box):
    server = Server(box)
    if server.why:
        print("skip:", server.why)
        return
    try:
        w = Window(args, x, box)
        try:
            w.click("rail-remote", "the rail's remote hosts entry")
            w.wait_key("remote-quick-spec", "the remote hosts sidebar")
            w.shot("remote-empty")
            # The quick box's test dials the host as typed, an ssh command line included.
            w.type_into("remote-quick-spec", "ssh -p %d -i %s %s@127.0.0.1" % (server.port, server.key, server.user))
            w.click("remote-quick-test")
            # The key is asked about first.
            w.click("remote-hostkey-confirm", "the host-key question")
            w.wait_label("remote-test-result", "SSH-2.0-OpenSSH", "the test's latency and server version")
            w.shot("remote-quick-test")
            w.click("remote-config-edit")
            for key, text in (("config-alias", "loop"), ("config-host", "127.0.0.1"), ("config-user", server.user),
                              ("config-port", str(server.port)), ("config-identity", server.key)):
                w.type_into(key, text)
            w.shot("remote-host-editor")
            w.click("config-save")
            w.wait_key("host-loop", "the saved host's row")
            got = ssh_g(box, "loop")
            assert got["hostname"] == "127.0.0.1" and got["port"] == str(server.port), got
            assert got["user"] == server.user and got["identityfile"] == server.key, got

            w.click("connect-loop")
            # The new workspace's tabs show; the host's row says how the dial went.
            known = os.path.join(box.home, ".ssh", "known_hosts")
            wait_for(lambda: os.path.exists(known) and "[127.0.0.1]:%d" % server.port in open(known).read(),
                     "the host key recorded when the test trusted it")
            # The workspace's root is the host's folder, not a local one.
            ws = wait_for(lambda: next((x for x in w.kvt.run("workspace", "list")["workspaces"]
                                        if x.get("host_id") not in ("", "local")), None), "the remote workspace")
            assert ws["path"] == "~", ws
            w.shot("remote-workspace")
            w.click("rail-remote", "the rail's remote hosts entry")
            w.wait_label("host-detail-loop", "Connected", "the host connected")
            w.shot("remote-connected")

            w.click("more-loop")
            w.click("browse-loop", "the host's Files action")
            w.wait_key("tree-/home", "the remote root listed")
            for folder in ("/home", server.home):
                w.click("tree-" + folder)  # first click: a folder never toggled collapses
                wait_for(lambda: True, "a frame")
                w.click("tree-" + folder)
                w.wait_key("tree-" + folder + "/readme.txt" if folder == server.home else "tree-" + server.home,
                           "the listing of " + folder)
            w.shot("remote-tree")
            w.click("tree-" + server.home + "/readme.txt")
            cached = os.path.join(box.data, "sftp-cache", "loop", server.home.lstrip("/"), "readme.txt")
            wait_for(lambda: os.path.exists(cached), "the local copy of the remote file")
            assert open(cached).read() == REMOTE_TEXT
            wait_for(lambda: any(e["role"] == "code-editor-text" for e in w.entries().values()), "the editor")
            w.shot("remote-file-open")

            # Saving the copy writes the remote file.
            editor = next(e for e in w.entries().values() if e["role"] == "code-editor-text")
            w.k.click(editor["x"] + 200, editor["y"] + 10)
            w.k.xdo("key", "ctrl+End")
            w.k.xdo("type", "--delay", "5", "edited here")
            w.k.xdo("key", "ctrl+s")
            remote_file = os.path.join(server.home, "readme.txt")
            wait_for(lambda: "edited here" in open(remote_file).read(), "the save written back to the host")
            assert open(remote_file).read().startswith(REMOTE_TEXT)

            # A disconnect ends the host's connection, its terminal included, and empties the tree.
            w.click("more-loop")
            w.click("disconnect-loop", "the host's Disconnect action")
            w.wait_label("host-detail-loop", "Idle", "the host idle again")
            wait_for(lambda: "tree-/home" not in w.entries(), "the remote tree emptied")
            w.shot("remote-disconnected")
        finally:
            w.k.close()
    finally:
        server.close()


def case_tab(args, x, box):
    """A remote workspace whose host cannot be reached: its tab says so and no local shell runs."""
    dead = free_port()
    path = os.path.join(box.home, ".ssh", "config")
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write("Host dead\n  HostName 127.0.0.1\n  Port %d\n  User nobody\n" % dead)
    w = Window(args, x, box)
    try:
        before = {t.get("id") or t.get("surface_id") for t in w.kvt.run("terminal", "list").get("terminals", [])}
        w.click("rail-remote", "the rail's remote hosts entry")
        w.click("connect-dead", "the unreachable host's row")
        state = wait_for(lambda: next((e for k, e in w.entries().items() if k.endswith("-remote-state")
                                       and "Could not connect" in e["label"]), None), "the failed connect in the tab")
        assert "dead" in state["label"] or "nobody@127.0.0.1" in state["label"], state
        now = {t.get("id") or t.get("surface_id") for t in w.kvt.run("terminal", "list").get("terminals", [])}
        assert now <= before, "a terminal session started in the remote workspace: %s" % (now - before)
        w.shot("remote-tab-failed")
    finally:
        w.k.close()


def case_quickkey(args, x, box):
    """Ctrl+Enter in the quick box's field, as a person presses it after typing the target: the
    dial starts (here to a port nobody listens on, so it fails and says so)."""
    dead = free_port()
    w = Window(args, x, box)
    try:
        w.click("rail-remote", "the rail's remote hosts entry")
        w.wait_key("remote-quick-spec", "the remote hosts sidebar")
        w.type_into("remote-quick-spec", "ssh -p %d nobody@127.0.0.1" % dead)
        w.k.xdo("key", "ctrl+Return")
        ws = wait_for(lambda: next((x for x in w.kvt.run("workspace", "list")["workspaces"]
                                    if x.get("host_id") not in ("", "local")), None), "the dial's remote workspace")
        assert "127.0.0.1" in json.dumps(ws), ws
        assert w.registry.value("remote-quick-spec") == "ssh -p %d nobody@127.0.0.1" % dead, "the chord typed text"
        w.shot("remote-quick-ctrl-enter")
    finally:
        w.k.close()


def case_locale(args, x, box):
    """The sidebar in Simplified Chinese and the light theme, with a saved host and the editor open."""
    os.makedirs(os.path.join(box.home, ".ssh"), mode=0o700, exist_ok=True)
    with open(os.path.join(box.home, ".ssh", "config"), "w") as f:
        f.write("Host 构建机\n  HostName build.example\n  User ci\n  ProxyJump bastion\nHost bastion\n"
                "  HostName 203.0.113.7\n")
    w = Window(args, x, box, appearance="light", locale="zh-Hans")
    try:
        w.click("rail-remote", "the rail's remote hosts entry")
        w.wait_key("host-构建机", "the saved host with a Chinese alias")
        assert w.entries()["connect-构建机"]["label"] == "连接 构建机"
        w.click("remote-config-edit")
        w.wait_key("config-alias")
        w.shot("remote-zh-light")
    finally:
        w.k.close()


def qmp_status(sock):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(sock)
    f = s.makefile("rw")
    json.loads(f.readline())
    for cmd in ("qmp_capabilities", "query-status"):
        f.write(json.dumps({"execute": cmd}) + "\n")
        f.flush()
        while True:
            msg = json.loads(f.readline())
            if "event" not in msg:
                break
    s.close()
    return msg["return"]["status"]


def case_vm(args, x, box):
    if not shutil.which("qemu-system-x86_64") or not shutil.which("qemu-img"):
        print("skip: qemu-system-x86_64 or qemu-img is not installed (Debian: qemu-system-x86, qemu-utils)")
        return
    w = Window(args, x, box)
    try:
        w.click("rail-remote", "the rail's remote hosts entry")
        w.type_into("vm-name", "e2e box")
        w.click("vm-create")
        w.wait_key("vm-row-vm-e2e-box", "the new machine's row")
        vms = json.load(open(os.path.join(box.data, "vms", "vms-v1.json")))
        assert [v["id"] for v in vms] == ["vm-e2e-box"], vms
        w.click("vm-start-vm-e2e-box")
        w.wait_key("vm-stop-vm-e2e-box", "the Stop button of a running machine")
        sock = os.path.join(box.data, "vms", "qmp", "vm-e2e-box.sock")
        wait_for(lambda: os.path.exists(sock) and qmp_status(sock) == "running", "QEMU running through QMP")
        w.shot("remote-vm-running")
        w.click("vm-stop-vm-e2e-box")
        w.wait_key("vm-start-vm-e2e-box", "the Start button after the stop")
        w.click("vm-del-vm-e2e-box")
        wait_for(lambda: "vm-row-vm-e2e-box" not in w.entries(), "the row gone")
    finally:
        w.k.close()


CASES = {
    "kvt": case_kvt,
    "sidebar": case_sidebar,
    "tab": case_tab,
    "vm": case_vm,
    "locale": case_locale,
    "quickkey": case_quickkey,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
