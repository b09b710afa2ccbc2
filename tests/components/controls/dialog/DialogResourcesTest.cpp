// A message dialog gives back everything it took: after it has been answered and freed, the
// process holds as many handles, GDI and USER objects and windows as before.
#include <gtest/gtest.h>

#include "DialogTestSupport.h"
#include "ProcessResources.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// Shows the failure report's dialog and answers it with a click on OK.
void ShowAndAnswer(const std::string& message) {
  DialogDriver::Drive(
      [](TMessageForm& form, int tick) {
        if (tick != 3) return;
        if (TKX_Button* ok = ButtonCaptioned(form, "&OK")) ClickWindow(ok->Handle());
      },
      [&] {
        ShowError(nullptr, message);
        return 0;
      });
}

TEST(DialogResources, AnAnsweredDialogLeavesNothingBehind) {
  Application->SetTitle("QMX Loader");
  // The first dialog loads what the process keeps for good (system icons, the message font's
  // cache); only what a further one leaves counts.
  ShowAndAnswer("Cannot open file C:\\QMX\\QMXMAIN.MTQ");
  const ProcessResources before = ProcessResources::Now();
  for (int i = 0; i < 3; ++i) ShowAndAnswer("Cannot open file C:\\QMX\\QMXMAIN.MTZ, attempt " + std::to_string(i));
  EXPECT_EQ(DialogDriver::DialogsSeen(), 4);
  EXPECT_EQ(ProcessResources::Now(), before);
}

}  // namespace
