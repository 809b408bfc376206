/*
 * Tests the workspace search: the rg argument list, parsing of rg's JSON lines, literal and
 * required-literal matching, glob filters, the built-in scanner's limits and walk order, rg lookup
 * on PATH, the choice between scanner and rg in SearchWorkspace, and symbol search. Parity tests
 * run the same options twice, once with the scanner alone (ForceFallback) and once with rg alone
 * (ForceRG), and compare the sorted hit keys, so they need rg installed. Each fixture owns a
 * TempTree that the test fills before it searches. The scoped helpers change process-wide state
 * (descriptor limit, PATH, working folder) and restore it on destruction.
 */
#include "explorer/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

using HitKey = std::tuple<std::string, int, int, int, std::string>;

// Turns the hits into tuples and sorts them, so two searchers that return the same hits in a
// different order still compare equal. MatchStart is not in the tuple, so only Column and MatchLen
// place a match.
std::vector<HitKey> Keys(const SearchResult& r) {
  std::vector<HitKey> out;
  for (const SearchHit& h : r.Hits) out.emplace_back(h.Path, h.Line, h.Column, h.MatchLen, h.LineText);
  std::sort(out.begin(), out.end());
  return out;
}

// Each tail starts right after the head's "--max-count", so its first item is the per-file count,
// which is MaxHits plus one. For example 0 means kDefaultMaxHits, 200, giving "201", and 1'000'000
// is clamped to kMaxHitsLimit, 10000, giving "10001".
TEST(BuildRGArgs, ExactArgumentLists) {
  struct Case {
    SearchOptions opts;
    std::vector<std::string> tail;  // after the fixed head
  };
  // The positional order is query, match case, regex, whole word, include list, exclude list, max
  // hits.
  auto make = [](std::string q, bool match_case, bool regex, bool word, std::string glob, std::string exclude,
                 int max) {
    SearchOptions o;
    o.Query = std::move(q);
    o.MatchCase = match_case;
    o.UseRegex = regex;
    o.WholeWord = word;
    o.Glob = std::move(glob);
    o.ExcludeGlob = std::move(exclude);
    o.MaxHits = max;
    return o;
  };
  // Case one has no regex, so it gets --fixed-strings and --ignore-case. Case two splits includes
  // on commas and excludes on newlines, and each exclude becomes a "!" glob. Case three's list of
  // spaces and commas adds no --glob, and its query keeps the leading space and dash, placed after
  // "--" so rg reads it as the pattern.
  const Case cases[] = {
      // One matching line more than the hits kept: a file's cut shows as a truncated result.
      {make("foo", false, false, false, "", "", 0),
       {"201", "--line-buffered", "--ignore-case", "--fixed-strings", "--", "foo", "."}},
      {make("a.*b", true, true, true, "*.rs, *.ts", "vendor/**\nbuild/**", 50),
       {"51", "--line-buffered", "--case-sensitive", "--word-regexp", "--glob", "*.rs", "--glob", "*.ts", "--glob",
        "!vendor/**", "--glob", "!build/**", "--", "a.*b", "."}},
      {make(" -x", false, true, false, " , ", "", 1'000'000),
       {"10001", "--line-buffered", "--ignore-case", "--", " -x", "."}},
  };
  // Every list starts this way: JSON output with line and column numbers, hidden files included,
  // and the .git folder left out by a negated glob.
  const std::vector<std::string> head = {"--json",   "--line-number", "--column", "--color=never",
                                         "--hidden", "--glob",        "!.git/**", "--max-count"};
  for (const Case& c : cases) {
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(BuildRGArgs(c.opts), want) << c.opts.Query;
  }
}

// Only "match" records become hits, one per submatch. The records are: a.rs (one hit), the base64
// record, nosub.txt (no submatches, one hit), plain.txt (two submatches). That gives five hits.
// The begin and summary records, the non-JSON line, the blank line and the match with an empty
// path add nothing.
TEST(ParseRGJSON, MatchRecordsPathsAndColumns) {
  const std::string out =
      R"({"type":"begin","data":{"path":{"text":"./src/a.rs"}}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"./src/a.rs"},"lines":{"text":"héllo wörld 😀 x\r\n"},"line_number":3,"submatches":[{"match":{"text":"x"},"start":19,"end":20}]}})"
      "\n"
      "not json at all\n"
      "\n"
      // Not valid UTF-8: path and line come as base64 bytes ("bin\xff.txt", "a\xffb").
      R"({"type":"match","data":{"path":{"bytes":"Ymlu/y50eHQ="},"lines":{"bytes":"Yf9i"},"line_number":0,"submatches":[{"start":2,"end":3}]}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"nosub.txt"},"lines":{"text":"abc"},"line_number":7}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":""},"lines":{"text":"skipped"},"line_number":1}})"
      "\n"
      R"({"type":"match","data":{"path":"plain.txt","lines":"two two","line_number":2,"submatches":[{"start":0,"end":3},{"start":4,"end":7}]}})"
      "\n"
      R"({"type":"summary","data":{}})"
      "\n";
  // With a limit of 0 all five hits come back and the result is not truncated.
  const SearchResult r = ParseRGJSON(out, 0);
  ASSERT_EQ(r.Hits.size(), 5u);
  EXPECT_FALSE(r.Truncated);
  // The leading "./" is dropped from the path, and the trailing "\r\n" is stripped from the line
  // text.
  EXPECT_EQ(r.Hits[0].Path, "src/a.rs");
  EXPECT_EQ(r.Hits[0].LineText, "héllo wörld 😀 x");
  // Byte offset 19 becomes MatchStart 15. In bytes, é and ö take 2 each and the emoji takes 4, so
  // the x sits at byte 19. In UTF-16 units, é and ö take 1 each and the emoji takes 2, so the x
  // sits at unit 15. Column is that plus one, 16.
  EXPECT_EQ(std::make_tuple(r.Hits[0].Line, r.Hits[0].Column, r.Hits[0].MatchStart, r.Hits[0].MatchLen),
            std::make_tuple(3, 16, 15, 1));
  // The base64 fields decode to raw bytes that are kept as they are, even though they are not
  // valid UTF-8.
  EXPECT_EQ(r.Hits[1].Path, "bin\xff.txt");
  EXPECT_EQ(r.Hits[1].LineText,
            "a\xff"
            "b");
  EXPECT_EQ(std::make_tuple(r.Hits[1].Line, r.Hits[1].Column, r.Hits[1].MatchLen), std::make_tuple(1, 3, 1));
  // A match record without submatches still yields a hit, at column 1 with length 0.
  EXPECT_EQ(std::make_tuple(r.Hits[2].Path, r.Hits[2].Line, r.Hits[2].Column, r.Hits[2].MatchLen),
            std::make_tuple(std::string("nosub.txt"), 7, 1, 0));
  // Path and lines given as bare strings still parse. The second submatch of "two two" starts at
  // byte 4, so the fifth hit sits at column 5.
  EXPECT_EQ(r.Hits[4].Column, 5);

  // With a limit of 3, the first three hits in stream order are kept and Truncated is set.
  const SearchResult cut = ParseRGJSON(out, 3);
  EXPECT_EQ(cut.Hits.size(), 3u);
  EXPECT_TRUE(cut.Truncated);
}

