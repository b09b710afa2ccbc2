// MessageDialog and ShowError shown modally and answered with real input: the mouse, Enter,
// accelerators and the release of Escape; the completion of the text.
#include <gtest/gtest.h>

#include "DialogTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

const char* const kTitle = "Dialog Result Test";

TEST(CompleteDialogText, TrimsAndEndsTheSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cannot open file C:\\QMX\\QMXMAIN.MTQ", "Cannot open file C:\\QMX\\QMXMAIN.MTQ."},
      {"Done.", "Done."},
      {"Stop!", "Stop!"},
      {"Really?", "Really?"},
      {"  \t\r\nNo punctuation \x01 \r\n", "No punctuation."},
      {"Ends in a blank ", "Ends in a blank."},
      {"(a remark)", "(a remark)."},
      {"(stop!)", "(stop!)"},
      {"(a sentence.)", "(a sentence.)"},
      {"(a question?)", "(a question?)."},
      {")", ")."},
      {"x", "x."},
      {"Mid. text: stays, as it is", "Mid. text: stays, as it is."},
      // Nothing left after trimming: the dialog shows no text rather than a lone full stop.
      {"", ""},
      {" \t\r\n", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CompleteDialogText(in), out) << '"' << in << '"';
}

enum class Press { Mouse, Enter, Accelerator, Escape };

struct ResultCase {
  const char* name;
  TDialogButtons buttons;
  TModalResult yes, no, ok;  // what each button gives; 0 where the button is missing
  TModalResult enter;        // what Enter gives; 0 when it must not end the dialog
};

const ResultCase kResultCases[] = {
    {"Yes", DialogButtons(dbYes), mrYes, 0, 0, mrYes},
    {"No", DialogButtons(dbNo), 0, mrCancel, 0, mrCancel},
    {"OK", DialogButtons(dbOK), 0, 0, mrCancel, mrCancel},
    {"YesNo", DialogButtons(dbYes, dbNo), mrYes, mrCancel, 0, mrYes},
    {"YesOK", DialogButtons(dbYes, dbOK), mrYes, 0, mrCancel, mrCancel},
    {"NoOK", DialogButtons(dbNo, dbOK), 0, mrCancel, mrOK, mrOK},
    {"YesNoOK", DialogButtons(dbYes, dbNo, dbOK), mrYes, mrCancel, mrOK, mrOK},
    {"None", DialogButtons(), 0, 0, 0, 0},
};

class DialogResults : public testing::TestWithParam<ResultCase> {
 protected:
  void SetUp() override { Application->SetTitle(kTitle); }

  // Shows the dialog and answers it once by press (on the button captioned caption).
  TModalResult Answer(Press press, const char* caption = nullptr, WORD key = 0) {
    bool escapeDownClosed = false;
    TModalResult r = DialogDriver::Drive(
        [&](TMessageForm& form, int tick) {
          switch (press) {
            case Press::Mouse:
              if (tick == 3) ClickWindow(ButtonCaptioned(form, caption)->Handle());
              break;
            case Press::Enter:
              if (tick == 3) {
                SendKey(VK_RETURN, false);
                SendKey(VK_RETURN, true);
              }
              break;
            case Press::Accelerator:
              if (tick == 3) {
                SendKey(key, false);
                SendKey(key, true);
              }
              break;
            case Press::Escape:
              // Pressing Escape does not end the dialog; releasing it does.
              if (tick == 3) SendKey(VK_ESCAPE, false);
              if (tick == 10) {
                escapeDownClosed = form.ModalResult() != mrNone;
                SendKey(VK_ESCAPE, true);
              }
              break;
          }
        },
        [&] { return MessageDialog("Answer me", dkQuestion, GetParam().buttons, nullptr); });
    EXPECT_FALSE(escapeDownClosed);
    return r;
  }
};

