#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "FormStream.h"
#include "KX_Button.h"
#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

LONG ButtonStyle(TWinControl* c) { return GetWindowLongA(c->Handle(), GWL_STYLE) & 0xF; }

// Presses and releases the left mouse button over the middle of control, with real input.
void ClickAt(TWinControl* c, bool release = true) {
  POINT p{c->Width() / 2, c->Height() / 2};
  ClientToScreen(c->Handle(), &p);
  SetCursorPos(p.x, p.y);
  Pump(50);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(release ? 2 : 1, in, sizeof(INPUT));
  Pump(150);
}

void ReleaseMouse() {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(1, &in, sizeof(INPUT));
  Pump(150);
}

// Presses or releases vk with real input and lets the messages through, so that the thread's
// keyboard state follows.
void SendKeyState(WORD vk, bool up) {
  INPUT in = KeyInput(vk, up);
  SendInput(1, &in, sizeof(INPUT));
  Pump(100);
}

// A form with an edit control (first in tab order), an OK button (Default) and a Cancel button
// (Cancel), each of which counts its clicks.
struct DialogForm {
  TForm form{nullptr};
  TWinControl* panel = nullptr;
  TTestEdit* edit = nullptr;
  TKX_Button* ok = nullptr;
  TKX_Button* cancel = nullptr;
  int okClicks = 0, cancelClicks = 0;

  DialogForm() {
    form.SetClientWidth(300);
    form.SetClientHeight(120);
    edit = new TTestEdit(&form);
    edit->SetParent(&form);
    edit->SetBounds(10, 10, 120, 22);
    panel = new TWinControl(&form);
    panel->SetParent(&form);
    panel->SetBounds(0, 50, 300, 60);
    ok = Button("&OK", mrOK, okClicks);
    ok->SetDefault(true);
    cancel = Button("&Cancel", mrCancel, cancelClicks);
    cancel->SetLeft(100);
    cancel->SetCancel(true);
  }
  TKX_Button* Button(const char* caption, TModalResult result, int& clicks) {
    auto* b = new TKX_Button(&form);
    b->SetParent(panel);
    b->SetBounds(10, 10, 75, 25);
    b->SetCaption(caption);
    b->SetModalResult(result);
    b->OnClick = TNotifyEvent([&clicks](TObject*) { ++clicks; });
    return b;
  }
  void Show() {
    ShowAndActivate(form);
    edit->SetFocus();
    Pump();
  }
};

TEST(Button, NewButtonIsAPlainTabStopOnABUTTONWindow) {
  TForm form(nullptr);
  auto* b = new TKX_Button(&form);
  EXPECT_EQ(b->Width(), 75);
  EXPECT_EQ(b->Height(), 25);
  EXPECT_TRUE(b->TabStop());
  EXPECT_FALSE(b->Default());
  EXPECT_FALSE(b->Cancel());
  EXPECT_EQ(b->ModalResult(), mrNone);
  EXPECT_EQ(b->ControlStyle(), static_cast<TControlStyle>(csSetCaption | csOpaque | csDoubleClicks));
  b->SetParent(&form);
  b->SetCaption("Press");
  b->HandleNeeded();
  EXPECT_EQ(b->Perform(WM_GETDLGCODE, 0, 0) & DLGC_BUTTON, DLGC_BUTTON);
  EXPECT_EQ(ButtonStyle(b), BS_PUSHBUTTON);
  EXPECT_NE(GetWindowLongA(b->Handle(), GWL_STYLE) & WS_TABSTOP, 0);
  char text[16]{};
  GetWindowTextA(b->Handle(), text, sizeof text);
  EXPECT_STREQ(text, "Press");
  // A button that is Default before its window exists is created with the default style.
  auto* d = new TKX_Button(&form);
  d->SetDefault(true);
  d->SetParent(&form);
  EXPECT_EQ(ButtonStyle(d), BS_DEFPUSHBUTTON);
}

TEST(Button, PublishedPropertiesInOrderWithTheirDefaults) {
  std::vector<std::string> names;
  for (const TPropInfo* p : TKX_Button::StaticClassInfo().AllProps()) names.push_back(p->Name);
  const std::vector<std::string> tail{
      "Color",   "Caption", "Enabled", "Font",   "ParentColor", "ParentFont", "ParentShowHint", "ShowHint", "TabOrder",
      "TabStop", "Visible", "OnEnter", "OnExit", "Default",     "Cancel",     "ModalResult",    "OnClick"};
  ASSERT_GE(names.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(tail.size()), names.end()), tail);
  for (const char* base : {"Left", "Top", "Width", "Height", "Cursor", "Hint", "HelpContext"})
    EXPECT_NE(std::find(names.begin(), names.end(), base), names.end()) << base;
  const TClassInfo& info = TKX_Button::StaticClassInfo();
  EXPECT_EQ(info.FindProp("Color")->Default, clWindow);
  EXPECT_EQ(info.FindProp("TabOrder")->Default, -1);
  EXPECT_EQ(info.FindProp("TabStop")->Default, 1);
  EXPECT_EQ(info.FindProp("Default")->Default, 0);
  EXPECT_EQ(info.FindProp("ModalResult")->Default, 0);
  EXPECT_FALSE(info.FindProp("ShowHint")->HasDefault());
  EXPECT_EQ(TKX_CustomButton::StaticClassInfo().FindProp("Cancel"), nullptr);  // published by TKX_Button
  EXPECT_NE(FindClassInfo("TKX_Button"), nullptr);
}

