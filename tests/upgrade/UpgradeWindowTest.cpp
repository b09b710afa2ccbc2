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
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KX_Dialog.h"
#include "KX_FolderLock.h"
#include "KX_Upgrade.h"
#include "KX_UpgradeWriter.h"
#include "PackageSigner.h"
#include "QmxKeys.h"
#include "ResStrings.h"
#include "Stage.h"
#include "SysUtils.h"
#include "TestFiles.h"
#include "TestTime.h"
#include "WindowTestSupport.h"

namespace fs = std::filesystem;

namespace qmx::e2e {
namespace {

std::string Utf8(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

void WritePath(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

void Pump(int ms) { PumpMessages(ms); }

void Key(WORD vk) { PressKey(vk); }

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
  fs::path PackageFile(const std::string& name = "upgrade to 2.0.qup") const { return temp.Path() / name; }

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

  // Starts QmxUpgrade.exe from the stage's other folder, with the switches (if any) and the
  // package (none when empty) as its last argument; the command line is UTF-16.
  PROCESS_INFORMATION Start(const fs::path& package, const std::wstring& switches = {}) {
    std::wstring cmd = L"\"" + fs::path(stage / "QmxUpgrade.exe").wstring() + L"\"";
    if (!switches.empty()) cmd += L" " + switches;
    if (!package.empty()) cmd += L" \"" + package.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION run{};
    const std::wstring cwd = fs::path(stage.OtherDir()).wstring();
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &run))
      ADD_FAILURE() << "cannot start QmxUpgrade.exe, error " << GetLastError();
    if (run.hThread != nullptr) CloseHandle(run.hThread);
    return run;
  }

  // Starts the program with the package, as Start does, and waits for its window and for the
  // Upgrade button to be enabled (the package is read and its signature checked): the run is in
  // pi, its window in form, the button in upgrade.
  void StartReady(const fs::path& package, const std::wstring& switches = {}) {
    pi = Start(package, switches);
    ASSERT_NE(pi.hProcess, nullptr);
    form = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTUpgradeForm"); });
    ASSERT_NE(form, nullptr) << "no upgrade window appeared";
    upgrade = WaitFor(pi.hProcess, [&] {
      HWND b = ChildWithText(form, "&Upgrade");
      return b != nullptr && IsWindowEnabled(b) ? b : nullptr;
    });
    ASSERT_NE(upgrade, nullptr) << "the Upgrade button was not enabled";
  }

  // A run that a failed test left: its window must not stand in the next test's way.
  void TearDown() override {
    if (pi.hProcess == nullptr) return;
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    pi.hProcess = nullptr;
  }

  // Waits for the program's end after its window was closed; its exit code.
  DWORD Finish(PROCESS_INFORMATION& pi) { return FinishUpgrade(pi); }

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
  PROCESS_INFORMATION pi{};  // the window's run (StartReady, Start)
  HWND form = nullptr, upgrade = nullptr;
};

TEST_F(UpgradeWindow, UpgradesTheDemoInstallationAndTheLoaderThenRunsTheNewVersion) {
  // A package named outside the ANSI code page reaches the program through its UTF-16 command
  // line. The window shows such characters as "?" (its texts are ANSI), so the documentation's
  // picture takes a plain name.
  const bool shot = std::getenv("QMX_UPGRADE_SHOT") != nullptr;
  const fs::path package = temp.Path() / (shot ? u8"QMX 2.0 upgrade.qup" : u8"upgrade to 2.0 \u03A9.qup");
  MakePackage(package);
  ShipUpgradeProgram();
  const auto before = Expected(App());
  ASSERT_NO_FATAL_FAILURE(StartReady(package));
  EXPECT_EQ(TextOf(form), "QMX Upgrade");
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
  ASSERT_NO_FATAL_FAILURE(StartReady(PackageFile()));
  HWND cancel = ChildWithText(form, "Cancel");
  HWND bar = FindWindowExA(form, nullptr, "QmxTProgressBar", nullptr);
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(bar, nullptr);
  Click(upgrade);
  // While the new files are built (on the program's worker thread) the bar moves, Upgrade is
  // disabled, Cancel is not, the window answers a message within a second, and a close request
  // (sent only in the first half, well before the end) changes nothing.
  bool partial = false, closeSent = false;
  int answered = 0;
  const unsigned long tries = qmxtest::Scaled(60000) / 20;
  for (unsigned long i = 0; i < tries && WindowOf(pi.dwProcessId, "QmxTMessageForm") == nullptr; ++i) {
    const LRESULT range = SendMessageA(bar, PBM_GETRANGE, FALSE, 0), pos = SendMessageA(bar, PBM_GETPOS, 0, 0);
    if (pos > 0 && pos < range) {
      partial = true;
      EXPECT_FALSE(IsWindowEnabled(upgrade));
      if (pos < range / 2) {
        EXPECT_TRUE(IsWindowEnabled(cancel)) << "Cancel is disabled while the files are built";
      }
      DWORD_PTR ignored = 0;
      if (SendMessageTimeoutA(form, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, &ignored) != 0)
        ++answered;
      else
        ADD_FAILURE() << "the window did not answer within a second while a file was built";
      if (!closeSent && pos < range / 2) {
        PostMessageA(form, WM_CLOSE, 0, 0);
        closeSent = true;
      }
    }
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) break;
  }
  EXPECT_TRUE(partial) << "the progress bar showed no step between empty and full";
  EXPECT_TRUE(closeSent);
  EXPECT_GT(answered, 0);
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

