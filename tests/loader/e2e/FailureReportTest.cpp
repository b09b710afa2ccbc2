// The start-up failure report, end to end: the staged loader fails at each step that can fail,
// shows exactly one error dialog titled "QMX Loader" with one OK button and the failure's
// message, and ends with exit code 0 once the dialog is answered by a mouse click, Enter or
// Escape, leaving the files as the failing step left them.
#include <gtest/gtest.h>

#include <vector>

#include "KX_FolderLock.h"
#include "QmxKeys.h"
#include "ResStrings.h"
#include "Stage.h"
#include "SysUtils.h"
#include "TestTime.h"

namespace qmx::e2e {
namespace {

std::string Data() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += static_cast<char>(i * 13);
  return s;
}

BOOL CALLBACK CollectChild(HWND c, LPARAM lp) {
  reinterpret_cast<std::vector<HWND>*>(lp)->push_back(c);
  return TRUE;
}

std::vector<HWND> ChildrenOf(HWND wnd) {
  std::vector<HWND> list;
  EnumChildWindows(wnd, &CollectChild, reinterpret_cast<LPARAM>(&list));
  return list;
}

std::string TextOf(HWND wnd) {
  char text[256]{};
  GetWindowTextA(wnd, text, sizeof text);
  return text;
}

void Wait(int ms) { PumpMessages(ms); }
void Key(WORD vk) { PressKey(vk); }
void Click(HWND wnd) { ClickWindow(wnd); }

// The pixels of text as the dialog's label draws it: the message font, wrapped at a quarter of
// the screen, on the dialog's face colour. Also gives where the label stands in the dialog.
std::vector<COLORREF> RenderedMessage(const std::string& text, RECT& labelRect) {
  NONCLIENTMETRICSA m{};
  m.cbSize = sizeof m;
  SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0);
  HFONT font = CreateFontIndirectA(&m.lfMessageFont);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ oldFont = SelectObject(dc, font);
  SIZE s{};
  GetTextExtentPoint32A(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &s);
  const int cx = s.cx / 52, cy = s.cy;
  RECT t{0, 0, GetSystemMetrics(SM_CXSCREEN) / 4, 0};
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_CALCRECT | DT_EXPANDTABS | DT_WORDBREAK);
  HBITMAP bmp = CreateCompatibleBitmap(screen, t.right, t.bottom);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
  FillRect(dc, &t, face);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_EXPANDTABS | DT_WORDBREAK);
  std::vector<COLORREF> px;
  for (int y = 0; y < t.bottom; ++y)
    for (int x = 0; x < t.right; ++x) px.push_back(GetPixel(dc, x, y));
  const int left = MulDiv(8, cx, 4) + 32 + MulDiv(10, cx, 4), top = MulDiv(8, cy, 8);
  labelRect = RECT{left, top, left + t.right, top + t.bottom};
  SelectObject(dc, oldBmp);
  SelectObject(dc, oldFont);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  DeleteObject(font);
  return px;
}

enum class Answer { Mouse, Enter, Escape };

struct Seen {
  int dialogs = 0;  // the most dialogs open at one time
  std::string caption;
  std::vector<std::string> children;
  bool textShown = false;
  bool loaderOnScreen = false;
  DWORD exitCode = DWORD(-1);
};

