// QmxUpgrade.exe end to end under Wine. A demo installation is staged at version 1 (the loader,
// the stand-in application as QMX.EXE, stored copies, a read-me, a help file); version 2 has
// another QMX.EXE (the argument-recording fixture), a changed stored copy, one file added and
// the read-me removed. The package between them is made with the engine's writer and signed with
// the demo key. The program is started with the package as a user's drop would start it, its
// window is found and driven with real clicks and key presses, and the folder is compared byte
// for byte afterwards; the loader then runs the new version.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KX_Dialog.h"
#include "KX_Upgrade.h"
#include "PackageSigner.h"
#include "QmxKeys.h"
#include "Stage.h"
#include "TestFiles.h"
#include "TestTime.h"

namespace fs = std::filesystem;

namespace qmx::e2e {
namespace {

std::string TestDirectory() {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  const std::string path(buf, n);
  return path.substr(0, path.find_last_of('\\') + 1);
}

std::string Utf8(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::string ReadPath(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WritePath(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file below root, by relative name with "/" separators, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      const auto name = fs::relative(e.path(), root).generic_u8string();
      files[std::string(name.begin(), name.end())] = ReadPath(e.path());
    }
  return files;
}

testing::AssertionResult SameTree(const fs::path& actual, const std::map<std::string, std::string>& expected) {
  const auto found = Tree(actual);
  if (found == expected) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  for (const auto& [name, bytes] : expected) {
    const auto it = found.find(name);
    if (it == found.end())
      failure << "missing: " << name << "; ";
    else if (it->second != bytes)
      failure << "differs: " << name << "; ";
  }
  for (const auto& [name, bytes] : found)
    if (!expected.count(name)) failure << "left over: " << name << "; ";
  return failure;
}

std::string Sample(int size, int seed) {
  std::string s;
  for (int i = 0; i < size; ++i) s += static_cast<char>((i * seed) ^ (i >> 7));
  return s;
}
const std::string kOldMtq = Sample(20000, 13);
std::string NewMtq() {
  std::string s = kOldMtq;
  s.replace(5000, 100, std::string(100, 'v'));
  return s + "version 2";
}

// ---------------------------------------------------------------------------------------------
// Windows of another process, and real input.

HWND WindowOf(DWORD pid, const char* cls) {
  const std::vector<HWND> found = WindowsOf(pid, cls);
  return found.empty() ? nullptr : found[0];
}

std::string TextOf(HWND wnd) {
  char text[256]{};
  GetWindowTextA(wnd, text, sizeof text);
  return text;
}

struct ChildSearch {
  std::string text;
  HWND found = nullptr;
};

BOOL CALLBACK FindChildByText(HWND c, LPARAM lp) {
  auto* s = reinterpret_cast<ChildSearch*>(lp);
  if (TextOf(c) == s->text) {
    s->found = c;
    return FALSE;
  }
  return TRUE;
}

HWND ChildWithText(HWND parent, const std::string& text) {
  ChildSearch s{text};
  EnumChildWindows(parent, &FindChildByText, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

void Pump(int ms) { PumpMessages(ms); }

// Waits until found() gives a window, or the process ends, or the limit passes.
template <class F>
HWND WaitFor(HANDLE process, F found, unsigned long ms = 30000) {
  const unsigned long tries = qmxtest::Scaled(ms) / 50;
  for (unsigned long i = 0; i < tries; ++i) {
    if (HWND w = found()) return w;
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return found();
  }
  return nullptr;
}

void Key(WORD vk) { PressKey(vk); }

// The upgrade window is brought to the front first: the click must reach it, not the desktop.
void Click(HWND wnd) {
  SetForegroundWindow(GetAncestor(wnd, GA_ROOT));
  Pump(200);
  ClickWindow(wnd);
}

// Text drawn as a label draws it (DrawText, word-wrapped, on the button face colour) into a
// rectangle of the given size; with measure, the rectangle is first measured within its width.
std::vector<COLORREF> Rendered(const std::string& text, HFONT font, RECT& r, bool measure) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ oldFont = SelectObject(dc, font);
  const UINT flags = DT_EXPANDTABS | DT_WORDBREAK;
  if (measure) DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags | DT_CALCRECT);
  HBITMAP bmp = CreateCompatibleBitmap(screen, r.right, r.bottom);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
  std::vector<COLORREF> px;
  for (int y = 0; y < r.bottom; ++y)
    for (int x = 0; x < r.right; ++x) px.push_back(GetPixel(dc, x, y));
  SelectObject(dc, oldBmp);
  SelectObject(dc, oldFont);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return px;
}

// Whether the message dialog shows text (as the dialog lays it out: the message font, wrapped at
// a quarter of the screen, beside the icon).
bool DialogShows(HWND dialog, const std::string& text) {
  NONCLIENTMETRICSA m{};
  m.cbSize = sizeof m;
  SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0);
  HFONT font = CreateFontIndirectA(&m.lfMessageFont);
  HDC screen = GetDC(nullptr);
  HGDIOBJ old = SelectObject(screen, font);
  SIZE s{};
  GetTextExtentPoint32A(screen, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &s);
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
  RECT r{0, 0, GetSystemMetrics(SM_CXSCREEN) / 4, 0};
  const auto expected = Rendered(text, font, r, true);
  DeleteObject(font);
  const int cx = s.cx / 52, cy = s.cy;
  const int left = MulDiv(8, cx, 4) + 32 + MulDiv(10, cx, 4), top = MulDiv(8, cy, 8);
  return ClientPixels(dialog, RECT{left, top, left + r.right, top + r.bottom}) == expected;
}

// ---------------------------------------------------------------------------------------------

// The two versions of the demo installation and the package between them.
class UpgradeWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Version 1, in the stage's folder.
    stage.PutStoredCopy("MTQ", kOldMtq);
    stage.PutStoredCopy("MTZ", kTextData);
    WritePath(App() / "README.TXT", "QMX 1.0: read me first\r\n");
    WritePath(App() / "help" / "using qmx.txt", "Press F1 for help.\r\n");
    // Version 2, beside it.
    for (const auto& [name, bytes] : Tree(App())) WritePath(New() / fs::u8path(name), bytes);
    CopyFileA((TestDirectory() + "qmx_argdump.exe").c_str(), (New() / "QMX.EXE").string().c_str(), FALSE);
    WritePath(New() / "QMXMAIN.MTQ", Crypt(NewMtq(), keys::StoredCopyKey));
    fs::remove(New() / "README.TXT");
    WritePath(New() / "help" / u8"what's new \u03A9.txt", "QMX 2.0 is here.\r\n");
  }

