#include "debug/ingest_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"

namespace kolu::debug {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

// The header deadline also bounds writing a reply and each lingering read. The longer request
// deadline covers reading the body.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(15);
// A connection beyond this count is closed at once, without a reply.
constexpr int kMaxConnections = 32;

// Every byte is compared and the differences are ORed together, so the loop runs the full length
// wherever a mismatch lies. Differing lengths or an empty value reject, so an empty token never
// matches.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of one query parameter (tokens are hex: no unescaping needed).
std::string QueryParam(std::string_view query, std::string_view name) {
  // Parts are split on '&', and a part without '=' never matches. The first part with the name
  // wins: "a=1&token=ab&token=cd" gives "ab", and a missing name gives an empty string.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == name && eq != std::string_view::npos) return std::string(part.substr(eq + 1));
  }
  return {};
}

Status WriteFilePrivate(const std::string& path, std::string_view data) {
  // O_NOFOLLOW refuses a symlink as the final path component, and O_TRUNC empties an existing
  // file. The open mode applies only when the file is created, so fchmod sets 0600 on an existing
  // file too.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return FailErrno("rundebug: open " + path, errno);
  ::fchmod(fd.get(), 0600);
  // Partial writes continue from where they stopped, and EINTR retries the same write.
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("rundebug: write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The last max bytes of a file from its first whole line on.
Result<std::string> ReadLogTail(const std::string& path, int64_t max) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return FailErrno("rundebug: open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FailErrno("rundebug: stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("rundebug: " + path + " is not a regular file");
  const int64_t size = st.st_size;
  // For example, with a size of 1000 and a max of 250, reading starts at 750 into a 250-byte
  // buffer. If the file shrank meanwhile, the pread loop stops early at end of file and the buffer
  // is cut to what was read.
  const int64_t from = size > max ? size - max : 0;
  std::string out(static_cast<size_t>(std::min(size, max)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, from + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // Only a read that started mid-file drops text up to and including the first newline, to skip a
  // partial line. If that newline is the last byte, the text is left whole.
  if (from > 0) {
    const size_t nl = out.find('\n');
    if (nl != std::string::npos && nl + 1 < out.size()) out.erase(0, nl + 1);
  }
  return out;
}

}  // namespace

// The listener and its connections, on one I/O thread.
struct NDJSONIngestServer::Server {
  // owner receives each accepted body through Ingest, and token is the value every request must
  // match.
  NDJSONIngestServer* owner;
  std::string token;
  std::atomic<int> connections{0};  // before io: connections end with it
  asio::io_context io;
  Tcp::acceptor acceptor{io};
  std::thread thread;

  // A Connection is kept alive only by the shared_ptr captured in its pending handler. When no
  // operation is queued it is destroyed, and its destructor frees a slot in the count.
  struct Connection : std::enable_shared_from_this<Connection> {
    Server* server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> response;
    Connection(Server* s, Tcp::socket socket) : server(s), stream(std::move(socket)) {}
    ~Connection() { --server->connections; }

    // Reading the header first lets an over-limit Content-Length be refused with 413 before any
    // body is read. The header itself is capped at 16 KiB.
    void Start() {
      parser.emplace();
      parser->body_limit(kIngestBodyLimit);
      parser->header_limit(16 * 1024);
      stream.expires_after(kHeaderTimeout);
      http::async_read_header(stream, buffer, *parser,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }
    void OnHeader(beast::error_code ec) {
      // Any read error other than an oversized body closes the socket without a reply.
      if (ec == http::error::body_limit) return Reply(413, "request too large\n");
      if (ec) return Close();
      stream.expires_after(kRequestTimeout);
      http::async_read(stream, buffer, *parser,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }
    void OnRead(beast::error_code ec) {
      if (ec == http::error::body_limit) return Reply(413, "request too large\n");
      if (ec) return Close();
      const auto& req = parser->get();
      const std::string_view target(req.target().data(), req.target().size());
      const size_t q = target.find('?');
      const std::string_view path = target.substr(0, q);
      // The path is checked before the token, so any path other than /ingest gets 404 without
      // authentication.
      if (path != "/ingest") return Reply(404, "404 page not found\n");
      // The token header, when present, replaces the query value. A request with a correct query
      // token but a wrong header is therefore refused.
      std::string token = q == std::string_view::npos ? std::string() : QueryParam(target.substr(q + 1), "token");
      if (auto it = req.find(kIngestTokenHeader); it != req.end()) token = std::string(it->value());
      if (!SameToken(token, server->token)) return Reply(403, "forbidden\n");
      // OPTIONS gets an empty 204 only after the token check passes. Any other method except POST
      // gets 405.
      if (req.method() == http::verb::options) return Reply(204, "");
      if (req.method() != http::verb::post) return Reply(405, "method not allowed\n");
      const int status = server->owner->Ingest(req.body());
      // Ingest answers 202 for a stored record, which gets a small JSON acknowledgement. Its 204
      // for a blank body goes out with no body.
      if (status == 202) return Reply(202, R"({"ok":true})", "application/json");
      Reply(status, "");
    }
    // Every reply closes the connection, and Content-Type is set only when there is a body. The
    // write reuses the short header deadline.
    void Reply(int status, std::string body, const char* type = "text/plain; charset=utf-8") {
      response = {};
      response.version(11);
      response.result(static_cast<http::status>(status));
      response.keep_alive(false);
      if (!body.empty()) response.set(http::field::content_type, type);
      response.body() = std::move(body);
      response.prepare_payload();
      stream.expires_after(kHeaderTimeout);
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->Linger();
      });
    }
    // Ends the sending side and reads what the client still sends (the rest
    // of a refused body) until it closes, so the answer is not lost to a reset.
    void Linger() {
      // Half-closing sends FIN while reads continue into scratch, whose contents are discarded.
      // Each read re-arms a 5 s deadline, so the loop ends on the client's close, an error, or 5 s
      // of silence.
      beast::error_code ignored;
      stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
      stream.expires_after(kHeaderTimeout);
      stream.async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->Linger();
      });
    }
    // Shutdown errors are ignored. Closing the stream cancels any pending operation, which
    // releases the handler's hold on the Connection.
    void Close() {
      beast::error_code ignored;
      stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
      stream.close();
    }
    char scratch[16 * 1024];
  };

  // Each socket gets its own strand. Accepting re-arms after every result except cancellation or a
  // closed acceptor, so a failed accept simply retries.
  void Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        // The count is raised before the check, so concurrent accepts cannot both slip under the
        // limit. A rejected socket undoes the increment.
        if (++connections > kMaxConnections) {
          --connections;
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Connection>(this, std::move(socket))->Start();
        }
      }
      Accept();
    });
  }
};