// The JSON "\\" decodes to one backslash, which stays part of the file name instead of acting as a
// separator; only the "./" prefix is removed.
TEST(ParseRGJSON, BackslashStaysAName) {
  const SearchResult r = ParseRGJSON(
      R"({"type":"match","data":{"path":{"text":"./dir\\a.rs"},"lines":{"text":"x"},"line_number":1,"submatches":[{"start":0,"end":1}]}})",
      0);
  ASSERT_EQ(r.Hits.size(), 1u);
  EXPECT_EQ(r.Hits[0].Path, "dir\\a.rs");
}

// A whole word needs a non-word neighbour or the line edge on both sides. "_" and "é" count as
// word characters and "." does not, so in "foofoo foo" the first two are skipped and 7..10 is
// found. Case folding works per letter: "ÄBC" finds "äbc" at bytes 3..7 ("ä" is two bytes), but
// "ß" never equals "SS". An empty query never matches.
TEST(FindLiteral, WordsCaseAndOffsets) {
  struct Case {
    std::string line, query;
    bool match_case, whole_word;
    int64_t start, end;
  };
  const Case cases[] = {
      {"a foo b", "foo", true, true, 2, 5},        {"foo.bar", "foo", true, true, 0, 3},
      {"foobar", "foo", true, true, -1, -1},       {"_foo", "foo", true, true, -1, -1},
      {"éfoo", "foo", true, true, -1, -1},         {"foofoo foo", "foo", true, true, 7, 10},
      {"straße", "STRASSE", false, false, -1, -1}, {"xx äbc", "ÄBC", false, false, 3, 7},
      {"Hello", "hello", true, false, -1, -1},     {"Hello", "hELLO", false, false, 0, 5},
      {"abc", "", false, false, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindLiteral(c.line, c.query, c.match_case, c.whole_word), std::make_pair(c.start, c.end))
        << c.line << " / " << c.query;
  }
}

// The longest run every match must contain wins, and on a tie the earlier run wins: "foo_" and
// "_bar" both have 4 bytes, and "foo_" is returned. An optional or repeated atom ends a run
// ("colou?r" gives "colo"; "ab+cdef" gives "cdef"). Alternation, (?i) and the bounded repeat in
// these cases leave nothing. An escaped "." adds a literal dot, while "\d" ends the run.
TEST(RequiredLiteral, ConservativeRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\bfoo_[0-9]+_bar\b)", "foo_"},
      {"abc|xyz", ""},
      {"(?i)hello", ""},
      {"colou?r", "colo"},
      {"ab{2}cd", "cd"},
      {"x{10,20}", ""},
      {R"(a\.b\d+)", "a.b"},
      {"(optional)?word", "word"},
      {"ab+cdef", "cdef"},
      {"[abc]+z", "z"},
      {"h.llo", "llo"},
      {"grüße", "grüße"},
      // A POSIX class inside a bracket ends at its own ":]".
      {"[[:alpha:]]xy", "xy"},
      {"[[:digit:][:space:]]+end", "end"},
      {"[^[:alnum:]]ab", "ab"},
      {R"([\]]ab)", "ab"},
  };
  for (auto [pattern, want] : cases) EXPECT_EQ(RequiredLiteral(pattern), want) << pattern;
}

TEST(MatchGlobFilters, IncludeAndExclude) {
  struct Case {
    const char* path;
    const char* include;
    const char* exclude;
    bool want;
  };
  const Case cases[] = {
      {"a/b.rs", "*.rs, *.ts", "", true},    {"c.ts", "*.rs, *.ts", "", true},
      {"d.js", "*.rs, *.ts", "", false},     {"vendor/x/y.go", "", "vendor/**", false},
      {"vendor", "", "vendor/**", false},    {"src/vendor.go", "", "vendor/**", true},
      {"src/a.go", "**/*.go", "", true},     {"src/a.go", "src", "", true},
      {"lib/a.go", "src", "", false},        {"any", "*", "", true},
      {"src/x/a.ts", "src/*.ts", "", false}, {"src/a.ts", "src/*.ts", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchGlobFilters(c.path, c.include, c.exclude), c.want) << c.path << " " << c.include << c.exclude;
  }
}

