// The launcher's portable behaviour: its texts, its setters and the command line it builds.
#include <gtest/gtest.h>

#include <filesystem>

#include "KX_AppExec.h"

using namespace qmx;

// Drives a launcher object through its setters and getters and compares the texts and numbers it
// returns; no test starts a program. Each test builds its own TKX_AppExec with a null argument, so
// no launcher state passes from one test to the next. The later tests call Execute with a working
// directory set, and there the process's current directory is shared state that has to be checked
// or put back.
TEST(AppExec, StartsWithItsDocumentedState) {
  TKX_AppExec e(nullptr);
  EXPECT_EQ(e.ErrorCode, -1);
  EXPECT_EQ(e.ErrorMessage(), "No execution");
  EXPECT_TRUE(e.ChangeDir());
  EXPECT_FALSE(e.Wait());
  EXPECT_EQ(e.WindowState(), wsNormal);
  EXPECT_EQ(e.ShowCommand(), 1);
  EXPECT_EQ(e.ExeParams()->Count(), 0);
}

TEST(AppExec, ErrorMessageCoversItsWholeTable) {
  struct Case {
    int32_t code;
    const char* text;
  };
  // Codes between the listed ones, such as 1, 4 and 22, and those below -1 give an empty text,
  // while 32 and the larger codes tried give "No error". The lowest 32-bit value is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const Case cases[] = {
      {-1, "No execution"},
      {0, "System was out of memory, executable file was corrupt, or relocations were invalid"},
      {2, "File was not found"},
      {3, "Path was not found"},
      {5, "Attempt was made to dynamically link to a task, or there was a sharing or network-protection error"},
      {6, "Library required separate data segments for each task"},
      {8, "There was insufficient memory to start the application"},
      {10, "Windows version was incorrect"},
      {11,
       "Executable file was invalid. Either it was not a Windows application or there was an error in the .EXE image"},
      {12, "Application was designed for a different operating system"},
      {13, "Application was designed for MS-DOS 4.0"},
      {14, "Type of executable file was unknown"},
      {15, "Attempt was made to load a real-mode application (developed for an earlier version of Windows)"},
      {16, "Attempt to load second instance of an executable containing multiple data segments not marked read-only"},
      {19,
       "Attempt was made to load a compressed executable file. The file must be decompressed before it can be loaded"},
      {20, "Dynamic-link library (DLL) file was invalid. One of the DLLs required to run this application was corrupt"},
      {21, "Application requires 32-bit extensions"},
      {32, "No error"},
      {193, "No error"},
      {2147483647, "No error"},
      {1, ""},
      {4, ""},
      {7, ""},
      {9, ""},
      {17, ""},
      {18, ""},
      {22, ""},
      {31, ""},
      {-2, ""},
      {-2147483647 - 1, ""},
  };
  // One object serves all rows: the text must follow the current ErrorCode, with nothing kept from
  // the row before.
  TKX_AppExec e(nullptr);
  for (const Case& c : cases) {
    e.ErrorCode = c.code;
    EXPECT_EQ(e.ErrorMessage(), c.text) << "code " << c.code;
  }
}

TEST(AppExec, ExePathDropsOneTrailingBackslash) {
  struct Case {
    const char* assigned;
    const char* stored;
  };
  // Length alone cannot decide what is trimmed: "ab\" and "C:\" both have three characters, yet
  // only the first loses its backslash. A doubled backslash loses just one.
  const Case cases[] = {
      {"C:\\Data\\", "C:\\Data"},
      {"C:\\Data", "C:\\Data"},
      {"C:\\", "C:\\"},
      {"\\", "\\"},
      {"D:\\x\\\\", "D:\\x\\"},
      {"", ""},
      {"ab\\", "ab"},
      {"C:", "C:"},
  };
  for (const Case& c : cases) {
    TKX_AppExec e(nullptr);
    // Starting from a non-empty path makes the row with the empty text prove that the assignment
    // took effect.
    e.SetExePath("before");
    e.SetExePath(c.assigned);
    EXPECT_EQ(e.ExePath(), c.stored) << c.assigned;
  }
  // The comparison is made before normalising: the same name with a backslash is stored again
  // without it, and assigning the empty text clears the path.
  TKX_AppExec e(nullptr);
  e.SetExePath("C:\\Data");
  e.SetExePath("C:\\Data\\");
  EXPECT_EQ(e.ExePath(), "C:\\Data");
  e.SetExePath("");
  EXPECT_EQ(e.ExePath(), "");
}

