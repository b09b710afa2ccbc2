// The launcher starting real programs: a child that records its command line, current
// directory and start-up information.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KX_AppExec.h"
#include "ProcessResources.h"
#include "TestTime.h"

using namespace qmx;

namespace {

std::string CurrentDir() {
  char buffer[MAX_PATH + 1] = {};
  GetCurrentDirectoryA(sizeof buffer, buffer);
  return buffer;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// What the child wrote: command line, current directory, wShowWindow, dwFlags.
struct Record {
  std::string CommandLine, Dir;
  unsigned ShowWindow = 0;
  unsigned long Flags = 0;
};

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(sizeof temp, temp);
    dir_ = std::string(temp) + "qmx appexec " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
    char self[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string fixture = self;
    fixture = fixture.substr(0, fixture.find_last_of('\\') + 1) + "qmx_argdump.exe";
    exe_ = dir_ + "\\arg dump.exe";
    ASSERT_TRUE(CopyFileA(fixture.c_str(), exe_.c_str(), FALSE)) << fixture;
    out_ = dir_ + "\\record.txt";
    SetEnvironmentVariableA("QMX_ARGDUMP_OUT", out_.c_str());
    SetEnvironmentVariableA("QMX_ARGDUMP_SLEEP", nullptr);
    cwd_ = CurrentDir();
  }

  void TearDown() override {
    SetCurrentDirectoryA(cwd_.c_str());
    SetEnvironmentVariableA("QMX_ARGDUMP_OUT", nullptr);
    SetEnvironmentVariableA("QMX_ARGDUMP_SLEEP", nullptr);
    RemoveTree(dir_);
  }

  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(path);
        else
          DeleteFileA(path.c_str());
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
  }

  // Starts the child and waits for it, as the loader does.
  void RunWaiting(TKX_AppExec& e) {
    e.SetWait(true);
    e.Execute();
    ASSERT_EQ(e.ErrorCode, 0);
  }

  Record ReadRecord() const {
    Record r;
    std::ifstream in(out_, std::ios::binary);
    EXPECT_TRUE(in.good()) << "the child wrote no record";
    std::getline(in, r.CommandLine);
    std::getline(in, r.Dir);
    in >> r.ShowWindow >> r.Flags;
    return r;
  }

  std::string dir_, exe_, out_, cwd_;
};

}  // namespace

TEST_F(Launch, CommandLineReachesTheChildUnchanged) {
  const std::vector<std::vector<std::string>> cases = {{"-a", "x y"}, {"a", "", "b"}, {}};
  const std::vector<std::string> tails = {" -a x y", " a  b", ""};
  for (size_t i = 0; i < cases.size(); ++i) {
    DeleteFileA(out_.c_str());
    TKX_AppExec e(nullptr);
    e.SetExeName(exe_);
    for (const std::string& line : cases[i]) e.ExeParams()->Add(line);
    RunWaiting(e);
    EXPECT_EQ(ReadRecord().CommandLine, "\"" + exe_ + "\"" + tails[i]);
  }
}

TEST_F(Launch, ALongCommandLineReachesTheChildCutAfter255Characters) {
  TKX_AppExec e(nullptr);
  e.SetExeName(exe_);
  const size_t fill = 300 - (exe_.size() + 3);
  e.ExeParams()->Add(std::string(fill, 'z'));
  const std::string full = "\"" + exe_ + "\" " + std::string(fill, 'z');
  ASSERT_EQ(full.size(), 300u);
  RunWaiting(e);
  EXPECT_EQ(ReadRecord().CommandLine, full.substr(0, 255));
}

TEST_F(Launch, ChangeDirEntersTheWorkingDirectoryAndStaysThere) {
  const std::string work = dir_ + "\\work dir";
  ASSERT_TRUE(CreateDirectoryA(work.c_str(), nullptr));
  TKX_AppExec e(nullptr);
  e.SetExeName(exe_);
  e.SetExePath(work + "\\");
  EXPECT_EQ(e.ExePath(), work);
  RunWaiting(e);
  EXPECT_TRUE(SameText(ReadRecord().Dir, work)) << ReadRecord().Dir;
  EXPECT_TRUE(SameText(CurrentDir(), work));
}

TEST_F(Launch, WithoutChangeDirAMissingDirectoryIsIgnored) {
  TKX_AppExec e(nullptr);
  e.SetExeName(exe_);
  e.SetChangeDir(false);
  e.SetExePath(dir_ + "\\missing");
  RunWaiting(e);
  EXPECT_TRUE(SameText(ReadRecord().Dir, cwd_));
  EXPECT_EQ(CurrentDir(), cwd_);
}

