#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

constexpr UINT kProbe = WM_APP + 1;

// Records which class's handler saw a message, and whether it reached DefaultHandler.
class TBase : public TControl {
public:
  using TControl::TControl;
  std::vector<std::string> Seen;
  void Dispatch(TMessage& m) override {
    if (m.Msg == kProbe) {
      Seen.push_back("base");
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
  b->Font()->SetHeight(-20);
  b->SetColor(clBlue);
  EXPECT_FALSE(b->ParentFont());
  EXPECT_FALSE(b->ParentColor());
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
  swatch->SetBounds(20, 10, 30, 20);
  form.Show();
  Pump();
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
  SendMessageA(form.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(25, 15));
  SendMessageA(form.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(25, 15));
  EXPECT_EQ(swatch->Clicks, 1);
  SendMessageA(form.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  SendMessageA(form.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(swatch->Clicks, 1);
}

// Presses or releases the left mouse button at a point of wnd's client area, with real input.
void MouseAt(HWND wnd, int x, int y, DWORD button) {
  POINT p{x, y};
  ClientToScreen(wnd, &p);
  SetCursorPos(p.x, p.y);
  Pump(30);
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = button;
  SendInput(1, &in, sizeof(INPUT));
  Pump(100);
}

// When the capture goes to another window before the button comes up, the control that had the
// press lets it go: the next press goes to the control under the mouse.
TEST(Controls, LostCaptureReleasesTheGraphicControlThatHadThePress) {
  TForm form(nullptr);
  form.SetBounds(100, 100, 200, 120);
  auto* first = new TSwatch(&form);
  first->SetParent(&form);
  first->SetBounds(10, 10, 30, 20);
  auto* second = new TSwatch(&form);
  second->SetParent(&form);
  second->SetBounds(80, 10, 30, 20);
  TForm other(nullptr);
  other.SetBounds(400, 100, 100, 60);
  other.Show();
  ShowAndActivate(form);

  MouseAt(form.Handle(), 25, 20, MOUSEEVENTF_LEFTDOWN);
  ASSERT_EQ(GetCapture(), form.Handle());
  SetCapture(other.Handle());  // taken away before the button comes up
  MouseAt(form.Handle(), 25, 20, MOUSEEVENTF_LEFTUP);
  ReleaseCapture();
  Pump();

  MouseAt(form.Handle(), 95, 20, MOUSEEVENTF_LEFTDOWN);
  MouseAt(form.Handle(), 95, 20, MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(second->Clicks, 1);
  EXPECT_EQ(first->Clicks, 0);
  EXPECT_EQ(GetCapture(), nullptr);
  // The first control clicks again like any other.
  MouseAt(form.Handle(), 25, 20, MOUSEEVENTF_LEFTDOWN);
  MouseAt(form.Handle(), 25, 20, MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(first->Clicks, 1);
}

// A child that, on a message the parent sends round, frees a later sibling. Every child is
// poisoned on free, so a loop that still touches the freed one fails at once.
class TFreesASibling : public TWinControl {
public:
  using TWinControl::TWinControl;
  UINT FreeOn = 0;
  TControl* Victim = nullptr;
  std::vector<UINT> Seen;
  void Dispatch(TMessage& m) override {
    if (m.Msg == CM_DIALOGKEY || m.Msg == CM_PARENTFONTCHANGED || m.Msg == CM_FOCUSCHANGED) {
      Seen.push_back(m.Msg);
      if (m.Msg == FreeOn && Victim != nullptr) delete std::exchange(Victim, nullptr);
    }
    TWinControl::Dispatch(m);
  }
};
using TPoisonedChild = TPoisonedOnFree<TFreesASibling>;

TEST(Controls, AHandlerThatFreesASiblingDoesNotStopTheRound) {
  const struct {
    const char* name;
    UINT msg;
    std::function<void(TForm&)> send;
  } cases[] = {
      {"dialog key (Broadcast)", CM_DIALOGKEY, [](TForm& f) { f.Perform(CM_DIALOGKEY, VK_RETURN, 0); }},
      {"parent font (NotifyControls)", CM_PARENTFONTCHANGED, [](TForm& f) { f.NotifyControls(CM_PARENTFONTCHANGED); }},
      {"focus change", CM_FOCUSCHANGED, [](TForm& f) { f.Perform(CM_FOCUSCHANGED, 0, 0); }},
  };
  for (const auto& c : cases) {
    TForm form(nullptr);
    TPoisonedChild* children[3];
    for (auto*& child : children) {
      child = new TPoisonedChild(&form);
      child->SetParent(&form);
    }
    for (auto* child : children) child->Seen.clear();  // taking the form's font on insertion
    children[0]->FreeOn = c.msg;
    children[0]->Victim = children[1];
    c.send(form);
    EXPECT_EQ(form.ControlCount(), 2) << c.name;
    EXPECT_EQ(children[0]->Seen, std::vector<UINT>{c.msg}) << c.name;
    EXPECT_EQ(children[2]->Seen, std::vector<UINT>{c.msg}) << c.name;  // the round went on
  }
}

TEST(Controls, CanFocusNeedsEveryParentVisibleAndEnabled) {
  TForm form(nullptr);
  auto* panel = new TWinControl(&form);
  panel->SetParent(&form);
  auto* button = new TTestButton(&form);
  button->SetParent(panel);
  EXPECT_FALSE(button->CanFocus());  // the form is not shown
  form.Show();
  EXPECT_TRUE(button->CanFocus());
  panel->SetEnabled(false);
  EXPECT_FALSE(button->CanFocus());
  panel->SetEnabled(true);
  panel->SetVisible(false);
  EXPECT_FALSE(button->CanFocus());
  EXPECT_THROW(button->SetFocus(), EInvalidOperation);
}

TEST(Controls, KeyDataToShiftStateReadsAltFromTheKeyData) {
  EXPECT_EQ(KeyDataToShiftState(0x20000000) & ssAlt, ssAlt);
  EXPECT_EQ(KeyDataToShiftState(0) & ssAlt, 0);
}

TEST(Controls, IsAccelFindsTheUnderlinedCharacter) {
  struct Case {
    WORD key;
    const char* caption;
    bool accel;
  } cases[] = {
      {'F', "&File", true}, {'f', "&File", true},  {'i', "&File", false}, {'F', "&&File", false},
      {'F', "File&", false}, {'F', "File", false},  {'F', "", false},      {'X', "E&xit", true},
      {'x', "E&xit", true},
      // A doubled "&&" shows one '&' and marks nothing: the accelerator is the underlined letter.
      {'&', "&&File", false}, {'Q', "Save && &Quit", true}, {'q', "Save && &Quit", true},
      {'&', "Save && &Quit", false}, {' ', "Save && &Quit", false}, {'F', "&&&File", true},
      {'&', "&&&File", false}, {'F', "A&&", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAccel(c.key, c.caption), c.accel) << c.caption << " " << char(c.key);
}

TEST(Controls, SetNameSetsCaptionWhileCaptionIsTheName) {
  TSwatch s(nullptr);
  s.SetName("First");
  EXPECT_EQ(s.Caption(), "First");
  s.SetName("Second");
  EXPECT_EQ(s.Caption(), "Second");
  s.SetCaption("Own");
  s.SetName("Third");
  EXPECT_EQ(s.Caption(), "Own");
}

class TTracked : public TTestButton {
public:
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
  HWND wnd = button->Handle();
  delete form;
  EXPECT_FALSE(alive);
  EXPECT_FALSE(IsWindow(wnd));
}

}  // namespace
