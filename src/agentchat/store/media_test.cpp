/*
 * Checks how attachments are stored under the media folder and how the media sweep decides what to
 * remove. Each test opens a store through StoreEnv. SetAge back-dates files so their modification
 * times fall on either side of the sweep's cut-off relative to the "now" passed to GCMedia.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/test_support.h"

namespace kolu::agentchat {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadAll;
using testing::StoreEnv;
using testing::WriteRaw;

// Both the access and modification times are set to the time floored to whole seconds. The
// assertion fails the calling test if utime fails.
void SetAge(const std::string& path, base::Time when) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  struct utimbuf t {
    static_cast<time_t>(secs), static_cast<time_t>(secs)
  };
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

// Each stored name is a 32-character ID, a dash, and the last element of the attached name. So
// "a/b/c.png" is stored as "<id>-c.png", while the attachment record keeps the full original name.
// Saving to an unknown message fails with kErrNotFound.
TEST(ChatStoreMedia, SavedFilesAreNamedByIDAndLastElement) {
  StoreEnv env;
  auto s = env.Open();
  auto conv = s->Create("w", "");
  auto msg = s->AppendMessage(conv->ID, "user", "see attached", "");
  auto one = s->SaveAttachment(conv->ID, msg->ID, "report.final.pdf", "pdf bytes");
  auto two = s->SaveAttachment(conv->ID, msg->ID, "a/b/c.png", "png");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(DirName(*one), s->MediaDir() + "/orig");
  EXPECT_TRUE(BaseName(*one).ends_with("-report.final.pdf"));
  // For example, "report.final.pdf" gives 32 + 17 = 49 characters, with the inner dot left in
  // place.
  EXPECT_EQ(BaseName(*one).size(), 32 + std::string("-report.final.pdf").size());
  EXPECT_TRUE(BaseName(*two).ends_with("-c.png"));
  EXPECT_EQ(ReadAll(*one), "pdf bytes");
  auto atts = s->GetMessageTail(conv->ID, msg->ID)->Attachments;
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[1].Name, "a/b/c.png");
  EXPECT_EQ(atts[1].Path, *two);
  EXPECT_TRUE(s->SaveAttachment(conv->ID, "nope", "x", "x").error().Is(kErrNotFound));
}

// The first store is closed before the sweep, so the reference to photo.jpg exists only in the
// transcript on disk. Files set 11 minutes before now count as old, and files set 1 minute before
// count as recent.
TEST(ChatStoreMedia, SweepKeepsReferencedAndRecentFilesAndTheirDerivatives) {
  StoreEnv env;
  std::string conv, kept_path;
  {
    auto s = env.Open();
    conv = s->Create("w", "")->ID;
    auto msg = s->AppendMessage(conv, "user", "photo", "");
    kept_path = *s->SaveAttachment(conv, msg->ID, "photo.jpg", "jpg");
  }
  auto s = env.Open();  // the referencing transcript is on disk only
  const std::string media = s->MediaDir();
  const base::Time now = testing::T0() + 24h;
  const base::Time old = now - 11min;
  // stem is the stored base name without its extension, so a derivative named after it counts as
  // belonging to the kept original.
  const std::string stem = BaseName(kept_path).substr(0, BaseName(kept_path).rfind('.'));
  WriteRaw(media + "/orig/dead-old.png", "x");
  WriteRaw(media + "/orig/fresh.png", "x");
  WriteRaw(media + "/thumb/" + stem + ".png", "x");  // derivative of a kept original
  WriteRaw(media + "/thumb/dead-old.png", "x");      // derivative of a deleted one
  WriteRaw(media + "/vision/orphan-fresh.png", "x");
  std::filesystem::create_directories(media + "/orig/folder");
  for (const auto& p :
       {kept_path, media + "/orig/dead-old.png", media + "/thumb/" + stem + ".png", media + "/thumb/dead-old.png"}) {
    SetAge(p, old);
  }
  SetAge(media + "/orig/fresh.png", now - 1min);
  SetAge(media + "/vision/orphan-fresh.png", now - 1min);

  MediaGCResult result;
  ASSERT_TRUE(s->GCMedia(now, result));
  // Only dead-old.png is removed from orig, because it is old and unreferenced, and only its
  // thumbnail from the derived files. The fresh files, the referenced original, its thumbnail and
  // the subfolder all survive.
  EXPECT_EQ(result.OriginalsRemoved, 1);
  EXPECT_EQ(result.DerivedRemoved, 1);
  EXPECT_TRUE(Exists(kept_path));
  EXPECT_TRUE(Exists(media + "/thumb/" + stem + ".png"));
  EXPECT_FALSE(Exists(media + "/orig/dead-old.png"));
  EXPECT_FALSE(Exists(media + "/thumb/dead-old.png"));
  EXPECT_TRUE(Exists(media + "/orig/fresh.png"));
  EXPECT_TRUE(Exists(media + "/vision/orphan-fresh.png"));
  EXPECT_TRUE(Exists(media + "/orig/folder"));

  // Once the message is gone, its file and thumbnail follow.
  ASSERT_TRUE(s->TruncateFrom(conv, s->Messages(conv)->front().ID));
  ASSERT_TRUE(s->GCMedia(now, result));
  EXPECT_EQ(result.OriginalsRemoved, 1);
  EXPECT_EQ(result.DerivedRemoved, 1);
  EXPECT_FALSE(Exists(kept_path));
}

TEST(ChatStoreMedia, NoOriginalsFolderSweepsNothing) {
  StoreEnv env;
  auto s = env.Open();
  WriteRaw(s->MediaDir() + "/thumb/old.png", "x");
  SetAge(s->MediaDir() + "/thumb/old.png", testing::T0() - 24h);
  // The counters start at 5 to show that GCMedia resets them. Without an orig folder, even a
  // day-old thumbnail is left in place.
  MediaGCResult result{5, 5};
  ASSERT_TRUE(s->GCMedia(testing::T0(), result));
  EXPECT_EQ(result.OriginalsRemoved, 0);
  EXPECT_EQ(result.DerivedRemoved, 0);
  EXPECT_TRUE(Exists(s->MediaDir() + "/thumb/old.png"));
}

}  // namespace
}  // namespace kolu::agentchat
