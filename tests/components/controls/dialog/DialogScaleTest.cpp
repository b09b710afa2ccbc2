// MessageDialog's placement and scaling: centred on the screen without an owner, over the owner
// (over its owner for an MDI child), pushed back onto the screen; scaled after placement, so at
// 120 pixels per inch the dialog grows from its top-left corner. Run at 96 and at 120 pixels per
// inch.
#include <gtest/gtest.h>

#include <memory>

#include "DialogTestSupport.h"
#include "KX_Placement.h"

using namespace qmx;
using namespace qmxtest;

namespace {

struct Shown {
  RECT window{};
  RECT client{};
  RECT okButton{};
};

Shown ShowAndRead(TComponent* owner) {
  Shown s;
  DialogDriver::Drive(
      [&](TMessageForm& form, int tick) {
        if (tick != 3) return;
        GetWindowRect(form.Handle(), &s.window);
        GetClientRect(form.Handle(), &s.client);
        s.okButton = ChildWindowRect(ButtonCaptioned(form, "&OK")->Handle());
        SendKey(VK_ESCAPE, false);
        SendKey(VK_ESCAPE, true);
      },
      [&] { return MessageDialog("Where am I", dkInformation, DialogButtons(dbOK), owner); });
  return s;
}

// The laid-out size before scaling, from a dialog built the same way.
struct Unscaled {
  int width, height, clientWidth, clientHeight;
};
Unscaled UnscaledSize() {
  std::unique_ptr<TMessageForm> f(CreateMessageDialog(nullptr, "Where am I.", dkInformation, DialogButtons(dbOK)));
  return {f->Width(), f->Height(), f->ClientWidth(), f->ClientHeight()};
}

class DialogScale : public testing::Test {
 protected:
  void SetUp() override {
    Application->SetTitle("Dialog Scale Test");
    ppi = Screen->PixelsPerInch();
    size = UnscaledSize();
  }
  // Top-left where the dialog was placed, and the scaled client size.
  void ExpectPlacedAt(const Shown& s, int left, int top) {
    EXPECT_EQ(s.window.left, left);
    EXPECT_EQ(s.window.top, top);
    EXPECT_EQ(s.client.right, MulDiv(size.clientWidth, ppi, 96));
    EXPECT_EQ(s.client.bottom, MulDiv(size.clientHeight, ppi, 96));
  }
  int ppi = 96;
  Unscaled size{};
};

TEST_F(DialogScale, RunsAtTheExpectedResolution) {
  const char* dpi = getenv("QMX_DPI");
  EXPECT_EQ(ppi, dpi != nullptr ? atoi(dpi) : 96);
}

TEST_F(DialogScale, WithoutOwnerCentredOnTheScreenBeforeScaling) {
  Shown s = ShowAndRead(nullptr);
  ExpectPlacedAt(s, Screen->Width() / 2 - size.width / 2, Screen->Height() / 2 - size.height / 2);
  // The controls grow with the dialog.
  std::unique_ptr<TMessageForm> f(CreateMessageDialog(nullptr, "Where am I.", dkInformation, DialogButtons(dbOK)));
  const TRect ok = ControlsOf<TKX_Button>(*f)[0]->BoundsRect();
  EXPECT_EQ(s.okButton.left, MulDiv(ok.Left, ppi, 96));
  EXPECT_EQ(s.okButton.right - s.okButton.left, MulDiv(ok.Width(), ppi, 96));
}

TEST_F(DialogScale, OverTheOwnerAndItsMdiFrame) {
  TForm owner(nullptr);
  owner.SetBounds(100, 80, 501, 401);
  owner.Show();
  Pump();
  RECT o{};
  GetWindowRect(owner.Handle(), &o);
  Shown s = ShowAndRead(&owner);
  ExpectPlacedAt(s, o.left + (o.right - o.left - size.width) / 2, o.top + (o.bottom - o.top - size.height) / 2);

  auto child = std::make_unique<TForm>(&owner);
  child->SetFormStyle(fsMDIChild);
  child->SetBounds(2, 2, 40, 40);
  Shown m = ShowAndRead(child.get());
  ExpectPlacedAt(m, o.left + (o.right - o.left - size.width) / 2, o.top + (o.bottom - o.top - size.height) / 2);
  EXPECT_EQ(PlacementRect, TRect{});
}

TEST_F(DialogScale, PushedBackOntoTheScreenAtEachEdge) {
  const int sw = Screen->Width(), sh = Screen->Height();
  const struct {
    int left, top;
    int wantLeft, wantTop;
  } cases[] = {
      {sw - 60, 200, sw - size.width, -1},
      {200, sh - 60, -1, sh - size.height},
      {-40, 200, 0, -1},
      {200, -40, -1, 0},
  };
  for (const auto& c : cases) {
    TForm owner(nullptr);
    owner.SetBorderStyle(bsNone);
    owner.SetBounds(c.left, c.top, 100, 80);
    Shown s = ShowAndRead(&owner);
    const int left = c.wantLeft >= 0 ? c.wantLeft : c.left + (100 - size.width) / 2;
    const int top = c.wantTop >= 0 ? c.wantTop : c.top + (80 - size.height) / 2;
    ExpectPlacedAt(s, left, top);
  }
}

}  // namespace
