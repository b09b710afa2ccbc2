// Close requests that reach the loader's window while the start-up runs (a real Alt+F4 and a
// posted WM_CLOSE) are ignored: the start-up goes on, and a failure after them is still shown
// in the error dialog until the user answers it.
#include <gtest/gtest.h>

#include "QmxKeys.h"
#include "Stage.h"
#include "StartedProcess.h"

namespace qmx::e2e {
namespace {

struct MainWindowSearch {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK FindMainWindow(HWND wnd, LPARAM param) {
  auto* search = reinterpret_cast<MainWindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  char cls[64] = {};
  GetClassNameA(wnd, cls, sizeof cls);
  if (pid != search->pid || !IsWindowVisible(wnd) || lstrcmpA(cls, "QmxTMainForm") != 0) return TRUE;
  search->found = wnd;
  return FALSE;
}

HWND MainWindowOf(DWORD pid) {
  MainWindowSearch search{pid};
  EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void PressAltF4() {
  INPUT in[4]{};
  for (auto& i : in) i.type = INPUT_KEYBOARD;
  in[0].ki.wVk = VK_MENU;
  in[1].ki.wVk = VK_F4;
  in[2].ki.wVk = VK_F4;
  in[2].ki.dwFlags = KEYEVENTF_KEYUP;
  in[3].ki.wVk = VK_MENU;
  in[3].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(4, in, sizeof(INPUT));
}

TEST(CloseRequests, AreIgnoredWhileTheStartUpRuns) {
  Stage stage;
  // Large stored copies keep the start-up busy after its window appears; the launch then fails
  // (no QMX.EXE), so the start-up ends in its error dialog.
  const std::string big(24u << 20, 'q');
  stage.PutStoredCopy("MTQ", big);
  stage.PutStoredCopy("MTZ", big);
  stage.RemoveApplication();

  StartedProcess loader(stage.StartLoader());
  HWND main = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (main = MainWindowOf(loader.Id())) != nullptr || loader.Ended(0); }, 30000));
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(FindDialogOf(loader.Id()), nullptr) << "the start-up was over before the close requests";
  if (GetForegroundWindow() != main) SetForegroundWindow(main);
  PressAltF4();
  PostMessageA(main, WM_CLOSE, 0, 0);

  HWND button = nullptr;
  const HWND dialog = WaitForDialogOrEnd(loader, 60000, &button);
  ASSERT_NE(dialog, nullptr) << "the loader ended without showing its failure";
  // The dialog stays until it is answered, with the loader's window behind it.
  Sleep(1500);
  EXPECT_TRUE(IsWindow(dialog) && IsWindowVisible(dialog)) << "the error dialog was cancelled";
  EXPECT_TRUE(IsWindowVisible(main));
  EXPECT_FALSE(loader.Ended(0));
  PostMessageA(button, BM_CLICK, 0, 0);
  ASSERT_TRUE(loader.Ended(15000));
  EXPECT_EQ(loader.ExitCode(), 1u);
  // Both working copies were made before the launch failed; they were scrambled before the
  // failure was shown.
  EXPECT_EQ(ReadFileBytes(stage / "QMXMN.MTQ").size(), big.size());
  EXPECT_TRUE(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey) == big);
}

}  // namespace
}  // namespace qmx::e2e
