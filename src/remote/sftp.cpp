/*
 * Speaks SFTP version 3 over one Channel: every request is framed as a length, a type byte and an
 * id, and the reply with the same id is routed back to its caller. Send registers a pending slot
 * under mu_ before writing, and Wait lets one waiting thread at a time read packets and file each
 * reply into its slot while the others sleep on cv_. A read failure, a short reply or an unknown
 * id sets broken_, and from then on every pending and later call fails with that error. ReadUpTo
 * and WriteAll keep up to kSFTPWindow requests queued, and the sftpwire helpers encode and decode
 * the big-endian fields.
 */
#include "remote/sftp.h"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <deque>

#include "remote/client.h"
#include "remote/session.h"

namespace kolu::remote {
namespace {

enum : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRename = 18,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
};

Error UnexpectedEOF() { return Error("unexpected EOF"); }
// Tagged with kSFTPEOF so IsEOF can tell a status of 1 (end of file or listing) from other
// failures by tag rather than by message.
Error EndOfFile() { return Error("EOF", kSFTPEOF); }
Error ClientClosed() { return Error("remote: sftp client is closed"); }

bool IsEOF(const Error& e) { return e.Is(kSFTPEOF); }

}  // namespace

namespace sftpwire {

// Big-endian, most significant byte first: 0x01020304 is appended as bytes 01 02 03 04.
void PutU32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
void PutU64(std::string& out, uint64_t v) {
  PutU32(out, uint32_t(v >> 32));
  PutU32(out, uint32_t(v));
}
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Each field is written only when its bit is set. The time is written twice, as access and
// modification time. EncodeAttr(0x4, 0, 0644, 0) gives 8 bytes: flags 4, then 0644.
std::string EncodeAttr(uint32_t flags, uint64_t size, uint32_t permissions, uint32_t time) {
  std::string out;
  PutU32(out, flags);
  if (flags & 0x1) PutU64(out, size);
  if (flags & 0x4) PutU32(out, permissions);
  if (flags & 0x8) {
    PutU32(out, time);
    PutU32(out, time);
  }
  return out;
}

Result<uint32_t> Parser::U32() {
  if (data.size() - pos < 4) return Fail(UnexpectedEOF());
  auto b = reinterpret_cast<const unsigned char*>(data.data() + pos);
  pos += 4;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
Result<uint64_t> Parser::U64() {
  auto hi = U32();
  if (!hi) return Fail(hi.error());
  auto lo = U32();
  if (!lo) return Fail(lo.error());
  return (uint64_t(*hi) << 32) | *lo;
}
Result<std::string> Parser::Bytes() {
  auto n = U32();
  if (!n) return Fail(n.error());
  // The claimed length is checked against the bytes left before substr, so an oversized length
  // fails instead of quietly returning a shorter string.
  if (data.size() - pos < *n) return Fail(UnexpectedEOF());
  std::string out(data.substr(pos, *n));
  pos += *n;
  return out;
}
// Fields are consumed in the order the flag bits announce them, and each must be read even when
// unused to keep pos aligned. The 0x2 pair (uid, gid) and the 0x80000000 extension pairs are
// skipped. Without 0x4, Mode stays 0, so the entry is neither a directory nor a symlink.
Result<RemoteEntry> Parser::Attr() {
  RemoteEntry e;
  auto flags = U32();
  if (!flags) return Fail(flags.error());
  if (*flags & 0x1) {
    auto size = U64();
    if (!size) return Fail(size.error());
    e.Size = static_cast<int64_t>(*size);
  }
  if (*flags & 0x2) {
    if (!U32() || !U32()) return Fail(UnexpectedEOF());
  }
  if (*flags & 0x4) {
    auto perm = U32();
    if (!perm) return Fail(perm.error());
    e.Mode = *perm;
  }
  if (*flags & 0x8) {
    auto atime = U32();
    // If atime failed, mtime reuses that failed result, so one check covers both reads; only mtime
    // is kept.
    auto mtime = atime ? U32() : atime;
    if (!mtime) return Fail(UnexpectedEOF());
    e.ModTime = *mtime;
  }
  if (*flags & 0x80000000u) {
    auto count = U32();
    if (!count) return Fail(count.error());
    for (uint32_t i = 0; i < *count; ++i)
      if (!Bytes() || !Bytes()) return Fail(UnexpectedEOF());
  }
  e.IsDir = (e.Mode & 0xF000) == 0x4000;
  e.Symlink = (e.Mode & 0xF000) == 0xA000;
  return e;
}

// Each entry is a name, a long name (read and discarded) and attributes. The count is capped at
// kMaxSFTPNames, and reserve is clamped to 1024 so a large claimed count allocates nothing before
// its entries actually parse.
Result<std::vector<RemoteEntry>> ParseNames(std::string_view payload) {
  Parser p{payload};
  auto count = p.U32();
  if (!count) return Fail(count.error());
  if (*count > kMaxSFTPNames) return Fail(fmt::format("remote: sftp name count {}", *count));
  std::vector<RemoteEntry> out;
  out.reserve(std::min<uint32_t>(*count, 1024));
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = p.Bytes();
    if (!name) return Fail(name.error());
    if (auto long_name = p.Bytes(); !long_name) return Fail(long_name.error());
    auto e = p.Attr();
    if (!e) return Fail(e.error());
    e->Name = std::move(*name);
    out.push_back(std::move(*e));
  }
  return out;
}

// Code 0 gives an empty (successful) status and code 1 the EOF error. Any other code uses the
// server's message, or the bare code when the message is missing or empty.
Status StatusError(std::string_view payload) {
  Parser p{payload};
  auto code = p.U32();
  if (!code) return Fail(UnexpectedEOF());
  if (*code == 0) return {};
  if (*code == 1) return Fail(EndOfFile());
  auto msg = p.Bytes();
  if (msg && !msg->empty()) return Fail(fmt::format("remote: sftp: {}", *msg));
  return Fail(fmt::format("remote: sftp: code {}", *code));
}

// Trailing slashes are dropped first: "/a/b/" gives "b", "///" gives "/", "name" gives "name" and
// "" gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace sftpwire

using namespace sftpwire;

SFTPClient::SFTPClient(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

SFTPClient::~SFTPClient() { Close(); }

// When the subsystem request fails, the channel is closed and the error carries kSFTPUnavailable,
// so callers can tell a server without SFTP from other failures.
Result<std::unique_ptr<SFTPClient>> SFTPClient::Open(Client& client) {
  auto ch = client.OpenSessionChannel();
  if (!ch) return Fail(ch.error());
  if (!(*ch)->Request("subsystem", [](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); })) {
    (*ch)->Close();
    return Fail(Error("remote: sftp subsystem unavailable", kSFTPUnavailable));
  }
  return OverChannel(std::move(*ch));
}

// The handshake runs before the client is handed out, so a returned client has always agreed on a
// version.
Result<std::unique_ptr<SFTPClient>> SFTPClient::OverChannel(std::unique_ptr<Channel> channel) {
  std::unique_ptr<SFTPClient> c(new SFTPClient(std::move(channel)));
  if (auto st = c->Handshake(); !st) {
    c->Close();
    return Fail(st.error());
  }
  return c;
}

// Repeated calls return success. Setting closed_ under the lock makes Send refuse new requests,
// and notify_all wakes threads in Wait so they see closed_. An EOF failure is reported ahead of a
// close failure.
Status SFTPClient::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (!channel_) return {};
  auto eof = channel_->SendEOF();
  auto closed = channel_->Close();
  cv_.notify_all();
  if (!eof) return eof;
  return closed;
}