  pi = Start(PackageFile());
  ASSERT_NE(pi.hProcess, nullptr);
  AnswerDialog(pi, DialogTextOf(refusal));
  form = WindowOf(pi.dwProcessId, "QmxTUpgradeForm");
  ASSERT_NE(form, nullptr);
  upgrade = ChildWithText(form, "&Upgrade");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_FALSE(IsWindowEnabled(upgrade)) << "a refused package can still be applied";
  Click(upgrade);  // a disabled button: nothing happens
  Pump(500);
  Key(VK_ESCAPE);             // Close is the cancel button
  EXPECT_EQ(Finish(pi), 5u);  // refused: signature
  EXPECT_TRUE(SameTree(App(), before));
}

TEST_F(UpgradeWindow, AChangedInstallationIsRefusedWhenUpgradeIsPressedAndChangesNothing) {
  MakePackage(PackageFile());
  WritePath(App() / "QMXMAIN.MTQ", Crypt(kOldMtq + "changed here", keys::StoredCopyKey));
  ShipUpgradeProgram();
  const auto before = Expected(App());

  ASSERT_NO_FATAL_FAILURE(StartReady(PackageFile()));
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
  EXPECT_EQ(Finish(pi), 6u);  // refused: the installation differs
  EXPECT_TRUE(SameTree(App(), before));
}

// Typed as a user types: one character after the other, as key presses of the character itself.
void Type(const std::wstring& text) {
  for (const wchar_t c : text) {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wScan = in[1].ki.wScan = c;
    in[0].ki.dwFlags = KEYEVENTF_UNICODE;
    in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    Pump(10);
  }
}

TEST_F(UpgradeWindow, WithoutAPackageTheOpenDialogChoosesOne) {
  MakePackage(PackageFile("QMX 2.0.qup"));
  ShipUpgradeProgram();
  const auto before = Expected(App());
  pi = Start({});
  ASSERT_NE(pi.hProcess, nullptr);
  form = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "QmxTUpgradeForm"); });
  ASSERT_NE(form, nullptr);
  Pump(500);
  upgrade = ChildWithText(form, "&Upgrade");
  HWND choose = ChildWithText(form, "&Choose package...");
  ASSERT_NE(upgrade, nullptr);
  ASSERT_NE(choose, nullptr) << "no Choose package button";
  EXPECT_FALSE(IsWindowEnabled(upgrade));
  EXPECT_TRUE(IsWindowVisible(choose));
  EXPECT_TRUE(SameTree(App(), before));

  // The system's open dialog: its file name box has the focus; the name is typed, Enter opens it.
  Click(choose);
  HWND dialog = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "#32770"); });
  ASSERT_NE(dialog, nullptr) << "no open dialog appeared";
  Pump(1000);
  SetForegroundWindow(dialog);
  Pump(300);
  Type(PackageFile("QMX 2.0.qup").wstring());
  Key(VK_RETURN);
  EXPECT_NE(WaitFor(
                pi.hProcess, [&] { return IsWindow(dialog) ? nullptr : HWND(1); }, 10000),
            nullptr)
      << "the open dialog stayed open";
  upgrade = WaitFor(
      pi.hProcess, [&] { return IsWindowEnabled(upgrade) ? upgrade : nullptr; }, 10000);
  ASSERT_NE(upgrade, nullptr) << "the chosen package was not offered for the upgrade";
  EXPECT_TRUE(SameTree(App(), before)) << "the folder changed before Upgrade was pressed";
  Click(upgrade);
  AnswerDialog(pi, "QMX was upgraded to 2.0.");
  HWND close = ChildWithText(form, "Close");
  ASSERT_NE(close, nullptr);
  Click(close);
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_TRUE(SameTree(App(), Expected(New())));
}

// ---------------------------------------------------------------------------------------------
// Unattended runs: /quiet and /passive, their exit codes and their log.

// The log's lines without their time stamps ("YYYY-MM-DD hh:mm:ss.mmm  "), each checked to carry one.
std::vector<std::string> LogLines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(ReadPath(log));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 25 || line[4] != '-' || line[13] != ':' || line[19] != '.' || line.compare(23, 2, "  ") != 0) {
      if (!lines.empty() && line.compare(0, 25, std::string(25, ' ')) == 0) continue;  // a continued line
      ADD_FAILURE() << "a log line without its time: " << line;
      continue;
    }
    lines.push_back(line.substr(25));
  }
  return lines;
}

