// The session ends while QMX runs. `wineboot --end-session` ends it for real: it asks the programs
// of the desktop one process after the other, in the order of their ids (as a rule the loader
// before the application it started), gives each 5 s to answer before it offers it to the user
// for termination, and ends each one once it has answered the end. The stand-in application
// shows a window and closes when told that the session ends (or refuses the end, or lingers
// after it). The loader runs on a desktop of the test's own, so that the end of the session
// reaches the loader and its application and nothing else of the test run.
#include <gtest/gtest.h>

#include <string>

#include "QmxKeys.h"
#include "Stage.h"
#include "StartedProcess.h"
#include "TestTime.h"

namespace qmx::e2e {
namespace {

std::string Data() {
  std::string s;
  for (int i = 0; i < 6000; ++i) s += static_cast<char>(i * 31 + i / 256);
  return s;
}

class PrivateDesktop {
 public:
  PrivateDesktop() : FName("qmx-session-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter)) {
    FDesktop = CreateDesktopA(FName.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  }
  ~PrivateDesktop() {
    if (FDesktop != nullptr) CloseDesktop(FDesktop);
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
  HDESK Handle() const { return FDesktop; }
  const char* Name() const { return FName.c_str(); }

 private:
  static inline int counter = 0;
  std::string FName;
  HDESK FDesktop = nullptr;
};

struct VisibleWindowOf {
  DWORD pid;
  bool found = false;
};

BOOL CALLBACK FindVisibleWindow(HWND wnd, LPARAM param) {
  auto* search = reinterpret_cast<VisibleWindowOf*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  if (pid == search->pid && IsWindowVisible(wnd)) search->found = true;
  return !search->found;
}

struct SessionEnd {
  bool ended = false;    // wineboot finished within the time limit
  bool offered = false;  // it showed its window that offers a program for termination
  DWORD exitCode = DWORD(-1);
};

// Runs `wineboot --end-session --shutdown` on the desktop (--shutdown: it stops once the session
// has ended instead of going on with a restart) and watches for its termination offer.
SessionEnd EndTheSession(const PrivateDesktop& desktop) {
  SessionEnd result;
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, sizeof windows);
  std::string cmd = "\"" + std::string(windows) + (wow64 ? "\\sysnative" : "\\system32") +
                    "\\wineboot.exe\" --end-session --shutdown";
  std::string desktopName = desktop.Name();
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.lpDesktop = desktopName.data();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start wineboot, error " << GetLastError();
    return result;
  }
  StartedProcess wineboot(pi);
  result.ended = WaitUntil(
      [&] {
        VisibleWindowOf search{wineboot.Id()};
        EnumDesktopWindows(desktop.Handle(), FindVisibleWindow, reinterpret_cast<LPARAM>(&search));
        result.offered = result.offered || search.found;
        return wineboot.Ended(0);
      },
      40000);
  if (result.ended) result.exitCode = wineboot.ExitCode();
  return result;
}

std::string SessionNotes(const Stage& stage) {
  return FileExists(stage / "standin.session") ? ReadFileBytes(stage / "standin.session") : std::string();
}

struct SessionCase {
  const char* name;
  const char* control;  // what the stand-in does when the session ends
  bool refused;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionEndWhileQmxRuns : public testing::TestWithParam<SessionCase> {};

TEST_P(SessionEndWhileQmxRuns, WorkingCopiesEndScrambledOnceAndNothingIsOfferedForTermination) {
  const SessionCase c = GetParam();
  PrivateDesktop desktop;
  ASSERT_NE(desktop.Handle(), nullptr) << "cannot create a desktop, error " << GetLastError();
  Stage stage;
  stage.PutStoredCopy("MTQ", Data());
  stage.PutStoredCopy("MTZ", kTextData);
  stage.Control("append=" + kAppended + "\nwindow=1\nwait_file=go\n" + c.control);

  StartedProcess loader(stage.StartLoader("", desktop.Name()));
  ASSERT_TRUE(WaitUntil([&] { return FileExists(stage / "standin.window") || loader.Ended(0); }, 60000));
  ASSERT_TRUE(FileExists(stage / "standin.window")) << "the application did not show its window";
  const DWORD appPid = static_cast<DWORD>(std::stoul(stage.Record().at("pid")));
  StartedProcess app(PROCESS_INFORMATION{OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION,
                                                     FALSE, appPid),
                                         nullptr, appPid, 0});
  std::cout << "asked first: " << (loader.Id() < appPid ? "the loader" : "the application") << "\n";

  const SessionEnd end = EndTheSession(desktop);
  EXPECT_FALSE(end.offered) << "wineboot offered a program for termination";
  ASSERT_TRUE(end.ended) << "wineboot did not finish: it waits for an answer";
  const std::string notes = SessionNotes(stage);
  EXPECT_NE(notes.find("query"), std::string::npos) << "the application was not asked";

  if (c.refused) {
    // The application's refusal is the loader's: the session goes on, and so do both.
    EXPECT_EQ(end.exitCode, 1u);
    EXPECT_NE(notes.find("end=0"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("end=1"), std::string::npos) << notes;
    EXPECT_FALSE(loader.Ended(0));
    EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTQ"), Data() + kAppended));
    WriteFileBytes(stage / "go", "");
    ASSERT_TRUE(loader.Ended(30000));
    EXPECT_EQ(loader.ExitCode(), 0u);
  } else {
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_NE(notes.find("end=1"), std::string::npos) << notes;
    ASSERT_TRUE(loader.Ended(15000)) << "the loader outlived the session";
  }
  ASSERT_TRUE(app.Ended(15000)) << "the application outlived the loader";
  EXPECT_EQ(RunsOfTheApplication(stage), 1);
  // Scrambled exactly once: a second scramble under the same key would make them plain again.
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), Data() + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData + kAppended));
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionEndWhileQmxRuns,
                         testing::Values(SessionCase{"ApplicationCloses", "", false},
                                         SessionCase{"ApplicationLingers", "end_linger=1\n", false},
                                         SessionCase{"ApplicationRefuses", "refuse_end=1\n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx::e2e
