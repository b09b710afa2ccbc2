// AddBackslash, and GetAppPath from real processes started with another current directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "KX_Path.h"
#include "TestFiles.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace qmx {
namespace {

TEST(AddBackslashTest, TrimsAndEndsWithOneBackslash) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"", "\\"},
      {"   ", "\\"},
      {" \t\r\n\x01\x1f ", "\\"},
      {"C:\\QMX", "C:\\QMX\\"},
      {"  C:\\Program Files\\QMX \t", "C:\\Program Files\\QMX\\"},
      {"C:\\QMX\\", "C:\\QMX\\"},
      {" C:\\QMX\\  ", "C:\\QMX\\"},
      {"C:", "C:\\"},
      {"\\", "\\"},
      {"a\\b\\\\", "a\\b\\\\"},          // already ends with "\": unchanged
      {"\x7f" "dir", "\x7f" "dir\\"},    // only codes 0 to 32 are trimmed
      {"\xa0" "dir\xa0", "\xa0" "dir\xa0\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddBackslash(c.path), c.expected) << '"' << c.path << '"';
}

#ifdef _WIN32
// Wine shows the host's file system as drive Z:.
std::string HostToWindows(const std::string& host) {
  std::string name = "Z:" + host;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// Runs the probe with the given current directory and returns what it wrote.
std::string RunProbe(const std::string& exe, const std::string& cwd, const std::string& out) {
  std::string commandLine = "\"" + exe + "\" \"" + out + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi))
    throw std::runtime_error("cannot start " + exe);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (code != 0) throw std::runtime_error("probe failed");
  const qmxtest::Bytes text = qmxtest::ReadAll(out);
  return std::string(text.begin(), text.end());
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

TEST(GetAppPathTest, IsTheProgramsDirectoryWhateverTheCurrentDirectory) {
  qmxtest::TempDir cwd;
  const std::string exe = HostToWindows(QMX_PROBE_EXE);
  const std::string expected = exe.substr(0, exe.find_last_of('\\') + 1);
  const std::string got = RunProbe(exe, cwd.Path().string(), cwd / "out.txt");
  EXPECT_TRUE(SameName(got, expected)) << got << " / " << expected;
  EXPECT_FALSE(SameName(got, cwd.Path().string() + "\\"));
}

TEST(GetAppPathTest, ProgramInDriveRootGivesDriveColonBackslash) {
  qmxtest::TempDir cwd;
  char windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 2u);
  const std::string root = std::string(windows, 2) + "\\";  // "C:\"
  const std::string copy = root + "qmx probe " + std::to_string(GetCurrentProcessId()) + ".exe";
  ASSERT_TRUE(CopyFileA(HostToWindows(QMX_PROBE_EXE).c_str(), copy.c_str(), FALSE));
  std::string got;
  try {
    got = RunProbe(copy, cwd.Path().string(), cwd / "out.txt");
  } catch (...) {
    DeleteFileA(copy.c_str());
    throw;
  }
  DeleteFileA(copy.c_str());
  EXPECT_TRUE(SameName(got, root)) << got;
}

TEST(GetAppPathTest, InProcessMatchesTheModuleNotTheCurrentDirectory) {
  qmxtest::TempDir cwd;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd.Path());
  const std::string got = GetAppPath();
  std::filesystem::current_path(previous);
  const std::string exe = HostToWindows(QMX_TEST_EXE);
  EXPECT_TRUE(SameName(got, exe.substr(0, exe.find_last_of('\\') + 1))) << got;
}
#else
TEST(GetAppPathTest, IsTheProgramsDirectoryWhateverTheCurrentDirectory) {
  qmxtest::TempDir cwd;
  const std::string out = cwd / "out.txt";
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(cwd.Path().c_str()) != 0) _exit(5);
    execl(QMX_PROBE_EXE, QMX_PROBE_EXE, out.c_str(), static_cast<char*>(nullptr));
    _exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const qmxtest::Bytes text = qmxtest::ReadAll(out);
  const std::string probe = QMX_PROBE_EXE;
  EXPECT_EQ(std::string(text.begin(), text.end()), probe.substr(0, probe.find_last_of('/') + 1));
}
#endif

}  // namespace
}  // namespace qmx