// Whether every one of steps starts a line of lines, in this order.
testing::AssertionResult StepsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& steps) {
  size_t at = 0;
  for (const std::string& step : steps) {
    while (at < lines.size() && lines[at].find(step) != 0) ++at;
    if (at == lines.size()) {
      auto failure = testing::AssertionFailure() << "no line, in order, starting with: " << step << "\nlog:\n";
      for (const auto& l : lines) failure << l << "\n";
      return failure;
    }
    ++at;
  }
  return testing::AssertionSuccess();
}

// Runs QmxUpgrade.exe (shipped into the stage) with the arguments, from the other folder, and
// waits for its end; its exit code. Answers nothing: an unattended run must not ask.
DWORD RunUnattended(const Stage& stage, const std::wstring& args, const char* desktop = nullptr,
                    const std::function<void(const PROCESS_INFORMATION&)>& meanwhile = {}) {
  std::wstring cmd = L"\"" + fs::path(stage / "QmxUpgrade.exe").wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring desk = desktop ? fs::path(desktop).wstring() : L"";
  if (desktop) si.lpDesktop = desk.data();
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = fs::path(stage.OtherDir()).wstring();
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi)) {
    ADD_FAILURE() << "cannot start QmxUpgrade.exe, error " << GetLastError();
    return DWORD(-1);
  }
  CloseHandle(pi.hThread);
  if (meanwhile) meanwhile(pi);
  DWORD code = DWORD(-1);
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(qmxtest::Scaled(60000))) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "QmxUpgrade.exe did not end by itself";
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code;
}

std::wstring Quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

// Whether the engine calls the program's hooks (OnLog, OnCancel, OnSwitch, OnFileHeld): the
// cases that need them (held files, cancelling, the session's end during the switch) skip
// without. Found once, by a small upgrade in this process.
bool EngineCallsHooks() {
  static const bool calls = [] {
    qmxtest::TempDir dir;
    WritePath(dir.Path() / "old" / "a.txt", "one");
    WritePath(dir.Path() / "new" / "a.txt", "two");
    WritePath(dir.Path() / "app" / "a.txt", "one");
    qmxtest::DemoSigner signer(TestDirectory() + "demo-upgrade-private.pem");
    TUpgradePackageMaker maker;
    maker.KeyId = kx_upgrade::KeyIdOf(signer.PublicKey());
    maker.Signer = [&](const TSha256Digest& digest) { return signer.Sign(digest); };
    maker.Make(Utf8(dir.Path() / "old"), Utf8(dir.Path() / "new"), Utf8(dir.Path() / "p.qup"));
    TKX_Upgrade engine(Utf8(dir.Path() / "p.qup"), signer.PublicKey());
    bool logged = false;
    engine.OnLog = [&](const std::string&) { logged = true; };
    engine.Apply(Utf8(dir.Path() / "app"));
    return logged;
  }();
  return calls;
}

#define SKIP_WITHOUT_ENGINE_HOOKS() \
  if (!EngineCallsHooks()) GTEST_SKIP() << "needs the engine that calls OnLog, OnCancel, OnSwitch and OnFileHeld"