// The length counts the type byte plus the payload: a 10-byte payload is framed with length 11, 15
// bytes in all.
Status SFTPClient::WritePacket(uint8_t type, std::string_view payload) {
  std::string pkt;
  pkt.reserve(payload.size() + 5);
  PutU32(pkt, static_cast<uint32_t>(payload.size() + 1));
  pkt += static_cast<char>(type);
  pkt += payload;
  return channel_->Write(pkt);
}

// in_ holds received bytes, and in_pos_ marks where unframed data begins. fill compacts once the
// consumed prefix reaches half the buffer, so erasing stays cheap across many packets. The end of
// the stream in the middle of a packet is UnexpectedEOF.
Result<std::string> SFTPClient::ReadPacket(uint8_t& type) {
  auto fill = [&](size_t want) -> Status {
    while (in_.size() - in_pos_ < want) {
      if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
      }
      auto more = channel_->ReadAvailable(in_, 8u << 20);
      if (!more) return Fail(more.error());
      if (!*more) return Fail(UnexpectedEOF());
    }
    return {};
  };
  if (auto st = fill(4); !st) return Fail(st.error());
  Parser p{std::string_view(in_).substr(in_pos_)};
  // fill(4) guarantees four bytes, so this read cannot fail.
  uint32_t len = *p.U32();
  // The length is checked before the body is waited for, so a bogus length fails at once instead
  // of buffering up to it.
  if (len < 1 || len > kMaxSFTPPacket) return Fail(fmt::format("remote: sftp packet length {}", len));
  if (auto st = fill(4 + size_t(len)); !st) return Fail(st.error());
  type = static_cast<uint8_t>(in_[in_pos_ + 4]);
  std::string payload = in_.substr(in_pos_ + 5, len - 1);
  // Example: len 5 is one type byte plus a 4-byte id, and the packet consumes 9 bytes.
  in_pos_ += 4 + size_t(len);
  return payload;
}