NDJSONIngestServer::NDJSONIngestServer() = default;

// Destruction stops the server and joins its thread. Any error from Stop is dropped.
NDJSONIngestServer::~NDJSONIngestServer() { (void)Stop(); }

Result<std::string> NDJSONIngestServer::Start(std::string_view workspace_in) {
  // The workspace is trimmed first, so " /w " and "/w" name the same workspace.
  const std::string workspace = base::TrimSpaceCopy(workspace_in);
  if (workspace.empty()) return Fail("rundebug: workspace required");
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    // A running server for the same workspace keeps its URL and token. Any other call stops the
    // old server and starts a fresh one with a new token.
    if (server_ && workspace_ == workspace) return url_;
  }
  (void)StopLocked();
  std::error_code fec;
  // The .kolu directory is created before the log path inside it is published.
  std::filesystem::create_directories(workspace + "/.kolu", fec);
  if (fec) return Fail(Error::Errno("rundebug: create " + workspace + "/.kolu", fec.value()));
  // 16 random bytes give a 32-character lowercase hex token. Start fails rather than run without
  // one.
  uint8_t raw[16];
  if (!base::FillRandom(raw)) return Fail("rundebug: no random source for the ingest token");
  auto server = std::make_unique<Server>();
  server->owner = this;
  server->token = base::HexLower(raw);
  beast::error_code ec;
  // Port 0 on the IPv4 loopback lets the system pick a free port, which is read back from
  // local_endpoint.
  const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  server->acceptor.open(loopback.protocol(), ec);
  if (!ec) server->acceptor.bind(loopback, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("rundebug: listen: {}", ec.message()));
  const auto port = server->acceptor.local_endpoint().port();
  std::string url;
  {
    // URL, token and log path are published before the I/O thread starts. A local copy of the URL
    // is returned after mu_ is released.
    std::lock_guard lock(mu_);
    workspace_ = workspace;
    log_path_ = workspace + "/.kolu/debug.log";
    token_ = server->token;
    url_ = fmt::format("http://127.0.0.1:{}/ingest?token={}", port, token_);
    url = url_;
  }
  // The accept is queued before run, so io.run has work and does not return at once.
  server->Accept();
  Server* raw_server = server.get();
  // The thread captures a raw pointer. The Server lives in server_ until StopLocked joins the
  // thread, and only then is the Server destroyed.
  server->thread = std::thread([raw_server] { raw_server->io.run(); });
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  return url;
}

Status NDJSONIngestServer::Stop() {
  std::lock_guard life(lifecycle_mu_);
  return StopLocked();
}

// The server is taken out of server_ under mu_, and the URL and token are cleared. log_path_ and
// workspace_ are kept, so Tail and LogPath still work after a stop.
Status NDJSONIngestServer::StopLocked() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    url_.clear();
    token_.clear();
  }
  if (!server) return {};
  // The acceptor is closed through the io thread, the io_context is stopped and the thread joined.
  // The unique_ptr then destroys the Server, and destroying its io_context releases any
  // connections still held by handlers.
  asio::post(server->io, [s = server.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
  });
  server->io.stop();
  if (server->thread.joinable()) server->thread.join();
  return {};
}

