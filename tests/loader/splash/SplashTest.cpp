#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "MainForm.h"
#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// The resolution the prefix was set up with (QMX_DPI of the test launcher), 96 by default.
int PrefixDpi() {
  const char* v = std::getenv("QMX_DPI");
  return v != nullptr ? std::atoi(v) : 96;
}

// Creates the main form as the loader does.
class Splash : public ::testing::Test {
protected:
  void SetUp() override {
    FirstPaint = true;
    Application->SetTitle("QMX Loader");
    Application->CreateForm(MainForm);
    ASSERT_NE(MainForm, nullptr);
  }
  void TearDown() override { FreeAndNil(MainForm); }
};

TEST_F(Splash, WindowAsStoredScaledToTheScreen) {
  const int M = Screen->PixelsPerInch();
  EXPECT_EQ(M, PrefixDpi());
  EXPECT_EQ(Application->MainForm(), MainForm);
  HWND wnd = MainForm->Handle();
  EXPECT_TRUE(IsWindowVisible(wnd));
  char title[64]{};
  GetWindowTextA(wnd, title, sizeof title);
  EXPECT_STREQ(title, "QMX Loader");

  // A fixed dialog frame with a title bar but no system menu and no title-bar buttons.
  LONG_PTR style = GetWindowLongPtrA(wnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_FALSE(style & (WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_TRUE(GetWindowLongPtrA(wnd, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);

  // 205 x 43 at 96 pixels per inch, in proportion at other resolutions; centred.
  RECT c{}, w{};
  GetClientRect(wnd, &c);
  GetWindowRect(wnd, &w);
  EXPECT_EQ(c.right, MulDiv(205, M, 96));
  EXPECT_EQ(c.bottom, MulDiv(43, M, 96));
  EXPECT_NEAR((w.left + w.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((w.top + w.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  EXPECT_EQ(MainForm->Font()->Height(), MulDiv(-11, M, 96));
  EXPECT_EQ(MainForm->PixelsPerInch(), M);

  // The bold caption at its stored place, sized to its text.
  TKX_Label* label = MainForm->LoadingQMX;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Parent(), MainForm);
  EXPECT_EQ(label->Caption(), "Loading QMX....");
  EXPECT_EQ(label->Font()->Name(), "MS Sans Serif");
  EXPECT_EQ(label->Font()->Height(), MulDiv(-24, M, 96));
  EXPECT_EQ(label->Font()->Style(), FontStyle(fsBold));
  EXPECT_TRUE(label->AutoSize());
  EXPECT_FALSE(label->Transparent());
  EXPECT_FALSE(label->ShowFocus());
  HFONT font = MakeFont("MS Sans Serif", MulDiv(-24, M, 96), true);
  RECT r = MeasureText("Loading QMX....", font, DT_EXPANDTABS);
  EXPECT_EQ(label->BoundsRect(), Bounds(MulDiv(16, M, 96), MulDiv(8, M, 96), r.right, r.bottom));
  DeleteObject(font);
  // The caption lies inside the client area, with room to spare on the right as designed (a
  // wider stand-in for a missing font runs past the window's edge).
  EXPECT_LT(label->Left() + label->Width(), c.right);
  EXPECT_LE(label->Top() + label->Height(), c.bottom);
}

TEST_F(Splash, CaptionIsOnScreenAfterThePaint) {
  FirstPaint = false;  // paint only, start nothing
  Pump(200);
  HWND wnd = MainForm->Handle();
  UpdateWindow(wnd);
  TRect b = MainForm->LoadingQMX->BoundsRect();
  COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
  int textPixels = 0;
  for (int y = b.Top; y < b.Bottom; ++y)
    for (int x = b.Left; x < b.Right; ++x) textPixels += ClientPixel(wnd, x, y) == text;
  EXPECT_GT(textPixels, 50);
}

// Closes every error dialog that appears, counting them. It runs from the dialog's own modal
// loop, as a thread timer's callback.
int gErrorDialogs = 0;
HWND gLastDialog = nullptr;
VOID CALLBACK CloseErrorDialog(HWND, UINT, UINT_PTR, DWORD) {
  HWND dialog = FindWindowA("QmxTMessageForm", nullptr);
  if (dialog != nullptr && IsWindowVisible(dialog) && dialog != gLastDialog) {
    ++gErrorDialogs;
    gLastDialog = dialog;
    PostMessageA(dialog, WM_CLOSE, 0, 0);
  }
}

// Runs last of its suite: the start-up that the first paint starts fails here (there are no
// stored copies next to the test program), reports its failure in one error dialog and
// terminates the application.
TEST_F(Splash, FirstPaintRunsTheStartupOnceHoweverManyPaintsArrive) {
  UINT_PTR timer = SetTimer(nullptr, 0, 100, CloseErrorDialog);
  struct Entry {
    int depth;
    bool firstAtEntry, firstAfter, terminatedAfter;
  };
  std::vector<Entry> entries;
  int depth = 0;
  HWND wnd = MainForm->Handle();
  ASSERT_FALSE(Application->Terminated());
  MainForm->OnPaint = TNotifyEvent([&](TObject* sender) {
    ++depth;
    // The first paint finds another one waiting when it lets the queue through.
    if (entries.empty() && depth == 1) InvalidateRect(wnd, nullptr, TRUE);
    bool first = FirstPaint;
    size_t index = entries.size();
    entries.push_back({depth, first, false, false});
    MainForm->FormPaint(sender);
    entries[index].firstAfter = FirstPaint;
    entries[index].terminatedAfter = Application->Terminated();
    --depth;
  });
  DWORD end = GetTickCount() + 10000;
  while (!Application->Terminated() && static_cast<LONG>(end - GetTickCount()) > 0) Pump(50);
  ASSERT_GE(entries.size(), 2u);
  // The inner paint, handled inside the first one, found FirstPaint still set and ran the
  // start-up, which ended in the application's termination.
  EXPECT_EQ(entries[1].depth, 2);
  EXPECT_TRUE(entries[1].firstAtEntry);
  EXPECT_FALSE(entries[1].firstAfter);
  EXPECT_TRUE(entries[1].terminatedAfter);
  EXPECT_FALSE(FirstPaint);
  for (int i = 0; i < 3; ++i) {
    InvalidateRect(wnd, nullptr, TRUE);
    UpdateWindow(wnd);
  }
  Pump(300);
  KillTimer(nullptr, timer);
  EXPECT_EQ(gErrorDialogs, 1);
  ASSERT_GE(entries.size(), 5u);
  // Every later paint, also those handled while the error dialog was open, found it cleared
  // and only repainted.
  for (size_t i = 2; i < entries.size(); ++i) EXPECT_FALSE(entries[i].firstAtEntry) << i;
}

// The program shows its window; without stored copies next to it the start-up fails and shows
// its error dialog, which is closed here; the loader then ends with the exit code of a failed
// start-up.
TEST(Loader, ShowsItsWindowAndEndsWithTheFailedStartExitCode) {
  std::string exe = QMX_START_EXE;
  std::replace(exe.begin(), exe.end(), '/', '\\');
  if (exe[0] == '\\') exe = "Z:" + exe;
  std::string cmd = "\"" + exe + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) << exe;
  bool sawWindow = false;
  DWORD end = GetTickCount() + 30000;
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT && static_cast<LONG>(end - GetTickCount()) > 0) {
    if (FindWindowA("QmxTMainForm", "QMX Loader") != nullptr) sawWindow = true;
    if (HWND dialog = FindWindowA("QmxTMessageForm", nullptr)) PostMessageA(dialog, WM_CLOSE, 0, 0);
  }
  DWORD code = 99;
  bool ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(pi.hProcess, 99);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sawWindow);
  EXPECT_EQ(code, static_cast<DWORD>(StartupFailedExitCode));
}

}  // namespace

namespace {

// The loader's manifest asks for common controls 6 and system DPI awareness, and for no execution
// level: a 32-bit program without one gets the same file virtualisation as QMX.EXE beside it,
// so that both read and write their files in the user's VirtualStore under Program Files.
TEST(Loader, ManifestRequestsNoExecutionLevel) {
  std::string exe = QMX_START_EXE;
  std::replace(exe.begin(), exe.end(), '/', '\\');
  if (exe[0] == '\\') exe = "Z:" + exe;
  const HMODULE module = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << exe;
  const HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = LoadResource(module, found);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
  FreeLibrary(module);
  EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
  EXPECT_EQ(manifest.find("trustInfo"), std::string::npos);
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(manifest.find("<dpiAware"), std::string::npos);
}

}  // namespace
