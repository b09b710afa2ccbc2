/*
 * Checks the control classes against real windows and, where no window is needed, on bare objects.
 * Small subclasses record what reaches them: the order of message handlers, paint and click
 * counts, or their own destruction. The tests then drive controls through Perform, setters or
 * messages sent to a window, and compare those records, pixels read back from the form, or
 * property values. Where a form is shown, its controls are given their parent first, and Pump runs
 * before pixels are read or clicks are sent.
 */
#include <gtest/gtest.h>

#include <memory>

#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// In the range from WM_APP up, which Windows leaves to applications, so no system message can be
// mistaken for it.
constexpr UINT kProbe = WM_APP + 1;

// Records which class's handler saw a message, and whether it reached DefaultHandler.
class TBase : public TControl {
public:
  using TControl::TControl;
  std::vector<std::string> Seen;
  void Dispatch(TMessage& m) override {
    if (m.Msg == kProbe) {
      Seen.push_back("base");
      // Adds rather than assigns: with the 10 from TDerived the sum is 11, which shows that both
      // handlers ran once.
      m.Result += 1;
      return;
    }
    TControl::Dispatch(m);
  }
  void DefaultHandler(TMessage& m) override {
    Seen.push_back("default");
    TControl::DefaultHandler(m);
  }
};

class TDerived : public TBase {
public:
  using TBase::TBase;
  void Dispatch(TMessage& m) override {
    if (m.Msg == kProbe) {
      Seen.push_back("derived");
      m.Result += 10;
      TBase::Dispatch(m);  // the inherited handler
      return;
    }
    TBase::Dispatch(m);
  }
};

// A graphic control that paints itself in one colour and counts its paints.
class TSwatch : public TGraphicControl {
public:
  // Adds csOpaque to the inherited style flags instead of replacing them.
  explicit TSwatch(TComponent* owner) : TGraphicControl(owner) { SetControlStyle(ControlStyle() | csOpaque); }
  int Paints = 0;
  int Clicks = 0;
  void Click() override {
    ++Clicks;
    TGraphicControl::Click();
  }

protected:
  void Paint() override {
    ++Paints;
    Canvas()->Brush()->SetColor(clRed);
    // Deliberately larger than the control: the parent clips the canvas to the control.
    Canvas()->FillRect(Rect(-50, -50, Width() + 50, Height() + 50));
  }
};

TEST(Dispatch, MostDerivedHandlerFirstThenInheritedUnhandledToDefault) {
  TDerived c(nullptr);
  EXPECT_EQ(c.Perform(kProbe, 0, 0), 11);
  EXPECT_EQ(c.Seen, (std::vector<std::string>{"derived", "base"}));
  c.Seen.clear();
  // Neither override matches this number, so it passes through both to TControl::Dispatch, which
  // ends in the virtual DefaultHandler.
  c.Perform(WM_APP + 2, 0, 0);
  EXPECT_EQ(c.Seen, (std::vector<std::string>{"default"}));
}

TEST(Dispatch, SubclassedWindowReachesItsClassProcedureAndReflectsClicks) {
  TForm form(nullptr);
  auto* button = new TTestButton(&form);
  button->SetParent(&form);
  button->SetCaption("Press");
  form.Show();
  Pump();
  char text[32]{};
  GetClassNameA(button->Handle(), text, sizeof text);
  EXPECT_STREQ(text, "QmxTWinControl");
  // The BUTTON class's own procedure answers as DefaultHandler.
  EXPECT_EQ(button->Perform(WM_GETDLGCODE, 0, 0) & DLGC_BUTTON, DLGC_BUTTON);
  GetWindowTextA(button->Handle(), text, sizeof text);
  EXPECT_STREQ(text, "Press");
  // A click makes the button send WM_COMMAND to its parent, which reflects it as CN_COMMAND.
  SendMessageA(button->Handle(), BM_CLICK, 0, 0);
  Pump();
  EXPECT_EQ(button->Clicks, 1);
}

TEST(Controls, ParentFontAndColorFollowTheParentUntilAssigned) {
  TForm form(nullptr);
  auto* a = new TSwatch(&form);
  auto* b = new TSwatch(&form);
  a->SetParent(&form);
  b->SetParent(&form);
  EXPECT_EQ(a->Color(), clBtnFace);
  // Assigning a value of its own is what ends following: ParentFont and ParentColor turn false
  // without being set.
  b->Font()->SetHeight(-20);
  b->SetColor(clBlue);
  EXPECT_FALSE(b->ParentFont());
  EXPECT_FALSE(b->ParentColor());
  // The form changes after b has its own values, so this shows both that a change is passed on to
  // a and that it stops at b.
  form.Font()->SetName("Arial");
  form.Font()->SetHeight(-15);
  form.SetColor(clYellow);
  EXPECT_EQ(a->Font()->Name(), "Arial");
  EXPECT_EQ(a->Font()->Height(), -15);
  EXPECT_TRUE(a->ParentFont());
  EXPECT_EQ(a->Color(), clYellow);
  EXPECT_TRUE(a->ParentColor());
  EXPECT_EQ(b->Font()->Height(), -20);
  EXPECT_EQ(b->Color(), clBlue);
}