// One tree both searchers see alike.
class ParityTree : public ::testing::Test {
 protected:
  // The tree mixes a CRLF line, a line with "ß" and "STRASSE", a vendor folder, a non-ASCII line,
  // a binary file and a hidden folder. Both searchers must treat each of these the same way.
  void SetUp() override {
    t_.Write("src/main.rs", "fn main() {\n    let foo = 1; // Foo\n    foobar(foo);\n}\n");
    t_.Write("src/lib.ts", "export const FOO = 'x';\nfunction foo_bar() { return foo; }\r\nfoo\n");
    t_.Write("docs/notes.md", "Foo fighters\nnothing here\nstraße und STRASSE\n");
    t_.Write("vendor/dep.rs", "foo in vendor\n");
    t_.Write("uni.txt", "héllo wörld 😀 foo\n");
    // The explicit length 8 keeps the embedded NUL and the text after it, which a plain C-string
    // would end on.
    t_.Write("bin.dat", std::string("foo\0foo\n", 8));
    t_.Write(".hidden/x.txt", "foo hidden\n");
  }

  // Runs the scanner alone and then rg alone, with no error allowed from either. min_hits keeps
  // two empty answers from passing as agreement.
  void ExpectSame(SearchOptions opts, size_t min_hits) {
    opts.Root = t_.Root();
    opts.ForceFallback = true;
    const SearchOutcome scanned = SearchWorkspace({}, opts);
    ASSERT_FALSE(scanned.error.has_value()) << scanned.error->Message();
    EXPECT_TRUE(scanned.result.UsedFallback);
    opts.ForceFallback = false;
    opts.ForceRG = true;
    const SearchOutcome rg = SearchWorkspace({}, opts);
    ASSERT_FALSE(rg.error.has_value()) << rg.error->Message();
    // Without rg, the second run would fall back to the scanner and compare it with itself, so the
    // test stops here instead.
    ASSERT_FALSE(rg.result.UsedFallback) << "rg must be installed for this test";
    EXPECT_EQ(Keys(scanned.result), Keys(rg.result)) << opts.Query;
    EXPECT_GE(scanned.result.Hits.size(), min_hits) << opts.Query;
  }

  TempTree t_;
};

TEST_F(ParityTree, LiteralCaseInsensitive) { ExpectSame({.Query = "foo"}, 10); }
TEST_F(ParityTree, LiteralCaseSensitive) { ExpectSame({.Query = "Foo", .MatchCase = true}, 2); }
TEST_F(ParityTree, WholeWord) { ExpectSame({.Query = "foo", .WholeWord = true}, 6); }
// The regex combines an alternation with a "^" anchor and "\s+", so both engines must read anchors
// and classes alike.
TEST_F(ParityTree, Regex) { ExpectSame({.Query = R"(fo+\w*\(|^\s+let)", .UseRegex = true}, 3); }
TEST_F(ParityTree, RegexWithRequiredLiteral) {
  ExpectSame({.Query = R"(fo+\(foo\)|foo_\w+)", .MatchCase = true, .UseRegex = true}, 1);
}
TEST_F(ParityTree, RegexRequiredLiteralCaseSensitive) {
  ExpectSame({.Query = R"(\bfoo\b.*;)", .MatchCase = true, .UseRegex = true}, 1);
}
TEST_F(ParityTree, RegexAnchoredAtLineEnd) { ExpectSame({.Query = "foo$", .UseRegex = true}, 2); }
TEST_F(ParityTree, IncludeExclude) {
  ExpectSame({.Query = "foo", .Glob = "*.rs, *.txt", .ExcludeGlob = "vendor/**"}, 3);
}
// The case-insensitive query must find the non-ASCII word "wörld" in uni.txt.
TEST_F(ParityTree, NonASCIIQuery) { ExpectSame({.Query = "WÖRLD"}, 1); }