// Runs the loader from the stage's other directory, waits for its dialog, checks it, optionally
// uncovers the loader's window while the dialog is open, answers the dialog and waits for the
// loader to end.
Seen RunFailing(Stage& stage, const std::string& message, Answer answer, bool uncover = false) {
  Seen seen;
  std::string cmd = "\"" + stage / "QmxStart.exe" + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, stage.OtherDir().c_str(), &si, &pi)) {
    ADD_FAILURE() << "cannot start the loader";
    return seen;
  }
  CloseHandle(pi.hThread);
  HWND dialog = nullptr;
  const unsigned long tries = qmxtest::Scaled(300);
  for (unsigned long i = 0; i < tries && dialog == nullptr; ++i) {
    auto dialogs = WindowsOf(pi.dwProcessId, "QmxTMessageForm");
    if (!dialogs.empty()) dialog = dialogs[0];
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
  }
  if (dialog != nullptr) {
    Wait(700);  // time for a second dialog, if there were one
    seen.dialogs = static_cast<int>(WindowsOf(pi.dwProcessId, "QmxTMessageForm").size());
    seen.caption = TextOf(dialog);
    for (HWND c : ChildrenOf(dialog)) seen.children.push_back(TextOf(c));
    RECT label{};
    const auto expected = RenderedMessage(message, label);
    seen.textShown = ClientPixels(dialog, label) == expected;
    auto mains = WindowsOf(pi.dwProcessId, "QmxTMainForm");
    seen.loaderOnScreen = mains.size() == 1;
    if (uncover && mains.size() == 1) {
      // Move the dialog off the loader's window, cover that window with another one and take it
      // away again: the loader repaints its caption and starts nothing.
      SetWindowPos(dialog, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      RECT w{};
      GetWindowRect(mains[0], &w);
      HWND cover = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "", WS_POPUP | WS_VISIBLE, w.left, w.top, w.right - w.left,
                                   w.bottom - w.top, nullptr, nullptr, nullptr, nullptr);
      Wait(300);
      DestroyWindow(cover);
      Wait(700);
      RECT client{};
      GetClientRect(mains[0], &client);
      const auto px = ClientPixels(mains[0], client);
      const COLORREF face = GetSysColor(COLOR_BTNFACE), text = GetSysColor(COLOR_WINDOWTEXT);
      int faces = 0, texts = 0;
      for (COLORREF c : px) {
        faces += c == face;
        texts += c == text;
      }
      EXPECT_GT(faces, static_cast<int>(px.size()) / 2) << "the loader's window was not repainted";
      EXPECT_GT(texts, 50) << "the caption was not redrawn";
      EXPECT_EQ(WindowsOf(pi.dwProcessId, "QmxTMessageForm").size(), 1u);
    }
    SetForegroundWindow(dialog);
    Wait(200);
    switch (answer) {
      case Answer::Mouse: {
        auto children = ChildrenOf(dialog);
        if (!children.empty()) Click(children[0]);
        break;
      }
      case Answer::Enter:
        Key(VK_RETURN);
        break;
      case Answer::Escape:
        Key(VK_ESCAPE);
        break;
    }
  } else {
    ADD_FAILURE() << "no dialog appeared";
  }
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(qmxtest::Scaled(15000))) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the loader did not end after its dialog was answered";
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  GetExitCodeProcess(pi.hProcess, &seen.exitCode);
  CloseHandle(pi.hProcess);
  return seen;
}

void ExpectOneErrorDialog(const Seen& seen) {
  EXPECT_EQ(seen.dialogs, 1);
  EXPECT_EQ(seen.caption, "QMX Loader");
  EXPECT_EQ(seen.children, std::vector<std::string>{"&OK"});
  EXPECT_TRUE(seen.textShown) << "the dialog does not show the expected message";
  EXPECT_TRUE(seen.loaderOnScreen) << "the loader's window is not behind the dialog";
  EXPECT_EQ(seen.exitCode, 1u);
}

TEST(FailureReport, MissingFirstStoredCopyAnsweredWithTheMouse) {
  Stage stage;
  stage.PutStoredCopy("MTZ", kTextData);
  Seen seen = RunFailing(stage, "Cannot open file " + stage / "QMXMAIN.MTQ" + ".", Answer::Mouse, true);
  ExpectOneErrorDialog(seen);
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTQ"));
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTZ"));
  EXPECT_TRUE(stage.Record().empty()) << "the application was started";
}

TEST(FailureReport, MissingSecondStoredCopyAnsweredWithEnter) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  Seen seen = RunFailing(stage, "Cannot open file " + stage / "QMXMAIN.MTZ" + ".", Answer::Enter);
  ExpectOneErrorDialog(seen);
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), Data()));
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTZ"));
  EXPECT_TRUE(stage.Record().empty()) << "the application was started";
}