  fs::path App() const { return fs::path(stage.AppDir()); }
  fs::path New() const { return temp.Path() / "version 2"; }
  fs::path PackageFile(const std::string& name = "upgrade to 2.0.qmxpkg") const { return temp.Path() / name; }

  void MakePackage(const fs::path& package) {
    qmxtest::DemoSigner signer(TestDirectory() + "demo-upgrade-private.pem");
    TUpgradePackageMaker maker;
    maker.FromVersion = "1.0";
    maker.ToVersion = "2.0";
    maker.KeyId = kx_upgrade::KeyIdOf(signer.PublicKey());
    maker.Signer = [&](const TSha256Digest& digest) { return signer.Sign(digest); };
    maker.Make(Utf8(App()), Utf8(New()), Utf8(package));
  }

  // QmxUpgrade.exe is shipped beside the loader.
  void ShipUpgradeProgram() {
    ASSERT_TRUE(CopyFileA((TestDirectory() + "QmxUpgrade.exe").c_str(), (stage / "QmxUpgrade.exe").c_str(), FALSE));
  }

  // The folder as it must be: a version's files and the upgrade program.
  std::map<std::string, std::string> Expected(const fs::path& version) const {
    auto files = Tree(version);
    files["QmxUpgrade.exe"] = ReadFileBytes(TestDirectory() + "QmxUpgrade.exe");
    return files;
  }