class Scanner : public ::testing::Test {
 protected:
  // Uses the tree's root unless the case names one, and always forces the built-in scanner, so
  // these tests never depend on rg.
  SearchOutcome Scan(SearchOptions opts) {
    opts.Root = opts.Root.empty() ? t_.Root() : opts.Root;
    opts.ForceFallback = true;
    return SearchWorkspace({}, opts);
  }
  // Removes only adjacent repeats, which gives each file once because a file's hits come together
  // in walk order.
  std::vector<std::string> Paths(const SearchOutcome& o) {
    std::vector<std::string> out;
    for (const SearchHit& h : o.result.Hits) out.push_back(h.Path);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  TempTree t_;
};

// a_exact.txt has exactly kScanFileMaxBytes bytes and is searched; b_over.txt is one byte longer
// and skipped. A NUL at index 8192 lies just past the kBinarySniffBytes prefix, so c reads as
// text; a NUL at 8191 falls inside it, so d is skipped as binary. The invalid UTF-8 byte keeps e
// out.
TEST_F(Scanner, SizeAndBinaryBoundaries) {
  std::string exact(kScanFileMaxBytes, 'a');
  exact.replace(0, 6, "needle");
  t_.Write("a_exact.txt", exact);
  t_.Write("b_over.txt", exact + "a");
  std::string nul_late(9000, 'b');
  nul_late.replace(0, 6, "needle");
  nul_late[kBinarySniffBytes] = '\0';
  t_.Write("c_nul_8192.txt", nul_late);
  nul_late[kBinarySniffBytes] = 'b';
  nul_late[kBinarySniffBytes - 1] = '\0';
  t_.Write("d_nul_8191.txt", nul_late);
  t_.Write("e_latin1.txt", "needle caf\xe9\n");
  const SearchOutcome o = Scan({.Query = "needle"});
  ASSERT_FALSE(o.error.has_value());
  EXPECT_EQ(Paths(o), (std::vector<std::string>{"a_exact.txt", "c_nul_8192.txt"}));
}

// Only keep.txt may match. node_modules is passed over at any depth, .koluignore's "gen/" excludes
// gen, links to a file or folder outside the tree are not followed, and the FIFO is not read.
// Opening a FIFO for reading with no writer would block.
TEST_F(Scanner, SkipsHiddenIgnoredLinksAndSpecialFiles) {
  TempTree outside;
  outside.Write("secret.txt", "needle outside\n");
  t_.Write("node_modules/m.js", "needle\n");
  t_.Write("sub/node_modules/m.js", "needle\n");
  t_.Write("gen/out.txt", "needle\n");
  t_.Write("keep.txt", "needle\n");
  t_.Write(".koluignore", "gen/\n");
  t_.Symlink(outside.Path("secret.txt"), "link.txt");
  t_.Symlink(outside.Root(), "linkdir");
  t_.Fifo("pipe.txt");  // must never block the scan
  const SearchOutcome o = Scan({.Query = "needle"});
  ASSERT_FALSE(o.error.has_value());
  EXPECT_EQ(Paths(o), (std::vector<std::string>{"keep.txt"}));
}

// A root whose name would be passed over deeper in a walk is still searched, and hit paths are
// relative to that root.
TEST_F(Scanner, RootNamedLikeAHiddenFolderIsSearched) {
  t_.Write("build/x.txt", "needle\n");
  const SearchOutcome o = Scan({.Root = t_.Path("build"), .Query = "needle"});
  EXPECT_EQ(Paths(o), (std::vector<std::string>{"x.txt"}));
}

TEST_F(Scanner, HitLimitAndTruncation) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "hit\n";
  t_.Write("a.txt", lines);
  SearchOutcome o = Scan({.Query = "hit"});
  EXPECT_EQ(o.result.Hits.size(), 200u);
  EXPECT_FALSE(o.result.Truncated);
  t_.Write("b.txt", "hit\n");
  o = Scan({.Query = "hit"});
  EXPECT_EQ(o.result.Hits.size(), 200u);
  EXPECT_TRUE(o.result.Truncated);
  EXPECT_EQ(o.result.Hits.back().Path, "a.txt");
}

// A MaxHits of 2^30 is clamped to kMaxHitsLimit, and the file holds five lines more than that, so
// the result is cut and truncated.
TEST_F(Scanner, HitLimitIsClamped) {
  std::string lines;
  for (int i = 0; i < kMaxHitsLimit + 5; ++i) lines += "x\n";
  t_.Write("many.txt", lines);
  const SearchOutcome o = Scan({.Query = "x", .MaxHits = 1 << 30});
  EXPECT_EQ(o.result.Hits.size(), static_cast<size_t>(kMaxHitsLimit));
  EXPECT_TRUE(o.result.Truncated);
}

// A 1 ms budget with one worker over 3000 files ends the scan early. Running out of time gives a
// truncated result with no error, unlike cancellation.
TEST_F(Scanner, DeadlineEndsALongScan) {
  for (int i = 0; i < 3000; ++i) t_.Write("f/" + std::to_string(i) + ".txt", "needle\n");
  const SearchOutcome o =
      Scan({.Query = "needle", .MaxHits = 5000, .ScanTimeout = std::chrono::milliseconds(1), .ScanThreads = 1});
  EXPECT_FALSE(o.error.has_value());
  EXPECT_TRUE(o.result.Truncated);
  EXPECT_LT(o.result.Hits.size(), 3000u);
}

// Folder "a" is walked before "b.txt", and columns are 1-based ("two x x" has x at 5 and 7). The
// default search ignores case, so "aXa" counts. For "a*" on "ab" the hits are: 0..1, no empty
// match at 1 right after it, and an empty match at 2.
TEST_F(Scanner, WalkOrderLineOrderAndRegexDetails) {
  t_.Write("b.txt", "aXa\n");
  t_.Write("a/z.txt", "one\ntwo x x\n");
  SearchOutcome o = Scan({.Query = "x"});
  ASSERT_EQ(o.result.Hits.size(), 3u);
  EXPECT_EQ(o.result.Hits[0].Path, "a/z.txt");
  EXPECT_EQ(o.result.Hits[0].Column, 5);
  EXPECT_EQ(o.result.Hits[1].Column, 7);
  EXPECT_EQ(o.result.Hits[2].Path, "b.txt");
  // Empty matches: one per position, none right after a match.
  t_.Write("b.txt", "ab\n");
  o = Scan({.Query = "a*", .UseRegex = true, .Glob = "b.txt"});
  ASSERT_EQ(o.result.Hits.size(), 2u);
  EXPECT_EQ(std::make_pair(o.result.Hits[0].MatchStart, o.result.Hits[0].MatchLen), std::make_pair(0, 1));
  EXPECT_EQ(std::make_pair(o.result.Hits[1].MatchStart, o.result.Hits[1].MatchLen), std::make_pair(2, 0));
}

TEST_F(Scanner, LeadingSpaceOfTheQueryCounts) {
  t_.Write("a.txt", "foo\n foo\n");
  const SearchOutcome o = Scan({.Query = " foo"});
  ASSERT_EQ(o.result.Hits.size(), 1u);
  EXPECT_EQ(o.result.Hits[0].Line, 2);
}

// This runs RequiredLiteral's POSIX-bracket reading end to end. "1xy" fails [[:alpha:]], and "axy"
// starts at byte 4, giving column 5.
TEST_F(Scanner, PosixClassBeforeALiteral) {
  t_.Write("a.txt", "1xy axy\n");
  const SearchOutcome o = Scan({.Query = "[[:alpha:]]xy", .MatchCase = true, .UseRegex = true});
  ASSERT_FALSE(o.error.has_value());
  ASSERT_EQ(o.result.Hits.size(), 1u);
  EXPECT_EQ(o.result.Hits[0].Column, 5);
}

