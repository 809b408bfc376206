/*
 * Client::OpenPTY opens a session channel, asks for agent forwarding when the spec wants it, and
 * requests an xterm-256color PTY with clamped dimensions. It then starts either a login shell or a
 * command that changes to the initial folder and execs the user's shell, and hands the channel to
 * a PTYConn. PTYConn reads, writes, resizes and closes that channel; mu_ guards closed_, and Close
 * sends EOF before closing.
 */
#include "remote/pty.h"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "remote/client.h"
#include "remote/session.h"
#include "remote/ssh_config.h"

namespace kolu::remote {
namespace {
Error ClosedPipe() { return Error::Errno("remote: pty", EPIPE); }
}  // namespace

// Zero or a negative count becomes 1, and anything larger becomes kMaxPTYDimension.
int ClampPTYDimension(int n) { return std::clamp(n, 1, kMaxPTYDimension); }

Result<std::string> RemoteCDCommand(std::string_view dir) {
  if (HasControlByte(dir)) return Fail(fmt::format("remote: invalid initial directory {}", base::Quote(dir)));
  // The && means a failed cd ends the command without a shell. exec replaces the shell that ran cd
  // with a login shell, and /bin/sh is used when SHELL is unset.
  constexpr std::string_view kTail = " && exec ${SHELL:-/bin/sh} -l";
  // The "~/" stays outside the quotes so the remote shell still expands the home folder; only the
  // rest is quoted.
  if (dir.starts_with("~/")) return fmt::format("cd ~/{}{}", base::ShellQuote(dir.substr(2)), kTail);
  return fmt::format("cd {}{}", base::ShellQuote(dir), kTail);
}

Result<std::unique_ptr<PTYConn>> Client::OpenPTY(int cols, int rows) {
  auto ch = OpenSessionChannel();
  if (!ch) return Fail(ch.error());
  if (spec_.ForwardAgent) {
    // The answer is not checked: a refusal still leaves a working shell.
    (*ch)->Request("agent forwarding", [](ssh_channel c) {
      ssh_channel_request_auth_agent(c);
      return SSH_OK;
    });
  }
  // Zero or negative sizes take the 80x24 default here, while Resize only clamps.
  cols = ClampPTYDimension(cols <= 0 ? 80 : cols);
  rows = ClampPTYDimension(rows <= 0 ? 24 : rows);
  if (auto st = (*ch)->Request(
          "pty", [&](ssh_channel c) { return ssh_channel_request_pty_size(c, "xterm-256color", cols, rows); });
      !st)
    return Fail(st.error());
  // InitialDir wins over RemotePath; an empty value or "~" starts a plain shell.
  const std::string& dir = !spec_.InitialDir.empty() ? spec_.InitialDir : spec_.RemotePath;
  if (dir.empty() || dir == "~") {
    if (auto st = (*ch)->Request("shell", [](ssh_channel c) { return ssh_channel_request_shell(c); }); !st)
      return Fail(st.error());
  } else {
    auto cmd = RemoteCDCommand(dir);
    if (!cmd) return Fail(cmd.error());
    if (auto st = (*ch)->Request("exec", [&](ssh_channel c) { return ssh_channel_request_exec(c, cmd->c_str()); }); !st)
      return Fail(st.error());
  }
  return std::make_unique<PTYConn>(std::move(*ch));
}

PTYConn::PTYConn(std::unique_ptr<Channel> session) : session_(std::move(session)) {}

PTYConn::~PTYConn() { Close(); }

Result<size_t> PTYConn::Read(char* buf, size_t n, std::stop_token stop) {
  // Read neither takes mu_ nor checks closed_; with no session it returns 0 bytes.
  if (!session_) return 0;
  return session_->Read(buf, n, false, stop);
}

Result<size_t> PTYConn::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !session_) return Fail(ClosedPipe());
  }
  // The lock covers only the closed check; the write itself runs without it.
  if (auto st = session_->Write(bytes); !st) return Fail(st.error());
  return bytes.size();
}

Status PTYConn::Resize(int cols, int rows) {
  cols = ClampPTYDimension(cols);
  rows = ClampPTYDimension(rows);
  {
    std::lock_guard lock(mu_);
    if (closed_ || !session_) return Fail(ClosedPipe());
  }
  return session_->Request("window change", [&](ssh_channel c) { return ssh_channel_change_pty_size(c, cols, rows); });
}

Status PTYConn::Close() {
  std::lock_guard lock(mu_);
  // A repeat Close returns success, so the destructor may call it after an explicit Close.
  if (closed_) return {};
  closed_ = true;
  if (!session_) return {};
  // EOF is sent first so the remote side sees the end of input before the channel closes.
  session_->SendEOF();
  return session_->Close();
}

}  // namespace kolu::remote
