/*
 * Checks the SSH config reader, SSHSpec's derived texts, the quick spec parser and the host
 * editor, mostly against literal expected strings. File-based cases build their inputs in a
 * TempDir. The Include cases drive LoadSSHConfig over real files up to the depth, count and size
 * limits. Two cases run the installed ssh client with -G and compare its effective settings with
 * Resolve, or with what SaveConfigHost wrote; only the first of them is skipped when no client is
 * found.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <map>

#include "base/testing/temp_dir.h"
#include "remote/host_entries.h"
#include "remote/quick_spec.h"
#include "remote/ssh_config.h"

namespace kolu::remote {
namespace {

using testutil::TempDir;

// Parses with no source file, so Include lines are not followed; a failure is recorded and an
// empty list returned so the case carries on.
std::vector<HostEntry> Parse(std::string_view text) {
  auto r = ParseSSHConfig(text);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<HostEntry>{};
}

// The fifth case shows which texts trim: Address and String keep " h " as given while AttemptKey
// gives "u@h:22", and Port -1 is treated as 22 everywhere.
TEST(SSHSpec, DerivedTexts) {
  struct Case {
    SSHSpec spec;
    std::string address, attempt, display;
  } cases[] = {
      {{.User = "ops", .Host = "srv", .Port = 2200, .RemotePath = "/var/www"},
       "srv:2200",
       "ops@srv:2200",
       "ops@srv:2200/var/www"},
      {{.User = "ops", .Host = "srv", .Port = 22, .RemotePath = "/var/www"},
       "srv:22",
       "ops@srv:22",
       "ops@srv:/var/www"},
      {{.Host = "::1"}, "[::1]:22", "::1:22", "[::1]"},
      {{.Host = "[::1]", .Port = 2222}, "[::1]:2222", "[::1]:2222", "[::1]:2222"},
      {{.User = " u ", .Host = " h ", .Port = -1}, " h :22", "u@h:22", " u @ h "},
      {{.Host = "h", .Port = 2200, .RemotePath = "rel"}, "h:2200", "h:2200", "h:2200/rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec.Address(), c.address);
    EXPECT_EQ(c.spec.AttemptKey(), c.attempt);
    EXPECT_EQ(c.spec.String(), c.display);
  }
}

// Traces the parser's rules: the top-level User is dropped, Match is skipped, the "#" comment is
// cut but the quoted hash kept, the first IdentityFile wins, "NONE" sets an empty ProxyJump, and
// "maybe" leaves ForwardAgent unset.
TEST(SSHConfig, ParsesBlocksCommentsAndQuotes) {
  auto entries = Parse(
      "User global-ignored\n"
      "Host a b *\n"
      "  User ops   # the team account\n"
      "  Match host x\n"
      "  Port=2200\n"
      "  HostName \"with # hash\"\n"
      "  IdentityFile first\n"
      "  IdentityFile second\n"
      "  ProxyJump NONE\n"
      "  ProxyJump later\n"
      "  ForwardAgent maybe\n"
      "Host *\n"
      "  Port 2222\n"
      "  ForwardAgent yes\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Patterns, (std::vector<std::string>{"a", "b", "*"}));
  EXPECT_FALSE(entries[0].Wildcard);
  EXPECT_TRUE(entries[1].Wildcard);
  EXPECT_EQ(entries[0].User, "ops");
  EXPECT_EQ(entries[0].Port, 2200);
  EXPECT_EQ(entries[0].HostName, "with # hash");
  EXPECT_EQ(entries[0].IdentityFile, "first");
  EXPECT_TRUE(entries[0].ProxyJumpSet);
  EXPECT_EQ(entries[0].ProxyJump, "");
  EXPECT_FALSE(entries[0].ForwardAgentSet);

  // "a" and "b" are listed but "*" is not. "b" takes Port 2200 from its own block over 2222, and
  // ForwardAgent from "Host *" since its own block never set it.
  auto hosts = ListSavedHosts(entries);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].Alias, "a");
  EXPECT_EQ(hosts[0].Host, "with # hash");
  EXPECT_EQ(hosts[1].Port, 2200);
  EXPECT_TRUE(hosts[1].ForwardAgent);  // lent by "Host *"
  EXPECT_EQ(hosts[1].ProxyJump, "");   // "none" in the first block ends the search
}

// "Host" alone fails in key/value splitting, before any pattern check. Line numbers count blank
// lines, and in the CRLF case the quoted raw line keeps its "\r".
TEST(SSHConfig, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"Host\n", "remote: ssh config line 1: \"Host\""},
      {"Host a\n  Port 0\n", "remote: invalid Port on line 2: 0"},
      {"Host a\n\n  Port 65536\n", "remote: invalid Port on line 3: 65536"},
      {"Host a\n  Port x\n", "remote: invalid Port on line 2: x"},
      {"Host a\r\n  User\r\n", "remote: ssh config line 2: \"  User\\r\""},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseSSHConfig(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// "WEB" matches "Host web" case-insensitively and takes Port 2200 from it, then User and ProxyJump
// from the wildcard block, while Host keeps the caller's spelling. "bastion" is negated out of
// "Host *", so nothing matches and the defaults apply.
TEST(SSHConfig, ResolveOrderNegationAndCase) {
  auto entries = Parse("Host web\n Port 2200\nHost * !bastion\n ProxyJump bastion\n User u\n Port 2222\n");
  auto [web, ok] = Resolve(entries, "WEB");
  EXPECT_TRUE(ok);
  EXPECT_EQ(web.Port, 2200);
  EXPECT_EQ(web.User, "u");
  EXPECT_EQ(web.ProxyJump, "bastion");
  EXPECT_EQ(web.Host, "WEB");
  auto [bastion, matched] = Resolve(entries, "bastion");
  EXPECT_FALSE(matched);
  EXPECT_EQ(bastion.ProxyJump, "");
  EXPECT_EQ(bastion.Port, 22);

  EXPECT_TRUE(MatchesHostPattern({"h?"}, "h1"));
  EXPECT_FALSE(MatchesHostPattern({"h?"}, "h12"));
  EXPECT_FALSE(MatchesHostPattern({"*"}, "a\x01"));
  // A bare "!" is ignored rather than negating every name.
  EXPECT_TRUE(MatchesHostPattern({"!", "a*"}, "abc"));
}

TEST(SSHConfig, IncludesCyclesAndLimits) {
  TempDir dir;
  dir.Write("conf.d/b.conf", "Host b\n  User bee\n");
  dir.Write("conf.d/a.conf", "Host a\n  User ay\n");
  std::filesystem::create_directories(dir.Join("conf.d/folder.conf"));
  // "Include config" inside "Host top" names the top file itself, which is already loaded, so it
  // adds no entries. It also closes the top block, so "User dropped" never applies and top has no
  // user.
  const std::string top = dir.Write("config",
                                    "Include conf.d/*.conf missing.conf\n"
                                    "Host top\n  Include config\n  User dropped\n");
  auto r = LoadSSHConfig(top);
  ASSERT_TRUE(r) << r.error().Message();
  auto hosts = ListSavedHosts(*r);
  // Sorted by alias: a and b from conf.d, then top.
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].User, "ay");
  EXPECT_EQ(hosts[1].User, "bee");
  EXPECT_EQ(hosts[2].Alias, "top");
  EXPECT_EQ(hosts[2].User, "");

  // Nine levels deep.
  for (int i = 0; i < 10; ++i) dir.Write(fmt::format("deep/{}", i), fmt::format("Include {}\n", i + 1));
  // Each deep/N includes N+1 from the same folder. deep/9 sits at depth 9, past kMaxIncludeDepth,
  // and the error reaches the top unwrapped.
  auto deep = LoadSSHConfig(dir.Join("deep/0"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "remote: ssh config Include depth exceeded");

  // The top file plus 64 included files makes 65 counted files, one over the limit.
  for (int i = 0; i < 64; ++i) dir.Write(fmt::format("many/f{:02}", i), "Host x\n");
  const std::string many = dir.Write("many-top", "Include many/*\n");
  auto lots = LoadSSHConfig(many);
  ASSERT_FALSE(lots);
  EXPECT_EQ(lots.error().Message(), "remote: ssh config Include file limit exceeded (64 files)");

  // A read failure is wrapped with "remote: read ssh config".
  auto missing = LoadSSHConfig(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("remote: read ssh config: ")) << missing.error().Message();

  // One byte over the limit fails with the reworded message; a file of exactly the limit loads,
  // yielding only comment lines.
  dir.Write("big", std::string(kMaxSSHConfigBytes + 1, '#'));
  auto big = LoadSSHConfig(dir.Join("big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "remote: read ssh config: file exceeds 2097152 bytes");
  dir.Write("exact", std::string(kMaxSSHConfigBytes, '#'));
  EXPECT_TRUE(LoadSSHConfig(dir.Join("exact")));
}

// The reader agrees with OpenSSH's own client on the keywords it knows.
TEST(SSHConfig, AgreesWithOpenSSHClient) {
  // Skips the case when the shell cannot find an ssh command.
  if (std::system("command -v ssh >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ssh client installed";
  TempDir dir;
  dir.Write("inc/extra.conf", "Host inc-host\n  HostName included.example\n  Port 2022\n");
  const std::string path = dir.Write("config", "Include " + dir.Join("inc") +
                                                   "/*.conf\n"
                                                   "Host web api\n"
                                                   "  HostName web.internal\n"
                                                   "  User deploy\n"
                                                   "  Port 2200\n"
                                                   "  ProxyJump ops@bastion:2222\n"
                                                   "  ForwardAgent yes\n"
                                                   "Host db*\n"
                                                   "  User 'dba'\n"
                                                   "  ProxyJump none\n"
                                                   "Host * !bastion\n"
                                                   "  ProxyJump jump1,jump2\n"
                                                   "  Port 2222\n"
                                                   "Host bastion\n"
                                                   "  HostName \"10.0.0.1\"  # comment\n");
  auto entries = LoadSSHConfig(path);
  ASSERT_TRUE(entries) << entries.error().Message();
  // Each name exercises one path: web through its named block, api sharing it, db7 through "db*"
  // with ProxyJump none, bastion excluded from "Host *", other only through "Host *", and inc-host
  // from the included file.
  for (const char* name : {"web", "api", "db7", "bastion", "other", "inc-host"}) {
    std::string cmd = fmt::format("ssh -G -F {} {} 2>/dev/null", path, name);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, std::string> got;
    std::array<char, 4096> buf{};
    // ssh -G prints one lower-case keyword and value per line, split here at the first space.
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
      std::string_view line = buf.data();
      if (line.ends_with('\n')) line.remove_suffix(1);
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) got.emplace(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
    }
    ASSERT_EQ(::pclose(p), 0) << name;
    auto [spec, matched] = Resolve(*entries, name);
    SCOPED_TRACE(name);
    EXPECT_EQ(spec.Host, got["hostname"]);
    EXPECT_EQ(std::to_string(spec.Port), got["port"]);
    // User is compared only when the config set one.
    if (!spec.User.empty()) {
      EXPECT_EQ(spec.User, got["user"]);
    }
    // ssh -G may omit proxyjump or print "none"; both stand for a direct connection, which Resolve
    // gives as an empty ProxyJump.
    std::string jump = got.contains("proxyjump") ? got["proxyjump"] : "";
    EXPECT_EQ(spec.ProxyJump, jump == "none" ? "" : jump);
    EXPECT_EQ(spec.ForwardAgent ? "yes" : "no", got["forwardagent"]);
  }
}

TEST(QuickSpec, Forms) {
  struct Case {
    std::string text, user, host;
    int port;
    std::string path, jump;
  } cases[] = {
      {"h", "", "h", 22, "", ""},
      {"h:2200", "", "h", 2200, "", ""},
      {"h:/srv/app", "", "h", 22, "/srv/app", ""},
      {"u@h:~/src", "u", "h", 22, "~/src", ""},
      {"h/srv", "", "h", 22, "/srv", ""},
      {"h:2200:/srv", "", "h", 2200, "/srv", ""},
      {"h:2200~/src", "", "h", 2200, "~/src", ""},
      {"[fe80::1]:2200/srv", "", "fe80::1", 2200, "/srv", ""},
      {"[fe80::1]:/srv", "", "fe80::1", 22, "/srv", ""},
      {"ssh -p 2200 -l ops srv", "ops", "srv", 2200, "", ""},
      {"srv -p 2200", "", "srv", 2200, "", ""},
      {"u@srv:2222 -p 2200", "u", "srv", 2200, "", ""},
      {"-l other u@srv", "u", "srv", 22, "", ""},
      {"ssh -o ConnectTimeout=5 srv", "", "srv", 22, "", ""},
      {"ssh srv -v", "", "srv", 22, "", ""},
      {"ssh -v -p 22 srv", "", "srv", 22, "", ""},
      {"ssh srv uptime", "", "srv", 22, "", ""},
      {"-P2200 -Jbastion srv", "", "srv", 22, "", "bastion"},
      {"-J none srv", "", "srv", 22, "", ""},
      {"a@b@srv", "a@b", "srv", 22, "", ""},
      {"ssh.exe @srv -l x", "x", "srv", 22, "", ""},
      {"SSH://U@Srv:2200/x", "U", "Srv", 2200, "/x", ""},
      {"ssh://h/", "", "h", 22, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseQuickSSHSpec(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->User, c.user) << c.text;
    EXPECT_EQ(r->Host, c.host) << c.text;
    EXPECT_EQ(r->Port, c.port) << c.text;
    EXPECT_EQ(r->RemotePath, c.path) << c.text;
    EXPECT_EQ(r->ProxyJump, c.jump) << c.text;
  }
}

// Each malformed input with the exact message expected; an unbracketed IPv6 address such as
// "fe80::1" is refused because its remainder ":1" is neither port nor path.
TEST(QuickSpec, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "remote: empty ssh spec"},
      {"ssh", "remote: empty ssh spec"},
      {"srv -p", "remote: -p needs a port"},
      {"srv -p 0", "remote: invalid port \"0\""},
      {"srv -pxy", "remote: invalid port \"-pxy\""},
      {"srv -i", "remote: -i needs a path"},
      {"srv -J", "remote: -J needs a jump host"},
      {"srv -l", "remote: -l needs a user"},
      {"ssh -v srv", "remote: ssh spec missing host"},
      {"u@", "remote: ssh spec missing host"},
      {"fe80::1", "remote: invalid host port or path \":1\""},
      {"[]:22", "remote: invalid bracketed host \"[]:22\""},
      {"h:file.txt", "remote: invalid host port or path \"file.txt\""},
      {"h:65536", "remote: invalid port \"65536\""},
      {"h:22x", "remote: invalid host port or path \"22x\""},
      {"ssh://@h", "remote: ssh url missing host"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseQuickSSHSpec(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

// String's output, fed back to the parser, must give the same user, host, port and path, covering
// default and custom ports, bracketed IPv6 and a "~" path.
TEST(QuickSpec, RoundTripsDisplayForm) {
  for (const char* text : {"ops@srv:2200/var/www", "ops@srv:/var/www", "[::1]:2222~/x", "h"}) {
    auto r = ParseQuickSSHSpec(text);
    ASSERT_TRUE(r) << text;
    auto back = ParseQuickSSHSpec(r->String());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->User, r->User);
    EXPECT_EQ(back->Host, r->Host);
    EXPECT_EQ(back->Port, r->Port);
    EXPECT_EQ(back->RemotePath, r->RemotePath);
  }
}

// The preset " root " is trimmed, replaces any user already in the text, and comes back in display
// form. Text such as "bad:junk@" still yields "root@", while "h:junk" fails and a blank preset is
// an error.
TEST(QuickSpec, UserPreset) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "root@"},
      {"admin@", "root@"},
      {"srv:2200", "root@srv:2200"},
      {"ssh -p 2200 -i k srv", "root@srv:2200"},
      {"ssh://x@srv/x", "root@srv:/x"},
      {"bad:junk@", "root@"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ApplyUserPreset(text, " root ");
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, want);
  }
  EXPECT_FALSE(ApplyUserPreset("h:junk", "root"));
  EXPECT_EQ(ApplyUserPreset("h", " ").error().Message(), "remote: empty user preset");
}

// The first save creates the missing ssh folder with mode 0700 and a file holding one block after
// a blank line, with Port 22 left out.
TEST(HostEntries, SaveReplacesInPlaceAndKeepsOtherLines) {
  TempDir dir;
  const std::string path = dir.Join("ssh/config");
  SSHSpec web{.Alias = "web", .User = "ops", .Host = "web.example", .Port = 22};
  ASSERT_TRUE(SaveConfigHost(path, web));
  EXPECT_EQ(ReadBoundedSSHConfig(path).value(), "\nHost web\n  HostName web.example\n  User ops\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A CRLF file where "web" shares a Host line with "api" and appears again later. After the save,
  // "web" is rewritten in place with its new fields, "api" keeps its own lines and note as a
  // separate block, the later duplicate is gone, and line endings become LF.
  dir.Write("ssh/config",
            "# top comment\r\nHost web api\r\n  User old\r\n  # old note\r\n\r\nHost db\r\n  Port 5\r\n"
            "Host web\r\n  User dup\r\n");
  web.Port = 2200;
  web.ProxyJump = "bastion";
  web.ForwardAgent = true;
  ASSERT_TRUE(SaveConfigHost(path, web));
  EXPECT_EQ(ReadBoundedSSHConfig(path).value(),
            "# top comment\nHost web\n  HostName web.example\n  User ops\n  Port 2200\n  ProxyJump bastion\n"
            "  ForwardAgent yes\n\nHost api\n  User old\n  # old note\n\nHost db\n  Port 5\n");

  // Saving "Web" leaves four blocks where there were three, so an alias that differs only in case
  // is added beside "web" rather than replacing it.
  SSHSpec upper = web;
  upper.Alias = "Web";
  ASSERT_TRUE(SaveConfigHost(path, upper));
  auto entries = LoadSSHConfig(path);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 4u);
}

// What the host editor writes is read back by OpenSSH itself as meant, for the saved host and
// for the other names that shared its Host line.
TEST(HostEntries, WrittenConfigReadsBackInOpenSSH) {
  TempDir dir;
  const std::string path = dir.Write("config",
                                     "Host web api\n  HostName shared.example\n  User old\n  Port 2201\n"
                                     "Host *\n  ServerAliveInterval 7\n");
  // The identity path holds a space and a '#', so the file must quote it for OpenSSH to read it
  // whole.
  SSHSpec web{.Alias = "web",
              .User = "ops",
              .Host = "web.example",
              .Port = 2200,
              .IdentityFile = dir.Join("My Keys/id #1"),
              .ProxyJump = "jump@bastion:2222"};
  ASSERT_TRUE(SaveConfigHost(path, web));
  // Runs ssh -G on the written file, maps its keyword lines, and expects a zero exit, showing the
  // full output otherwise.
  auto ssh_g = [&](const std::string& name) {
    std::map<std::string, std::string> got;
    FILE* p = ::popen(fmt::format("ssh -G -F '{}' {} 2>&1", path, name).c_str(), "r");
    std::array<char, 4096> buf{};
    std::string all;
    while (p != nullptr && std::fgets(buf.data(), buf.size(), p) != nullptr) {
      std::string_view line = buf.data();
      all += line;
      if (line.ends_with('\n')) line.remove_suffix(1);
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) got.emplace(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
    }
    EXPECT_EQ(p == nullptr ? -1 : ::pclose(p), 0) << all;
    return got;
  };
  auto w = ssh_g("web");
  EXPECT_EQ(w["hostname"], "web.example");
  EXPECT_EQ(w["user"], "ops");
  EXPECT_EQ(w["port"], "2200");
  EXPECT_EQ(w["identityfile"], dir.Join("My Keys/id #1"));
  EXPECT_EQ(w["proxyjump"], "jump@bastion:2222");
  // "api", split off from web's old Host line, keeps the shared settings, and the "Host *" block
  // outside the edited lines still applies.
  auto a = ssh_g("api");
  EXPECT_EQ(a["hostname"], "shared.example");
  EXPECT_EQ(a["user"], "old");
  EXPECT_EQ(a["port"], "2201");
  EXPECT_EQ(a["serveraliveinterval"], "7");

  // A value OpenSSH could not read back is refused, and the file stays as it was.
  const std::string before = ReadBoundedSSHConfig(path).value();
  web.IdentityFile = "/k/\"x\"";
  EXPECT_FALSE(SaveConfigHost(path, web));
  EXPECT_EQ(ReadBoundedSSHConfig(path).value(), before);
}

// Deleting " web " (trimmed) rewrites the shared line to "Host api", dropping its trailing comment
// and the outer blank lines. Removing every block leaves an empty file, and deleting from a
// missing file succeeds without creating it.
TEST(HostEntries, DeleteAndValidation) {
  TempDir dir;
  const std::string path = dir.Write("config", "\n\nHost web api  # two\n  User u\nHost db\n  Port 5\n\n");
  ASSERT_TRUE(DeleteConfigHost(path, " web "));
  EXPECT_EQ(ReadBoundedSSHConfig(path).value(), "Host api\n  User u\nHost db\n  Port 5\n");
  ASSERT_TRUE(DeleteConfigHost(path, "api"));
  ASSERT_TRUE(DeleteConfigHost(path, "db"));
  EXPECT_EQ(ReadBoundedSSHConfig(path).value(), "");
  EXPECT_TRUE(DeleteConfigHost(dir.Join("missing"), "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));

  // Each invalid spec with the message SaveConfigHost gives: aliases with spaces, negation or
  // wildcards, a blank host, a control byte in a field, and an out-of-range port.
  const std::pair<SSHSpec, std::string> bad[] = {
      {{.Alias = "a b", .Host = "h"}, "remote: invalid host alias"},
      {{.Alias = "!a", .Host = "h"}, "remote: invalid host alias"},
      {{.Alias = "a*", .Host = "h"}, "remote: invalid host alias"},
      {{.Alias = "a", .Host = " "}, "remote: host name required or contains control characters"},
      {{.Alias = "a", .User = "u\x01", .Host = "h"}, "remote: control character in SSH config field"},
      {{.Alias = "a", .Host = "h", .Port = 70000}, "remote: invalid port"},
  };
  for (const auto& [spec, want] : bad) {
    auto st = SaveConfigHost(path, spec);
    ASSERT_FALSE(st) << spec.Alias;
    EXPECT_EQ(st.error().Message(), want);
  }
  // A blank port field means 22; zero, out-of-range and non-numeric text are refused.
  EXPECT_EQ(PortFromForm("  ").value(), 22);
  for (const char* p : {"0", "65536", "22a"}) EXPECT_FALSE(PortFromForm(p)) << p;
}

}  // namespace
}  // namespace kolu::remote