// Hits keep the walk order (a folder's entries by name, a folder before the
// next entry) whatever the number of workers, and the limit cuts that order.
TEST_F(Scanner, ParallelWalkKeepsWalkOrderAndCutsAtTheLimit) {
  // Each file has two lines with "needle", so each path appears twice. Whole-path byte order would
  // put "a-b/" and "a.c/" before "a/", since '-' and '.' sort below '/'. Walk order instead
  // finishes folder "a" first, and this list checks that.
  std::vector<std::string> want;  // walk order
  for (const char* top : {"a", "a-b", "a.c", "b"}) {
    for (int d = 0; d < 6; ++d) {
      for (int f = 0; f < 20; ++f) {
        const std::string rel = fmt::format("{}/d{}/f{:02}.txt", top, d, f);
        t_.Write(rel, "x needle\nneedle\n");
        want.push_back(rel);
        want.push_back(rel);
      }
    }
  }
  // "sub" sorts after f00..f19, so z.txt comes after d0's files and before a/d1/f00.txt.
  t_.Write("a/d0/sub/z.txt", "needle\n");  // a folder name after the files of d0
  want.insert(std::find(want.begin(), want.end(), "a/d1/f00.txt"), "a/d0/sub/z.txt");
  // There are 961 hits in all (4 tops × 6 folders × 20 files × 2, plus one). Each run must return
  // exactly the first n of them. With 500 the result is truncated; with 2000 it is not.
  for (int threads : {1, 3, 8}) {
    for (int max_hits : {1, 37, 500, 2000}) {
      const SearchOutcome o = Scan({.Query = "needle", .MaxHits = max_hits, .ScanThreads = threads});
      ASSERT_FALSE(o.error.has_value());
      const size_t n = std::min<size_t>(want.size(), static_cast<size_t>(max_hits));
      std::vector<std::string> got;
      for (const SearchHit& h : o.result.Hits) got.push_back(h.Path);
      EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)))
          << threads << " threads, " << max_hits << " hits";
      EXPECT_EQ(o.result.Truncated, want.size() > n) << threads << " threads, " << max_hits << " hits";
    }
  }
}

// Each hit copies its line: a long minified line with a hit every two bytes
// must neither be scanned again per hit nor fill the memory with copies.
TEST_F(Scanner, LongLineWithManyHitsIsBounded) {
  // Each "é " pair is three bytes and two UTF-16 units, and the loop stops while the line still
  // fits within kScanFileMaxBytes, so the file is not skipped for size. Hit i must start at unit
  // 2*i. The case-insensitive run must be cut far below MaxHits and marked truncated, while each
  // hit still carries the whole line; the case-sensitive "É" finds nothing.
  std::string line;
  while (line.size() + 3 <= kScanFileMaxBytes) line += "é ";  // three bytes, two UTF-16 units
  t_.Write("min.js", line);
  for (bool match_case : {false, true}) {
    const SearchOutcome o = Scan({.Query = "É", .MatchCase = match_case, .MaxHits = kMaxHitsLimit});
    ASSERT_FALSE(o.error.has_value());
    if (match_case) {
      EXPECT_TRUE(o.result.Hits.empty());
      continue;
    }
    EXPECT_TRUE(o.result.Truncated);
    ASSERT_GE(o.result.Hits.size(), 2u);
    EXPECT_LT(o.result.Hits.size(), 100u);
    for (size_t i = 0; i < o.result.Hits.size(); ++i) {
      EXPECT_EQ(o.result.Hits[i].MatchStart, static_cast<int>(2 * i));
      EXPECT_EQ(o.result.Hits[i].MatchLen, 1);
    }
    EXPECT_EQ(o.result.Hits[1].LineText.size(), line.size());
  }
  // Each of the 2 MiB of "a" bytes matches "A". The last hit's Column equals the hit count, so the
  // hits are consecutive from column 1. The glob keeps min.js out of this run.
  t_.Write("ascii.txt", std::string(kScanFileMaxBytes, 'a'));
  const SearchOutcome many = Scan({.Query = "A", .Glob = "*.txt", .MaxHits = kMaxHitsLimit});
  EXPECT_TRUE(many.result.Truncated);
  ASSERT_FALSE(many.result.Hits.empty());
  EXPECT_EQ(many.result.Hits.back().Column, static_cast<int>(many.result.Hits.size()));
}

// The deadline holds while the walker passes over entries that give no file
// to read (here each entry is tested against a long ignore file): a cut-short
// scan takes a fraction of the whole one.
TEST_F(Scanner, DeadlineHoldsInTheWalk) {
  // The ignore file has 2000 patterns that every entry is tested against, and there are 2000 empty
  // ".skip" files. None of them fits "*.txt", so the walk reads no file and spends its time on
  // filtering alone.
  std::string ignore;
  for (int i = 0; i < 2000; ++i) ignore += fmt::format("never{}*.c\n", i);
  t_.Write(".koluignore", ignore);
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 100; ++f) t_.Write(fmt::format("d{:02}/f{:03}.skip", d, f), "");
  }
  auto timed = [&](std::chrono::milliseconds budget) {
    const auto start = std::chrono::steady_clock::now();
    const SearchOutcome o = Scan({.Query = "x", .Glob = "*.txt", .ScanTimeout = budget, .ScanThreads = 1});
    return std::make_pair(std::chrono::steady_clock::now() - start, o.result.Truncated);
  };
  // The run with a one-minute budget must finish uncut and sets the baseline time.
  const auto [whole, whole_cut] = timed(std::chrono::minutes(1));
  EXPECT_FALSE(whole_cut);
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto [took, cut] = timed(std::chrono::milliseconds(1));
    EXPECT_TRUE(cut);
    best = std::min(best, took);
  }
  using std::chrono::milliseconds;
  // The best of three 1 ms runs must take under a fifth of the whole walk, showing the deadline is
  // checked during the walk and not only between file reads.
  EXPECT_LT(best * 5, whole) << std::chrono::duration_cast<milliseconds>(best).count() << " ms cut short, "
                             << std::chrono::duration_cast<milliseconds>(whole).count() << " ms whole";
}