// A stored form keeps what differs from the defaults and reads it back.
TEST(Button, FormDefinitionRoundTrip) {
  TForm form(nullptr);
  form.SetName("Dialog");
  auto* b = new TKX_Button(&form);
  b->SetParent(&form);
  b->SetName("OKButton");
  b->SetCaption("&OK");
  b->SetDefault(true);
  b->SetCancel(true);
  b->SetModalResult(mrOK);
  const std::string text = WriteComponentText(&form);
  for (const char* line :
       {"object OKButton: TKX_Button", "Caption = '&OK'", "Default = True", "Cancel = True", "ModalResult = 1"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* absent : {"TabStop", "Enabled", "Visible", "ParentFont"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;

  TForm copy(nullptr);
  ReadComponentText(text, &copy);
  auto* read = dynamic_cast<TKX_Button*>(copy.FindComponent("OKButton"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Caption(), "&OK");
  EXPECT_TRUE(read->Default());
  EXPECT_TRUE(read->Cancel());
  EXPECT_EQ(read->ModalResult(), mrOK);
  EXPECT_EQ(read->Parent(), &copy);
}

// The default style follows the focus: a focused button alone is the default; with the focus on
// another kind of control, the button whose Default is set is. Enter clicks whichever it is.
TEST(Button, DefaultStyleAndEnterFollowTheFocus) {
  DialogForm f;
  f.Show();
  ASSERT_TRUE(f.edit->Focused());
  EXPECT_EQ(ButtonStyle(f.ok), BS_DEFPUSHBUTTON);
  EXPECT_EQ(ButtonStyle(f.cancel), BS_PUSHBUTTON);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 1);
  EXPECT_EQ(f.form.ModalResult(), mrOK);

  f.cancel->SetFocus();
  Pump();
  EXPECT_EQ(ButtonStyle(f.ok), BS_PUSHBUTTON);
  EXPECT_EQ(ButtonStyle(f.cancel), BS_DEFPUSHBUTTON);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 1);
  EXPECT_EQ(f.cancelClicks, 1);
  EXPECT_EQ(f.form.ModalResult(), mrCancel);

  f.edit->SetFocus();
  Pump();
  EXPECT_EQ(ButtonStyle(f.ok), BS_DEFPUSHBUTTON);
  EXPECT_EQ(ButtonStyle(f.cancel), BS_PUSHBUTTON);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 2);
}

TEST(Button, EnterWithShiftCtrlOrAltGoesOnToTheOtherControls) {
  DialogForm f;
  f.Show();
  for (WORD modifier : {VK_SHIFT, VK_CONTROL}) {
    int offered = f.edit->DialogKeys;
    TypeKey(VK_RETURN, {modifier});
    EXPECT_EQ(f.edit->DialogKeys, offered + 1) << modifier;
  }
  EXPECT_EQ(f.okClicks, 0);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 1);  // the same key without modifiers does click
}

// The button's own check of the modifiers, offered the dialog key directly: Alt+Enter arrives
// from the keyboard as a system key that never reaches it. Shift and Ctrl are really held (the
// check reads the keyboard state), Alt comes in the key data as the system reports it.
TEST(Button, DialogKeyWithAModifierDoesNotClick) {
  DialogForm f;
  f.Show();
  constexpr LPARAM kAltKeyData = 0x20000000;
  const struct {
    const char* name;
    WORD held;  // 0: none
    LPARAM keyData;
    bool clicks;
  } modifiers[] = {
      {"none", 0, 0, true},
      {"Shift", VK_SHIFT, 0, false},
      {"Ctrl", VK_CONTROL, 0, false},
      {"Alt", 0, kAltKeyData, false},
  };
  for (WORD key : {VK_RETURN, VK_ESCAPE}) {
    TKX_Button* target = key == VK_RETURN ? f.ok : f.cancel;
    const int& clicks = key == VK_RETURN ? f.okClicks : f.cancelClicks;
    for (const auto& m : modifiers) {
      if (m.held != 0) {
        SendKeyState(m.held, false);
        ASSERT_LT(GetKeyState(m.held), 0) << m.name;
      }
      const int before = clicks;
      const LRESULT result = target->Perform(CM_DIALOGKEY, key, m.keyData);
      if (m.held != 0) SendKeyState(m.held, true);
      EXPECT_EQ(result, m.clicks ? 1 : 0) << m.name << " key " << key;
      EXPECT_EQ(clicks - before, m.clicks ? 1 : 0) << m.name << " key " << key;
    }
  }
}