TEST(AppExec, WindowStateSetsTheShowCommand) {
  TKX_AppExec e(nullptr);
  e.SetWindowState(wsMinimized);
  EXPECT_EQ(e.ShowCommand(), 2);
  // Assigning the state already held must leave the show command at 2.
  e.SetWindowState(wsMinimized);
  EXPECT_EQ(e.ShowCommand(), 2);
  EXPECT_EQ(e.WindowState(), wsMinimized);
  e.SetWindowState(wsMaximized);
  EXPECT_EQ(e.ShowCommand(), 3);
  e.SetWindowState(wsNormal);
  EXPECT_EQ(e.ShowCommand(), 1);
}

TEST(AppExec, CommandLineQuotesTheNameAndAppendsEachLine) {
  TKX_AppExec e(nullptr);
  e.SetExeName("C:\\Program Files\\QMX\\QMX.EXE");
  EXPECT_EQ(e.CommandLine(), "\"C:\\Program Files\\QMX\\QMX.EXE\"");
  e.ExeParams()->Add("-a");
  // A parameter holding a space is appended as it stands; only the program name gets quotes.
  e.ExeParams()->Add("x y");
  EXPECT_EQ(e.CommandLine(), "\"C:\\Program Files\\QMX\\QMX.EXE\" -a x y");
  e.ExeParams()->Clear();
  e.ExeParams()->Add("a");
  // An empty line still brings its separating space, hence the two spaces between a and b.
  e.ExeParams()->Add("");
  e.ExeParams()->Add("b");
  EXPECT_EQ(e.CommandLine(), "\"C:\\Program Files\\QMX\\QMX.EXE\" a  b");
}

TEST(AppExec, CommandLineIsCutAfter255Characters) {
  TKX_AppExec e(nullptr);
  e.SetExeName("p");
  e.ExeParams()->Add(std::string(296, 'x'));  // 3 + 1 + 296 = 300 characters
  const std::string line = e.CommandLine();
  // The last 45 of the 300 characters are dropped, without an error.
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line, ("\"p\" " + std::string(296, 'x')).substr(0, 255));
  e.ExeParams()->Clear();
  // The quoted name takes 3 characters and the space 1, so 251 more reach the limit with nothing
  // cut.
  e.ExeParams()->Add(std::string(251, 'y'));  // exactly 255
  EXPECT_EQ(e.CommandLine().size(), 255u);
  EXPECT_EQ(e.CommandLine().back(), 'y');
}

TEST(AppExec, MissingWorkingDirectoryRaisesChDirAndKeepsState) {
  const auto before = std::filesystem::current_path();
  TKX_AppExec e(nullptr);
  e.SetExeName("never-started");
  e.SetExePath((std::filesystem::temp_directory_path() / "qmx-appexec-no-such-dir").string());
  try {
    e.Execute();
    // FAIL records the failure and returns from the test; it throws nothing that the handler below
    // could catch.
    FAIL() << "no exception";
  } catch (const EAppExecChDir& ex) {
    EXPECT_FALSE(ex.Message().empty());
  }
  // Still the initial value: the directory error leaves no code behind.
  EXPECT_EQ(e.ErrorCode, -1);
  EXPECT_EQ(std::filesystem::current_path(), before);
}

#ifndef _WIN32
// Outside Windows the launcher enters the directory and then reports that it cannot start
// anything, without touching ErrorCode.
TEST(AppExec, NativeExecuteChangesDirectoryThenRefuses) {
  const auto before = std::filesystem::current_path();
  // The current directory is reported with symbolic links resolved, so the expected path must be
  // canonical too, or a linked temp folder would fail the comparison.
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  TKX_AppExec e(nullptr);
  e.SetExeName("prog");
  e.SetExePath(dir.string());
  EXPECT_THROW(e.Execute(), EAppExecWinExec);
  EXPECT_EQ(std::filesystem::current_path(), dir);
  EXPECT_EQ(e.ErrorCode, -1);
  // The working directory belongs to the whole process, so later tests would otherwise run in the
  // temp folder. The EXPECT checks above do not stop the test when they fail, so this line is
  // still reached.
  std::filesystem::current_path(before);
}
#endif