// Lowers the descriptor limit for one test.
class ScopedFileLimit {
 public:
  // Changes only the soft limit and keeps the hard limit that was read. The destructor writes back
  // both saved values.
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Counts the entries under /proc/self/fd, so each lowered limit is set relative to the descriptors
// already open.
rlim_t OpenDescriptors() {
  rlim_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// There are 600 folders two levels deep. With 48 spare descriptors every hit must still come back
// with no error, so the scanner cannot keep all visited folders open at once.
TEST_F(Scanner, ManyFoldersUnderALowDescriptorLimit) {
  constexpr int kFolders = 600;
  for (int i = 0; i < kFolders; ++i) t_.Write(fmt::format("p{:03}/q/hit.txt", i), "needle\n");
  {
    ScopedFileLimit limit(OpenDescriptors() + 48);
    const SearchOutcome o = Scan({.Query = "needle", .MaxHits = 1000});
    EXPECT_FALSE(o.error.has_value()) << o.error->Message();
    EXPECT_EQ(o.result.Hits.size(), static_cast<size_t>(kFolders));
  }
  // With almost no descriptors left, hits may be missing, but never silently.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime checks memory through a pipe of its own, so with no
  // descriptor left it reports sound objects as broken.
  return;
#endif
  // With 1 to 12 spare descriptors a full result passes. Any shortfall must come with an error
  // whose message contains the system's "Too many open files" text.
  for (rlim_t spare : {1, 2, 3, 4, 6, 8, 12}) {
    ScopedFileLimit limit(OpenDescriptors() + spare);
    const SearchOutcome o = Scan({.Query = "needle", .MaxHits = 1000});
    if (o.result.Hits.size() == static_cast<size_t>(kFolders)) continue;
    ASSERT_TRUE(o.error.has_value()) << spare << " spare: " << o.result.Hits.size() << " hits, no error";
    EXPECT_NE(o.error->Message().find("Too many open files"), std::string::npos) << o.error->Message();
  }
}

// Sets an environment variable and the working folder for one test.
class ScopedPathAndCwd {
 public:
  // Saves the working folder and, if it is set, PATH before changing them. The destructor restores
  // PATH, or unsets it when there was none.
  ScopedPathAndCwd(const char* path, const std::string& cwd) : old_cwd_(std::filesystem::current_path()) {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", path, 1);
    std::filesystem::current_path(cwd);
  }
  ~ScopedPathAndCwd() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::filesystem::current_path(old_cwd_);
  }
  ScopedPathAndCwd(const ScopedPathAndCwd&) = delete;
  ScopedPathAndCwd& operator=(const ScopedPathAndCwd&) = delete;

 private:
  std::optional<std::string> old_path_;
  std::filesystem::path old_cwd_;
};

// The working folder is the tree root, where the relative entries "tools" and "." and the empty
// entries would each lead to an rg. Only the absolute bin entry may resolve, and only when PATH
// holds it.
TEST(ResolveRG, OnlyAbsolutePathEntries) {
  TempTree t;  // stands for a workspace holding programs named rg
  for (const char* rel : {"rg", "tools/rg", "bin/rg"}) {
    // owner_all gives the scripts execute permission, so they are real candidates when a PATH
    // entry is looked in.
    t.Write(rel, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(t.Path(rel), std::filesystem::perms::owner_all);
  }
  const std::string abs = t.Path("bin");
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {":", std::nullopt},
      {"tools:.:", std::nullopt},
      {"tools:" + abs, t.Path("bin/rg")},
      {":" + abs + ":", t.Path("bin/rg")},
  };
  for (const Case& c : cases) {
    ScopedPathAndCwd scope(c.path.c_str(), t.Root());
    EXPECT_EQ(ResolveRG(""), c.want) << "PATH=" << c.path;
  }
}

// A whitespace-only query and an empty root both give empty results, and a token stopped
// beforehand gives kCanceled. A bad regex through rg returns rg's message with the "explorer: rg:
// " prefix and no hits. Through the scanner it is still an error, with UsedFallback set.
TEST(SearchWorkspace, EarlyOutsAndErrors) {
  TempTree t;
  t.Write("a.txt", "x\n");
  EXPECT_TRUE(SearchWorkspace({}, {.Root = t.Root(), .Query = "   "}).result.Hits.empty());
  EXPECT_TRUE(SearchWorkspace({}, {.Root = "", .Query = "x"}).result.Hits.empty());

  std::stop_source stop;
  stop.request_stop();
  const SearchOutcome cancelled = SearchWorkspace(stop.get_token(), {.Root = t.Root(), .Query = "x"});
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_TRUE(cancelled.error->Is(base::kCanceled));

  // An rg that cannot be found means the scanner.
  const SearchOutcome missing = SearchWorkspace({}, {.Root = t.Root(), .Query = "x", .RGPath = t.Path("no-rg")});
  EXPECT_TRUE(missing.result.UsedFallback);
  EXPECT_EQ(missing.result.Hits.size(), 1u);

  // rg's own regex error (exit 2) comes back with its message.
  const SearchOutcome bad = SearchWorkspace({}, {.Root = t.Root(), .Query = "(", .UseRegex = true});
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_TRUE(bad.error->Message().starts_with("explorer: rg: ")) << bad.error->Message();
  EXPECT_TRUE(bad.result.Hits.empty());

  const SearchOutcome bad_scan =
      SearchWorkspace({}, {.Root = t.Root(), .Query = "(", .UseRegex = true, .ForceFallback = true});
  ASSERT_TRUE(bad_scan.error.has_value());
  EXPECT_TRUE(bad_scan.result.UsedFallback);
}

TEST(SearchWorkspace, HitLimitReportsTruncationAndEndsRgEarly) {
  TempTree t;
  std::string many;
  for (int i = 0; i < 60; ++i) many += "needle " + std::to_string(i) + "\n";
  t.Write("one.txt", many);
  // 60 matches in one file, 50 kept: truncated, with rg and with the scanner.
  for (bool fallback : {false, true}) {
    const SearchOutcome r = SearchWorkspace(
        {}, {.Root = t.Root(), .Query = "needle", .MaxHits = 50, .ForceFallback = fallback, .ForceRG = !fallback});
    ASSERT_FALSE(r.error.has_value()) << r.error->Message();
    EXPECT_EQ(r.result.Hits.size(), 50u) << fallback;
    EXPECT_TRUE(r.result.Truncated) << fallback;
  }
  // Exactly the limit: not truncated.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "pin " + std::to_string(i) + "\n";
  t.Write("fifty.txt", fifty);
  // Without ForceRG or ForceFallback, this checks that exactly 50 hits at a limit of 50 are not
  // marked truncated.
  const SearchOutcome exact = SearchWorkspace({}, {.Root = t.Root(), .Query = "pin", .MaxHits = 50});
  ASSERT_FALSE(exact.error.has_value());
  EXPECT_EQ(exact.result.Hits.size(), 50u);
  EXPECT_FALSE(exact.result.Truncated);
  // Many files of hits: the limit is reached early and rg is ended, the result still whole.
  for (int f = 0; f < 200; ++f) t.Write("d/f" + std::to_string(f) + ".txt", many);
  // ForceRG keeps the scanner from answering, so rg's output is ended early. That must still give
  // exactly 20 hits, Truncated set, and no error from the ended process.
  const SearchOutcome cut = SearchWorkspace({}, {.Root = t.Root(), .Query = "needle", .MaxHits = 20, .ForceRG = true});
  ASSERT_FALSE(cut.error.has_value()) << cut.error->Message();
  EXPECT_EQ(cut.result.Hits.size(), 20u);
  EXPECT_TRUE(cut.result.Truncated);
  EXPECT_FALSE(cut.result.UsedFallback);
}

// With rg there, the scanner answers first only where its answer is rg's:
// every case compares the search with rg alone on the same tree.
TEST(SearchWorkspace, ScannerStandsInForRgOnlyWhereTheAnswersAgree) {
  // Each case builds its own tree, and `scanner` and `hits` are the expected values for the
  // default search.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    SearchOptions opts;
    bool scanner;        // whether the scanner may answer
    size_t hits;         // rg's count
    std::string root{};  // below the tree, when not its top
  };
  // More than 3 MiB of x before the match puts the file past kScanFileMaxBytes. The case still
  // expects the scanner to answer, with rg's single hit.
  const std::string big = std::string(3u << 20, 'x') + "\nfoo at the end\n";
  const Case cases[] = {
      {"plain tree", {{"a.txt", "foo\nbar foo\n"}, {"sub/b.md", "Foo\n"}}, {.Query = "foo"}, true, 3},
      {"a file over the scanner's own size limit", {{"big.txt", big}}, {.Query = "foo"}, true, 1},
      {"root .gitignore",
       {{".git/HEAD", "ref: refs/heads/main\n"}, {".gitignore", "gen/\n"}, {"gen/x.txt", "foo\n"}, {"a.txt", "foo\n"}},
       {.Query = "foo"},
       false,
       1},
      {"nested .ignore",
       {{"sub/.ignore", "*.log\n"}, {"sub/x.log", "foo\n"}, {"a.txt", "foo\n"}},
       {.Query = "foo"},
       false,
       1},
      {"ignore file above the root",
       {{".git/HEAD", "ref: refs/heads/main\n"},
        {".gitignore", "*.log\n"},
        {"in/x.log", "foo\n"},
        {"in/a.txt", "foo\n"}},
       {.Query = "foo"},
       false,
       1,
       "in"},
      {"repository excludes",
       {{".git/info/exclude", "*.log\n"}, {"x.log", "foo\n"}, {"a.txt", "foo\n"}},
       {.Query = "foo"},
       false,
       1},
      {"repository without excludes",
       {{".git/info/exclude", "# nothing\n"}, {"a.txt", "foo\n"}},
       {.Query = "foo"},
       true,
       1},
      {"folder the scanner always passes over",
       {{"node_modules/m.js", "foo\n"}, {"a.txt", "foo\n"}},
       {.Query = "foo"},
       false,
       2},
      {".koluignore rules", {{".koluignore", "sub\n"}, {"sub/a.txt", "foo\n"}}, {.Query = "foo"}, false, 1},
      {"binary file that may match",
       {{"b.dat", std::string("foo\0foo\n", 8)}, {"a.txt", "foo\n"}},
       {.Query = "foo"},
       false,
       1},
      {"Latin-1 line that may match", {{"l.txt", "caf\xe9 foo\n"}}, {.Query = "foo"}, false, 1},
      {"Latin-1 line apart from the match", {{"l.txt", "caf\xe9\nfoo here\n"}}, {.Query = "foo"}, true, 1},
      {"Unicode word class changes a match",
       {{"u.c", "\xc3\xa9_ops x\n"}},
       {.Query = R"(\w+_ops)", .MatchCase = true, .UseRegex = true},
       false,
       1},
      {"Unicode beside an ASCII match",
       {{"u.c", "// \xc2\xa9 struct x_ops {\n"}},
       {.Query = R"(\bstruct\s+\w+_ops\b)", .MatchCase = true, .UseRegex = true},
       true,
       1},
      {"glob both read alike", {{"a.txt", "foo\n"}, {"b.md", "foo\n"}}, {.Query = "foo", .Glob = "*.txt"}, true, 1},
      {"glob rg reads otherwise",
       {{"s/a.ts", "foo\n"}, {"a.ts", "foo\n"}},
       {.Query = "foo", .Glob = "s/*.ts"},
       false,
       1},
      {"case folding beyond ASCII", {{"a.txt", "w\xc3\xb6rld\n"}}, {.Query = "W\xc3\x96RLD"}, false, 1},
      {"hit limit", {{"a.txt", "foo\nfoo\nfoo\nfoo\nfoo\n"}}, {.Query = "foo", .MaxHits = 3}, true, 3},
  };
  // Each case runs the default search and then rg alone on the same tree and options. The default
  // must never report UsedFallback here, since rg is present, its AnsweredByScanner must match the
  // case, and its hits and Truncated must equal rg's.
  for (const Case& c : cases) {
    TempTree t;
    for (const auto& [rel, text] : c.files) t.Write(rel, text);
    SearchOptions opts = c.opts;
    opts.Root = c.root.empty() ? t.Root() : t.Path(c.root);
    const SearchOutcome got = SearchWorkspace({}, opts);
    opts.ForceRG = true;
    const SearchOutcome rg = SearchWorkspace({}, opts);
    ASSERT_FALSE(got.error.has_value()) << c.name << ": " << got.error->Message();
    ASSERT_FALSE(rg.error.has_value()) << c.name << ": " << rg.error->Message();
    ASSERT_FALSE(rg.result.UsedFallback) << "rg must be installed for this test";
    EXPECT_EQ(got.result.AnsweredByScanner, c.scanner) << c.name;
    EXPECT_FALSE(got.result.UsedFallback) << c.name;
    EXPECT_EQ(rg.result.Hits.size(), c.hits) << c.name;
    EXPECT_EQ(Keys(got.result), Keys(rg.result)) << c.name;
    EXPECT_EQ(got.result.Truncated, rg.result.Truncated) << c.name;
  }
}

