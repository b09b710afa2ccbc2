#include <gtest/gtest.h>

#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

struct FormWithButtons {
  TForm form{nullptr};
  TTestButton* a = new TTestButton(&form);
  TTestButton* b = new TTestButton(&form);
  TTestButton* c = new TTestButton(&form);
  FormWithButtons() {
    int x = 8;
    for (TTestButton* btn : {a, b, c}) {
      btn->SetParent(&form);
      btn->SetBounds(x, 8, 60, 25);
      x += 70;
    }
    form.SetClientWidth(230);
    form.SetClientHeight(45);
    form.SetPosition(poScreenCenter);
  }
};

TEST(Forms, DialogFrameWithoutBorderIconsAndScreenCentre) {
  TForm form(nullptr);
  form.SetBorderStyle(bsDialog);
  form.SetBorderIcons(0);
  form.SetPosition(poScreenCenter);
  form.SetCaption("Title");
  form.SetClientWidth(205);
  form.SetClientHeight(43);
  form.Show();
  Pump();
  HWND wnd = form.Handle();
  LONG_PTR style = GetWindowLongPtrA(wnd, GWL_STYLE);
  LONG_PTR exStyle = GetWindowLongPtrA(wnd, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_FALSE(style & (WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME);
  RECT c{};
  GetClientRect(wnd, &c);
  EXPECT_EQ(c.right, 205);
  EXPECT_EQ(c.bottom, 43);
  RECT w{};
  GetWindowRect(wnd, &w);
  EXPECT_NEAR((w.left + w.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((w.top + w.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  EXPECT_EQ(form.Width(), w.right - w.left);
}

TEST(Forms, FocusChangeIsBroadcastWithTheFocusedControlAsSender) {
  FormWithButtons f;
  ShowAndActivate(f.form);
  f.b->SetFocus();
  Pump();
  EXPECT_TRUE(f.b->Focused());
  EXPECT_EQ(f.form.ActiveControl(), f.b);
  for (TTestButton* btn : {f.a, f.b, f.c}) {
    ASSERT_FALSE(btn->FocusSenders.empty());
    EXPECT_EQ(btn->FocusSenders.back(), f.b);
  }
}

TEST(Forms, TabKeyMovesFocusInTabOrder) {
  FormWithButtons f;
  f.c->SetTabOrder(0);  // c, a, b
  ShowAndActivate(f.form);
  EXPECT_EQ(f.form.ActiveControl(), f.c);  // the first tab stop gets the focus
  TypeKey(VK_TAB);
  EXPECT_TRUE(f.a->Focused());
  TypeKey(VK_TAB);
  EXPECT_TRUE(f.b->Focused());
  TypeKey(VK_TAB, {VK_SHIFT});
  EXPECT_TRUE(f.a->Focused());
  // A control that is freed leaves the tab order.
  delete f.b;
  EXPECT_EQ(f.c->TabOrder(), 0);
  EXPECT_EQ(f.a->TabOrder(), 1);
  TypeKey(VK_TAB);
  EXPECT_TRUE(f.c->Focused());
  TypeKey(VK_TAB);
  EXPECT_TRUE(f.a->Focused());
}

TEST(Forms, DialogKeyIsOfferedToControlsUntilOneAnswers) {
  FormWithButtons f;
  f.b->AnswerDialogKey = 1;
  ShowAndActivate(f.form);
  f.a->SetFocus();
  Pump();
  TypeKey(VK_RETURN);
  EXPECT_EQ(f.a->DialogKeys, 1);
  EXPECT_EQ(f.b->DialogKeys, 1);
  EXPECT_EQ(f.c->DialogKeys, 0);
}

TEST(Forms, KeyPreviewShowsReleasedKeysToTheFormFirst) {
  FormWithButtons f;
  std::vector<WORD> formKeys, buttonKeys;
  f.form.SetKeyPreview(true);
  f.form.OnKeyUp = TKeyEvent([&](TObject*, WORD& key, TShiftState) {
    formKeys.push_back(key);
    if (key == VK_ESCAPE) key = 0;  // consumed
  });
  f.a->OnKeyUp = TKeyEvent([&](TObject*, WORD& key, TShiftState) { buttonKeys.push_back(key); });
  ShowAndActivate(f.form);
  f.a->SetFocus();
  Pump();
  TypeKey(VK_ESCAPE);
  TypeKey('Q');
  EXPECT_EQ(formKeys, (std::vector<WORD>{VK_ESCAPE, 'Q'}));
  EXPECT_EQ(buttonKeys, (std::vector<WORD>{'Q'}));
}

// A form that ends its modal loop when it receives kEnd, noting whether the other form was
// disabled meanwhile; kThrow makes its handler raise instead.
constexpr UINT kEnd = WM_APP + 7;
constexpr UINT kThrow = WM_APP + 8;
class TModalProbe : public TForm {
public:
  using TForm::TForm;
  HWND Other = nullptr;
  bool OtherEnabledDuringModal = true;
  void Dispatch(TMessage& m) override {
    if (m.Msg == kEnd) {
      OtherEnabledDuringModal = IsWindowEnabled(Other) != 0;
      SetModalResult(static_cast<TModalResult>(m.WParam));
      return;
    }
    if (m.Msg == kThrow) throw EInvalidOperation("from the loop");
    TForm::Dispatch(m);
  }
};

TEST(Forms, ShowModalRunsUntilModalResultWithOtherWindowsDisabled) {
  TForm other(nullptr);
  other.Show();
  TModalProbe dialog(nullptr);
  dialog.Other = other.Handle();
  dialog.HandleNeeded();
  PostMessageA(dialog.Handle(), kEnd, mrYes, 0);
  EXPECT_EQ(dialog.ShowModal(), mrYes);
  EXPECT_FALSE(dialog.OtherEnabledDuringModal);
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
  EXPECT_FALSE(dialog.Visible());
  // Closing a modal form cancels it.
  PostMessageA(dialog.Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(dialog.ShowModal(), mrCancel);
  dialog.Show();
  EXPECT_THROW(dialog.ShowModal(), EInvalidOperation);
}

// A cleanup that fails: ShowModal's cleanup hides the form, and its OnHide raises. Alone, that
// failure reaches the caller; after a failure inside the loop, the loop's failure does and the
// cleanup's is dropped. Either way the other windows are enabled again and the form can be shown
// modally once more.
TEST(Forms, FailingCleanupOfShowModal) {
  TForm other(nullptr);
  other.Show();
  TModalProbe dialog(nullptr);
  dialog.Other = other.Handle();
  dialog.OnHide = TNotifyEvent([](TObject*) { throw EInvalidOperation("from OnHide"); });
  const struct {
    UINT msg;  // what ends the loop
    const char* expected;
  } cases[] = {{kEnd, "from OnHide"}, {kThrow, "from the loop"}};
  for (const auto& c : cases) {
    PostMessageA(dialog.Handle(), c.msg, mrOK, 0);
    try {
      dialog.ShowModal();
      ADD_FAILURE() << "no exception";
    } catch (const EInvalidOperation& e) {
      EXPECT_EQ(e.Message(), c.expected);
    }
    EXPECT_TRUE(IsWindowEnabled(other.Handle())) << c.expected;
  }
  dialog.OnHide = TNotifyEvent();
  PostMessageA(dialog.Handle(), kEnd, mrYes, 0);
  EXPECT_EQ(dialog.ShowModal(), mrYes);
}

// Release of a form that runs its modal loop ends the loop, cancelled; the form is freed after
// ShowModal has returned, from the message loop.
class TReleasedWhileModal : public TPoisonedOnFree<TForm> {
public:
  using TPoisonedOnFree<TForm>::TPoisonedOnFree;
  bool* Freed = nullptr;
  ~TReleasedWhileModal() override { *Freed = true; }
  void Dispatch(TMessage& m) override {
    if (m.Msg == kEnd) {
      Release();
      return;
    }
    TForm::Dispatch(m);
  }
};

TEST(Forms, ReleaseDuringShowModalFreesTheFormAfterwards) {
  bool freed = false;
  auto* form = new TReleasedWhileModal(nullptr);
  form->Freed = &freed;
  PostMessageA(form->Handle(), kEnd, 0, 0);
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_FALSE(freed);
  Pump();
  EXPECT_TRUE(freed);
}

TEST(Forms, ScaleByScalesFontClientAreaAndControls) {
  TForm form(nullptr);
  form.Font()->SetHeight(-11);
  form.SetClientWidth(200);
  form.SetClientHeight(40);
  auto* own = new TTestButton(&form);
  own->SetParent(&form);
  own->SetBounds(16, 8, 80, 24);
  own->Font()->SetHeight(-24);
  auto* inherited = new TTestButton(&form);
  inherited->SetParent(&form);
  form.ScaleBy(120, 96);
  EXPECT_EQ(form.ClientWidth(), 250);
  EXPECT_EQ(form.ClientHeight(), 50);
  EXPECT_EQ(form.Font()->Height(), -14);  // -13.75 to the nearest
  EXPECT_EQ(own->BoundsRect(), Bounds(20, 10, 100, 30));
  EXPECT_EQ(own->Font()->Height(), -30);
  EXPECT_EQ(inherited->Font()->Height(), -14);
}

// An exception raised by a handler while Windows calls the window procedure comes out of the
// message loop after DispatchMessage has returned.
class TThrowing : public TForm {
public:
  using TForm::TForm;
  void Dispatch(TMessage& m) override {
    if (m.Msg == WM_APP + 9) throw Exception("from a handler");
    TForm::Dispatch(m);
  }
};

TEST(Forms, ExceptionInWindowProcedureIsRaisedByTheMessageLoop) {
  TThrowing form(nullptr);
  PostMessageA(form.Handle(), WM_APP + 9, 0, 0);
  try {
    Application->ProcessMessages();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "from a handler");
  }
}

TEST(Forms, ApplicationTitleAndScreen) {
  Application->SetTitle("QMX Loader");
  EXPECT_EQ(Application->Title(), "QMX Loader");
  EXPECT_EQ(Screen->Width(), GetSystemMetrics(SM_CXSCREEN));
  HDC dc = GetDC(nullptr);
  EXPECT_EQ(Screen->PixelsPerInch(), GetDeviceCaps(dc, LOGPIXELSY));
  ReleaseDC(nullptr, dc);
}

}  // namespace
