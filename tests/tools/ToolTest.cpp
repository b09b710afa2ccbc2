// qmxtool run as a real process on real files, natively and under Wine: what its commands write,
// and that no run destroys an input or leaves a partial output (same file under other names, full
// disk, interruption, broken patch), with names in full and files larger than 2 GiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <cctype>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#endif

#include "FileNames.h"
#include "KX_CRC.h"
#include "KX_Crypto.h"
#include "QmxKeys.h"
#include "TestFiles.h"
#include "TestTime.h"

namespace fs = std::filesystem;

namespace {

using qmxtest::Bytes;

// Files are named in UTF-8 throughout, as the tool takes them.
Bytes Read(const std::string& name) {
  std::ifstream in(qmx::PathFromUtf8(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& name) {
  const Bytes b = Read(name);
  return std::string(b.begin(), b.end());
}

void Write(const std::string& name, const Bytes& data) {
  std::ofstream out(qmx::PathFromUtf8(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

void WriteText(const std::string& name, const std::string& text) { Write(name, Bytes(text.begin(), text.end())); }

bool Exists(const std::string& name) { return fs::exists(qmx::PathFromUtf8(name)); }

Bytes Crypt(Bytes data) {
  qmx::TKX_Crypto().CryptBlock(data.data(), static_cast<int64_t>(data.size()), qmx::keys::StoredCopyKey);
  return data;
}

// A folder of its own for each test (or in a given place), removed with everything in it, named
// in UTF-8 ("/" works as a separator on Windows too).
class Folder {
 public:
  Folder() : FTemp(std::make_unique<qmxtest::TempDir>()), FRoot(qmx::Utf8FromPath(FTemp->Path())) {}
  explicit Folder(const std::string& root) : FRoot(root) { fs::create_directories(qmx::PathFromUtf8(FRoot)); }
  ~Folder() {
    if (FTemp) return;
    std::error_code ec;
    fs::remove_all(qmx::PathFromUtf8(FRoot), ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string operator/(const std::string& name) const { return FRoot + "/" + name; }
  // Temporary outputs that a run left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(qmx::PathFromUtf8(FRoot))) {
      const std::string name = qmx::Utf8FromPath(entry.path().filename());
      if (name.find(".qmxtmp") != std::string::npos) found.push_back(name);
    }
    return found;
  }

 private:
  std::unique_ptr<qmxtest::TempDir> FTemp;
  std::string FRoot;
};

// A folder named by the test fixture (an environment variable holding a Linux path), as this
// program sees it: under Wine the Linux root is drive Z:.
std::optional<std::string> FixtureFolder(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !fs::is_directory(value)) return std::nullopt;
#ifdef _WIN32
  std::string name = std::string("Z:") + value;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
#else
  return std::string(value);
#endif
}

// The size of the disk that holds a folder. (The library's space() asks for the drive's root,
// which under Wine is not the disk that a folder below it may be.)
uint64_t Capacity(const std::string& folder) {
#ifdef _WIN32
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(qmx::PathFromUtf8(folder).c_str(), &available, &total, &free)) return UINT64_MAX;
  return total.QuadPart;
#else
  return fs::space(folder).capacity;
#endif
}

std::string UniqueName(const char* stem) {
  static int counter = 0;
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  return std::string(stem) + "-" + std::to_string(pid) + "-" + std::to_string(++counter);
}

// ---------------------------------------------------------------------------------------------
// qmxtool as a process: arguments in UTF-8 (on Windows through the UTF-16 command line), stdout
// and stderr into one file.

struct Outcome {
  int ExitCode = -1;
  int Signal = 0;           // the signal that ended it, outside Windows
  uint64_t PeakMemory = 0;  // peak resident memory in bytes, 0 where not known
  std::string Output;
};

#ifdef _WIN32
std::wstring Wide(const std::string& utf8) { return qmx::PathFromUtf8(utf8).native(); }

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring QuoteArgument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < a.size() && a[i] == L'\\') ++i, ++backslashes;
    if (i == a.size()) {
      q.append(backslashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      q.append(backslashes * 2 + 1, L'\\');
    } else {
      q.append(backslashes, L'\\');
    }
    q.push_back(a[i]);
  }
  return q + L"\"";
}
#endif

class ToolProcess {
 public:
  // ownConsole: on Windows the tool gets a console of its own, to which Ctrl+C can be sent.
  explicit ToolProcess(const std::vector<std::string>& args, bool ownConsole = false)
      : FOutputName(FOutputDir / "output.txt") {
#ifdef _WIN32
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(Wide(a));
    Start(wide, ownConsole);
#else
    (void)ownConsole;
    std::vector<std::string> argv{QMX_TOOL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, FOutputName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&FPid, QMX_TOOL_EXE, &actions, nullptr, pointers.data(), environ) != 0)
      throw std::runtime_error("cannot start qmxtool");
    posix_spawn_file_actions_destroy(&actions);
#endif
  }
#ifdef _WIN32
  // Arguments as UTF-16, for names that UTF-8 cannot carry.
  explicit ToolProcess(const std::vector<std::wstring>& args) : FOutputName(FOutputDir / "output.txt") {
    Start(args, false);
  }
#endif
  ~ToolProcess() {
    if (!FWaited) {
      Interrupt(kKill);
      Wait();
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Natively how is the signal to send; on Windows kKill or kCtrlC (to a tool with its own
  // console: this process joins that console for the moment, ignoring the event itself).
#ifdef _WIN32
  static constexpr int kKill = 0;
  static constexpr int kCtrlC = 1;
#else
  static constexpr int kKill = SIGKILL;
#endif
  void Interrupt(int how) {
#ifdef _WIN32
    if (how == kCtrlC) {
      FreeConsole();
      if (AttachConsole(GetProcessId(FProcess)) && SetConsoleCtrlHandler(nullptr, TRUE) &&
          GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        // The event reaches the tool on a thread of its own; this process stays out of it until
        // it has been delivered.
        WaitForSingleObject(FProcess, qmxtest::Scaled(10000));
      } else {
        ADD_FAILURE() << "cannot send Ctrl+C: error " << GetLastError();
        TerminateProcess(FProcess, 1);
      }
      FreeConsole();
      SetConsoleCtrlHandler(nullptr, FALSE);
      return;
    }
    TerminateProcess(FProcess, 1);
#else
    kill(FPid, how);
#endif
  }

  Outcome Wait() {
    Outcome outcome;
#ifdef _WIN32
    WaitForSingleObject(FProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(FProcess, &code);
    outcome.ExitCode = static_cast<int>(code);
    outcome.PeakMemory = FPeak;
    CloseHandle(FProcess);
#else
    int status = 0;
    rusage usage{};
    while (wait4(FPid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.Signal = WTERMSIG(status);
    outcome.PeakMemory = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
#endif
    FWaited = true;
    outcome.Output = ReadText(FOutputName);
    // Console text is CR LF on Windows; the tests compare lines.
    outcome.Output.erase(std::remove(outcome.Output.begin(), outcome.Output.end(), '\r'), outcome.Output.end());
    return outcome;
  }

  // Whether the process still runs; on Windows it also samples its peak memory.
  bool Running() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(FProcess, &counters, sizeof counters))
      FPeak = std::max<uint64_t>(FPeak, counters.PeakWorkingSetSize);
    return WaitForSingleObject(FProcess, 0) == WAIT_TIMEOUT;
#else
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
#endif
  }

 private:
#ifdef _WIN32
  void Start(const std::vector<std::wstring>& args, bool ownConsole) {
    std::wstring line = QuoteArgument(fs::path(QMX_TOOL_EXE).make_preferred().wstring());
    for (const auto& a : args) line += L" " + QuoteArgument(a);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = CreateFileW(Wide(FOutputName).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the output file");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        ownConsole ? CREATE_NEW_CONSOLE : 0, nullptr, nullptr, &startup, &info);
    CloseHandle(out);
    if (!started) throw std::runtime_error("cannot start qmxtool");
    CloseHandle(info.hThread);
    FProcess = info.hProcess;
  }

  HANDLE FProcess = nullptr;
  uint64_t FPeak = 0;
#else
  pid_t FPid = -1;
#endif
  Folder FOutputDir;
  std::string FOutputName;
  bool FWaited = false;
};

Outcome RunTool(const std::vector<std::string>& args) { return ToolProcess(args).Wait(); }

bool Shows(const Outcome& r, const std::string& text) { return r.Output.find(text) != std::string::npos; }

// A patch of raw blocks that rebuilds data from nothing; the old file is not read.
std::string RawPatch(const Bytes& data, size_t blockSize) {
  std::string patch;
  const auto put32 = [&patch](uint32_t v) {
    for (int b = 0; b < 4; ++b) patch.push_back(static_cast<char>(v >> (8 * b)));
  };
  for (size_t at = 0; at < data.size(); at += blockSize) {
    const size_t n = std::min(blockSize, data.size() - at);
    put32(0);
    patch.push_back('\0');
    put32(static_cast<uint32_t>(n));
    put32(qmx::CalcCRC32(data.data() + at, static_cast<int32_t>(n)));
    patch.append(reinterpret_cast<const char*>(data.data() + at), n);
  }
  put32(0);
  patch.push_back('\0');
  put32(0);
  return patch;
}

// ---------------------------------------------------------------------------------------------

TEST(ToolTest, EncipherThenDecipherGivesTheInput) {
  Folder dir;
  // Empty, one byte, and more than three of the tool's 1 MiB buffers with an odd tail.
  for (size_t size : {size_t(0), size_t(1), size_t(3 << 20) + 5}) {
    const Bytes plain = qmxtest::Pattern(size, 9);
    Write(dir / "plain.dat", plain);
    Outcome r = RunTool({"encipher", dir / "plain.dat", dir / "QMXMAIN.MTQ"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // The stored copy is one RC4 keystream over the whole plain file, which the loader deciphers.
    EXPECT_TRUE(Read(dir / "QMXMAIN.MTQ") == Crypt(plain)) << "size " << size;

    Write(dir / "back.dat", Bytes(size + 50, 0xEE));  // replaced, not written over
    r = RunTool({"decipher", dir / "QMXMAIN.MTQ", dir / "back.dat"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_TRUE(Read(dir / "back.dat") == plain) << "size " << size;
  }
  EXPECT_TRUE(dir.Leftovers().empty());
}

// Every command refuses an output that is one of its inputs, however that is named, and touches
// nothing: the name itself, another path to it, a hard link, a symbolic link, and under Windows
// the same folder under a second drive letter (Q:, mapped by the test fixture).
TEST(ToolTest, NoOutputMayBeAnInputHoweverNamed) {
  struct Place {
    std::string Root;     // where the files are made
    std::string Spelled;  // the same folder as the output names it
  };
  std::vector<Place> places;
  Folder local;
  places.push_back({local / "", local / "sub/../"});
  fs::create_directories(qmx::PathFromUtf8(local / "sub"));
  std::optional<Folder> mapped;
#ifdef _WIN32
  if (const auto second = FixtureFolder("QMX_SECOND_DRIVE_DIR")) {
    const std::string name = UniqueName("same");
    mapped.emplace(*second + "\\" + name);
    places.push_back({*mapped / "", "Q:\\" + name + "\\"});
  } else {
    ADD_FAILURE() << "no second drive letter: run through CTest, whose fixture maps Q:";
  }
#endif
  for (const Place& place : places) {
    const Bytes plain = qmxtest::Pattern(5000, 3);
    const std::string patch = RawPatch(plain, 1000);
    Write(place.Root + "plain.dat", plain);
    Write(place.Root + "old.dat", plain);
    WriteText(place.Root + "p.pat", patch);
    std::vector<std::string> outputs = {place.Spelled + "plain.dat"};
    fs::create_hard_link(qmx::PathFromUtf8(place.Root + "plain.dat"), qmx::PathFromUtf8(place.Root + "hard.dat"));
    outputs.push_back(place.Spelled + "hard.dat");
#ifndef _WIN32
    fs::create_symlink("plain.dat", place.Root + "soft.dat");
    outputs.push_back(place.Spelled + "soft.dat");
#endif
    for (const std::string& output : outputs) {
      // plain.dat is an input of each.
      const std::vector<std::vector<std::string>> runs = {
          {"encipher", place.Root + "plain.dat", output},
          {"decipher", place.Root + "plain.dat", output},
          {"apply", place.Root + "plain.dat", place.Root + "p.pat", output},
          {"diff", place.Root + "old.dat", place.Root + "plain.dat", output},
      };
      for (const auto& args : runs) {
        const Outcome r = RunTool(args);
        EXPECT_EQ(r.ExitCode, 1) << args[0] << " " << output << "\n" << r.Output;
        EXPECT_TRUE(Shows(r, "is the input file")) << r.Output;
      }
      EXPECT_TRUE(Read(place.Root + "plain.dat") == plain) << output;
    }
    // The patch itself is an input of apply.
    const Outcome r = RunTool({"apply", place.Root + "old.dat", place.Root + "p.pat", place.Spelled + "p.pat"});
    EXPECT_TRUE(Shows(r, "is the input file " + place.Root + "p.pat")) << r.Output;
    EXPECT_EQ(ReadText(place.Root + "p.pat"), patch);
    EXPECT_TRUE(Read(place.Root + "old.dat") == plain);
  }
  EXPECT_TRUE(local.Leftovers().empty());
  if (mapped) {
    EXPECT_TRUE(mapped->Leftovers().empty());
  }
}

// Names reach the system in full: "złoty.bin" is not "zloty.bin", Cyrillic names work, and the
// checksum lists a name as it was given.
TEST(ToolTest, NamesReachTheSystemInFull) {
  Folder dir;
  const Bytes plain = qmxtest::Pattern(3000, 5);
  Write(dir / "café.txt", plain);
  WriteText(dir / "zloty.bin", "unrelated");
  Outcome r = RunTool({"encipher", dir / "café.txt", dir / "złoty.bin"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_TRUE(Read(dir / "złoty.bin") == Crypt(plain));
  EXPECT_EQ(ReadText(dir / "zloty.bin"), "unrelated");

  const std::string cyrillic = dir / "данные.txt";
  Write(cyrillic, plain);
  r = RunTool({"encipher", cyrillic, dir / "копия.mtq"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  r = RunTool({"decipher", dir / "копия.mtq", dir / "назад.txt"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_TRUE(Read(dir / "назад.txt") == plain);
  r = RunTool({"checksum", cyrillic});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08X", qmx::CalcCRC32(plain.data(), static_cast<int32_t>(plain.size())));
  EXPECT_TRUE(Shows(r, std::string(sum) + "  " + cyrillic + "\n")) << r.Output;
  r = RunTool({"encipher", dir / "данных нет.txt", dir / "x.mtq"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Shows(r, "Cannot open file " + dir / "данных нет.txt")) << r.Output;

#ifdef _WIN32
  // A Windows name may hold a lone surrogate, which has no UTF-8 form: refused, never mapped.
  const std::wstring lone = Wide(dir / "") + L"x\xD800.bin";
  r = ToolProcess(std::vector<std::wstring>{L"encipher", Wide(cyrillic), lone}).Wait();
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Shows(r, "no UTF-8 form")) << r.Output;
  EXPECT_EQ(GetFileAttributesW(lone.c_str()), INVALID_FILE_ATTRIBUTES);
#endif
  EXPECT_TRUE(dir.Leftovers().empty());
}

// A run that fails on the way (a patch cut short, a full disk) leaves no new file, and a file that
// had the output's name as it was.
TEST(ToolTest, FailureLeavesNoNewFileAndTheOldOneUnchanged) {
  Folder dir;
  const Bytes data = qmxtest::Pattern(3 << 20, 11);
  Write(dir / "data.dat", data);
  Write(dir / "old.dat", Bytes());
  const std::string patch = RawPatch(data, 1 << 20);
  WriteText(dir / "cut.pat", patch.substr(0, patch.size() - (1 << 19)));  // inside the last block
  WriteText(dir / "whole.pat", patch);

  std::optional<Folder> small;
  if (const auto disk = FixtureFolder("QMX_SMALL_DISK")) {
    if (Capacity(*disk) < (8u << 20)) small.emplace(*disk + "/" + UniqueName("full"));
  }
  struct Case {
    const char* What;
    std::vector<std::string> Args;  // the output comes last
    std::string Shows;
  };
  std::vector<Case> cases = {
      {"patch cut short", {"apply", dir / "old.dat", dir / "cut.pat", dir / "new.dat"}, "ends before its end block"},
  };
  if (small) {
    // The 1 MiB disk fills up in the middle of the 3 MiB output.
#ifdef _WIN32
    const std::string full = qmx::SysErrorMessage(ERROR_DISK_FULL);
#else
    const std::string full = qmx::SysErrorMessage(ENOSPC);
#endif
    cases.push_back({"full disk, encipher",
                     {"encipher", dir / "data.dat", *small / "data.mtq"},
                     "Cannot write file " + *small / "data.mtq: " + full});
    cases.push_back({"full disk, apply",
                     {"apply", dir / "old.dat", dir / "whole.pat", *small / "new.dat"},
                     "Cannot write file " + *small / "new.dat: " + full});
  } else {
    ADD_FAILURE() << "no small disk: run through CTest, whose fixture mounts one (as root)";
  }
  for (const Case& c : cases) {
    const std::string& output = c.Args.back();
    for (const bool existing : {false, true}) {
      if (existing) WriteText(output, "previous");
      const Outcome r = RunTool(c.Args);
      EXPECT_EQ(r.ExitCode, 1) << c.What << "\n" << r.Output;
      EXPECT_TRUE(Shows(r, c.Shows)) << c.What << "\n" << r.Output;
      if (existing) {
        EXPECT_EQ(ReadText(output), "previous") << c.What;
      } else {
        EXPECT_FALSE(Exists(output)) << c.What;
      }
    }
    fs::remove(qmx::PathFromUtf8(output));
  }
  EXPECT_TRUE(dir.Leftovers().empty());
  if (small) {
    EXPECT_TRUE(small->Leftovers().empty());
  }
}

// An interrupted run (Ctrl+C or a shutdown, or a killed process on Windows) leaves no new file
// and the file of that name as it was.
TEST(ToolTest, InterruptedRunLeavesNoNewFile) {
  Folder dir;
  // Large enough to be caught in the middle; sparse, so it costs no disk.
  { std::ofstream make(qmx::PathFromUtf8(dir / "big.dat"), std::ios::binary); }
  fs::resize_file(qmx::PathFromUtf8(dir / "big.dat"), uint64_t(1) << 30);
#ifdef _WIN32
  const int ways[] = {ToolProcess::kCtrlC, ToolProcess::kKill};
#else
  const int ways[] = {SIGINT, SIGTERM};
#endif
  for (const int how : ways) {
    WriteText(dir / "big.mtq", "previous");
    ToolProcess tool({"encipher", dir / "big.dat", dir / "big.mtq"}, true);
    // Waits until the temporary output has taken some data.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qmxtest::Scaled(120000));
    bool writing = false;
    while (!writing && tool.Running() && std::chrono::steady_clock::now() < until) {
      for (const std::string& name : dir.Leftovers()) {
        std::error_code ec;
        if (fs::file_size(qmx::PathFromUtf8(dir / name), ec) > (4u << 20)) writing = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(writing) << "the tool never got to write";
    tool.Interrupt(how);
    const Outcome r = tool.Wait();
#ifdef _WIN32
    if (how == ToolProcess::kCtrlC) {
      EXPECT_EQ(static_cast<DWORD>(r.ExitCode), STATUS_CONTROL_C_EXIT) << r.Output;
    }
#else
    EXPECT_EQ(r.Signal, how) << r.Output;
#endif
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_EQ(ReadText(dir / "big.mtq"), "previous");
    EXPECT_TRUE(dir.Leftovers().empty()) << dir.Leftovers().front();
  }
}

#ifdef _WIN32
// The Windows shell leaves wildcards to the program: the tool expands them in the last part of a
// name, in name order, files only.
TEST(ToolTest, WildcardsStandForTheFilesTheyMatch) {
  Folder dir;
  WriteText(dir / "b.mtq", "123456789");
  WriteText(dir / "A.MTQ", "");
  WriteText(dir / "c.txt", "x");
  fs::create_directories(qmx::PathFromUtf8(dir / "d.MTQ"));
  const std::string folder = dir / "";
  Outcome r = RunTool({"checksum", folder + "*.MTQ"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "00000000  " + folder + "A.MTQ\n1B948A57  " + folder + "b.mtq\n");
  r = RunTool({"checksum", folder + "?.txt", folder + "b.mtq"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "9F41E44C  " + folder + "c.txt\n1B948A57  " + folder + "b.mtq\n");
  r = RunTool({"checksum", folder + "*.none"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Shows(r, "No file matches " + folder + "*.none")) << r.Output;
}
#endif

// A file of 3 GiB streams through the tool in a few MiB (its standard error, a file, gets no
// progress), and its keystream carrying on to the end. A sparse input of zeros, so the output is the keystream.
TEST(ToolLargeFile, ThreeGiBInAFewMiB) {
  Folder dir;
  const uint64_t size = (uint64_t(3) << 30) + 7;
  { std::ofstream make(qmx::PathFromUtf8(dir / "big.dat"), std::ios::binary); }
  fs::resize_file(qmx::PathFromUtf8(dir / "big.dat"), size);
  ToolProcess tool({"encipher", dir / "big.dat", dir / "big.mtq"});
  while (tool.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Outcome r = tool.Wait();
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_FALSE(Shows(r, "%")) << "progress reached a file: " << r.Output;
  ASSERT_EQ(fs::file_size(qmx::PathFromUtf8(dir / "big.mtq")), size);
  // Far below the file: a tool that held it, or a buffer per block, would need gigabytes. The
  // bound leaves room for what the runtime itself takes, which differs widely: a few MiB natively,
  // more under the sanitizers, some 75 MiB in a 32-bit Wine process under the emulator.
  if (r.PeakMemory == 0) {
    ADD_FAILURE() << "the system did not tell the tool's peak memory";
  } else {
    EXPECT_LT(r.PeakMemory, uint64_t(128) << 20);
    std::printf("peak memory of the tool: %llu KiB\n", static_cast<unsigned long long>(r.PeakMemory >> 10));
  }
  // The first MiB is the keystream from its start; the last is keystream too, not a restart and
  // not left empty.
  std::ifstream out(qmx::PathFromUtf8(dir / "big.mtq"), std::ios::binary);
  Bytes first(1 << 20), last(1 << 20);
  out.read(reinterpret_cast<char*>(first.data()), static_cast<std::streamsize>(first.size()));
  out.seekg(static_cast<std::streamoff>(size - last.size()));
  out.read(reinterpret_cast<char*>(last.data()), static_cast<std::streamsize>(last.size()));
  ASSERT_TRUE(out.good());
  EXPECT_TRUE(first == Crypt(Bytes(first.size(), 0)));
  EXPECT_FALSE(last == first);
  EXPECT_GT(std::count(last.begin(), last.end(), 0), 0);
  EXPECT_LT(std::count(last.begin(), last.end(), 0), 1 << 14);  // about 4,096 expected
}

TEST(ToolTest, FailuresAndBadUsageExitNonZero) {
  Folder dir;
  const struct {
    std::vector<std::string> args;
    const char* shows;
  } cases[] = {
      {{"encipher", dir / "missing.dat", dir / "out.dat"}, "Cannot open file "},
      {{"encipher", dir / "missing.dat"}, "stored"},
      {{"decipher"}, "stored"},
      {{"encipher", "a", "b", "c"}, "not expected"},
      {{"encipher", dir / "missing.dat", dir / "no folder/out.dat"}, "Cannot open file "},
      {{"frobnicate"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = RunTool(c.args);
    EXPECT_NE(r.ExitCode, 0) << r.Output;
    EXPECT_TRUE(Shows(r, c.shows)) << r.Output;
  }
  EXPECT_FALSE(Exists(dir / "out.dat"));
  Write(dir / "in.dat", Bytes(10, 1));
  const Outcome r = RunTool({"encipher", dir / "in.dat", dir / "no folder/out.dat"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Shows(r, "Cannot create file " + dir / "no folder/out.dat")) << r.Output;

  const Outcome help = RunTool({"encipher", "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_TRUE(Shows(help, "stored-copy key")) << help.Output;
}

#ifndef _WIN32
// A file whose read fails (the tool's own memory at address 0 gives an I/O error) is an error,
// not an empty file: no checksum for it, its reason, and a non-zero exit; files before it are
// still done.
TEST(ToolTest, ChecksumOfAnUnreadableFileFails) {
  Folder dir;
  WriteText(dir / "digits.txt", "123456789");
  const Outcome r = RunTool({"checksum", dir / "digits.txt", "/proc/self/mem"});
  EXPECT_NE(r.ExitCode, 0) << r.Output;
  EXPECT_TRUE(Shows(r, "1B948A57  " + dir / "digits.txt")) << r.Output;
  EXPECT_TRUE(Shows(r, "Cannot read file /proc/self/mem: Input/output error")) << r.Output;
  EXPECT_FALSE(Shows(r, "  /proc/self/mem"));
}
#endif

}  // namespace

#ifndef _WIN32
// qmxtool package (the Linux tool): its output is never one of its inputs nor inside the folders
// it is made from, however named, and an interrupted run leaves an earlier package as it was.
namespace package_tool {

// An installation's two versions below Root, with data that deflate cannot shrink.
void MakeVersions(const Folder& root, size_t bigSize) {
  fs::create_directories(qmx::PathFromUtf8(root / "old/sub"));
  fs::create_directories(qmx::PathFromUtf8(root / "new/sub"));
  WriteText(root / "old/QMX.EXE", "old program");
  WriteText(root / "new/QMX.EXE", "new program");
  WriteText(root / "new/sub/data.txt", "new data");
  Bytes big(bigSize);
  uint64_t x = 88172645463325252ull;
  for (uint8_t& b : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  Write(root / "new/big.bin", big);
}

std::vector<std::string> PackageArgs(const Folder& root, const std::string& output) {
  return {"package", root / "old", root / "new", output, "--key", QMX_DEMO_PRIVATE_KEY};
}

}  // namespace package_tool

TEST(ToolPackage, RefusesAnOutputInsideItsFoldersOrAnInputHoweverNamed) {
  Folder dir;
  package_tool::MakeVersions(dir, 1000);
  fs::create_directory_symlink(qmx::PathFromUtf8(dir / "new"), qmx::PathFromUtf8(dir / "new-link"));
  fs::create_symlink(qmx::PathFromUtf8(dir / "new/QMX.EXE"), qmx::PathFromUtf8(dir / "exe-link"));
  const std::string outputs[] = {
      dir / "new/QMX.EXE",          // an input
      dir / "old/QMX.EXE",          // an input of the old version
      dir / "new/sub/data.txt",     // an input in a subfolder
      dir / "new/upgrade.qup",      // a new file inside NEW_DIR
      dir / "old/sub/upgrade.qup",  // inside OLD_DIR, deeper
      dir / "new-link/QMX.EXE",     // an input through a linked folder
      dir / "exe-link",             // a link to an input
      dir / "old/../new/sub/../QMX.EXE",
  };
  for (const std::string& output : outputs) {
    const Outcome r = RunTool(package_tool::PackageArgs(dir, output));
    EXPECT_EQ(r.ExitCode, 1) << output << "\n" << r.Output;
    EXPECT_TRUE(Shows(r, "would lie inside the folder")) << output << "\n" << r.Output;
  }
  EXPECT_EQ(ReadText(dir / "new/QMX.EXE"), "new program");
  EXPECT_EQ(ReadText(dir / "old/QMX.EXE"), "old program");
  EXPECT_EQ(ReadText(dir / "new/sub/data.txt"), "new data");
  EXPECT_FALSE(Exists(dir / "new/upgrade.qup"));
  EXPECT_FALSE(Exists(dir / "old/sub/upgrade.qup"));
  for (const auto& entry : fs::recursive_directory_iterator(qmx::PathFromUtf8(dir / ""))) {
    EXPECT_EQ(entry.path().string().find(".qmxtmp"), std::string::npos) << entry.path();
  }
  // Beside the folders it is written.
  const Outcome r = RunTool(package_tool::PackageArgs(dir, dir / "upgrade.qup"));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_TRUE(Shows(r, "2 changed, 2 added, 0 removed") || Shows(r, "1 changed, 2 added")) << r.Output;
  // How the changed file travels: "new program" is smaller whole than as a patch or a delta.
  EXPECT_TRUE(Shows(r, "changed files: 0 as deltas, 0 as patches, 1 whole")) << r.Output;
}

// Ctrl+C while the package is written leaves the earlier package of that name byte for byte.
TEST(ToolPackage, InterruptedRunLeavesTheEarlierPackage) {
  Folder dir;
  package_tool::MakeVersions(dir, 24u << 20);
  WriteText(dir / "upgrade.qup", "the earlier package");
  ToolProcess tool(package_tool::PackageArgs(dir, dir / "upgrade.qup"), true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qmxtest::Scaled(120000));
  bool writing = false;
  while (!writing && tool.Running() && std::chrono::steady_clock::now() < until) {
    for (const std::string& name : dir.Leftovers()) {
      std::error_code ec;
      if (fs::file_size(qmx::PathFromUtf8(dir / name), ec) > (1u << 20)) writing = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writing) << "the tool never got to write";
  tool.Interrupt(SIGINT);
  const Outcome r = tool.Wait();
  EXPECT_EQ(r.Signal, SIGINT) << r.Output;
  EXPECT_EQ(ReadText(dir / "upgrade.qup"), "the earlier package");
  EXPECT_TRUE(dir.Leftovers().empty());
}
#endif

// ---------------------------------------------------------------------------------------------
// The tool as command-line users expect it: progress on a terminal only, its version, help texts
// that read alike, the program's own name in the usage line.

TEST(ToolConsole, StandardErrorThatIsNoTerminalGetsNoProgress) {
  Folder dir;
  const Bytes data = qmxtest::Pattern(22u << 20, 5);
  Write(dir / "old.dat", data);
  Bytes changed = data;
  for (size_t i = 0; i < changed.size(); i += 4096) changed[i] ^= 0x5A;
  Write(dir / "new.dat", changed);
  const std::vector<std::vector<std::string>> commands = {
      {"encipher", dir / "new.dat", dir / "new.mtq"},
      {"diff", dir / "old.dat", dir / "new.dat", dir / "p.pat"},
      {"apply", dir / "old.dat", dir / "p.pat", dir / "rebuilt.dat"},
  };
  for (const auto& args : commands) {
    const Outcome r = RunTool(args);
    EXPECT_EQ(r.ExitCode, 0) << args[0] << ": " << r.Output;
    EXPECT_EQ(r.Output, "") << args[0] << " wrote progress into a file";
  }
  EXPECT_TRUE(Read(dir / "rebuilt.dat") == changed);
}

#ifndef _WIN32
// On a terminal the bar is redrawn on one line ("\r" between the updates, one line end at the
// end), counting up to 100%.
TEST(ToolConsole, ATerminalGetsOneProgressLine) {
  Folder dir;
  Write(dir / "plain.dat", qmxtest::Pattern(22u << 20, 9));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> argv{QMX_TOOL_EXE, "encipher", dir / "plain.dat", dir / "out.mtq"};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, QMX_TOOL_EXE, &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  std::string seen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool has ended and closed the terminal
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  seen.erase(std::remove(seen.begin(), seen.end(), '\n'), seen.end() - (seen.empty() ? 0 : 1));  // the terminal's CR LF
  EXPECT_GT(std::count(seen.begin(), seen.end(), '\r'), 2) << seen;
  EXPECT_LE(std::count(seen.begin(), seen.end(), '\n'), 1) << seen;
  EXPECT_NE(seen.find("encipher: [########################################] 100%  " + std::to_string(22u << 20) +
                      " bytes"),
            std::string::npos)
      << seen;
}
#endif

TEST(ToolConsole, VersionAndHelpReadAlike) {
  const Outcome version = RunTool({"--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Output, std::string("qmxtool ") + QMX_EXPECTED_VERSION + "\n");

  // Every description, of the tool's commands and of each command's arguments, starts with a
  // capital letter; the usage line names the program, not the path it was started from.
  const std::vector<std::string> commands = {"", "encipher", "decipher", "checksum", "apply", "diff", "package", "upgrade"};
  for (const std::string& command : commands) {
    const Outcome help = RunTool(command.empty() ? std::vector<std::string>{"--help"}
                                                 : std::vector<std::string>{command, "--help"});
    EXPECT_EQ(help.ExitCode, 0) << help.Output;
    EXPECT_EQ(help.Output.find("Usage: qmxtool"), help.Output.find("Usage: ")) << help.Output;
    EXPECT_NE(help.Output.find("Usage: qmxtool"), std::string::npos) << help.Output;
    std::istringstream lines(help.Output);
    std::string line;
    int described = 0;
    while (std::getline(lines, line)) {
      if (line.size() < 3 || line.compare(0, 2, "  ") != 0) continue;
      const size_t gap = line.find("  ", 2);
      if (gap == std::string::npos) continue;
      const size_t text = line.find_first_not_of(' ', gap);
      if (text == std::string::npos) continue;
      ++described;
      if (std::islower(static_cast<unsigned char>(line[text])))
        ADD_FAILURE() << (command.empty() ? "qmxtool" : command) << ": a description in lower case: " << line;
    }
    EXPECT_GT(described, 0) << help.Output;
  }
}