// The server's version must be at least 3. Any extension data after the version is ignored.
Status SFTPClient::Handshake() {
  std::string init;
  PutU32(init, 3);
  if (auto st = WritePacket(kFxpInit, init); !st) return st;
  uint8_t type = 0;
  auto payload = ReadPacket(type);
  if (!payload) return Fail(payload.error());
  if (type != kFxpVersion || payload->size() < 4) return Fail("remote: sftp version packet missing");
  Parser p{*payload};
  uint32_t version = *p.U32();
  if (version < 3) return Fail(fmt::format("remote: sftp version {}", version));
  return {};
}

// The slot is registered before the packet is written, so a reply read by another thread's Wait
// always finds it. If the write fails, the slot is removed so no Wait is left expecting it.
Result<uint32_t> SFTPClient::Send(uint8_t type, std::string_view fields) {
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !channel_) return Fail(ClientClosed());
    if (broken_) return Fail(*broken_);
    id = ++id_;
    pending_[id] = Slot{};
  }
  std::string payload;
  payload.reserve(fields.size() + 4);
  PutU32(payload, id);
  payload += fields;
  if (auto st = WritePacket(type, payload); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(st.error());
  }
  return id;
}

// The done check comes before broken_, so a reply already delivered is still returned after the
// stream breaks. The lock is released while reading so Send can keep registering slots. notify_all
// after each packet wakes the reply's owner and lets another waiter take over reading.
Result<SFTPClient::Reply> SFTPClient::Wait(uint32_t id) {
  std::unique_lock lock(mu_);
  while (true) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return Fail(ClientClosed());
    if (it->second.done) {
      Reply r = std::move(it->second.reply);
      pending_.erase(it);
      return r;
    }
    if (broken_) {
      pending_.erase(it);
      return Fail(*broken_);
    }
    if (closed_) {
      pending_.erase(it);
      return Fail(ClientClosed());
    }
    if (reading_) {
      cv_.wait(lock);
      continue;
    }
    // This thread reads replies for everyone until its own arrives.
    reading_ = true;
    lock.unlock();
    uint8_t type = 0;
    auto payload = ReadPacket(type);
    lock.lock();
    reading_ = false;
    if (!payload) {
      broken_ = payload.error();
    } else if (payload->size() < 4) {
      broken_ = Error("remote: short sftp response");
    } else {
      Parser p{*payload};
      uint32_t rid = *p.U32();
      auto slot = pending_.find(rid);
      // A reply for an unknown id, or a second reply for the same id, breaks the stream for good,
      // since replies can no longer be matched to requests.
      if (slot == pending_.end() || slot->second.done) {
        broken_ = Error("remote: sftp response id mismatch");
      } else {
        slot->second.done = true;
        slot->second.reply.type = type;
        slot->second.reply.payload = payload->substr(4);
      }
    }
    cv_.notify_all();
  }
}

Result<SFTPClient::Reply> SFTPClient::Call(uint8_t type, std::string_view fields) {
  auto id = Send(type, fields);
  if (!id) return Fail(id.error());
  return Wait(*id);
}

// The caller's own reply must be a STATUS packet. what names the operation in the error for any
// other type.
Status SFTPClient::SimpleStatus(uint8_t type, std::string_view fields, std::string_view what) {
  auto r = Call(type, fields);
  if (!r) return Fail(r.error());
  if (r->type != kFxpStatus) return Fail(fmt::format("remote: sftp {} type {}", what, r->type));
  return StatusError(r->payload);
}

namespace {
std::string PathField(std::string_view path) {
  std::string f;
  PutString(f, path);
  return f;
}
}  // namespace

// A HANDLE reply yields the opaque handle bytes. A STATUS reply yields its error, or an empty
// handle when the status is OK.
Result<std::string> SFTPClient::ParseHandle(Result<Reply> r) {
  if (!r) return Fail(r.error());
  if (r->type == kFxpHandle) return Parser{r->payload}.Bytes();
  if (r->type == kFxpStatus) {
    if (auto st = StatusError(r->payload); !st) return Fail(st.error());
    return std::string();
  }
  return Fail(fmt::format("remote: sftp handle type {}", r->type));
}