TEST_F(Launch, AMissingDirectoryRaisesChDirAndStartsNothing) {
  TKX_AppExec e(nullptr);
  e.SetExeName(exe_);
  e.SetWait(true);
  e.SetExePath(dir_ + "\\missing");
  try {
    e.Execute();
    FAIL() << "no exception";
  } catch (const EAppExecChDir& ex) {
    // The platform's I/O error text for the failed change.
    EXPECT_TRUE(ex.Message() == InOutErrorMessage(ERROR_FILE_NOT_FOUND) ||
                ex.Message() == InOutErrorMessage(ERROR_PATH_NOT_FOUND))
        << ex.Message();
  }
  EXPECT_EQ(e.ErrorCode, -1);
  EXPECT_EQ(CurrentDir(), cwd_);
  EXPECT_FALSE(Exists(out_));
}

TEST_F(Launch, AMissingProgramRaisesWinExecWithCodeTwo) {
  TKX_AppExec e(nullptr);
  e.SetExeName(dir_ + "\\no such program.exe");
  e.SetWait(true);
  try {
    e.Execute();
    FAIL() << "no exception";
  } catch (const EAppExecWinExec& ex) {
    EXPECT_EQ(ex.Message(), "File was not found");
  }
  EXPECT_EQ(e.ErrorCode, 2);
  EXPECT_EQ(e.ErrorMessage(), "File was not found");
}

TEST_F(Launch, AFileThatIsNoProgramRaisesWinExecWithTheSystemsTextAndCode) {
  // A text file under a program's name: the system refuses it with a code of 32 or more, for
  // which the launcher's table says "No error". The exception says what the system says.
  const std::string bogus = dir_ + "\\not a program.exe";
  {
    std::ofstream f(bogus, std::ios::binary);
    f << "this is text, not a program\r\n";
  }
  TKX_AppExec e(nullptr);
  e.SetExeName(bogus);
  try {
    e.Execute();
    FAIL() << "no exception";
  } catch (const EAppExecWinExec& ex) {
    EXPECT_GE(e.ErrorCode, 32);
    const std::string suffix = " (system error " + std::to_string(e.ErrorCode) + ")";
    ASSERT_GT(ex.Message().size(), suffix.size()) << ex.Message();
    EXPECT_EQ(ex.Message().substr(ex.Message().size() - suffix.size()), suffix) << ex.Message();
    // The system's own words come first, up to where they name the program.
    const std::string system = SysErrorMessage(e.ErrorCode);
    const std::string words = system.substr(0, std::min(system.find("%1"), system.find_last_not_of('.') + 1));
    ASSERT_FALSE(words.empty()) << "the system has no text for " << e.ErrorCode;
    EXPECT_EQ(ex.Message().substr(0, words.size()), words);
    EXPECT_EQ(ex.Message().find("No error"), std::string::npos);
  }
  // The component's own table is unchanged.
  EXPECT_EQ(e.ErrorMessage(), "No error");
}

TEST_F(Launch, WaitReturnsOnlyAfterTheChildHasEnded) {
  SetEnvironmentVariableA("QMX_ARGDUMP_SLEEP", "700");
  TKX_AppExec e(nullptr);
  e.SetExeName(exe_);
  e.SetWait(true);
  e.Execute();
  // The child writes its record just before it ends.
  EXPECT_TRUE(Exists(out_));
  EXPECT_EQ(e.ErrorCode, 0);
}

// While the launcher waits, another thread sends a message to a window of the waiting thread and
// posts one. With HandleSentMessages the sent one is answered during the wait (while the process
// handle and id are known), the posted one stays queued until Execute has returned; without it,
// the thread answers nothing until the child has ended.
namespace {
struct SentProbe {
  HWND wnd = nullptr;
  std::string out;
  TKX_AppExec* launcher = nullptr;
  DWORD_PTR answer = 0;
  bool answered = false, childEndedFirst = false, handleKnown = false;
  DWORD pid = 0;
};
SentProbe* gProbe = nullptr;

LRESULT CALLBACK SentProbeWindow(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP + 1) {
    gProbe->pid = gProbe->launcher->ProcessId();
    gProbe->handleKnown = gProbe->launcher->ProcessHandle() != nullptr;
    return 42;
  }
  return DefWindowProcA(wnd, msg, wp, lp);
}