TEST(Button, EscapeClicksOnlyACancelButton) {
  DialogForm f;
  f.Show();
  TypeKey(VK_ESCAPE);
  EXPECT_EQ(f.cancelClicks, 1);
  EXPECT_EQ(f.okClicks, 0);
  EXPECT_EQ(f.form.ModalResult(), mrCancel);
  f.cancel->SetCancel(false);
  TypeKey(VK_ESCAPE);
  EXPECT_EQ(f.cancelClicks, 1);
  EXPECT_EQ(f.okClicks, 0);
}

TEST(Button, AcceleratorClicks) {
  DialogForm f;
  f.Show();
  TypeKey('C', {VK_MENU});  // Alt: the edit control takes plain characters itself
  EXPECT_EQ(f.cancelClicks, 1);
  f.ok->SetFocus();
  Pump();
  TypeKey('C');  // a button takes no characters: a plain one is an accelerator
  EXPECT_EQ(f.cancelClicks, 2);
  TypeKey('X');
  EXPECT_EQ(f.cancelClicks + f.okClicks, 2);
}

// A button that cannot take the focus ignores Enter, Escape and its accelerator.
enum class Block { None, ButtonDisabled, ButtonHidden, ParentDisabled, ParentHidden };

class UnfocusableButton : public testing::TestWithParam<Block> {};

TEST_P(UnfocusableButton, IgnoresItsKeys) {
  DialogForm f;
  f.Show();
  f.ok->SetCancel(true);
  f.cancel->SetCancel(false);
  switch (GetParam()) {
    case Block::None:
      break;
    case Block::ButtonDisabled:
      f.ok->SetEnabled(false);
      break;
    case Block::ButtonHidden:
      f.ok->SetVisible(false);
      break;
    case Block::ParentDisabled:
      f.panel->SetEnabled(false);
      break;
    case Block::ParentHidden:
      f.panel->SetVisible(false);
      break;
  }
  Pump();
  ASSERT_TRUE(f.edit->Focused());
  TypeKey(VK_RETURN);
  TypeKey(VK_ESCAPE);
  TypeKey('O', {VK_MENU});
  EXPECT_EQ(f.okClicks, GetParam() == Block::None ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Buttons, UnfocusableButton,
                         testing::Values(Block::None, Block::ButtonDisabled, Block::ButtonHidden, Block::ParentDisabled,
                                         Block::ParentHidden));

TEST(Button, TwoDefaultButtonsEnterClicksTheFirstOffered) {
  DialogForm f;
  f.cancel->SetDefault(true);
  f.Show();
  EXPECT_EQ(ButtonStyle(f.ok), BS_DEFPUSHBUTTON);
  EXPECT_EQ(ButtonStyle(f.cancel), BS_DEFPUSHBUTTON);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 1);
  EXPECT_EQ(f.cancelClicks, 0);
}

TEST(Button, WritingDefaultWithItsValueReevaluatesEveryButton) {
  DialogForm f;
  f.Show();
  SendMessageA(f.ok->Handle(), BM_SETSTYLE, BS_PUSHBUTTON, 1);
  SendMessageA(f.cancel->Handle(), BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
  f.ok->SetDefault(true);
  EXPECT_EQ(ButtonStyle(f.ok), BS_DEFPUSHBUTTON);
  EXPECT_EQ(ButtonStyle(f.cancel), BS_PUSHBUTTON);
  f.ok->SetDefault(false);
  EXPECT_EQ(ButtonStyle(f.ok), BS_PUSHBUTTON);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 0);
}

TEST(Button, ClickSetsTheFormsModalResultBeforeOnClick) {
  DialogForm f;
  f.Show();
  f.form.SetModalResult(mrYes);
  f.ok->SetModalResult(mrNone);
  f.ok->Click();
  EXPECT_EQ(f.form.ModalResult(), mrNone);  // also when the button's is 0

  TModalResult seen = -1;
  f.ok->SetModalResult(mrOK);
  f.ok->OnClick = TNotifyEvent([&](TObject*) {
    seen = f.form.ModalResult();
    f.form.SetModalResult(mrAbort);
  });
  f.ok->Click();
  EXPECT_EQ(seen, mrOK);
  EXPECT_EQ(f.form.ModalResult(), mrAbort);

  // A button on no form clicks without touching a modal result, even its owner's.
  auto* loose = new TKX_Button(&f.form);
  loose->SetModalResult(mrNo);
  int clicks = 0;
  loose->OnClick = TNotifyEvent([&](TObject*) { ++clicks; });
  loose->Click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(f.form.ModalResult(), mrAbort);
}

