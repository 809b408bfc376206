/*
 * Unit tests for the base helpers: error chains, quoting, duration and time formatting, UTF-8
 * checks, character classes, JSON output, random bytes, bounded file reads and base64. Most tests
 * are tables checked in a loop, with the input streamed into the failure message so a failing row
 * is named. The file-read tests build a temporary folder with a file, a FIFO, a symlink and a
 * large file, then check which ones the readers accept under each cap and link policy.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_write.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/unicode.h"

namespace kolu::base {
namespace {

using namespace std::chrono_literals;

// Each Wrap prefixes its context and keeps the previous error as its cause, so Is finds the root's
// code two wraps down; an empty code matches nothing because Find returns null for it.
TEST(Error, WrapKeepsCodeAndErrnoFindable) {
  Error root("workspace: not found", std::string(kNotFound));
  Error wrapped = root.Wrap("app: focus").Wrap("sdk");
  EXPECT_EQ(wrapped.Message(), "sdk: app: focus: workspace: not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  EXPECT_FALSE(wrapped.Is(kTimeout));
  EXPECT_FALSE(wrapped.Is(""));

  // WrapAs drops the inner text from the outer message, yet SysErrno still reaches ENOENT by
  // walking to the cause, whose message carries the strerror text.
  Error sys = Error::Errno("open /x", ENOENT).WrapAs("config: cannot read settings", "config.read");
  EXPECT_EQ(sys.Message(), "config: cannot read settings");
  EXPECT_EQ(sys.SysErrno(), ENOENT);
  EXPECT_EQ(sys.Cause()->Message(), "open /x: No such file or directory");
}

// Quotes, backslashes, control bytes, DEL, stray bytes and U+2028 are expected as escapes, while
// valid printable multi-byte text passes through unchanged.
TEST(Text, QuoteLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},      {"a\"b\\c", R"("a\"b\\c")"}, {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\x1b[0m", R"("\x1b[0m")"}, {"\x7f", R"("\x7f")"},       {"bad\xff", R"("bad\xff")"},
      {"中文", "\"中文\""},        {"\u2028", R"("\u2028")"},   {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// The unit is picked by magnitude, trailing fraction zeros are dropped (1500ms gives 1.5s), zero
// minutes and seconds stay once hours appear (3600s gives 1h0m0s), and negative spans get a
// leading minus.
TEST(Text, DurationLikeGo) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},    {100ns, "100ns"},  {1500ns, "1.5\xC2\xB5s"}, {250ms, "250ms"},        {1500ms, "1.5s"},
      {90s, "1m30s"}, {3600s, "1h0m0s"}, {-90s, "-1m30s"},         {3723500ms, "1h2m3.5s"}, {1ms + 1ns, "1.000001ms"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want);
}

TEST(Text, InvalidUTF8Replaced) {
  EXPECT_TRUE(IsValidUTF8("héllo 中"));
  EXPECT_FALSE(IsValidUTF8("a\xC0\xAF"));     // overlong
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ToValidUTF8("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Letters of every kind, titlecase and modifier ones included, and decimal digits of any script
// count; marks, other numbers, letter numbers, the ideographic space, the underscore and emoji do
// not.
TEST(Unicode, LettersAndDecimalDigitsOfEveryScript) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U'a', true},       {U'Z', true},           {U'7', true},       {U'_', false},
      {U' ', false},      {U'-', false},          {U'\u00e9', true},  {U'\u4e2d', true},
      {U'\u3042', true},  {U'\u0663', true},  // é 中 あ ٣
      {U'\u01c5', true},  {U'\u02b0', true},      {U'\u0301', false}, {U'\u00b2', false},
      {U'\u2167', false},  // Lt Lm Mn No Nl
      {U'\u3000', false}, {U'\U0001F600', false},
  };
  for (const auto& [cp, want] : cases) EXPECT_EQ(IsLetterOrDigit(cp), want) << std::hex << static_cast<uint32_t>(cp);
}

// The zero time prints as year 1, trailing fraction zeros are trimmed, an offset is folded into
// UTC (02:11 at +08:00 becomes 18:11 the day before), and a missing zone, a date alone or a dot
// without digits is refused.
TEST(Time, RFC3339RoundTrip) {
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  auto t = ParseRFC3339("2026-12-15T18:11:46.123456789Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T18:11:46.123456789Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-15T18:11:46Z");
  auto half = ParseRFC3339("2026-12-15T18:11:46.500Z");
  ASSERT_TRUE(half);
  EXPECT_EQ(FormatRFC3339Nano(*half), "2026-12-15T18:11:46.5Z");
  auto offset = ParseRFC3339("2026-12-16T02:11:46+08:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(FormatRFC3339Nano(*offset), "2026-12-15T18:11:46Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T18:11:46", "2026-12-15T18:11:46.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// By default <, > and & are escaped, invalid bytes are replaced, 1.0 is written as 1 and
// ordered_json keeps insertion order; with escape_html off the markup stays literal.
TEST(Json, EscapesAndOrder) {
  nlohmann::ordered_json rec;
  rec["zeta"] = "<a href=\"x\">&</a>";
  rec["alpha"] = "line\u2028sep\x01";
  rec["bad"] = std::string("\xff");
  rec["list"] = nullptr;
  rec["n"] = 1.0;
  EXPECT_EQ(EncodeJSON(rec), R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":"line\u2028sep\u0001",)"
                             "\"bad\":\"\xEF\xBF\xBD\",\"list\":null,\"n\":1}");
  EXPECT_EQ(EncodeJSON(rec, {.indent = 0, .escape_html = false}).substr(0, 22), R"({"zeta":"<a href=\"x\")");

  // Plain nlohmann::json keeps keys sorted bytewise at every level, so B comes before a and b.
  nlohmann::json sorted = {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}, {"B", nlohmann::json::array()}};
  EXPECT_EQ(EncodeJSON(sorted, {.indent = 2, .trailing_newline = true}),
            "{\n  \"B\": [],\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"b\": 1\n}\n");
}

// Whole values lose their fraction, and exponent form is expected only from 1e21 up and below
// 1e-6, so 1e20 and 0.000001 stay plain.
TEST(Json, FloatsLikeGo) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"},      {0.5, "0.5"},   {-2.25, "-2.25"},       {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatJSONNumber(in), want) << in;
}

TEST(Random, FillsAndHexes) {
  std::array<uint8_t, 16> a{}, b{};
  ASSERT_TRUE(FillRandom(a));
  ASSERT_TRUE(FillRandom(b));
  EXPECT_NE(a, b);
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexLower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace kolu::base

// ---- bounded file reads ----

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_read.h"
#include "base/testing/temp_dir.h"

namespace kolu::base {
namespace {

TEST(FileRead, RefusesWhatIsNotASmallRegularFile) {
  testutil::TempDir dir("kolu-base");
  const std::string file = dir.Write("a.txt", "hello");
  const std::string fifo = dir.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string big(70000, 'x');
  const std::string large = dir.Write("big.txt", big);

  struct Case {
    const char* name;
    std::string path;
    size_t cap;
    LastLink last;
    std::string_view code;  // empty: the read succeeds
    std::string want;
  };
  // A cap equal to the size passes because only size > cap fails; the FIFO is refused by the check
  // on its name before any open, so the read never waits for a writer.
  const Case cases[] = {
      {"regular", file, 100, LastLink::kRefuse, {}, "hello"},
      {"exactly the cap", file, 5, LastLink::kRefuse, {}, "hello"},
      {"over the cap", file, 4, LastLink::kRefuse, kTooLarge, ""},
      {"fifo does not block", fifo, 100, LastLink::kFollow, kInvalidArgument, ""},
      {"folder", dir.Path(), 100, LastLink::kFollow, kInvalidArgument, ""},
      {"link refused", link, 100, LastLink::kRefuse, kInvalidArgument, ""},
      {"link followed", link, 100, LastLink::kFollow, {}, "hello"},
      {"larger than the first buffer", large, 80000, LastLink::kRefuse, {}, big},
  };
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, c.cap, c.last);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(c.code)) << c.name << ": " << got.error().Message();
    }
  }
  // The missing file fails in openat with ENOENT, which IsNotExist recognises through SysErrno.
  auto missing = ReadRegularFile(dir.Join("none"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(FileRead, BufferIsReusedAndSizedByTheFile) {
  testutil::TempDir dir("kolu-base");
  const std::string small = dir.Write("s", "abc");
  ReadBuffer buffer;
  // The buffer is reserved at the file's size plus one, 4 bytes here, not at the cap plus one.
  auto got = ReadRegularInto(AT_FDCWD, small.c_str(), size_t{1} << 30, buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "abc");
  // A 1 GiB cap must not allocate 1 GiB: the buffer follows the file's size.
  EXPECT_LT(buffer.capacity(), 4096u);
}

}  // namespace
}  // namespace kolu::base

namespace kolu::base {
namespace {

// One tail byte is expected to get two padding signs and two tail bytes one; the explicit length
// keeps the NUL in the last input.
TEST(Base64, PadsEachTailLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\x00\x80", 3), "/wCA"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64(in), want);
    EXPECT_EQ(DecodeBase64(want), std::string(in));
  }
  EXPECT_EQ(DecodeBase64("Zm9v!"), std::nullopt);
}

TEST(Base64, DecodesStrictlyWhatItEncodes) {
  for (std::string_view in : {"", "f", "fo", "foo", "foob", "\xff\x00\n", "a\nb\r"})
    EXPECT_EQ(DecodeBase64(Base64(in)), std::string(in)) << Base64(in);
  // Missing or misplaced padding, leftover bits set after the last byte, a trailing newline,
  // padding alone and padding before more data must all be refused.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v!", "Zm=v", "Z===", "Zh==", "Zm9=", "Zm9v\n", "====", "Zg==Zg=="})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace kolu::base
