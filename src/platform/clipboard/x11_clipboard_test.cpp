/*
 * Runs the reader against a private Xvfb, with xclip as the clipboard owner. ClipOwner starts
 * xclip on a file and returns once the server reports a new owner. Each fixture test gets its own
 * Xvfb and temporary directory, and it is skipped when Xvfb or xclip is missing. The cases cover
 * an empty clipboard, a text owner, images read whole or over the cap both in one property and
 * through INCR, an owner that never answers, a display with no server, and text-target detection.
 */
#include "platform/clipboard/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "base/testing/xvfb.h"
#include "base/unique_fd.h"

namespace kolu::clipboard {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Bytes that differ from position to position, so a lost or reordered chunk shows.
std::string Payload(size_t n) {
  std::string out(n, '\0');
  // Each byte is the low byte of one xorshift32 step; the seed is nonzero, since a zero state
  // stays zero.
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The window holding the display's CLIPBOARD, or XCB_NONE.
xcb_window_t ClipboardOwner(const std::string& display) {
  // A connection of its own per call, closed before returning; a failed connect yields null
  // replies and so XCB_NONE.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_window_t owner = XCB_NONE;
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> clip(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr), &std::free);
  if (clip) {
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clip->atom), nullptr), &std::free);
    if (r) owner = r->owner;
  }
  xcb_disconnect(c);
  return owner;
}

// xclip holding a file's bytes as one target of the CLIPBOARD, until destroyed. Ready once it
// says it waits for requests and the server names a new owner (xclip says so before its
// request has left its buffer). A previous owner loses the clipboard to it and exits.
class ClipOwner {
 public:
  ClipOwner(const std::string& display, const std::string& type, const std::string& file) {
    // Recorded first so readiness below means a different window took the clipboard, not the one
    // already holding it.
    const xcb_window_t before = ClipboardOwner(display);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // In the child, stdout and stderr both go into the pipe (dup2 drops close-on-exec on the
    // copies), so the marker is seen on either stream; exit 127 reports a failed exec.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execlp("xclip", "xclip", "-verbose", "-selection", "clipboard", "-t", type.c_str(), "-i", file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_.Reset(fds[0]);  // kept open: xclip reports every request on it
    std::string said;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output is accumulated because the marker may arrive split across reads; a timeout, poll
    // failure or EOF returns with ready_ false, which the tests assert on.
    while (said.find("Waiting for selection requests") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[256];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return;
      said.append(buf, static_cast<size_t>(n));
    }
    // The owner check shares the same 20 s deadline, polling every 5 ms.
    for (;;) {
      const xcb_window_t now = ClipboardOwner(display);
      if (now != XCB_NONE && now != before) break;
      if (std::chrono::steady_clock::now() >= until) return;
      ::usleep(5000);
    }
    ready_ = true;
  }
  ~ClipOwner() {
    // pid_ stays -1 when pipe2 failed; otherwise xclip is terminated and reaped.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd out_;
  bool ready_ = false;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails on hosts without Xvfb or xclip.
    if (xvfb_.Display().empty()) GTEST_SKIP() << "no Xvfb";
    if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "no xclip";
  }
  ReaderOptions Options(size_t max_bytes = kDefaultMaxBytes) {
    ReaderOptions o;
    o.display = xvfb_.Display();
    o.max_bytes = max_bytes;
    return o;
  }
  std::unique_ptr<Reader> NewReader(size_t max_bytes = kDefaultMaxBytes) {
    auto r = Reader::New(Options(max_bytes));
    // EXPECT, since gtest's ASSERT cannot be used in a function returning a value; callers then
    // ASSERT on the null pointer.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  testutil::PrivateXvfb xvfb_;
  testutil::TempDir dir_{"kolu-clipboard-test"};
};

TEST_F(ClipboardTest, NobodyHoldsTheClipboard) {
  auto reader = NewReader();
  ASSERT_TRUE(reader);
  auto targets = reader->Targets();
  // A fresh Xvfb has no CLIPBOARD owner, so both calls stop in RequireOwner.
  ASSERT_FALSE(targets);
  EXPECT_TRUE(targets.error().Is(kNoOwner)) << targets.error().Message();
  auto png = reader->Read(kPNG);
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().Is(kNoOwner)) << png.error().Message();
}

