// Application->Terminate while a message dialog is open: in a test program of its own, since
// the application stays terminated afterwards.
#include <gtest/gtest.h>

#include "DialogTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// A modal form that opens the message dialog from its own handler, so that the dialog's loop
// runs inside the form's.
constexpr UINT kOpenDialog = WM_APP + 3;
class TOuterForm : public TForm {
 public:
  using TForm::TForm;
  TModalResult DialogResult = -1;
  void Dispatch(TMessage& m) override {
    if (m.Msg == kOpenDialog) {
      DialogResult = MessageDialog("Terminated while open", dkInformation, DialogButtons(dbYes, dbNo), nullptr);
      return;
    }
    TForm::Dispatch(m);
  }
};

TEST(MessageDialogTerminate, EndsTheDialogAndTheLoopAroundIt) {
  Application->SetTitle("Dialog Terminate Test");
  const int components = Application->ComponentCount();
  TOuterForm outer(nullptr);
  outer.SetBounds(10, 10, 200, 100);
  PostMessageA(outer.Handle(), kOpenDialog, 0, 0);
  TModalResult outerResult = DialogDriver::Drive(
      [](TMessageForm&, int tick) {
        if (tick == 3) Application->Terminate();
      },
      [&] { return outer.ShowModal(); });
  EXPECT_EQ(DialogDriver::DialogsSeen(), 1);
  EXPECT_EQ(outer.DialogResult, mrCancel);  // ended by the termination, not by the test's time limit
  EXPECT_EQ(outerResult, mrCancel);
  EXPECT_EQ(OpenDialog(), nullptr);
  EXPECT_EQ(Application->ComponentCount(), components);
  EXPECT_TRUE(Application->Terminated());
}

}  // namespace
