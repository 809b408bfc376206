// The language area's wiring on a headless App over real files.
#include "app/editor/language_area.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/headless_app.h"
#include "base/file_read.h"
#include "editor/lsp/uri.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {
namespace fs = std::filesystem;
namespace lsp = editor::lsp;

class LanguageAreaTest : public testing::HeadlessAppTest {
 protected:
  std::string Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  static std::string Read(const std::string& p) { return base::ReadRegularFile(p, 1 << 20).value_or("<absent>"); }
  LanguageArea& Lang() { return app_->LanguageWire(); }
};

TEST_F(LanguageAreaTest, AnEditIsConfinedToTheWorkspaceOfTheDocumentWhoseServerSentIt) {
  const std::string mine = Write(root_ / "home" / "proj" / "a.c", "int a;\n");
  const std::string theirs = Write(root_ / "home" / "other" / "b.c", "int b;\n");
  ASSERT_TRUE(app_->Workspaces().OpenFolder((root_ / "home" / "other").string()));
  // The other workspace's file sorts first: it must not decide the confinement root.
  lsp::WorkspaceEdit edit;
  edit.Changes[lsp::PathToURI(theirs)] = {{{{0, 4}, {0, 5}}, "stolen"}};
  edit.Changes[lsp::PathToURI(mine)] = {{{{0, 4}, {0, 5}}, "mine"}};
  Lang().ApplyCodeAction(mine, {.Title = "fix", .Kind = "quickfix", .Edit = edit});
  EXPECT_EQ(Read(theirs), "int b;\n");
  EXPECT_EQ(Read(mine), "int a;\n");  // refused whole

  lsp::WorkspaceEdit own;
  own.Changes[lsp::PathToURI(mine)] = {{{{0, 4}, {0, 5}}, "mine"}};
  Lang().ApplyCodeAction(mine, {.Title = "fix", .Kind = "quickfix", .Edit = own});
  EXPECT_EQ(Read(mine), "int mine;\n");
}

}  // namespace
}  // namespace kolu::app