// The stop comes from another thread and races with the search, so either outcome is allowed. No
// file holds "needle", so a whole answer is empty too.
TEST(SearchWorkspace, CancelledWhileTheScannerAnswers) {
  TempTree t;
  for (int i = 0; i < 300; ++i) t.Write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "x\n");
  std::stop_source stop;
  std::jthread cancel([&] { stop.request_stop(); });
  const SearchOutcome r = SearchWorkspace(stop.get_token(), {.Root = t.Root(), .Query = "needle"});
  cancel.join();
  // Either the search finished before the stop or it reports the stop; never a partial answer as whole.
  if (r.error) {
    EXPECT_TRUE(r.error->Is(base::kCanceled));
    EXPECT_TRUE(r.result.Hits.empty());
  }
}

// The second record's line text holds the escaped words "type" and "match". Only real match
// records may count, so with a limit of 2 the two real records fill the counter at every cut
// point, fed in two chunks.
TEST(MatchLineCounter, CountsMatchMessagesAcrossChunkCuts) {
  const std::string out = R"({"type":"begin","data":{}})"
                          "\n"
                          R"({"type":"match","data":{"lines":{"text":"{\"type\":\"match\""}}})"
                          "\n"
                          R"({"type":"end","data":{}})"
                          "\n"
                          R"({"type":"match","data":{}})"
                          "\n";
  for (size_t cut = 1; cut < out.size(); ++cut) {
    MatchLineCounter c(2);
    bool full = c.Feed(std::string_view(out).substr(0, cut));
    full = c.Feed(std::string_view(out).substr(cut)) || full;
    EXPECT_TRUE(full) << cut;
  }
  // Only two match records exist, so a limit of 3 is never reached.
  MatchLineCounter three(3);
  EXPECT_FALSE(three.Feed(out));
  EXPECT_FALSE(three.Full());
}