std::string NDJSONIngestServer::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string NDJSONIngestServer::LogPath() const {
  std::lock_guard lock(mu_);
  return log_path_;
}

std::string NDJSONIngestServer::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void NDJSONIngestServer::SetMaxLogBytes(int64_t bytes) {
  std::lock_guard lock(mu_);
  max_log_bytes_ = bytes;
}

// count is the number of records appended since construction or the last Clear.
nlohmann::json NDJSONIngestServer::StatusInfo() const {
  std::lock_guard lock(mu_);
  return nlohmann::json{{"running", server_ != nullptr}, {"url", url_}, {"logPath", log_path_}, {"count", count_}};
}

// A blank body returns 204 and writes nothing. A body that is not JSON is stored as a string, so
// "hello" becomes {"data":"hello","ts":...}. The record is built before mu_ is taken.
int NDJSONIngestServer::Ingest(std::string_view body_in) {
  const std::string_view body = base::TrimSpace(body_in);
  if (body.empty()) return 204;
  nlohmann::json value;
  if (!base::ParseJSONBounded(body, value)) value = std::string(body);
  nlohmann::json record{{"data", std::move(value)}, {"ts", base::FormatRFC3339Nano(base::Now())}};
  std::string line = base::EncodeJSON(record, {.indent = 0, .escape_html = false, .trailing_newline = false});
  line.push_back('\n');
  std::lock_guard lock(mu_);
  // A max_log_bytes_ of zero or less means the default kIngestLogLimit.
  const int64_t max = max_log_bytes_ > 0 ? max_log_bytes_ : kIngestLogLimit;
  // Before the first Start there is no log path, so the body is acknowledged but neither written
  // nor counted.
  if (log_path_.empty()) return 202;
  struct stat st {};
  // Rotation runs only for a regular file whose size already reached max, and it runs before the
  // append. The file can therefore exceed max by up to one record.
  if (::lstat(log_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= max) RotateLocked(log_path_, max);
  base::UniqueFd fd(::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // An open failure still answers 202 without counting the record.
  if (!fd.Valid()) return 202;
  ::fchmod(fd.get(), 0600);
  std::string_view rest = line;
  // The append runs under mu_, so records from concurrent connections never interleave within a
  // line.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ++count_;
  return 202;
}

void NDJSONIngestServer::RotateLocked(const std::string& path, int64_t max) {
  // For example, a max of 1000 keeps the last 250 bytes. A max below 4 gives a keep of 0, which
  // simply empties the file.
  const int64_t keep = max / 4;
  if (keep <= 0) {
    (void)WriteFilePrivate(path, "");
    return;
  }
  auto tail = ReadLogTail(path, keep);
  if (!tail) {
    (void)WriteFilePrivate(path, "");
    return;
  }
  std::string kept = std::move(*tail);
  // ReadLogTail already dropped the first partial line; keep whole lines of valid text.
  while (!kept.empty() && !base::IsValidUTF8(kept)) kept.pop_back();
  const size_t last = kept.rfind('\n');
  kept.resize(last == std::string::npos ? 0 : last + 1);
  atomicfile::WriteOptions opts;
  opts.perm = 0600;
  opts.temp_prefix = ".debug-log-";
  // The atomic replace keeps mode 0600. If it fails, the kept text is written in place instead.
  if (!atomicfile::WriteFileWith(path, kept, opts)) (void)WriteFilePrivate(path, kept);
}

// With no log path yet, Tail falls back to the path under the workspace. At most max bytes are
// read, a missing file gives an empty list, and other read errors are returned.
Result<std::vector<std::string>> NDJSONIngestServer::Tail(int n) const {
  std::string path;
  int64_t max;
  {
    std::lock_guard lock(mu_);
    path = !log_path_.empty() ? log_path_ : (workspace_.empty() ? std::string() : workspace_ + "/.kolu/debug.log");
    max = max_log_bytes_ > 0 ? max_log_bytes_ : kIngestLogLimit;
  }
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  auto data = ReadLogTail(path, max);
  if (!data) {
    if (data.error().SysErrno() == ENOENT) return lines;
    return Fail(data.error());
  }
  // A trailing CR is removed and blank lines are skipped, so a CRLF file yields the same records.
  for (auto line : base::SplitLines(*data)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::IsBlank(line)) continue;
    lines.emplace_back(line);
  }
  if (n <= 0) n = 50;
  if (n > 5000) n = 5000;
  if (lines.size() > static_cast<size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

// Clear resets the count and removes the file, and an already missing file is not an error. The
// next Ingest recreates the file.
Status NDJSONIngestServer::Clear() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    count_ = 0;
    path = log_path_;
  }
  if (path.empty()) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno("rundebug: remove " + path, errno);
  return {};
}

}  // namespace kolu::debug