DWORD WINAPI SendAndPost(LPVOID) {
  Sleep(700);
  PostMessageA(gProbe->wnd, WM_APP + 2, 0, 0);
  gProbe->answered = SendMessageTimeoutA(gProbe->wnd, WM_APP + 1, 0, 0, SMTO_NORMAL, 10000, &gProbe->answer) != 0;
  gProbe->childEndedFirst = GetFileAttributesA(gProbe->out.c_str()) != INVALID_FILE_ATTRIBUTES;
  return 0;
}
}  // namespace

TEST_F(Launch, SentMessagesAreAnsweredDuringTheWaitOnlyWhenAsked) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = SentProbeWindow;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "QmxAppExecSent";
  RegisterClassA(&wc);
  const HWND wnd = CreateWindowA("QmxAppExecSent", "", 0, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(wnd, nullptr);
  SetEnvironmentVariableA("QMX_ARGDUMP_SLEEP", "2500");
  for (const bool handle : {true, false}) {
    SCOPED_TRACE(handle ? "HandleSentMessages" : "plain wait");
    TKX_AppExec e(nullptr);
    SentProbe probe;
    probe.wnd = wnd;
    probe.out = out_;
    probe.launcher = &e;
    gProbe = &probe;
    e.SetExeName(exe_);
    e.SetWait(true);
    e.SetHandleSentMessages(handle);
    DeleteFileA(out_.c_str());
    const HANDLE thread = CreateThread(nullptr, 0, SendAndPost, nullptr, 0, nullptr);
    e.Execute();
    MSG posted;
    const bool stillQueued = PeekMessageA(&posted, wnd, WM_APP + 2, WM_APP + 2, PM_REMOVE) != 0;
    // Answers the send now where the wait did not (PeekMessage handles sent messages).
    for (int i = 0; i < 250 && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT; ++i) {
      MSG m;
      PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
      Sleep(20);
    }
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(probe.answered);
    EXPECT_EQ(probe.answer, 42u);
    EXPECT_TRUE(stillQueued) << "a posted message was taken during the wait";
    EXPECT_EQ(probe.childEndedFirst, !handle);
    EXPECT_EQ(probe.handleKnown, handle);
    EXPECT_EQ(probe.pid != 0, handle);
    EXPECT_EQ(e.ProcessHandle(), nullptr);
    EXPECT_EQ(e.ProcessId(), 0u);
    gProbe = nullptr;
  }
  DestroyWindow(wnd);
}

// The launcher keeps nothing of a launch: no handle of the process or its thread, whether it
// waited, did not wait or failed.
TEST_F(Launch, LeavesNothingBehind) {
  TKX_AppExec e(nullptr);
  const std::string missing = dir_ + "\\no such program.exe";
  const auto launch = [&](const std::string& program, bool wait) {
    e.SetExeName(program);
    e.SetWait(wait);
    if (program == missing)
      EXPECT_THROW(e.Execute(), EAppExecWinExec);
    else
      e.Execute();
  };
  // What the first launch and the first failure load stays for good.
  launch(exe_, true);
  launch(missing, true);
  const qmxtest::ProcessResources before = qmxtest::ProcessResources::Now();
  launch(exe_, true);
  launch(missing, true);
  DeleteFileA(out_.c_str());
  launch(exe_, false);
  EXPECT_EQ(qmxtest::ProcessResources::Now(), before);
  for (int i = 0; i < 100 && !Exists(out_); ++i) Sleep(50);  // the last child has ended
  Sleep(200);
}

TEST_F(Launch, WithoutWaitExecuteReturnsAtOnce) {
  SetEnvironmentVariableA("QMX_ARGDUMP_SLEEP", "3000");
  TKX_AppExec e(nullptr);
  e.SetExeName(exe_);
  e.Execute();
  EXPECT_FALSE(Exists(out_));
  EXPECT_EQ(e.ErrorCode, -1);
  // The child still runs to its end; let it finish before its directory goes.
  for (unsigned long i = 0; i < qmxtest::Scaled(300) && !Exists(out_); ++i) Sleep(100);
  EXPECT_TRUE(Exists(out_));
  Sleep(200);
}

TEST_F(Launch, WindowStateReachesTheChild) {
  const struct {
    TWindowState state;
    unsigned show;
  } cases[] = {{wsNormal, 1}, {wsMinimized, 2}, {wsMaximized, 3}};
  for (const auto& c : cases) {
    DeleteFileA(out_.c_str());
    TKX_AppExec e(nullptr);
    e.SetExeName(exe_);
    e.SetWindowState(c.state);
    RunWaiting(e);
    const Record r = ReadRecord();
    EXPECT_EQ(r.ShowWindow, c.show);
    EXPECT_TRUE(r.Flags & STARTF_USESHOWWINDOW);
  }
}
#endif