  // Starts QmxUpgrade.exe from the stage's other folder, with the package (none when empty) as
  // its one argument; the command line is UTF-16.
  PROCESS_INFORMATION Start(const fs::path& package) {
    std::wstring cmd = L"\"" + fs::path(stage / "QmxUpgrade.exe").wstring() + L"\"";
    if (!package.empty()) cmd += L" \"" + package.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = fs::path(stage.OtherDir()).wstring();
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi))
      ADD_FAILURE() << "cannot start QmxUpgrade.exe, error " << GetLastError();
    if (pi.hThread != nullptr) CloseHandle(pi.hThread);
    return pi;
  }

  // Waits for the program's end after its window was closed; its exit code.
  DWORD Finish(PROCESS_INFORMATION& pi) {
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(qmxtest::Scaled(15000))) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "QmxUpgrade.exe did not end";
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
  }

  // Waits for the program's message dialog, checks that it shows text, answers it with Enter and
  // waits until it has gone.
  void AnswerDialog(const PROCESS_INFORMATION& pi, const std::string& text) {
    HWND dialog = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTMessageForm"); });
    ASSERT_NE(dialog, nullptr) << "no message dialog appeared";
    Pump(500);
    EXPECT_EQ(TextOf(dialog), "QMX Upgrade");
    EXPECT_TRUE(DialogShows(dialog, text)) << "the dialog does not show: " << text;
    SetForegroundWindow(dialog);
    Pump(200);
    Key(VK_RETURN);
    EXPECT_NE(WaitFor(
                  pi.hProcess, [&] { return IsWindow(dialog) ? nullptr : HWND(1); }, 10000),
              nullptr)
        << "the dialog stayed open after Enter";
  }

  Stage stage;
  qmxtest::TempDir temp;
};

TEST_F(UpgradeWindow, UpgradesTheDemoInstallationAndTheLoaderThenRunsTheNewVersion) {
  // A package named outside the ANSI code page reaches the program through its UTF-16 command
  // line. The window shows such characters as "?" (its texts are ANSI), so the documentation's
  // picture takes a plain name.
  const bool shot = std::getenv("QMX_UPGRADE_SHOT") != nullptr;
  const fs::path package = temp.Path() / (shot ? u8"QMX 2.0 upgrade.qmxpkg" : u8"upgrade to 2.0 \u03A9.qmxpkg");
  MakePackage(package);
  ShipUpgradeProgram();
  const auto before = Expected(App());
  PROCESS_INFORMATION pi = Start(package);
  ASSERT_NE(pi.hProcess, nullptr);
  HWND form = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTUpgradeForm"); });
  ASSERT_NE(form, nullptr) << "no upgrade window appeared";
  EXPECT_EQ(TextOf(form), "QMX Upgrade");
  HWND upgrade = WaitFor(pi.hProcess, [&] {
    HWND b = ChildWithText(form, "&Upgrade");
    return b != nullptr && IsWindowEnabled(b) ? b : nullptr;
  });
  ASSERT_NE(upgrade, nullptr) << "the Upgrade button was not enabled";
  EXPECT_NE(ChildWithText(form, "Cancel"), nullptr);
  Pump(500);
  EXPECT_TRUE(SameTree(App(), before)) << "the folder changed before Upgrade was pressed";
  // For the window's picture in the documentation (screenshot.sh): the window stays as it is,
  // ready to upgrade, until the picture has been taken and the marker file deleted.
  if (shot) {
    const fs::path marker = std::getenv("QMX_UPGRADE_SHOT");
    WritePath(marker, "");
    for (unsigned long waited = 0; fs::exists(marker) && waited < 60000; waited += 100) Pump(100);
  }

  Click(upgrade);
  AnswerDialog(pi, "QMX was upgraded to 2.0.");
  HWND close = ChildWithText(form, "Close");
  ASSERT_NE(close, nullptr) << "Cancel did not become Close";
  EXPECT_FALSE(IsWindowEnabled(upgrade));
  HWND bar = FindWindowExA(form, nullptr, "QmxTProgressBar", nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_GT(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 0);
  EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), SendMessageA(bar, PBM_GETRANGE, FALSE, 0)) << "progress not full";
  Click(close);
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_TRUE(SameTree(App(), Expected(New())));

  // The loader starts the new QMX.EXE (which records how it was started) on the new stored copy.
  const std::string record = Utf8(temp.Path() / "qmx 2.rec");
  SetEnvironmentVariableA("QMX_ARGDUMP_OUT", record.c_str());
  EXPECT_EQ(stage.RunLoader(), 0u);
  SetEnvironmentVariableA("QMX_ARGDUMP_OUT", nullptr);
  EXPECT_TRUE(FileExists(record)) << "the new QMX.EXE did not run";
  EXPECT_TRUE(stage.Record().empty()) << "the old QMX.EXE ran";
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTQ"), Crypt(NewMtq(), keys::ScrambleKey)));
}