Result<std::string> SFTPClient::OpenDir(std::string_view path) {
  return ParseHandle(Call(kFxpOpendir, PathField(path)));
}

// The end of a listing comes back as an error tagged kSFTPEOF. An OK status gives an empty vector.
Result<std::vector<RemoteEntry>> SFTPClient::ReadDir(std::string_view handle) {
  auto r = Call(kFxpReaddir, PathField(handle));
  if (!r) return Fail(r.error());
  if (r->type == kFxpName) return ParseNames(r->payload);
  if (r->type == kFxpStatus) {
    if (auto st = StatusError(r->payload); !st) return Fail(st.error());
    return std::vector<RemoteEntry>{};
  }
  return Fail(fmt::format("remote: sftp readdir type {}", r->type));
}

// The attributes carry permissions 0644.
Result<std::string> SFTPClient::OpenFile(std::string_view path, uint32_t pflags) {
  std::string f = PathField(path);
  PutU32(f, pflags);
  f += EncodeAttr(0x4, 0, 0644, 0);
  return ParseHandle(Call(kFxpOpen, f));
}

namespace {
// A read request is the handle string, a u64 offset and a u32 length. ReadUpTo reuses it for
// pipelined reads.
std::string ReadFields(std::string_view handle, uint64_t offset, uint32_t length) {
  std::string f = PathField(handle);
  PutU64(f, offset);
  PutU32(f, length);
  return f;
}
}  // namespace

// Reading past the end returns the kSFTPEOF error from StatusError. An OK status returns an empty
// string.
Result<std::string> SFTPClient::Read(std::string_view handle, uint64_t offset, uint32_t length) {
  if (length > kMaxSFTPRead) return Fail(fmt::format("remote: sftp read size {}", length));
  auto r = Call(kFxpRead, ReadFields(handle, offset, length));
  if (!r) return Fail(r.error());
  if (r->type == kFxpData) {
    auto data = Parser{r->payload}.Bytes();
    // A server may send less than asked, never more.
    if (data && data->size() > length) return Fail("remote: sftp read returned more than asked");
    return data;
  }
  if (r->type == kFxpStatus) {
    if (auto st = StatusError(r->payload); !st) return Fail(st.error());
    return std::string();
  }
  return Fail(fmt::format("remote: sftp read type {}", r->type));
}

Status SFTPClient::Write(std::string_view handle, uint64_t offset, std::string_view data) {
  std::string f = PathField(handle);
  PutU64(f, offset);
  PutString(f, data);
  return SimpleStatus(kFxpWrite, f, "write");
}

// An EOF status on close is treated as success.
Status SFTPClient::CloseHandle(std::string_view handle) {
  auto st = SimpleStatus(kFxpClose, PathField(handle), "close");
  if (!st && IsEOF(st.error())) return {};
  return st;
}

Status SFTPClient::Mkdir(std::string_view path, uint32_t permissions) {
  return SimpleStatus(kFxpMkdir, PathField(path) + EncodeAttr(0x4, 0, permissions, 0), "mkdir");
}
Status SFTPClient::Remove(std::string_view path) { return SimpleStatus(kFxpRemove, PathField(path), "remove"); }
Status SFTPClient::Rmdir(std::string_view path) { return SimpleStatus(kFxpRmdir, PathField(path), "rmdir"); }
Status SFTPClient::Rename(std::string_view from, std::string_view to) {
  return SimpleStatus(kFxpRename, PathField(from) + PathField(to), "rename");
}

// An ATTRS reply carries no name, so the entry is named with BaseName(path). A NAME reply uses its
// first entry. An OK status carries no entry and is an error.
Result<RemoteEntry> SFTPClient::Lstat(std::string_view path) {
  auto r = Call(kFxpLstat, PathField(path));
  if (!r) return Fail(r.error());
  if (r->type == kFxpAttrs) {
    Parser p{r->payload};
    auto e = p.Attr();
    if (!e) return Fail(e.error());
    e->Name = BaseName(path);
    return e;
  }
  if (r->type == kFxpName) {
    auto names = ParseNames(r->payload);
    if (!names) return Fail(names.error());
    if (names->empty()) return Fail("remote: sftp lstat empty");
    return names->front();
  }
  if (r->type == kFxpStatus) {
    if (auto st = StatusError(r->payload); !st) return Fail(st.error());
    return Fail("remote: sftp lstat empty");
  }
  return Fail(fmt::format("remote: sftp lstat type {}", r->type));
}