TEST_F(UpgradeWindow, UnattendedRunsEndWithTheirExitCodeAndLogTheirSteps) {
  MakePackage(PackageFile());
  std::string bytes = ReadPath(PackageFile());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  WritePath(PackageFile("changed.qup"), bytes);
  ShipUpgradeProgram();
  const fs::path log = temp.Path() / "logs" / u8"upgrade \u03A9.log";
  fs::create_directories(log.parent_path());
  const std::wstring pkg = Quoted(PackageFile()), logged = L"/log " + Quoted(log);
  const std::string started = "QMX Upgrade ", folder = "Folder: " + stage.AppDir(),
                    good = "The package's signature is good; it upgrades from version 1.0 to version 2.0";
  // In this order, on one folder; each case checks the folder afterwards and the log lines it added.
  const struct {
    const char* name;
    std::function<void()> before;
    std::wstring args;
    DWORD code;
    bool upgraded;  // the folder is at version 2 afterwards (else as before the case)
    std::vector<std::string> steps;
  } cases[] = {
      {"unknown switch",
       {},
       L"/quiet /frobnicate " + logged + L" " + pkg,
       10,
       false,
       {started, "Result: exit code 10 (bad command line): Unknown switch /frobnicate"}},
      {"conflicting switches",
       {},
       L"/QUIET /passive " + logged + L" " + pkg,
       10,
       false,
       {started, "Result: exit code 10 (bad command line): The switches /quiet and /passive exclude each other"}},
      {"two packages",
       {},
       L"-quiet " + logged + L" " + pkg + L" " + pkg,
       10,
       false,
       {started, "Result: exit code 10 (bad command line): Only one package can be given"}},
      {"check and update",
       {},
       L"/quiet /check /update " + logged,
       10,
       false,
       {started, "Result: exit code 10 (bad command line): /check and /update cannot be given together"}},
      {"a feed with a package",
       {},
       L"/quiet /feed http://127.0.0.1:1/feed.txt " + logged + L" " + pkg,
       10,
       false,
       {started, "Result: exit code 10 (bad command line): /feed and a package cannot be given together"}},
      {"background without the loader's process",
       {},
       L"/background 12x " + logged,
       10,
       false,
       {started, "Result: exit code 10 (bad command line): The switch /background needs the loader's process id"}},
      {"no package and nothing unfinished",
       {},
       L"/quiet " + logged,
       10,
       false,
       {started, folder, "Result: exit code 10 (bad command line): The switches /quiet and /passive need a package"}},
      {"changed package",
       {},
       L"/passive " + logged + L" " + Quoted(PackageFile("changed.qup")),
       5,
       false,
       {started, folder, "Package: ", "Result: exit code 5 (refused: signature): The upgrade package was changed"}},
      {"changed installation",
       [&] { WritePath(App() / "QMXMAIN.MTQ", Crypt(kOldMtq + "changed here", keys::StoredCopyKey)); },
       L"/quiet " + logged + L" " + pkg,
       6,
       false,
       {started, folder, "Package: ", good, "Upgrading the folder",
        "Result: exit code 6 (refused: the installation differs): The file QMXMAIN.MTQ"}},
      {"QMX running",
       [&] { WritePath(App() / "QMXMAIN.MTQ", Crypt(kOldMtq, keys::StoredCopyKey)); },
       L"/quiet " + logged + L" " + pkg,
       7,
       false,
       {started, folder, good, "Upgrading the folder", "Result: exit code 7 (refused: QMX is running)"}},
      {"upgraded",
       {},
       L"/quiet " + logged + L" " + pkg,
       0,
       true,
       {started, folder, "Package: " + Utf8(PackageFile()), good, "Upgrading the folder",
        "Result: exit code 0 (upgraded): QMX was upgraded to 2.0"}},
      {"already upgraded",
       {},
       L"/passive " + logged + L" " + pkg,
       3,
       true,
       {started, folder, good,
        "Result: exit code 3 (already at the new version): The installation in " + stage.AppDir() +
            " is already at version 2.0"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const auto unchanged = Expected(App());
    std::unique_ptr<TKX_FolderLock> lock;
    if (c.code == 7) lock = TKX_FolderLock::TryAcquire(stage.AppDir());  // as a running loader holds it
    EXPECT_EQ(RunUnattended(stage, c.args), c.code);
    lock.reset();
    EXPECT_TRUE(SameTree(App(), c.upgraded ? Expected(New()) : unchanged));
    const std::vector<std::string> lines = LogLines(log);
    ASSERT_GT(lines.size(), seen) << "the run logged nothing";
    EXPECT_TRUE(
        StepsInOrder(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(seen), lines.end()), c.steps));
    seen = lines.size();
  }
  EXPECT_EQ(WindowOf(GetCurrentProcessId(), "#32770"), nullptr);
}

TEST_F(UpgradeWindow, ABadCommandLineIsToldInAMessageBoxAndChangesNothing) {
  ShipUpgradeProgram();
  const auto before = Expected(App());
  std::string shown;
  const DWORD code = RunUnattended(stage, L"/passive /log", nullptr, [&](const PROCESS_INFORMATION& pi) {
    HWND box = WaitFor(pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "#32770"); });
    ASSERT_NE(box, nullptr) << "no message box";
    Pump(300);
    EXPECT_EQ(TextOf(box), "QMX Upgrade");
    char text[1024]{};
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the message box's static text
    shown = text;
    SetForegroundWindow(box);
    Pump(200);
    Key(VK_RETURN);
  });
  EXPECT_EQ(code, 10u);
  EXPECT_NE(shown.find("The switch /log needs a file name."), std::string::npos) << shown;
  EXPECT_NE(shown.find("[/quiet | /passive] [/log FILE] [PACKAGE | /check | /update] [/feed URL]"), std::string::npos)
      << shown;
  EXPECT_TRUE(SameTree(App(), before));
}