TEST_F(UpgradeWindow, WhileItWorksItShowsTheProgressAndIgnoresCloseRequests) {
  // A large added file (random, so that the package does not shrink it) is built in many steps.
  const qmxtest::Bytes big = qmxtest::Pattern(48u << 20, 7);
  WritePath(New() / "media" / "intro video.bin", std::string(big.begin(), big.end()));
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  PROCESS_INFORMATION pi = Start(PackageFile());
  ASSERT_NE(pi.hProcess, nullptr);
  HWND form = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTUpgradeForm"); });
  ASSERT_NE(form, nullptr);
  HWND upgrade = WaitFor(pi.hProcess, [&] {
    HWND b = ChildWithText(form, "&Upgrade");
    return b != nullptr && IsWindowEnabled(b) ? b : nullptr;
  });
  ASSERT_NE(upgrade, nullptr);
  HWND cancel = ChildWithText(form, "Cancel");
  HWND bar = FindWindowExA(form, nullptr, "QmxTProgressBar", nullptr);
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(bar, nullptr);
  Click(upgrade);
  // While the new files are built the bar moves, both buttons are disabled, and a close request
  // (sent only in the first half, well before the end) changes nothing.
  bool partial = false, closeSent = false;
  const unsigned long tries = qmxtest::Scaled(60000) / 20;
  for (unsigned long i = 0; i < tries && WindowOf(pi.dwProcessId, "QmxTMessageForm") == nullptr; ++i) {
    const LRESULT range = SendMessageA(bar, PBM_GETRANGE, FALSE, 0), pos = SendMessageA(bar, PBM_GETPOS, 0, 0);
    if (pos > 0 && pos < range) {
      partial = true;
      EXPECT_FALSE(IsWindowEnabled(upgrade));
      EXPECT_FALSE(IsWindowEnabled(cancel));
      if (!closeSent && pos < range / 2) {
        PostMessageA(form, WM_CLOSE, 0, 0);
        closeSent = true;
      }
    }
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) break;
  }
  EXPECT_TRUE(partial) << "the progress bar showed no step between empty and full";
  EXPECT_TRUE(closeSent);
  AnswerDialog(pi, "QMX was upgraded to 2.0.");
  HWND close = ChildWithText(form, "Close");
  ASSERT_NE(close, nullptr);
  Click(close);
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_TRUE(SameTree(App(), Expected(New())));
}

// The text the program's refusal dialog shows for a refusal of the engine.
std::string DialogTextOf(const std::string& message) { return CompleteDialogText(message); }