// Keeps up to kSFTPWindow reads queued and consumes replies oldest first. Data is appended only
// when its offset equals total, so the pieces stay contiguous. An EOF status or empty data ends
// the transfer. A short reply drains the queue and restarts asking from total.
Result<std::string> SFTPClient::ReadUpTo(std::string_view handle, size_t limit) {
  struct InFlight {
    uint32_t id;
    uint64_t offset;
    uint32_t length;
  };
  std::deque<InFlight> queue;
  // Pieces are joined once at the end: growing one buffer by 32 KiB steps
  // costs more than the transfer on large files.
  std::vector<std::string> pieces;
  size_t total = 0;
  uint64_t next = 0;
  bool done = false;
  std::optional<Error> failure;
  auto drain = [&] {
    // Results are ignored. Each Wait erases its slot from pending_, which would otherwise hold
    // every abandoned reply.
    for (auto& f : queue) Wait(f.id);
    queue.clear();
  };
  while (true) {
    while (!done && !failure && queue.size() < kSFTPWindow && next < limit) {
      // With limit 100000: chunks of 32768 at offsets 0, 32768 and 65536, then 1696 at 98304.
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kSFTPChunk, limit - next));
      auto id = Send(kFxpRead, ReadFields(handle, next, len));
      if (!id) {
        failure = id.error();
        break;
      }
      queue.push_back({*id, next, len});
      next += len;
    }
    if (queue.empty()) break;
    InFlight f = queue.front();
    queue.pop_front();
    auto r = Wait(f.id);
    std::optional<std::string> bytes;
    if (!r) {
      failure = r.error();
    } else if (r->type == kFxpData) {
      Parser p{r->payload};
      auto n = p.U32();
      // The U32 check runs first and short-circuits, so the payload is known to hold at least 4
      // bytes before 4 is subtracted from its size.
      if (!n || r->payload.size() - 4 < *n)
        failure = UnexpectedEOF();
      else if (*n > f.length)
        failure = Error("remote: sftp read returned more than asked");
      else
        bytes = std::move(r->payload.erase(0, 4).erase(*n));
    } else if (r->type == kFxpStatus) {
      auto st = StatusError(r->payload);
      if (!st && !IsEOF(st.error())) failure = st.error();
      // Both an OK status and EOF mean no more data follows, so sending stops but earlier replies
      // are still consumed.
      if (st || IsEOF(st.error())) done = true;
    } else {
      failure = Error(fmt::format("remote: sftp read type {}", r->type));
    }
    if (failure) {
      drain();
      return Fail(*failure);
    }
    if (!bytes) continue;
    if (bytes->empty()) {
      done = true;
      drain();
      continue;
    }
    if (f.offset != total) continue;  // after a short read; asked again below
    const bool short_read = bytes->size() < f.length;
    total += bytes->size();
    pieces.push_back(std::move(*bytes));
    // Example: a 32768 request at 0 returns 20000, so total is 20000, the queue drains, and asking
    // resumes at 20000.
    if (short_read && !done) {
      // What was asked beyond a short reply is asked again.
      drain();
      next = total;
    }
  }
  std::string data;
  data.reserve(total);
  for (const auto& piece : pieces) data += piece;
  return data;
}

// Sends kSFTPChunk pieces in order until data runs out or something fails, then settles every
// queued id. 100000 bytes go as writes of 32768, 32768, 32768 and 1696. Empty data sends nothing
// and succeeds.
Status SFTPClient::WriteAll(std::string_view handle, std::string_view data) {
  std::deque<uint32_t> queue;
  std::optional<Error> failure;
  uint64_t off = 0;
  auto settle = [&](uint32_t id) {
    auto r = Wait(id);
    // Wait runs before this check, so every slot is reaped, while only the first failure is kept.
    if (failure) return;
    if (!r)
      failure = r.error();
    else if (r->type != kFxpStatus)
      failure = Error(fmt::format("remote: sftp write type {}", r->type));
    else if (auto st = StatusError(r->payload); !st)
      failure = st.error();
  };
  while (off < data.size() && !failure) {
    if (queue.size() >= kSFTPWindow) {
      settle(queue.front());
      queue.pop_front();
      continue;
    }
    size_t len = std::min(kSFTPChunk, data.size() - off);
    std::string f = PathField(handle);
    PutU64(f, off);
    PutString(f, data.substr(off, len));
    auto id = Send(kFxpWrite, f);
    if (!id) {
      failure = id.error();
      break;
    }
    queue.push_back(*id);
    off += len;
  }
  for (uint32_t id : queue) settle(id);
  if (failure) return Fail(*failure);
  return {};
}

}  // namespace kolu::remote
