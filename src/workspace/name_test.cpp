/*
 * Tests that control and bidirectional characters are refused by BadName and by the manager's
 * rename, while a title made at creation has them stripped out.
 */
#include "workspace/name.h"

#include <gtest/gtest.h>

#include "workspace/errors.h"
#include "workspace/manager.h"

namespace kolu::workspace {
namespace {

TEST(WorkspaceName, ControlAndBidiCharactersAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"project", true},   {"项目 ワーク", true},     {"שלום world", true},  // right-to-left text itself is fine
      {"a\nb", false},     {"a\x7f", false},          {"a\u0085b", false},  {"invoice\u202Egpj.exe", false},
      {"a\u202Ab", false}, {"a\u2066b\u2069", false}, {"a\u200Fb", false},  {"a\u061Cb", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BadName(c.name).empty(), c.ok) << c.name << ": " << BadName(c.name);
}

TEST(WorkspaceName, TheManagerRefusesThemOnCreateAndRename) {
  Manager m(nullptr);
  CreateOptions o;
  o.Title = "ok";
  auto ws = m.Create(o);
  ASSERT_TRUE(ws);
  // A refused rename answers kInvalidTitle and leaves the stored title unchanged.
  auto renamed = m.Rename(ws->ID, "evil\u202Etxt.exe");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(kInvalidTitle));
  EXPECT_EQ(m.Get(ws->ID)->Title, "ok");
  // A title made on creation (from a folder name too) loses them instead.
  o.Title = "x\u2068y\u202E";
  EXPECT_EQ(m.Create(o)->Title, "xy");
  o.Title = "";
  // With no title the name comes from the path's last folder and is stripped the same way.
  o.Path = "/srv/evil\u202Etxt.exe";
  EXPECT_EQ(m.Create(o)->Title, "eviltxt.exe");
}

}  // namespace
}  // namespace kolu::workspace