TEST_F(UpgradeWindow, APackageChangedByOneByteIsRefusedInTheDialogAndChangesNothing) {
  MakePackage(PackageFile());
  std::string bytes = ReadPath(PackageFile());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  WritePath(PackageFile(), bytes);
  std::string refusal;
  try {
    TKX_Upgrade check(Utf8(PackageFile()));
  } catch (const EUpgrade& e) {
    refusal = e.Message();
  }
  ASSERT_FALSE(refusal.empty()) << "the engine took a changed package";
  ShipUpgradeProgram();
  const auto before = Expected(App());

  PROCESS_INFORMATION pi = Start(PackageFile());
  ASSERT_NE(pi.hProcess, nullptr);
  AnswerDialog(pi, DialogTextOf(refusal));
  HWND form = WindowOf(pi.dwProcessId, "QmxTUpgradeForm");
  ASSERT_NE(form, nullptr);
  HWND upgrade = ChildWithText(form, "&Upgrade");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_FALSE(IsWindowEnabled(upgrade)) << "a refused package can still be applied";
  Click(upgrade);  // a disabled button: nothing happens
  Pump(500);
  Key(VK_ESCAPE);  // Close is the cancel button
  EXPECT_EQ(Finish(pi), 1u);
  EXPECT_TRUE(SameTree(App(), before));
}

TEST_F(UpgradeWindow, AChangedInstallationIsRefusedWhenUpgradeIsPressedAndChangesNothing) {
  MakePackage(PackageFile());
  WritePath(App() / "QMXMAIN.MTQ", Crypt(kOldMtq + "changed here", keys::StoredCopyKey));
  ShipUpgradeProgram();
  const auto before = Expected(App());

  PROCESS_INFORMATION pi = Start(PackageFile());
  ASSERT_NE(pi.hProcess, nullptr);
  HWND form = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTUpgradeForm"); });
  ASSERT_NE(form, nullptr);
  HWND upgrade = WaitFor(pi.hProcess, [&] {
    HWND b = ChildWithText(form, "&Upgrade");
    return b != nullptr && IsWindowEnabled(b) ? b : nullptr;
  });
  ASSERT_NE(upgrade, nullptr);
  // The refusal the engine gives for this folder, found once the window's own run is over.
  Click(upgrade);
  HWND dialog = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTMessageForm"); });
  ASSERT_NE(dialog, nullptr);
  std::string refusal;
  try {
    TKX_Upgrade(Utf8(PackageFile())).Apply(stage.AppDir());
  } catch (const EUpgrade& e) {
    refusal = e.Message();
  }
  ASSERT_FALSE(refusal.empty()) << "the engine took a changed installation";
  EXPECT_NE(refusal.find("QMXMAIN.MTQ"), std::string::npos) << refusal;
  AnswerDialog(pi, DialogTextOf(refusal));
  // The upgrade may be tried again (once the folder is in order); Close ends it.
  EXPECT_TRUE(IsWindowEnabled(upgrade));
  HWND close = ChildWithText(form, "Close");
  ASSERT_NE(close, nullptr);
  Click(close);
  EXPECT_EQ(Finish(pi), 1u);
  EXPECT_TRUE(SameTree(App(), before));
}

TEST_F(UpgradeWindow, WithoutAPackageItSaysHowToUseItAndUpgradesNothing) {
  ShipUpgradeProgram();
  const auto before = Expected(App());
  PROCESS_INFORMATION pi = Start({});
  ASSERT_NE(pi.hProcess, nullptr);
  HWND form = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTUpgradeForm"); });
  ASSERT_NE(form, nullptr);
  Pump(500);
  HWND upgrade = ChildWithText(form, "&Upgrade");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_FALSE(IsWindowEnabled(upgrade));
  EXPECT_NE(ChildWithText(form, "Close"), nullptr);
  // The status line, as its label draws it in the form's font within its stored bounds.
  HFONT font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Sans Serif");
  RECT status{0, 0, 416, 41};
  const auto expected = Rendered(
      "Start QmxUpgrade.exe with an upgrade package: drop the package file on QmxUpgrade.exe, or run "
      "QmxUpgrade.exe PACKAGE. It upgrades QMX in the folder of QmxUpgrade.exe.",
      font, status, false);
  DeleteObject(font);
  EXPECT_TRUE(ClientPixels(form, RECT{12, 128, 12 + 416, 128 + 41}) == expected) << "the usage is not shown";
  SetForegroundWindow(form);
  Pump(200);
  Key(VK_ESCAPE);
  EXPECT_EQ(Finish(pi), 2u);
  EXPECT_TRUE(SameTree(App(), before));
}

}  // namespace
}  // namespace qmx::e2e
