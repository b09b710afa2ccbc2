// The dialog placement unit on real forms: centring over a rectangle or over the owner, the
// push back onto the screen, and the placement rectangle emptied after every placement.
#include <gtest/gtest.h>

#include "KX_Placement.h"
#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

RECT WindowRect(TCustomForm& form) {
  RECT r{};
  GetWindowRect(form.Handle(), &r);
  return r;
}

// A form of the given outer size, owned by owner.
std::unique_ptr<TForm> SizedForm(TComponent* owner, int width, int height) {
  auto form = std::make_unique<TForm>(owner);
  form->SetBorderStyle(bsDialog);
  form->SetPosition(poScreenCenter);
  form->SetBounds(0, 0, width, height);
  return form;
}

TEST(ClearPlacement, EmptiesTheRectangle) {
  EXPECT_EQ(PlacementRect, TRect{});  // empty when the program starts
  PlacementRect = Rect(1, 2, 3, 4);
  ClearPlacement();
  EXPECT_EQ(PlacementRect, TRect{});
}

struct RectCase {
  const char* name;
  TRect rect;
  int width, height;
  int left, top;  // where the form ends up
};

class PlaceFormOverRect : public testing::TestWithParam<RectCase> {};

// The screen is 1024 x 768 pixels.
const RectCase kRectCases[] = {
    // Odd differences: the extra pixel lies to the right (below), as a gap and as an overhang.
    {"SmallerOddGap", {100, 50, 405, 255}, 200, 100, 152, 102},
    {"LargerOddOverhang", {300, 300, 401, 351}, 200, 100, 251, 276},
    {"EvenFit", {0, 0, 1024, 768}, 300, 200, 362, 284},
    // Pushed back onto the screen at each edge.
    {"PastRightEdge", {900, 300, 1100, 400}, 300, 100, 724, 300},
    {"PastBottomEdge", {300, 700, 500, 900}, 200, 150, 300, 618},
    {"PastLeftEdge", {-200, 300, 0, 400}, 300, 100, 0, 300},
    {"PastTopEdge", {300, -100, 500, 20}, 200, 150, 300, 0},
    {"PastBottomRightCorner", {1000, 750, 1200, 900}, 200, 100, 824, 668},
    // Larger than the screen: right and bottom first, then left and top win.
    {"LargerThanScreen", {0, 0, 1024, 768}, 1200, 900, 0, 0},
    // A rectangle with Bottom 0 and other fields set is not empty in its other fields, but is
    // ignored: without an owner form the screen counts.
    {"BottomZeroMeansScreen", {10, 10, 50, 0}, 200, 100, 412, 334},
};

TEST_P(PlaceFormOverRect, CentresAndKeepsOnScreen) {
  const RectCase& c = GetParam();
  ASSERT_EQ(Screen->Width(), 1024);
  ASSERT_EQ(Screen->Height(), 768);
  auto form = SizedForm(nullptr, c.width, c.height);
  PlacementRect = Rect(1, 2, 3, 4);
  PlaceForm(c.rect, form.get());
  EXPECT_EQ(form->Left(), c.left);
  EXPECT_EQ(form->Top(), c.top);
  EXPECT_EQ(form->Width(), c.width);
  EXPECT_EQ(form->Height(), c.height);
  EXPECT_EQ(form->Position(), poDesigned);
  EXPECT_EQ(PlacementRect, TRect{});
  // Shown, the window stands where it was placed: the form does not move it again.
  form->Show();
  Pump();
  RECT w = WindowRect(*form);
  EXPECT_EQ(w.left, c.left);
  EXPECT_EQ(w.top, c.top);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceFormOverRect, testing::ValuesIn(kRectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceForm, EmptyRectCentresOverTheOwnerForm) {
  TForm owner(nullptr);
  owner.SetBorderStyle(bsSingle);
  owner.SetBounds(40, 60, 501, 300);
  owner.Show();
  Pump();
  auto form = SizedForm(&owner, 200, 101);
  PlaceForm(TRect{}, form.get());
  RECT o = WindowRect(owner);
  ASSERT_EQ(o.right - o.left, 501);
  ASSERT_EQ(o.bottom - o.top, 300);
  EXPECT_EQ(form->Left(), o.left + 150);  // a gap of 301: 150 left, 151 right
  EXPECT_EQ(form->Top(), o.top + 99);
  EXPECT_EQ(PlacementRect, TRect{});
}

TEST(PlaceForm, MdiChildOwnerCountsItsOwnersBounds) {
  TForm frame(nullptr);
  frame.SetBounds(100, 100, 600, 400);
  frame.Show();
  Pump();
  auto child = std::make_unique<TForm>(&frame);
  child->SetFormStyle(fsMDIChild);
  child->SetBounds(5, 5, 50, 50);  // inside the frame's client area
  auto form = SizedForm(child.get(), 200, 100);
  PlaceForm(TRect{}, form.get());
  EXPECT_EQ(form->Left(), 100 + (600 - 200) / 2);
  EXPECT_EQ(form->Top(), 100 + (400 - 100) / 2);
}

// Owners that give nothing to centre over: the form is centred on the screen.
TEST(PlaceForm, WithoutAnOwnerFormCentresOnTheScreen) {
  auto noOwner = SizedForm(nullptr, 200, 100);
  PlaceForm(TRect{}, noOwner.get());
  EXPECT_EQ(noOwner->Left(), 412);
  EXPECT_EQ(noOwner->Top(), 334);

  auto appOwned = SizedForm(Application, 300, 101);
  PlaceForm(TRect{}, appOwned.get());
  EXPECT_EQ(appOwned->Left(), 362);
  EXPECT_EQ(appOwned->Top(), 333);

  TForm orphan(nullptr);
  orphan.SetFormStyle(fsMDIChild);
  orphan.SetBounds(5, 5, 50, 50);
  auto overOrphan = SizedForm(&orphan, 200, 100);
  PlaceForm(TRect{}, overOrphan.get());
  EXPECT_EQ(overOrphan->Left(), 412);
  EXPECT_EQ(overOrphan->Top(), 334);
}

TEST(PlaceDialog, UsesThePlacementRectOnceThenTheOwner) {
  TForm owner(nullptr);
  owner.SetBounds(0, 0, 400, 300);
  auto form = SizedForm(&owner, 100, 50);
  PlacementRect = Rect(500, 400, 700, 600);
  PlaceDialog(form.get());
  EXPECT_EQ(form->Left(), 550);
  EXPECT_EQ(form->Top(), 475);
  EXPECT_EQ(PlacementRect, TRect{});
  PlaceDialog(form.get());  // the rectangle is used up: over the owner now
  EXPECT_EQ(form->Left(), 150);
  EXPECT_EQ(form->Top(), 125);
}

}  // namespace
