#pragma once
// The files of a connected host: over its SFTP subsystem, or, on a host
// without one, over POSIX shell commands with contents as base64 text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/sftp.h"

namespace kolu::remote {

class Client;

inline constexpr int64_t kMaxRemoteRead = 33554432;
inline constexpr size_t kMaxShellWrite = 33554432;

class RemoteFS {
 public:
  RemoteFS(Client* client, std::unique_ptr<SFTPClient> sftp);
  ~RemoteFS();
  RemoteFS(const RemoteFS&) = delete;
  RemoteFS& operator=(const RemoteFS&) = delete;

  bool ShellMode() const { return sftp_ == nullptr; }
  Status Close();
  // Folders first, then by lower-case name.
  Result<std::vector<RemoteEntry>> List(std::string_view path);
  // At most limit bytes (0 or less, or above 32 MiB: 32 MiB).
  Result<std::string> ReadFile(std::string_view path, int64_t limit);
  Status WriteFile(std::string_view path, std::string_view bytes);
  Status Mkdir(std::string_view path);
  Status Rename(std::string_view from, std::string_view to);
  // A file, a link, or a folder with everything in it; never "/".
  Status Delete(std::string_view path);

 private:
  Status CheckReady() const;
  Result<std::vector<RemoteEntry>> PosixList(const std::string& path);
  Result<std::string> PosixRead(const std::string& path, int64_t limit);
  Status PosixWrite(const std::string& path, std::string_view bytes);
  Status PosixSimple(std::string_view op, const std::string& path, const std::string& second = {});

  Client* client_;  // used, not owned
  std::unique_ptr<SFTPClient> sftp_;
};

Status ValidateRemotePath(std::string_view path);
std::string CleanRemote(std::string_view path);
// The command line that runs one shell-mode operation on the host.
std::string PosixCommand(std::string_view op, const std::vector<std::string>& args);
std::vector<RemoteEntry> ParsePOSIXList(std::string_view folder, std::string_view output);
void SortEntries(std::vector<RemoteEntry>& entries);

}  // namespace kolu::remote
