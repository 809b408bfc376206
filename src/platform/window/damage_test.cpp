#include "platform/window/damage.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>

namespace kolu::window {
namespace {

// Draw lists as the toolkit writes them, over a real ImGui context (no renderer).
class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(640, 480);
    io.IniFilename = nullptr;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    ImGui::NewFrame();
    textures_.white_u = io.Fonts->TexUvWhitePixel.x;
    textures_.white_v = io.Fonts->TexUvWhitePixel.y;
    textures_.stamp = [this](void* t) { return t == image_ ? image_stamp_ : uint64_t{0}; };
    textures_.opaque = [](void*) { return false; };
  }
  void TearDown() override {
    list_.reset();
    ImGui::EndFrame();
    ImGui::DestroyContext(ctx_);
  }
  // A frame: a full background, a small square, an image, and a translucent veil over the middle.
  ImDrawData& Frame(ImU32 square_color) {
    list_ = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    list_->_ResetForNewFrame();
    list_->PushClipRectFullScreen();
    list_->PushTextureID(ImGui::GetIO().Fonts->TexID);
    list_->AddRectFilled(ImVec2(0, 0), ImVec2(640, 480), IM_COL32(20, 20, 20, 255));
    list_->AddRectFilled(ImVec2(100, 100), ImVec2(120, 120), square_color);
    list_->AddImage(image_, ImVec2(300, 300), ImVec2(310, 310));
    list_->AddRectFilled(ImVec2(200, 200), ImVec2(260, 260), IM_COL32(255, 255, 255, 40));
    list_->PopTextureID();
    lists_[0] = list_.get();
    data_ = ImDrawData();
    data_.Valid = true;
    data_.CmdLists = lists_;
    data_.CmdListsCount = 1;
    data_.DisplaySize = ImVec2(640, 480);
    return data_;
  }

  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<ImDrawList> list_;
  ImDrawList* lists_[1] = {nullptr};
  ImDrawData data_;
  FrameDamage::Textures textures_;
  void* image_ = reinterpret_cast<void*>(uintptr_t{77});
  uint64_t image_stamp_ = 1;
};

TEST_F(DamageTest, RedrawsOnlyTheTilesWhoseDrawingChanged) {
  FrameDamage damage;
  const ImU32 red = IM_COL32(200, 0, 0, 255), blue = IM_COL32(0, 0, 200, 255);
  EXPECT_EQ(damage.Compute(Frame(red), 640, 480, textures_), (std::vector<DamageRect>{{0, 0, 640, 480}}));
  EXPECT_TRUE(damage.Compute(Frame(red), 640, 480, textures_).empty()) << "an unchanged frame is not drawn";

  // The square's colour: only its tile.
  EXPECT_EQ(damage.Compute(Frame(blue), 640, 480, textures_), (std::vector<DamageRect>{{64, 64, 128, 128}}));
  // New pixels uploaded to the image: where it is drawn, though no vertex moved.
  image_stamp_ = 2;
  EXPECT_EQ(damage.Compute(Frame(blue), 640, 480, textures_), (std::vector<DamageRect>{{256, 256, 320, 320}}));
  // Another size, or an invalidation: everything.
  EXPECT_EQ(damage.Compute(Frame(blue), 600, 480, textures_), (std::vector<DamageRect>{{0, 0, 600, 480}}));
  damage.Invalidate();
  EXPECT_EQ(damage.Compute(Frame(blue), 600, 480, textures_), (std::vector<DamageRect>{{0, 0, 600, 480}}));
}

TEST_F(DamageTest, NarrowingSkipsWhatTheTopmostOpaqueRectangleCoversAndRestores) {
  ImDrawData& data = Frame(IM_COL32(200, 0, 0, 255));
  ASSERT_EQ(list_->CmdBuffer.Size, 3);  // the image's command sits between the fills
  const ImDrawCmd fills = list_->CmdBuffer[0];

  // Inside the square: the background under it is not drawn, the square is.
  FrameDamage::Saved saved = FrameDamage::Narrow(data, {104, 104, 116, 116}, textures_);
  EXPECT_TRUE(saved.covered);
  EXPECT_EQ(list_->CmdBuffer[0].IdxOffset, fills.IdxOffset + 6);
  EXPECT_EQ(list_->CmdBuffer[0].ElemCount, fills.ElemCount - 6);
  EXPECT_EQ(list_->CmdBuffer[0].ClipRect.x, 104);
  EXPECT_EQ(list_->CmdBuffer[0].ClipRect.w, 116);
  FrameDamage::Restore(data, saved);
  EXPECT_EQ(list_->CmdBuffer[0].IdxOffset, fills.IdxOffset);
  EXPECT_EQ(list_->CmdBuffer[0].ElemCount, fills.ElemCount);
  EXPECT_EQ(list_->CmdBuffer[0].ClipRect.z, fills.ClipRect.z);

  // Under the translucent veil: the background still shows through, so all of it is drawn.
  saved = FrameDamage::Narrow(data, {210, 210, 250, 250}, textures_);
  EXPECT_TRUE(saved.covered) << "the opaque background beneath the veil needs no clear";
  EXPECT_EQ(list_->CmdBuffer[0].IdxOffset, fills.IdxOffset);
  EXPECT_EQ(list_->CmdBuffer[0].ElemCount, fills.ElemCount);
  FrameDamage::Restore(data, saved);

  // An opaque image covering the rectangle hides the fills drawn before it.
  textures_.opaque = [this](void* t) { return t == image_; };
  saved = FrameDamage::Narrow(data, {302, 302, 308, 308}, textures_);
  EXPECT_LE(list_->CmdBuffer[0].ClipRect.z, list_->CmdBuffer[0].ClipRect.x) << "the fills under the image are drawn";
  FrameDamage::Restore(data, saved);
}

TEST_F(DamageTest, SplitsARectangleAtTheOpaqueRectangleCoveringMostOfIt) {
  ImDrawData& data = Frame(IM_COL32(200, 0, 0, 255));
  // Tiles around the square (100..120) whose most the square does not cover: the whole background
  // covers them, so they are one piece drawn from the background up.
  EXPECT_EQ(FrameDamage::SplitAtCover(data, {96, 96, 128, 128}, textures_),
            (std::vector<DamageRect>{{96, 96, 128, 128}}));
  // The square covers most of this one: the part inside it, then the strips above, below, left
  // and right of that part, which together make up the rectangle.
  const std::vector<DamageRect> pieces = FrameDamage::SplitAtCover(data, {98, 98, 122, 122}, textures_);
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0], (DamageRect{100, 100, 120, 120}));
  EXPECT_EQ(pieces[1], (DamageRect{98, 98, 122, 100}));
  EXPECT_EQ(pieces[2], (DamageRect{98, 120, 122, 122}));
  EXPECT_EQ(pieces[3], (DamageRect{98, 100, 100, 120}));
  EXPECT_EQ(pieces[4], (DamageRect{120, 100, 122, 120}));
  // The part inside starts from the square: the background beneath it is not drawn there.
  FrameDamage::Saved saved = FrameDamage::Narrow(data, pieces[0], textures_);
  EXPECT_TRUE(saved.covered);
  FrameDamage::Restore(data, saved);
  // Under the translucent veil nothing opaque lies above the background: one piece.
  EXPECT_EQ(FrameDamage::SplitAtCover(data, {200, 200, 260, 260}, textures_),
            (std::vector<DamageRect>{{200, 200, 260, 260}}));
}

}  // namespace
}  // namespace kolu::window
