#pragma once
// The one way state files are written: a reader opening the target at any
// moment sees the complete old content or the complete new content.
//
// WriteFile writes a ".kolu-tmp-<random>" file beside the target (created
// O_EXCL, mode 0600), flushes it to disk, closes it, sets the final mode and
// renames it over the target, then flushes the folder. Any failure after the
// temporary file exists removes it; the target is touched only by the final
// rename. Errors are the failing system call's own, unwrapped.
//
// A target that is a symbolic link is itself replaced by WriteFile and
// RenameReplace: a state file stays where it is named, and a planted link
// never carries the write (or its mode) to the file it names. The writers of
// user documents (WriteFilePreserve, WriteFileWith with follow_links) write
// through to the file the link names instead (the chain is resolved first).
// Only a regular file is ever replaced: a target (or, when followed, link
// target) that is a device, FIFO, socket or folder is refused with
// kInvalidArgument. Missing folders are made
// with 0755 narrowed by the folder they are made in; existing ones are never
// changed. The temporary file is opened O_EXCL|O_NOFOLLOW.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::atomicfile {

// Writes data to path atomically. perm 0 leaves the file owner read/write.
Status WriteFile(std::string_view path, std::string_view data, uint32_t perm);

// The general form. The temporary file is named temp_prefix + a random
// number + temp_suffix. With keep_mode / keep_owner an existing regular
// target's permission bits / owner and group pass to the new file before it
// replaces the target (an owner the writer may not give away stays its own).
struct WriteOptions {
  uint32_t perm = 0;
  std::string_view temp_prefix = ".kolu-tmp-";
  std::string_view temp_suffix;
  bool keep_mode = false;
  bool keep_owner = false;
  // A symbolic link at the path: written through (true) or replaced (false).
  bool follow_links = true;
};
Status WriteFileWith(std::string_view path, std::string_view data, const WriteOptions& options);

// Like WriteFile, but an existing regular file keeps its own permission bits;
// default_perm is used for a new file (or a path that cannot be looked up).
// A symbolic link is followed: the file it names keeps its bits.
Status WriteFilePreserve(std::string_view path, std::string_view data, uint32_t default_perm);

// The replacement step alone (rename over target, retried on transient
// errors, then the folder is flushed). For callers that produce the temporary
// file themselves. A symlinked target is replaced as in WriteFile.
Status RenameReplace(std::string_view source, std::string_view target);

// Long-path conversion. On this system paths are used as given.
std::string ToExtendedPath(std::string_view path);

// --- exposed for tests of the retry rule ---

inline constexpr int kReplaceAttempts = 8;

// The wait after failed attempt n (0..6): 5 ms, then uniformly random in
// [5 ms, min(5 ms * 2^n, 120 ms)].
std::chrono::nanoseconds ReplaceBackoff(int n);

// True for the errno values a later attempt may overcome. Only EBUSY: network
// file systems report a target held open elsewhere that way.
bool ReplaceRetryable(int errnum);

// Runs attempt() up to kReplaceAttempts times; attempt returns 0 or an errno.
// Between retryable failures it calls sleep(ReplaceBackoff(n)).
// Returns the last errno (0 on success).
int RetryReplace(const std::function<int()>& attempt, const std::function<void(std::chrono::nanoseconds)>& sleep);

}  // namespace kolu::atomicfile