// Run as administrator, on a folder that the users see through their VirtualStore copy: refused.
// (Wine runs every program elevated.)
TEST_F(UpgradeWindow, AnElevatedRunRefusesAFolderThatHasAVirtualStoreCopy) {
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  const auto before = Expected(App());
  char local[MAX_PATH]{};
  ASSERT_GT(GetEnvironmentVariableA("LOCALAPPDATA", local, sizeof local), 0u);
  const std::string dir = stage.AppDir();
  const fs::path copy = fs::path(local) / "VirtualStore" / fs::path(dir.substr(3));
  fs::create_directories(copy);
  const fs::path log = temp.Path() / "elevated.log";
  const DWORD code = RunUnattended(stage, L"/quiet /log " + Quoted(log) + L" " + Quoted(PackageFile()));
  fs::remove_all(fs::path(local) / "VirtualStore" / fs::path(dir.substr(3)).begin()->string());
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  if (!elevation.TokenIsElevated) GTEST_SKIP() << "this Wine runs programs unelevated";
  EXPECT_EQ(code, 11u);
  EXPECT_TRUE(StepsInOrder(LogLines(log), {"Result: exit code 11 (refused: run as administrator on a virtualised "
                                           "folder): QMX Upgrade was started with \"Run as administrator\""}));
  EXPECT_TRUE(SameTree(App(), before));
}

// A file the upgrade must replace is held by this process without sharing: released within the
// engine's retries the upgrade goes through; held longer, /quiet refuses with "a file held", the
// log names the file, its holder where the Restart Manager can tell (Wine's names nobody) and the
// system's error, and the installation is unchanged.
TEST_F(UpgradeWindow, AHeldFileIsWaitedForThenNamedAndChangesNothing) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  const auto before = Expected(App());
  const fs::path log = temp.Path() / "held.log";
  const std::wstring args = L"/quiet /log " + Quoted(log) + L" " + Quoted(PackageFile());
  const std::wstring held = (App() / "QMXMAIN.MTQ").wstring();
  const struct {
    DWORD holdMs;  // then released; 0: held until the run has ended
    DWORD code;
  } cases[] = {{0, 8}, {3000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holdMs);
    HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const DWORD code = RunUnattended(stage, args, nullptr, [&](const PROCESS_INFORMATION&) {
      if (c.holdMs == 0) return;
      Sleep(static_cast<DWORD>(qmxtest::Scaled(c.holdMs)));
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
    });
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    EXPECT_EQ(code, c.code);
    if (c.code == 8) {
      EXPECT_TRUE(SameTree(App(), before));
      EXPECT_TRUE(StepsInOrder(LogLines(log), {"The file QMXMAIN.MTQ is held by ", "Not tried again",
                                               "Result: exit code 8 (refused: a file is held)"}));
      const std::string text = ReadPath(log);
      EXPECT_NE(text.find("(system error 32: "), std::string::npos) << text;
    } else {
      EXPECT_TRUE(SameTree(App(), Expected(New())));
    }
  }
}

// Cancel while a large file is built stops the upgrade; nothing changes.
TEST_F(UpgradeWindow, CancelWhileBuildingChangesNothing) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  const qmxtest::Bytes big = qmxtest::Pattern(48u << 20, 11);
  WritePath(New() / "media" / "intro video.bin", std::string(big.begin(), big.end()));
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  const auto before = Expected(App());
  ASSERT_NO_FATAL_FAILURE(StartReady(PackageFile()));
  HWND bar = FindWindowExA(form, nullptr, "QmxTProgressBar", nullptr);
  HWND cancel = ChildWithText(form, "Cancel");
  Click(upgrade);
  ASSERT_NE(WaitFor(pi.hProcess, [&] { return SendMessageA(bar, PBM_GETPOS, 0, 0) > 0 ? bar : nullptr; }), nullptr);
  Click(cancel);
  HWND close = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "Close"); });
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(WindowOf(pi.dwProcessId, "QmxTMessageForm"), nullptr) << "a cancel is no error";
  EXPECT_TRUE(IsWindowEnabled(upgrade)) << "the upgrade cannot be started again";
  Click(close);
  EXPECT_EQ(Finish(pi), 2u);
  EXPECT_TRUE(SameTree(App(), before));
}

// A file that the upgrade must read is held by this process without sharing: after the engine's
// retries (about ten seconds) the window asks Retry or Cancel, naming the file; Cancel (a real
// click) refuses with "a file held" and the installation is unchanged.
TEST_F(UpgradeWindow, AHeldFileAsksRetryOrCancelAndCancelChangesNothing) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  const auto before = Expected(App());
  HANDLE file =
      CreateFileW((App() / "QMXMAIN.MTQ").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NO_FATAL_FAILURE(StartReady(PackageFile()));
  Click(upgrade);
  HWND box = WaitFor(
      pi.hProcess, [&] { return WindowOf(pi.dwProcessId, "#32770"); }, 40000);
  CloseHandle(file);  // from here on only the answer decides
  ASSERT_NE(box, nullptr) << "no Retry or Cancel question";
  Pump(300);
  EXPECT_EQ(TextOf(box), "QMX Upgrade");
  char text[1024]{};
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the message box's static text
  EXPECT_EQ(std::string(text).find("The file QMXMAIN.MTQ is in use by "), 0u) << text;
  EXPECT_NE(ChildWithText(box, "&Retry"), nullptr);
  HWND cancel = ChildWithText(box, "Cancel");
  ASSERT_NE(cancel, nullptr);
  Click(cancel);
  // The refusal, as the engine words it, in the program's error dialog.
  AnswerDialog(pi, DialogTextOf(Format(LoadResString(TResString::SUpgradeFileHeld), std::string("QMXMAIN.MTQ"),
                                       SysErrorMessage(ERROR_SHARING_VIOLATION))));
  HWND close = ChildWithText(form, "Close");
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(IsWindowEnabled(upgrade)) << "the upgrade cannot be tried again once the file is free";
  Click(close);
  EXPECT_EQ(Finish(pi), 8u);  // refused: a file is held
  EXPECT_TRUE(SameTree(App(), before));
}

