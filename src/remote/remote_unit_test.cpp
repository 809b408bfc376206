// The pure parts of the connection, shell stream, SFTP wire format and remote
// file system: no server needed.

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "remote/client.h"
#include "remote/pty.h"
#include "remote/remote_fs.h"
#include "remote/sftp.h"
#include "remote/vault.h"

namespace kolu::remote {
namespace {

using namespace sftpwire;

// NormalizeSpec trims the host, fills an empty user with LocalUserName(), defaults the alias to
// the host and the port to 22; KnownHostName leaves the host bare on port 22 and writes
// "[host]:port" otherwise.
TEST(Connection, EmptyUserIsTheLocalAccountNeverRoot) {
  SSHSpec spec;
  spec.Host = " h ";
  SSHSpec n = NormalizeSpec(spec);
  EXPECT_EQ(n.User, LocalUserName());
  EXPECT_FALSE(n.User.empty());
  EXPECT_EQ(n.Host, "h");
  EXPECT_EQ(n.Alias, "h");
  EXPECT_EQ(n.Port, 22);
  EXPECT_EQ(KnownHostName("h", 22), "h");
  EXPECT_EQ(KnownHostName("h", 2222), "[h]:2222");
}

TEST(Connection, JumpSpecsFollowTheListAndTheConfiguration) {
  testutil::TempDir dir;
  Options opts;
  // Host b gets a HostName, Port, User and its own ProxyJump, so each case below shows which of
  // these the jump string overrides.
  opts.SSHConfigFile = dir.Write("config", "Host b\n  HostName b.internal\n  Port 2200\n  User bee\n  ProxyJump c\n");
  struct Case {
    std::string jump, host, user, proxy;
    int port;
  } cases[] = {
      {"a,b", "b.internal", "bee", "a,c", 2200},
      {"ops@b", "b.internal", "ops", "c", 2200},
      {"b:2300", "b.internal", "bee", "c", 2300},
      {"x , y", "y", "", "x", 22},
  };
  // "a,b" resolves only the last hop b and puts the earlier hops before b's configured ProxyJump
  // ("a,c"); "ops@b" overrides User; "b:2300" overrides Port; "x , y" is trimmed, and y is not in
  // the config, so it keeps the defaults.
  for (const auto& c : cases) {
    auto s = ResolveJumpSpec(c.jump, opts);
    ASSERT_TRUE(s) << c.jump;
    EXPECT_EQ(s->Host, c.host) << c.jump;
    EXPECT_EQ(s->User, c.user) << c.jump;
    EXPECT_EQ(s->ProxyJump, c.proxy) << c.jump;
    EXPECT_EQ(s->Port, c.port) << c.jump;
  }
  // A jump list that is only blanks is rejected.
  EXPECT_EQ(ResolveJumpSpec(" ", opts).error().Message(), "empty jump host");
}

// Both cases fail before any connection: a host that is blank after trimming, and an identity file
// that cannot be read.
TEST(Connection, DialRefusalsBeforeAnyTraffic) {
  Options opts;
  opts.DisableAgent = true;
  struct Case {
    SSHSpec spec;
    std::string want;
  } cases[] = {
      {{.Host = " "}, "remote: missing host"},
      {{.User = "u", .Host = "127.0.0.1", .Port = 1, .IdentityFile = "/nonexistent/key"},
       "remote: identity /nonexistent/key: "},
  };
  for (const auto& c : cases) {
    auto r = Dial({}, c.spec, opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  // Once the guard has taken a spec's attempt key, a Dial with the same spec is refused without
  // connecting.
  auto guard = NewAttemptGuard();
  opts.Guard = guard.get();
  SSHSpec used{.User = "u", .Host = "127.0.0.1", .Port = 1, .Password = "pw"};
  ASSERT_TRUE(guard->Allow(used.AttemptKey()));
  EXPECT_EQ(Dial({}, used, opts).error().Message(), "remote: password attempt already used");
  // A different password and no guard get as far as the TCP dial, which fails on port 1.
  auto refused = Dial({}, {.User = "u", .Host = "127.0.0.1", .Port = 1, .Password = "pw2"}, Options{});
  ASSERT_FALSE(refused) << "nothing listens on port 1";
  EXPECT_TRUE(refused.error().Message().starts_with("remote: dial 127.0.0.1:1: ")) << refused.error().Message();
}

TEST(ShellStream, StartCommandAndSizes) {
  // The leading "~/" stays outside the quotes so the remote shell expands it, a quote inside the
  // path becomes '\'' and a newline is rejected; PTY sizes are clamped to 1..4096.
  EXPECT_EQ(RemoteCDCommand("~/my project").value(), "cd ~/'my project' && exec ${SHELL:-/bin/sh} -l");
  EXPECT_EQ(RemoteCDCommand("/srv/it's").value(), "cd '/srv/it'\\''s' && exec ${SHELL:-/bin/sh} -l");
  EXPECT_EQ(RemoteCDCommand("/a\nb").error().Message(), "remote: invalid initial directory \"/a\\nb\"");
  EXPECT_EQ(ClampPTYDimension(0), 1);
  EXPECT_EQ(ClampPTYDimension(5000), 4096);
}

// Relative paths become absolute, "." and ".." collapse, ".." never climbs above "/" or "~", and
// "~bob" is not treated as a home prefix, so it is left as given.
TEST(RemoteFS, CleaningPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},   {"   ", "/"}, {"src", "/src"},    {"/a/./b/../c/", "/a/c"}, {"../../etc", "/etc"},
      {"~", "~"},  {"~/", "~"},  {"~/a/../..", "~"}, {"~/x//y", "~/x/y"},      {"~bob/x/../y", "~bob/x/../y"},
      {"//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRemote(in), want) << in;
  // NUL and carriage return are refused; a space is allowed.
  EXPECT_FALSE(ValidateRemotePath(std::string("a\0b", 3)));
  EXPECT_FALSE(ValidateRemotePath("a\rb"));
  EXPECT_TRUE(ValidateRemotePath("a b"));
}

// Lines are type, size and name split by tabs, and the name keeps any later tabs; CRLF is
// accepted, and short lines, empty lines and the ".." entry are dropped. Directories sort first
// and names compare case-insensitively, so "a" comes before "Zdir".
TEST(RemoteFS, ShellListingParse) {
  auto list = ParsePOSIXList("/srv", "f\t12\tb.txt\r\nd\t\tZdir\nl\t3\tlink\tx\nshort\tline\n\nf\tx\t..\nd\t0\ta\n");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1].Name, "Zdir");
  EXPECT_EQ(list[1].Mode, 040755u);
  EXPECT_EQ(list[2].Name, "b.txt");
  EXPECT_EQ(list[2].Size, 12);
  EXPECT_EQ(list[2].Path, "/srv/b.txt");
  EXPECT_EQ(list[3].Name, "link\tx");
  EXPECT_TRUE(list[3].Symlink);
  EXPECT_EQ(list[3].Mode, 0120777u);
}

// The first entry uses the SFTP v3 flags for size, permissions and times; the second uses uid/gid,
// permissions and one extended pair, which the parser has to step over.
TEST(SFTPWire, AttributesNamesAndStatus) {
  // Size, permissions and times without user and group; then extended pairs.
  std::string names;
  PutU32(names, 2);
  PutString(names, "dir");
  PutString(names, "long");
  names += EncodeAttr(0x1 | 0x4 | 0x8, 4096, 040755, 1700000000);
  PutString(names, "link");
  PutString(names, "long");
  PutU32(names, 0x80000000u | 0x4 | 0x2);
  PutU32(names, 1000);
  PutU32(names, 1000);
  PutU32(names, 0120777);
  PutU32(names, 1);
  PutString(names, "ext@x");
  PutString(names, "data");
  auto entries = ParseNames(names);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[0].IsDir);
  EXPECT_EQ((*entries)[0].Size, 4096);
  EXPECT_EQ((*entries)[0].ModTime, 1700000000);
  EXPECT_TRUE((*entries)[1].Symlink);
  EXPECT_FALSE((*entries)[1].IsDir);

  // Cutting one byte off the last extended string makes the read run out.
  EXPECT_EQ(ParseNames(names.substr(0, names.size() - 1)).error().Message(), "unexpected EOF");
  std::string many;
  // A count above the limit is rejected before any entry is read.
  PutU32(many, kMaxSFTPNames + 1);
  EXPECT_EQ(ParseNames(many).error().Message(), "remote: sftp name count 100001");

  auto status = [](uint32_t code, std::string_view msg) {
    std::string s;
    PutU32(s, code);
    PutString(s, msg);
    return StatusError(s);
  };
  // Code 0 is success, code 1 maps to kSFTPEOF, and other codes use the server's message or, when
  // it is empty, the code number.
  EXPECT_TRUE(status(0, ""));
  EXPECT_TRUE(status(1, "").error().Is(kSFTPEOF));
  EXPECT_EQ(status(3, "denied").error().Message(), "remote: sftp: denied");
  EXPECT_EQ(status(3, "").error().Message(), "remote: sftp: code 3");
  EXPECT_EQ(StatusError("ab").error().Message(), "unexpected EOF");

  // Trailing slashes are ignored, an all-slash path gives "/" and an empty path gives ".".
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

}  // namespace
}  // namespace kolu::remote
