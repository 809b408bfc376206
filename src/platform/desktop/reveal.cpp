#include "platform/desktop/reveal.h"

#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "procutil/run.h"

namespace kolu::desktop {
namespace {

// 3,000,000 microseconds: the ShowItems call waits at most 3 seconds for a reply.
constexpr uint64_t kBusTimeoutUsec = 3'000'000;

// Returns true only when a connection opens and ShowItems gets a reply without error. An empty
// address means the user's bus; otherwise it connects as a client to the given address. Any
// failure gives false and sends the caller to the fallback: no bus, no owner of the FileManager1
// name, an error reply or the timeout.
bool ShowItemsOverBus(const std::string& uri, const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_user(&bus) < 0) return false;
  } else {
    if (sd_bus_new(&bus) < 0) return false;
    // A connection to an explicit address needs the client flag and an explicit start before any
    // call. If any step fails, the half-made connection is released here, because the cleanup
    // below is not reached.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return false;
    }
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // The chain short-circuits, so each step runs only if the previous one succeeded. ShowItems
  // takes an array of URIs, here one, null-terminated for append_strv, and a startup id string,
  // left empty.
  bool ok =
      sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
      sd_bus_message_append_strv(call, std::array<char*, 2>{const_cast<char*>(uri.c_str()), nullptr}.data()) >= 0 &&
      sd_bus_message_append(call, "s", "") >= 0 && sd_bus_call(bus, call, kBusTimeoutUsec, &err, &reply) >= 0;
  // Cleanup runs on both outcomes, in reverse order of creation; sd-bus unref calls accept null,
  // so messages never created cause no harm.
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  // flush_close_unref sends anything still queued before dropping the connection.
  sd_bus_flush_close_unref(bus);
  return ok;
}

}  // namespace

std::string FileURI(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c >> 4 picks the high four bits and c & 15 the low four. Because c is unsigned char, both
      // indexes stay in 0..15.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> RevealInFileManager(const std::string& path, const RevealOptions& opts) {
  // Relative and empty paths are refused before anything on disk is looked up.
  if (path.empty() || path[0] != '/') return Fail("desktop: reveal needs an absolute path");
  std::error_code ec;
  // status follows symlinks and reports errors through ec instead of throwing. A path that does
  // not exist gives not_found and other lookup failures give none; both are refused, and every
  // other kind goes on.
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::not_found || kind == std::filesystem::file_type::none) {
    return Fail("desktop: no such file or folder: " + path);
  }
  // The file manager selects a file in its folder; xdg-open can only open the folder.
  if (ShowItemsOverBus(FileURI(path), opts.bus_address)) return std::string("dbus");
  std::string folder = path;
  // For a file "/d/notes.txt" the folder becomes "/d"; a directory is opened as given.
  if (kind != std::filesystem::file_type::directory) folder = std::filesystem::path(path).parent_path().string();
  procutil::Options o;
  o.Path = opts.xdg_open;
  // "--" is not understood by xdg-open; an absolute path cannot be taken for an option.
  o.Args = {folder};
  o.Timeout = std::chrono::seconds(10);
  // 64 << 10 = 65,536 bytes of output kept at most.
  o.MaxOutputBytes = 64 << 10;
  procutil::Outcome out = procutil::Run({}, o);
  // status tells whether the program could be run at all; a non-zero exit code is checked
  // separately below.
  if (!out.status) return std::unexpected(Error("desktop: xdg-open: " + out.status.error().Message()));
  if (out.result.ExitCode != 0) {
    return Fail("desktop: xdg-open exited with " + std::to_string(out.result.ExitCode));
  }
  return std::string("xdg-open");
}

}  // namespace kolu::desktop