// The end of the session comes from `wineboot --end-session`, run on a desktop of the test's own
// so that it reaches the upgrade program and nothing else of the test run. Wineboot asks every
// program of the desktop with WM_QUERYENDSESSION; at the first refusal it tells that program
// WM_ENDSESSION(FALSE) and stops, with exit code 1. After a yes it sends WM_ENDSESSION(TRUE),
// ends the process once that has returned, and goes on (exit code 0 at the end).
class PrivateDesktop {
 public:
  PrivateDesktop()
      : FName("qmx-upgrade-session-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count)) {
    FDesktop = CreateDesktopA(FName.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  }
  ~PrivateDesktop() {
    if (FDesktop != nullptr) CloseDesktop(FDesktop);
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
  bool Made() const { return FDesktop != nullptr; }
  const char* Name() const { return FName.c_str(); }

  // Ends the session of this desktop; wineboot's exit code, or -1 when it did not end in time.
  DWORD EndSession() const {
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    std::string cmd = "\"" + std::string(windows) + "\\system32\\wineboot.exe\" --end-session --shutdown";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string desk = FName;
    si.lpDesktop = desk.data();
    PROCESS_INFORMATION wb{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &wb)) {
      ADD_FAILURE() << "cannot start wineboot, error " << GetLastError();
      return DWORD(-1);
    }
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(wb.hProcess, static_cast<DWORD>(qmxtest::Scaled(30000))) == WAIT_OBJECT_0)
      GetExitCodeProcess(wb.hProcess, &code);
    else
      TerminateProcess(wb.hProcess, 99);
    CloseHandle(wb.hThread);
    CloseHandle(wb.hProcess);
    return code;
  }

 private:
  static inline int count = 0;
  std::string FName;
  HDESK FDesktop = nullptr;
};

// Whether what() comes true while process runs, within ms.
template <class F>
bool Within(HANDLE process, F what, unsigned long ms) {
  return WaitFor(
             process, [&] { return what() ? HWND(1) : nullptr; }, ms) != nullptr;
}

std::string WorkName(size_t entry, const char* kind) { return "QMXUPGRD." + std::to_string(entry) + "." + kind; }

// The switch made to wait in its retries for a file that this process holds from before the
// switch on, but that only the switch touches: the work file of the new file that is built first,
// which the switch moves to its name (every old file is free, so the switch begins). A large file
// built after it leaves the time to take hold of it.
class HeldSwitch {
 public:
  // Adds the large file to the new version; call before the package is made.
  static void AddLargeFile(const fs::path& newVersion) {
    const qmxtest::Bytes big = qmxtest::Pattern(32u << 20, 5);
    WritePath(newVersion / "media" / "intro video.bin", std::string(big.begin(), big.end()));
  }

  HeldSwitch(const fs::path& package, const fs::path& app) : FJournal(app / "QMXUPGRD.JNL") {
    const std::vector<TUpgradeEntry> entries = TKX_Upgrade(Utf8(package)).Package().Header().Entries;
    size_t first = entries.size(), large = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (first == entries.size() && entries[i].HasNew()) first = i;
      if (entries[i].Name == "media/intro video.bin") large = i;
    }
    FOrdered = first < large && large < entries.size();
    FWork = app / WorkName(first, "new");
  }
  HeldSwitch(const HeldSwitch&) = delete;
  HeldSwitch& operator=(const HeldSwitch&) = delete;
  ~HeldSwitch() { Release(); }

  // Takes the work file (readable, not to be moved) as soon as the program has closed it (it is
  // built without sharing), then waits until the switch has begun; false when either fails.
  testing::AssertionResult HoldUntilTheSwitch(HANDLE process) {
    if (!FOrdered) return testing::AssertionFailure() << "the large file is not built after another new file";
    for (unsigned long waited = 0; waited < qmxtest::Scaled(60000) && !fs::exists(FJournal); waited += 2) {
      FHeld = CreateFileW(FWork.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (FHeld != INVALID_HANDLE_VALUE || WaitForSingleObject(process, 2) == WAIT_OBJECT_0) break;
    }
    if (FHeld == INVALID_HANDLE_VALUE)
      return testing::AssertionFailure() << "the work file " << FWork << " was not taken before the switch";
    if (!Within(
            process, [&] { return fs::exists(FJournal); }, 60000))
      return testing::AssertionFailure() << "the switch did not begin";
    Sleep(500);  // the switch has reached the held file and waits
    return testing::AssertionSuccess();
  }

  // Whether the switch is still where it waits: the journal there, the work file not moved.
  bool Waiting() const { return fs::exists(FJournal) && fs::exists(FWork); }

  void Release() {
    if (FHeld != INVALID_HANDLE_VALUE) CloseHandle(FHeld);
    FHeld = INVALID_HANDLE_VALUE;
  }

 private:
  fs::path FJournal, FWork;
  bool FOrdered = false;
  HANDLE FHeld = INVALID_HANDLE_VALUE;
};

