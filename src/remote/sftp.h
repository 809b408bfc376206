#pragma once
// The SSH File Transfer Protocol, version 3, over one session channel: what
// the remote file system needs (open, read, write, close, directory listing,
// lstat, mkdir, remove, rmdir, rename). Requests from several threads share
// the channel; a transfer keeps a window of requests in flight so a file
// moves at the speed of the link rather than one round trip per 32 KiB.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::remote {

class Channel;
class Client;

struct RemoteEntry {
  std::string Name{};
  std::string Path{};
  bool IsDir = false;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModTime = 0;
  bool Symlink = false;
};

// The end of a file or a listing (message "EOF").
inline constexpr std::string_view kSFTPEOF = "sftp_eof";
// The server has no "sftp" subsystem (message "remote: sftp subsystem unavailable").
inline constexpr std::string_view kSFTPUnavailable = "sftp_unavailable";

inline constexpr size_t kMaxSFTPPacket = 16777216;
inline constexpr uint32_t kMaxSFTPRead = 1048576;
inline constexpr uint32_t kMaxSFTPNames = 100000;
inline constexpr size_t kSFTPChunk = 32768;
inline constexpr size_t kSFTPWindow = 64;  // requests in flight during a transfer
inline constexpr size_t kMaxListingEntries = 1000000;

inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWriteCreateTruncate = 0x1A;

class SFTPClient {
 public:
  // Starts the subsystem on a new session channel of the client.
  static Result<std::unique_ptr<SFTPClient>> Open(Client& client);
  // Runs the handshake over an already started channel.
  static Result<std::unique_ptr<SFTPClient>> OverChannel(std::unique_ptr<Channel> channel);
  ~SFTPClient();

  Status Close();

  Result<std::string> OpenDir(std::string_view path);
  Result<std::vector<RemoteEntry>> ReadDir(std::string_view handle);
  Result<std::string> OpenFile(std::string_view path, uint32_t pflags);
  Result<std::string> Read(std::string_view handle, uint64_t offset, uint32_t length);
  Status Write(std::string_view handle, uint64_t offset, std::string_view data);
  Status CloseHandle(std::string_view handle);
  Status Mkdir(std::string_view path, uint32_t permissions);
  Status Remove(std::string_view path);
  Status Rmdir(std::string_view path);
  Status Rename(std::string_view from, std::string_view to);
  Result<RemoteEntry> Lstat(std::string_view path);

  // Up to limit bytes from offset 0, with a window of reads in flight.
  Result<std::string> ReadUpTo(std::string_view handle, size_t limit);
  // The whole data from offset 0, with a window of writes in flight.
  Status WriteAll(std::string_view handle, std::string_view data);

 private:
  struct Reply {
    uint8_t type = 0;
    std::string payload;  // after the id
  };
  struct Slot {
    bool done = false;
    Reply reply;
  };

  explicit SFTPClient(std::unique_ptr<Channel> channel);
  Status Handshake();
  Result<uint32_t> Send(uint8_t type, std::string_view fields);
  Result<Reply> Wait(uint32_t id);
  Result<Reply> Call(uint8_t type, std::string_view fields);
  static Result<std::string> ParseHandle(Result<Reply> reply);
  Status SimpleStatus(uint8_t type, std::string_view fields, std::string_view what);
  Result<std::string> ReadPacket(uint8_t& type);
  Status WritePacket(uint8_t type, std::string_view payload);

  std::unique_ptr<Channel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t id_ = 0;
  bool closed_ = false;
  bool reading_ = false;
  std::optional<Error> broken_;
  std::map<uint32_t, Slot> pending_;
  // Bytes read but not yet framed, from in_pos_ on; only the reading thread touches them.
  std::string in_;
  size_t in_pos_ = 0;
};

// Wire helpers, exposed for tests of the framing and attribute rules.
namespace sftpwire {
void PutU32(std::string& out, uint32_t v);
void PutU64(std::string& out, uint64_t v);
void PutString(std::string& out, std::string_view s);
// Flags, then size (0x1), permissions (0x4), times (0x8) as the flags say.
std::string EncodeAttr(uint32_t flags, uint64_t size, uint32_t permissions, uint32_t time);
struct Parser {
  std::string_view data;
  size_t pos = 0;
  Result<uint32_t> U32();
  Result<uint64_t> U64();
  Result<std::string> Bytes();
  Result<RemoteEntry> Attr();
};
Result<std::vector<RemoteEntry>> ParseNames(std::string_view payload);
Status StatusError(std::string_view payload);
std::string BaseName(std::string_view path);
}  // namespace sftpwire

}  // namespace kolu::remote