TEST(Controls, GraphicControlIsPaintedByItsParentClippedToItself) {
  TForm form(nullptr);
  form.SetColor(clWhite);
  form.SetClientWidth(100);
  form.SetClientHeight(60);
  auto* swatch = new TSwatch(&form);
  swatch->SetParent(&form);
  // Covers x 20 to 49 and y 10 to 29. The pixels below are thus the last one inside (49, 29), the
  // first to the right (50, 15) and the row just above (25, 9).
  swatch->SetBounds(20, 10, 30, 20);
  form.Show();
  Pump();
  // Carries out a paint that is still pending, so that the pixels read next are final.
  UpdateWindow(form.Handle());
  EXPECT_GT(swatch->Paints, 0);
  EXPECT_EQ(ClientPixel(form.Handle(), 25, 15), RGB(255, 0, 0));
  EXPECT_EQ(ClientPixel(form.Handle(), 49, 29), RGB(255, 0, 0));
  EXPECT_EQ(ClientPixel(form.Handle(), 50, 15), RGB(255, 255, 255));  // clipped to the control
  EXPECT_EQ(ClientPixel(form.Handle(), 25, 9), RGB(255, 255, 255));

  int before = swatch->Paints;
  swatch->Repaint();  // at once, without the message queue
  EXPECT_EQ(swatch->Paints, before + 1);
}

TEST(Controls, MouseClickOnGraphicControlClicksIt) {
  TForm form(nullptr);
  auto* swatch = new TSwatch(&form);
  swatch->SetParent(&form);
  swatch->SetBounds(20, 10, 30, 20);
  form.Show();
  Pump();
  // The swatch has no window, so the messages go to the form in its client coordinates, and the
  // form has to find the control at (25, 15).
  SendMessageA(form.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(25, 15));
  SendMessageA(form.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(25, 15));
  EXPECT_EQ(swatch->Clicks, 1);
  // (5, 5) lies outside the swatch, so the count must stay at 1.
  SendMessageA(form.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  SendMessageA(form.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(swatch->Clicks, 1);
}

TEST(Controls, CanFocusNeedsEveryParentVisibleAndEnabled) {
  TForm form(nullptr);
  auto* panel = new TWinControl(&form);
  panel->SetParent(&form);
  auto* button = new TTestButton(&form);
  // Owned by the form but parented by the panel: the panel's state must count through the parent
  // chain, not through ownership.
  button->SetParent(panel);
  EXPECT_FALSE(button->CanFocus());  // the form is not shown
  form.Show();
  EXPECT_TRUE(button->CanFocus());
  panel->SetEnabled(false);
  EXPECT_FALSE(button->CanFocus());
  // Enabled again before hiding, so that the next refusal can come from visibility alone.
  panel->SetEnabled(true);
  panel->SetVisible(false);
  EXPECT_FALSE(button->CanFocus());
  EXPECT_THROW(button->SetFocus(), EInvalidOperation);
}

TEST(Controls, KeyDataToShiftStateReadsAltFromTheKeyData) {
  // Bit 29 of a key message's lParam is set while Alt is held.
  EXPECT_EQ(KeyDataToShiftState(0x20000000) & ssAlt, ssAlt);
  EXPECT_EQ(KeyDataToShiftState(0) & ssAlt, 0);
}

TEST(Controls, IsAccelFindsTheCharacterAfterTheFirstAmpersand) {
  // A doubled ampersand stands for a literal one, so "&&File" answers to '&' and not to 'F'.
  // Letter case is ignored, and a trailing ampersand marks nothing.
  struct Case {
    WORD key;
    const char* caption;
    bool accel;
  } cases[] = {
      {'F', "&File", true}, {'f', "&File", true},  {'i', "&File", false}, {'F', "&&File", false},
      {'&', "&&File", true}, {'F', "File&", false}, {'F', "File", false},  {'F', "", false},
      {'X', "E&xit", true},  {'x', "E&xit", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAccel(c.key, c.caption), c.accel) << c.caption << " " << char(c.key);
}

TEST(Controls, SetNameSetsCaptionWhileCaptionIsTheName) {
  TSwatch s(nullptr);
  s.SetName("First");
  EXPECT_EQ(s.Caption(), "First");
  // The caption still equals the old name, "First", so it follows. After SetCaption("Own") the two
  // differ, and the next rename leaves it alone.
  s.SetName("Second");
  EXPECT_EQ(s.Caption(), "Second");
  s.SetCaption("Own");
  s.SetName("Third");
  EXPECT_EQ(s.Caption(), "Own");
}

class TTracked : public TTestButton {
public:
  // The flag is borrowed and written again by the destructor, so it must outlive the control.
  TTracked(TComponent* owner, bool* alive) : TTestButton(owner), alive_(alive) { *alive_ = true; }
  ~TTracked() override { *alive_ = false; }

private:
  bool* alive_;
};

TEST(Controls, DestroyingAParentFreesItsChildrenAndTheirWindows) {
  bool alive = false;
  auto* form = new TForm(nullptr);
  auto* button = new TTracked(nullptr, &alive);  // owned by nobody, parented by the form
  button->SetParent(form);
  form->Show();
  // Taken before the delete, since button dangles afterwards and can no longer be asked for its
  // handle.
  HWND wnd = button->Handle();
  delete form;
  EXPECT_FALSE(alive);
  EXPECT_FALSE(IsWindow(wnd));
}

}  // namespace