// The session ends while the switch waits for a held file: the end is refused; once the file is
// free the switch finishes and the folder is at the new version, its journal gone.
TEST_F(UpgradeWindow, TheSessionsEndWaitsForTheSwitch) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  HeldSwitch::AddLargeFile(New());
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  HeldSwitch hold(PackageFile(), App());
  PrivateDesktop desktop;
  ASSERT_TRUE(desktop.Made());
  const fs::path log = temp.Path() / "session.log";
  DWORD wineboot = DWORD(-1);
  const DWORD code = RunUnattended(stage, L"/passive /log " + Quoted(log) + L" " + Quoted(PackageFile()),
                                   desktop.Name(), [&](const PROCESS_INFORMATION& run) {
                                     ASSERT_TRUE(hold.HoldUntilTheSwitch(run.hProcess));
                                     wineboot = desktop.EndSession();
                                     // Asked while the switch waited: the program still runs, the
                                     // switch is where it was.
                                     EXPECT_EQ(WaitForSingleObject(run.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
                                         << "the session's end ended the upgrade";
                                     EXPECT_TRUE(hold.Waiting()) << "the switch went on while the file was held";
                                     hold.Release();
                                   });
  hold.Release();
  EXPECT_EQ(wineboot, 1u) << "the session's end was not refused";
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(SameTree(App(), Expected(New())));
  EXPECT_TRUE(
      StepsInOrder(LogLines(log), {"The switch begins", "The session is asked to end: refused, the switch is running",
                                   "The switch is done", "Result: exit code 0 (upgraded)"}));
}

// Wineboot never tells a program that refused the end that the session ends all the same (it
// stops at the refusal), as Windows does when the user chooses to shut down anyway; that message
// is sent here by itself, in the window, while the switch waits for a held file. The program
// holds the end (it does not end) until the switch is done, then ends with its outcome and asks
// nothing.
TEST_F(UpgradeWindow, TheSessionsEndAllTheSameWaitsForTheSwitchInTheWindow) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  HeldSwitch::AddLargeFile(New());
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  HeldSwitch hold(PackageFile(), App());
  const fs::path log = temp.Path() / "session.log";
  ASSERT_NO_FATAL_FAILURE(StartReady(PackageFile(), L"/log " + Quoted(log)));
  Click(upgrade);
  ASSERT_TRUE(hold.HoldUntilTheSwitch(pi.hProcess));
  PostMessageA(form, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, static_cast<DWORD>(qmxtest::Scaled(2000))),
            static_cast<DWORD>(WAIT_TIMEOUT))
      << "the program ended during the switch";
  EXPECT_TRUE(hold.Waiting()) << "the switch went on while the file was held";
  hold.Release();
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_TRUE(SameTree(App(), Expected(New())));
  EXPECT_TRUE(StepsInOrder(LogLines(log), {"The switch begins", "The session ends", "The switch is done",
                                           "Result: exit code 0 (upgraded)"}));
}

