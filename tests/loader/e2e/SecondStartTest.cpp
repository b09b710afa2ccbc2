// One loader at a time per folder: a loader started while another one runs from the same folder
// (under any spelling of the folder's name, through any drive letter) shows its error dialog and touches nothing, and the
// working copies end up scrambled exactly once. A loader that died blocks no later start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "QmxKeys.h"
#include "Stage.h"
#include "StartedProcess.h"

namespace qmx::e2e {
namespace {

std::string Data() {
  std::string s;
  for (int i = 0; i < 9000; ++i) s += static_cast<char>(i * 29 + i / 256);
  return s;
}

TEST(SecondStart, RefusedWhileTheFirstRunsAndTheWorkingCopiesAreScrambledOnce) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  // The application runs until the test lets it go, and ends with a non-zero exit code.
  stage.Control("append=" + kAppended + "\nwait_file=go\nexit_code=3\n");

  StartedProcess first(stage.StartLoader());
  ASSERT_TRUE(WaitUntil([&] { return FileExists(stage / "standin.rec") || first.Ended(0); }, 60000));
  ASSERT_TRUE(FileExists(stage / "standin.rec")) << "the first loader did not start the application";
  const std::string mtq = ReadFileBytes(stage / "QMXMN.MTQ"), mtz = ReadFileBytes(stage / "QMXMN.MTZ");
  ASSERT_TRUE(SameBytes(mtq, Data() + kAppended));
  ASSERT_TRUE(SameBytes(mtz, kTextData + kAppended));

  // The same folder by its name as staged, in capitals, and by its short name.
  const std::string program = stage / "QmxStart.exe";
  std::string upper = program;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  char shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameA(program.c_str(), shortName, MAX_PATH), 0u);
  ASSERT_NE(std::string(shortName), program);
  // And through another drive letter: Wine's Z: reaches the whole Unix file system, so the same
  // folder is also Z: followed by its Unix path.
  using TUnixName = char*(CDECL*)(LPCWSTR);
  const auto unixName = reinterpret_cast<TUnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  ASSERT_NE(unixName, nullptr) << "not running under Wine";
  wchar_t wide[MAX_PATH] = {};
  MultiByteToWideChar(CP_ACP, 0, program.c_str(), -1, wide, MAX_PATH);
  char* unix = unixName(wide);
  ASSERT_NE(unix, nullptr);
  std::string viaZ = std::string("Z:") + unix;
  HeapFree(GetProcessHeap(), 0, unix);
  std::replace(viaZ.begin(), viaZ.end(), '/', '\\');
  ASSERT_TRUE(FileExists(viaZ)) << viaZ;
  for (const std::string& name : {program, upper, std::string(shortName), viaZ}) {
    SCOPED_TRACE(name);
    StartedProcess second(stage.StartLoader(name));
    HWND button = nullptr;
    const HWND dialog = WaitForDialogOrEnd(second, 30000, &button);
    ASSERT_NE(dialog, nullptr) << "the second loader showed no error dialog";
    char caption[64] = {};
    GetWindowTextA(dialog, caption, sizeof caption);
    EXPECT_STREQ(caption, "QMX Loader");
    // While its dialog is open: no second application, the working copies as the first
    // application left them, and no dialog for the first loader.
    EXPECT_EQ(RunsOfTheApplication(stage), 1);
    EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTQ"), mtq));
    EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTZ"), mtz));
    EXPECT_EQ(FindDialogOf(first.Id()), nullptr);
    PostMessageA(button, BM_CLICK, 0, 0);
    ASSERT_TRUE(second.Ended(15000)) << "the second loader did not end after its dialog was answered";
    EXPECT_EQ(second.ExitCode(), 1u);
    EXPECT_FALSE(first.Ended(0)) << "the first loader ended while its application runs";
  }

  WriteFileBytes(stage / "go", "");
  ASSERT_TRUE(first.Ended(60000));
  EXPECT_EQ(first.ExitCode(), 0u);
  EXPECT_EQ(RunsOfTheApplication(stage), 1);
  // Scrambled exactly once: a second scramble under the same key would make them plain again.
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), Data() + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData + kAppended));
}

TEST(SecondStart, ALoaderThatDiedBlocksNoLaterStart) {
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  stage.Control("wait_file=go\n");
  {
    StartedProcess dying(stage.StartLoader());
    ASSERT_TRUE(WaitUntil([&] { return FileExists(stage / "standin.rec"); }, 60000));
    TerminateProcess(dying.Handle(), 99);
    ASSERT_TRUE(dying.Ended(10000));
  }
  // Its application goes on until let go; then the next loader starts as if nothing happened.
  stage.Control("append=" + kAppended + "\nexit_code=5\n");
  WriteFileBytes(stage / "go", "");
  Sleep(500);

  EXPECT_EQ(stage.RunLoader(), 0u);
  EXPECT_TRUE(stage.Dialogs().empty());
  EXPECT_EQ(RunsOfTheApplication(stage), 2);
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), Data() + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData + kAppended));
}

}  // namespace
}  // namespace qmx::e2e
