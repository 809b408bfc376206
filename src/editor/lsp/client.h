#pragma once
// One connection to a running language server: JSON-RPC 2.0 framed by a
// Content-Length header over the server's standard input and output. The
// client numbers requests and matches replies, answers every request of the
// server with an empty result, keeps the diagnostics last published per
// document, and offers one typed call per language feature.
//
// Everything read is bounded: a frame's header (64 lines of at most 4 KiB),
// its body (32 MiB), the documents whose diagnostics are kept (512) and the
// diagnostics kept per document. A server that floods notifications is read
// one frame at a time and each frame is dropped once handled, so it cannot
// grow this program's memory. Every request carries a deadline; every write
// has one too, so a server that stops reading cannot hold a caller.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "editor/lsp/protocol.h"

namespace kolu::editor::lsp {

inline constexpr size_t kMaxFrameBytes = 32u << 20;
inline constexpr size_t kMaxHeaderLines = 64;
inline constexpr size_t kMaxHeaderLineBytes = 4096;
inline constexpr size_t kMaxDiagnosticDocuments = 512;
inline constexpr size_t kMaxDiagnosticsPerDocument = 2000;
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);

// Error codes of this package.
inline constexpr std::string_view kInvalidFrame = "lsp_invalid_frame";
inline constexpr std::string_view kConnectionEnded = "lsp_connection_ended";
inline constexpr std::string_view kServerError = "lsp_server_error";

// When a request gives up: its deadline, or earlier a stop request.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::stop_token stop;
  static Deadline In(std::chrono::milliseconds d, std::stop_token stop = {}) {
    return {std::chrono::steady_clock::now() + d, std::move(stop)};
  }
};

// Reads frames from a descriptor through a 4 KiB buffer; a wake descriptor
// (readable = stop) ends a wait early.
class FrameReader {
 public:
  FrameReader(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}
  // One body. Errors: kInvalidFrame for a malformed or oversized header,
  // kConnectionEnded for the end of the stream (or a wake).
  Result<std::string> Read();

 private:
  Status Fill();
  Result<std::string> Line();
  int fd_;
  int wake_fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Writes "Content-Length: N\r\n\r\n" + body to a descriptor within the deadline.
Status WriteFrame(int fd, std::string_view body, std::chrono::steady_clock::time_point deadline);

class Client {
 public:
  using DiagnosticsHook = std::function<void(const std::string& uri, const std::vector<Diagnostic>&)>;

  // Takes the server's standard output (read) and standard input (write).
  static std::unique_ptr<Client> New(base::UniqueFd from_server, base::UniqueFd to_server);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops the reader; waiting requests fail. The descriptors close with the client.
  void Close();
  bool Alive() const;
  // Blocks until the reader has ended or the deadline passed; true when ended.
  bool WaitDone(std::chrono::steady_clock::time_point deadline) const;

  void OnDiagnosticsForURI(DiagnosticsHook hook);
  std::vector<Diagnostic> Diagnostics(const std::string& uri) const;
  // The "capabilities" of the server's initialize reply (raw JSON; empty before).
  std::string ServerCapabilities() const;
  // The one-character completion triggers the server declared ("." "<" "\"" ...).
  std::string CompletionTriggers() const;

  // A request: the raw JSON of its result ("null" when empty). Params are raw JSON.
  Result<std::string> Call(std::string_view method, std::string_view params, const Deadline& deadline);
  Status Notify(std::string_view method, std::string_view params);

  // init_options: the raw JSON of "initializationOptions" (empty: none sent).
  Status Initialize(const std::string& root_uri, const Deadline& deadline, const std::string& init_options = {});
  Status DidOpen(const std::string& uri, const std::string& language, int version, std::string_view text);
  Status DidChange(const std::string& uri, int version, std::string_view text);
  Status DidSave(const std::string& uri, std::string_view text);
  Status DidClose(const std::string& uri);
  Result<std::vector<Location>> Definition(const std::string& uri, Position pos, const Deadline& deadline);
  Result<std::vector<Location>> References(const std::string& uri, Position pos, bool include_declaration,
                                           const Deadline& deadline);
  Result<std::string> Hover(const std::string& uri, Position pos, const Deadline& deadline);
  Result<std::vector<CompletionEntry>> Completion(const std::string& uri, Position pos, const Deadline& deadline);
  Result<std::vector<CodeActionItem>> CodeActionsWithDiagnostics(const std::string& uri, LSPRange range,
                                                                 const std::vector<Diagnostic>& diags,
                                                                 const Deadline& deadline);
  Result<std::vector<CodeActionItem>> CodeActions(const std::string& uri, LSPRange range, const Deadline& deadline);
  Result<std::string> DocumentSymbol(const std::string& uri, const Deadline& deadline);
  Result<std::string> WorkspaceSymbol(const std::string& query, const Deadline& deadline);
  Result<std::string> Rename(const std::string& uri, Position pos, const std::string& new_name,
                             const Deadline& deadline);
  Result<std::vector<TextEdit>> Formatting(const std::string& uri, int tab_size, bool insert_spaces,
                                           const Deadline& deadline);
  Status Shutdown(const Deadline& deadline);
  Status Exit();

 private:
  struct Waiter;
  Client(base::UniqueFd from_server, base::UniqueFd to_server);
  void ReadLoop();
  void Dispatch(std::string_view body);
  void FailPending(const Error& err);
  Status Send(std::string_view body);

  base::UniqueFd from_;
  base::UniqueFd to_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;

  std::mutex write_mu_;
  bool write_broken_ = false;  // (write_mu_) a write gave up mid-frame

  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
  int64_t next_id_ = 0;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  std::map<std::string, std::vector<Diagnostic>> diags_;
  DiagnosticsHook on_diag_;
  std::string capabilities_;
  std::jthread reader_;
};

// Document and workspace symbols flattened (nested document symbols with
// their parent's name as container); uri is used where an entry names none.
std::vector<SymbolInfo> FlattenSymbols(std::string_view raw, const std::string& uri);
std::string SymbolKindName(int kind);

}  // namespace kolu::editor::lsp