TEST(SearchWorkspaceSymbols, FuzzyNamesFullPathsAndLimit) {
  TempTree t;
  t.Write("src/a.go", "package a\n\nfunc handleLine() {}\nfunc other() {}\n");
  t.Write("src/b.ts", "export function handleLoad() {}\n");
  t.Write("node_modules/x.ts", "function handleLost() {}\n");
  t.Write("notes.txt", "func handleText() {}\n");
  auto found = SearchWorkspaceSymbols({}, t.Root(), "hdl", 0);
  ASSERT_FALSE(found.error.has_value());
  ASSERT_EQ(found.symbols.size(), 2u);
  EXPECT_EQ(found.symbols[0].Name, "handleLine");
  EXPECT_EQ(found.symbols[0].Path, t.Path("src/a.go"));
  EXPECT_EQ(found.symbols[0].Line, 3);
  EXPECT_FALSE(found.truncated);
  // A limit of 1 keeps one symbol and sets truncated, while the earlier limit of 0 returned both.
  // A whitespace-only query returns no symbols.
  found = SearchWorkspaceSymbols({}, t.Root(), "hdl", 1);
  EXPECT_EQ(found.symbols.size(), 1u);
  EXPECT_TRUE(found.truncated);
  EXPECT_TRUE(SearchWorkspaceSymbols({}, t.Root(), "  ", 0).symbols.empty());
}

}  // namespace
}  // namespace kolu::explorer