// The session ends while the new files are built (before the switch): the program agrees, stops
// the upgrade, which removes what it built, and ends with "cancelled"; the folder is unchanged.
// A switch that a stopped run left is finished first by the next upgrade, and that finishing is a
// switch for the window too: the session's end during it (while it waits for a held work file)
// is refused, and the run neither stops half way nor reports "cancelled" after the folder changed.
TEST_F(UpgradeWindow, TheSessionsEndWaitsForTheFinishingOfAStoppedSwitch) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  // The stopped switch: its journal written, nothing moved yet.
  {
    TKX_Upgrade stopped(Utf8(PackageFile()));
    stopped.OnSwitchStep = [](int) { throw std::runtime_error("stopped here"); };
    EXPECT_THROW(stopped.Apply(stage.AppDir()), std::runtime_error);
  }
  ASSERT_TRUE(fs::exists(App() / "QMXUPGRD.JNL"));
  const std::vector<TUpgradeEntry> entries = TKX_Upgrade(Utf8(PackageFile())).Package().Header().Entries;
  size_t first = 0;
  while (first < entries.size() && !entries[first].HasNew()) ++first;
  const fs::path work = App() / WorkName(first, "new");
  // Held (readable, not to be moved): the finishing waits for it.
  HANDLE held = CreateFileW(work.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  PrivateDesktop desktop;
  ASSERT_TRUE(desktop.Made());
  const fs::path log = temp.Path() / "pending.log";
  DWORD wineboot = DWORD(-1);
  const DWORD code = RunUnattended(stage, L"/passive /log " + Quoted(log) + L" " + Quoted(PackageFile()),
                                   desktop.Name(), [&](const PROCESS_INFORMATION& run) {
                                     // The finishing is announced, then waits for the held file
                                     // (about ten seconds before anybody is asked).
                                     const bool waiting = Within(
                                         run.hProcess,
                                         [&] {
                                           for (const std::string& l : LogLines(log))
                                             if (l.rfind("The switch begins", 0) == 0) return true;
                                           return false;
                                         },
                                         60000);
                                     Sleep(500);
                                     EXPECT_TRUE(waiting) << "the finishing did not reach the held file";
                                     if (waiting) wineboot = desktop.EndSession();
                                     CloseHandle(held);
                                     held = INVALID_HANDLE_VALUE;
                                   });
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  EXPECT_EQ(wineboot, 1u) << "the session's end was not refused";
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(SameTree(App(), Expected(New())));
  EXPECT_TRUE(StepsInOrder(LogLines(log), {"Finishing the upgrade", "The switch begins",
                                           "The session is asked to end: refused, the switch is running",
                                           "The switch is done", "Result: exit code 0 (upgraded)"}));
}

TEST_F(UpgradeWindow, TheSessionsEndBeforeTheSwitchCancelsAndChangesNothing) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  const qmxtest::Bytes big = qmxtest::Pattern(48u << 20, 3);
  WritePath(New() / "media" / "intro video.bin", std::string(big.begin(), big.end()));
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  const auto before = Expected(App());
  const std::vector<TUpgradeEntry> entries = TKX_Upgrade(Utf8(PackageFile())).Package().Header().Entries;
  size_t large = 0;
  while (large < entries.size() && entries[large].Name != "media/intro video.bin") ++large;
  const fs::path work = App() / WorkName(large, "new");
  PrivateDesktop desktop;
  ASSERT_TRUE(desktop.Made());
  const fs::path log = temp.Path() / "session.log";
  DWORD wineboot = DWORD(-1);
  bool building = false;
  const DWORD code = RunUnattended(stage, L"/passive /log " + Quoted(log) + L" " + Quoted(PackageFile()),
                                   desktop.Name(), [&](const PROCESS_INFORMATION& run) {
                                     building = Within(
                                         run.hProcess, [&] { return fs::exists(work); }, 60000);
                                     if (building) wineboot = desktop.EndSession();
                                   });
  ASSERT_TRUE(building) << "the large file was not built";
  EXPECT_EQ(wineboot, 0u) << "the session's end was refused";
  EXPECT_EQ(code, 2u);  // cancelled
  EXPECT_TRUE(SameTree(App(), before));
  const std::vector<std::string> lines = LogLines(log);
  EXPECT_TRUE(StepsInOrder(lines, {"Upgrading the folder", "The session is asked to end: the upgrade is cancelled",
                                   "The session ends", "Result: exit code 2 (cancelled"}));
  for (const std::string& line : lines) EXPECT_NE(line.find("The switch begins"), 0u) << "the switch began";
}

// Cancel is honoured while the engine waits for a held file in its retries (about ten seconds),
// not only after them: the run ends as cancelled, the Retry or Cancel question never comes, and
// nothing changes.
TEST_F(UpgradeWindow, CancelWhileWaitingForAHeldFileChangesNothing) {
  SKIP_WITHOUT_ENGINE_HOOKS();
  MakePackage(PackageFile());
  ShipUpgradeProgram();
  const auto before = Expected(App());
  const fs::path log = temp.Path() / "cancel-held.log";
  HANDLE file =
      CreateFileW((App() / "QMXMAIN.MTQ").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NO_FATAL_FAILURE(StartReady(PackageFile(), L"/log " + Quoted(log)));
  HWND cancel = ChildWithText(form, "Cancel");
  ASSERT_NE(cancel, nullptr);
  Click(upgrade);
  // The worker has started; the few small files before QMXMAIN.MTQ take far less than the pause.
  ASSERT_TRUE(Within(
      pi.hProcess, [&] { return ReadPath(log).find("Upgrading the folder ") != std::string::npos; }, 20000));
  Pump(2000);
  Click(cancel);
  HWND close = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "Close"); });
  CloseHandle(file);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(WindowOf(pi.dwProcessId, "#32770"), nullptr) << "a question came after Cancel";
  Click(close);
  EXPECT_EQ(Finish(pi), 2u);
  EXPECT_TRUE(SameTree(App(), before));
  EXPECT_TRUE(StepsInOrder(LogLines(log), {"Cancel was pressed", "Result: exit code 2"}));
}

}  // namespace
}  // namespace qmx::e2e