TEST_P(DialogResults, EveryWayOfAnswering) {
  const ResultCase& c = GetParam();
  const struct {
    TDialogButton button;
    const char* caption;
    WORD key;
    TModalResult result;
  } buttons[] = {{dbYes, "&Yes", 'Y', c.yes}, {dbNo, "&No", 'N', c.no}, {dbOK, "&OK", 'O', c.ok}};
  for (const auto& b : buttons) {
    if (!HasButton(c.buttons, b.button)) continue;
    EXPECT_EQ(Answer(Press::Mouse, b.caption), b.result) << "click on " << b.caption;
    EXPECT_EQ(Answer(Press::Accelerator, nullptr, b.key), b.result) << "accelerator of " << b.caption;
  }
  if (c.enter != 0) {
    EXPECT_EQ(Answer(Press::Enter), c.enter) << "Enter";
  }
  EXPECT_EQ(Answer(Press::Escape), mrCancel) << "Escape";
  EXPECT_EQ(OpenDialog(), nullptr);  // freed, not only hidden
}

INSTANTIATE_TEST_SUITE_P(Sets, DialogResults, testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Enter on a dialog without buttons changes nothing; Escape still ends it.
TEST(DialogResultsNoButtons, EnterDoesNotEndIt) {
  Application->SetTitle(kTitle);
  bool openAfterEnter = false;
  TModalResult r = DialogDriver::Drive(
      [&](TMessageForm& form, int tick) {
        if (tick == 3) {
          SendKey(VK_RETURN, false);
          SendKey(VK_RETURN, true);
        }
        if (tick == 12) {
          openAfterEnter = form.ModalResult() == mrNone;
          SendKey(VK_ESCAPE, false);
          SendKey(VK_ESCAPE, true);
        }
      },
      [&] { return MessageDialog("Nothing to press", dkInformation, DialogButtons(), nullptr); });
  EXPECT_TRUE(openAfterEnter);
  EXPECT_EQ(r, mrCancel);
}

// The failure report's dialog: the completed text, one OK button that has the focus, centred on
// the screen, the application's title; OK and Escape both give mrCancel.
TEST(ShowError, WithoutOwnerCentredOnTheScreenWithOneOKButton) {
  Application->SetTitle("QMX Loader");
  const std::string message = "Cannot open file C:\\Program Files\\QMX\\QMXMAIN.MTQ";
  int dialogs = 0;
  std::string labelText, caption;
  std::vector<std::string> buttons;
  bool okFocused = false;
  RECT window{};
  DialogDriver::Drive(
      [&](TMessageForm& form, int tick) {
        if (tick != 3) return;
        ++dialogs;
        auto labels = ControlsOf<TKX_Label>(form);
        if (labels.size() == 1) labelText = labels[0]->Caption();
        char text[64]{};
        GetWindowTextA(form.Handle(), text, sizeof text);
        caption = text;
        for (auto* b : ControlsOf<TKX_Button>(form)) buttons.push_back(b->Caption());
        TKX_Button* ok = ButtonCaptioned(form, "&OK");
        okFocused = ok != nullptr && GetFocus() == ok->Handle();
        GetWindowRect(form.Handle(), &window);
        if (ok != nullptr) ClickWindow(ok->Handle());
      },
      [&] {
        ShowError(nullptr, message);
        return 0;
      });
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(labelText, message + ".");
  EXPECT_EQ(caption, "QMX Loader");
  EXPECT_EQ(buttons, std::vector<std::string>{"&OK"});
  EXPECT_TRUE(okFocused);
  const int w = window.right - window.left, h = window.bottom - window.top;
  EXPECT_EQ(window.left, GetSystemMetrics(SM_CXSCREEN) / 2 - w / 2);
  EXPECT_EQ(window.top, GetSystemMetrics(SM_CYSCREEN) / 2 - h / 2);
  EXPECT_EQ(OpenDialog(), nullptr);
}

// While the dialog is open, the application's other windows take no input.
TEST(MessageDialog, OtherWindowsWaitWhileItIsOpen) {
  Application->SetTitle(kTitle);
  TForm other(nullptr);
  other.SetBounds(10, 10, 200, 100);
  other.Show();
  Pump();
  bool otherEnabled = true;
  DialogDriver::Drive(
      [&](TMessageForm&, int tick) {
        if (tick == 3) {
          otherEnabled = IsWindowEnabled(other.Handle()) != 0;
          SendKey(VK_ESCAPE, false);
          SendKey(VK_ESCAPE, true);
        }
      },
      [&] { return MessageDialog("Wait", dkInformation, DialogButtons(dbOK), nullptr); });
  EXPECT_FALSE(otherEnabled);
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
}

}  // namespace