TEST_F(ClipboardTest, TextOwnerOffersNoImage) {
  ClipOwner owner(xvfb_.Display(), "UTF8_STRING", dir_.Write("note.txt", "hello clipboard"));
  ASSERT_TRUE(owner.Ready());
  auto reader = NewReader();
  ASSERT_TRUE(reader);
  auto targets = reader->Targets();
  ASSERT_TRUE(targets) << targets.error().Message();
  EXPECT_THAT(*targets, Contains("UTF8_STRING"));
  EXPECT_THAT(*targets, Not(Contains(std::string(kPNG))));
  EXPECT_TRUE(OffersText(*targets));
  auto text = reader->Read("UTF8_STRING");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "hello clipboard");
  // Whether image/png was never interned or the owner refuses the conversion, both paths report
  // kNotOffered.
  auto png = reader->Read(kPNG);
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().Is(kNotOffered)) << png.error().Message();
}

// Small images come in one property; ones over xclip's chunk size (about 1 MiB on Xvfb) come
// INCR. The cap holds on both roads.
TEST_F(ClipboardTest, ImageReadsWholeOrHitsTheCap) {
  // "exactly the cap" is the boundary: 4096 bytes against a 4096 cap fit the 1025 units
  // TakeProperty asks for, while 4096 bytes against a 1024 cap leave bytes_after and fail.
  struct Case {
    const char* name;
    size_t size;
    size_t cap;
    std::string_view code;  // empty: read in full
  } cases[] = {
      {"one property", 2048, kDefaultMaxBytes, {}},
      {"INCR", 5u << 20, kDefaultMaxBytes, {}},
      {"one property over the cap", 4096, 1024, base::kTooLarge},
      {"INCR over the cap", 5u << 20, 1u << 20, base::kTooLarge},
      {"exactly the cap", 4096, 4096, {}},
  };
  // Declared outside the loop so each case's owner lives until the next one is ready.
  std::unique_ptr<ClipOwner> owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Payload(c.size);
    // The next owner takes over before the last goes, so the clipboard is never left empty.
    auto next = std::make_unique<ClipOwner>(xvfb_.Display(), std::string(kPNG),
                                            dir_.Write(std::string(c.name) + ".png", bytes));
    // The assignment destroys the previous owner only after the new one holds the clipboard.
    owner = std::move(next);
    ASSERT_TRUE(owner->Ready());
    // A new reader per case, since the cap is a reader option.
    auto reader = NewReader(c.cap);
    ASSERT_TRUE(reader);
    auto targets = reader->Targets();
    ASSERT_TRUE(targets) << targets.error().Message();
    EXPECT_THAT(*targets, Contains(std::string(kPNG)));
    EXPECT_FALSE(OffersText(*targets));
    auto got = reader->Read(kPNG);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), bytes.size());
      EXPECT_TRUE(*got == bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(c.code)) << got.error().Message();
    }
  }
}

// An owner that takes the clipboard and never answers: the reader gives up at its deadline.
TEST_F(ClipboardTest, SilentOwnerTimesOut) {
  xcb_connection_t* c = xcb_connect(xvfb_.Display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> clip(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr), &std::free);
  ASSERT_TRUE(clip);
  // Nothing reads events on c, so the SelectionRequest the reader causes is never answered.
  xcb_set_selection_owner(c, w, clip->atom, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has it

  ReaderOptions o = Options();
  // A short reply timeout bounds the test to about 200 ms; the total timeout keeps its default.
  o.reply_timeout = std::chrono::milliseconds(200);
  auto reader = Reader::New(o);
  ASSERT_TRUE(reader) << reader.error().Message();
  auto targets = (*reader)->Targets();
  ASSERT_FALSE(targets);
  EXPECT_TRUE(targets.error().Is(base::kTimeout)) << targets.error().Message();
  // Disconnecting only now keeps w alive; the server clears a selection when its owner window goes
  // away.
  xcb_disconnect(c);
}

TEST(ClipboardNoServer, IsUnavailable) {
  ReaderOptions o;
  // With no server on this display the connect fails, and New reports kUnavailable.
  o.display = ":65000";
  auto reader = Reader::New(o);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(base::kUnavailable)) << reader.error().Message();
}

TEST(ClipboardOffersText, TextTargets) {
  EXPECT_TRUE(OffersText({"TARGETS", "text/plain;charset=utf-8"}));
  EXPECT_TRUE(OffersText({"STRING"}));
  // text/html and text/uri-list are text types but not plain text, so they do not count.
  EXPECT_FALSE(OffersText({"TARGETS", "image/png", "text/html", "text/uri-list"}));
}

}  // namespace
}  // namespace kolu::clipboard