TEST(FailureReport, MissingApplicationAnsweredWithEscape) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  stage.RemoveApplication();
  Seen seen = RunFailing(stage, "File was not found.", Answer::Escape, true);
  ExpectOneErrorDialog(seen);
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), Data()));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData));
}

TEST(FailureReport, ScrambleOfAHeldWorkingCopyAnsweredWithTheMouse) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  // Held for longer than the loader tries: the failure names the file and the reason, and the
  // other working copy is scrambled all the same. The held one cannot be touched at all.
  stage.Control("append=" + kAppended + "\nhold=MTQ\nhold_ms=16000\n");
  Seen seen = RunFailing(stage, "Cannot open file " + stage / "QMXMN.MTQ" + ": another program is using the file.",
                         Answer::Mouse);
  ExpectOneErrorDialog(seen);
  ASSERT_EQ(stage.Record().at("holding"), "yes");
  ASSERT_TRUE(stage.WaitUntilFree(stage / "QMXMN.MTQ", 15000));
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTQ"), Data() + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData + kAppended));
}

}  // namespace
}  // namespace qmx::e2e

namespace qmx::e2e {
namespace {

// The text as the dialog's label must receive it to show it exactly as written: an "&" doubled,
// since a single one would be taken for an accelerator mark.
std::string ShownLiterally(const std::string& text) {
  std::string shown;
  for (const char c : text) shown += c == '&' ? std::string("&&") : std::string(1, c);
  return shown;
}

TEST(FailureReport, AFolderNameWithAnAmpersandIsShownAsWritten) {
  Stage stage("R&D app");
  stage.PutStoredCopy("MTZ", kTextData);
  Seen seen = RunFailing(stage, ShownLiterally("Cannot open file " + stage / "QMXMAIN.MTQ" + "."), Answer::Enter);
  ExpectOneErrorDialog(seen);
}

TEST(FailureReport, AnApplicationThatIsNoProgramGetsTheSystemsText) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  WriteFileBytes(stage / "QMX.EXE", "this is text, not a program\r\n");
  // The system refuses it with a code the launcher's own table calls "No error" (193 on Windows
  // and under Wine); the dialog shows the system's text for it, naming the program.
  const int code = ERROR_BAD_EXE_FORMAT;
  std::string system = SysErrorMessage(code);
  const size_t insert = system.find("%1");
  if (insert != std::string::npos) system.replace(insert, 2, stage / "QMX.EXE");
  while (!system.empty() && system.back() == '.') system.pop_back();
  const std::string message = system + " (system error " + std::to_string(code) + ").";
  Seen seen = RunFailing(stage, message, Answer::Escape);
  ExpectOneErrorDialog(seen);
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), Data()));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData));
}

// A journal that the upgrade did not write (it writes each one whole, through another name) can
// be neither finished nor rolled back: the loader starts nothing and touches no file. (A stopped
// upgrade's own journal is finished at the start: Startup.AStoppedUpgradeIsFinishedBeforeQmxRuns.)
// An upgrade at work holds the folder's lock as a loader does, and is seen as one already running.
TEST(FailureReport, ADamagedUpgradeJournalStartsNothing) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  WriteFileBytes(stage / "QMXUPGRD.JNL", "journal");
  // The dialog ends the text with a full stop.
  const std::string text = Format(LoadResString(TResString::SUpgradeJournalDamaged), std::string("QMXUPGRD.JNL")) + ".";
  Seen seen = RunFailing(stage, text, Answer::Enter);
  ExpectOneErrorDialog(seen);
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTQ"));
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTZ"));
  EXPECT_TRUE(stage.Record().empty()) << "the application was started";

  std::string folder = stage.AppDir();
  const auto upgrade = TKX_FolderLock::TryAcquire(folder);
  ASSERT_NE(upgrade, nullptr);
  seen = RunFailing(stage,
                    "QMX Loader is already running from this folder. Wait until QMX has ended, then start it again.",
                    Answer::Enter);
  ExpectOneErrorDialog(seen);
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTQ"));
  EXPECT_TRUE(stage.Record().empty()) << "the application was started";
}

}  // namespace
}  // namespace qmx::e2e