TEST(Button, MouseClickFocusesAndClicks) {
  DialogForm f;
  f.Show();
  ClickAt(f.cancel);
  EXPECT_EQ(f.cancelClicks, 1);
  EXPECT_TRUE(f.cancel->Focused());
  EXPECT_EQ(f.form.ActiveControl(), f.cancel);
  EXPECT_EQ(f.form.ModalResult(), mrCancel);
}

// A click notification that arrives while the button takes the focus does not click; the press
// itself still does.
TEST(Button, NotificationWhileTakingTheFocusIsDropped) {
  DialogForm f;
  int entered = 0;
  f.cancel->OnEnter = TNotifyEvent([&](TObject*) {
    ++entered;
    SendMessageA(f.panel->Handle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                 reinterpret_cast<LPARAM>(f.cancel->Handle()));
  });
  f.Show();
  ClickAt(f.cancel);
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(f.cancelClicks, 1);
  // Once it has the focus, the same notification clicks.
  SendMessageA(f.panel->Handle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(f.cancel->Handle()));
  EXPECT_EQ(f.cancelClicks, 2);
}

// The edit refuses to let the focus go in its OnExit, the usual way (it focuses itself again):
// the button that was pressed neither enters nor becomes the default, and Enter still presses
// the form's default button.
TEST(Button, FocusRefusedInOnExitLeavesTheDefaultButtonDefault) {
  DialogForm f;
  int refusals = 0, cancelEntered = 0;
  f.edit->OnExit = TNotifyEvent([&](TObject*) {
    ++refusals;
    f.edit->SetFocus();
  });
  f.cancel->OnEnter = TNotifyEvent([&](TObject*) { ++cancelEntered; });
  f.Show();
  ClickAt(f.cancel);
  EXPECT_EQ(refusals, 1);
  EXPECT_TRUE(f.edit->Focused());
  EXPECT_EQ(f.form.ActiveControl(), f.edit);
  EXPECT_EQ(cancelEntered, 0);
  EXPECT_EQ(f.cancelClicks, 0);
  EXPECT_EQ(ButtonStyle(f.ok), BS_DEFPUSHBUTTON);
  EXPECT_EQ(ButtonStyle(f.cancel), BS_PUSHBUTTON);
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.okClicks, 1);
  EXPECT_EQ(f.cancelClicks, 0);
}

HWND gKeepFocus = nullptr;
LRESULT CALLBACK RefuseFocusChange(int code, WPARAM wParam, LPARAM lParam) {
  // lParam is the window that is losing the focus.
  if (code == HCBT_SETFOCUS && reinterpret_cast<HWND>(lParam) == gKeepFocus) return 1;
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// When the focused control keeps the focus, a press on the button neither shows it pressed nor
// clicks it.
TEST(Button, PressThatCannotTakeTheFocusDoesNotClick) {
  DialogForm f;
  f.Show();
  gKeepFocus = f.edit->Handle();
  HHOOK hook = SetWindowsHookExA(WH_CBT, RefuseFocusChange, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  ClickAt(f.cancel, false);
  LRESULT state = SendMessageA(f.cancel->Handle(), BM_GETSTATE, 0, 0);
  ReleaseMouse();
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(state & BST_PUSHED, 0);
  EXPECT_TRUE(f.edit->Focused());
  EXPECT_EQ(f.cancelClicks, 0);
  EXPECT_EQ(f.form.ModalResult(), mrNone);

  // Without the refusal the same press shows the button pressed.
  ClickAt(f.cancel, false);
  state = SendMessageA(f.cancel->Handle(), BM_GETSTATE, 0, 0);
  ReleaseMouse();
  EXPECT_NE(state & BST_PUSHED, 0);
  EXPECT_EQ(f.cancelClicks, 1);
}

// The BUTTON window erases its own background; the platform's erase in the control's colour
// does not run.
TEST(Button, BackgroundEraseIsLeftToTheButtonWindow) {
  DialogForm f;
  f.ok->SetColor(clRed);
  f.Show();
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bm = CreateCompatibleBitmap(screen, 100, 40);
  HGDIOBJ old = SelectObject(dc, bm);
  RECT all{0, 0, 100, 40};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SendMessageA(f.ok->Handle(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  EXPECT_NE(GetPixel(dc, 5, 5), RGB(255, 0, 0));
  // A plain windowed control in the same colour does erase in it.
  f.panel->SetColor(clRed);
  f.panel->Perform(WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(255, 0, 0));
  SelectObject(dc, old);
  DeleteObject(bm);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
}

}  // namespace
