// A loader installed in a folder whose name the ANSI code page cannot hold (Cyrillic or
// Japanese on a Western system) finds its files, starts the application and scrambles the
// working copies like any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "QmxKeys.h"
#include "Stage.h"
#include "StartedProcess.h"

namespace qmx::e2e {
namespace {

namespace fs = std::filesystem;

// The MTZ copy holds this text twice, so a loader that mixed up the two files would fail the
// comparisons.
const std::string kData = "Orders\r\n  A-17  1001  3 x manual\r\n";

// Takes a path, not a narrow string, because the folder's name would not survive the ANSI code
// page. A missing file reads as empty, which fails the later comparison instead of throwing.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path TestDirectory() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return fs::path(std::wstring(buf, n)).parent_path();
}

struct ForeignCase {
  const char* name;
  const wchar_t* folder;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignFolder : public testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignFolder, LoaderRunsAsAnywhereElse) {
  const fs::path root =
      fs::temp_directory_path() / ("qmx e2e foreign " + std::to_string(GetCurrentProcessId()) + "-" + GetParam().name);
  const fs::path app = root / GetParam().folder, other = root / "elsewhere";
  fs::remove_all(root);
  fs::create_directories(app);
  fs::create_directories(other);
  // Runs on the early return of a failed ASSERT too; the error_code overload keeps the destructor
  // from throwing.
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};
  // The folder's name is one the ANSI code page cannot hold.
  BOOL lossy = FALSE;
  // With best-fit mapping, a lookalike character could replace a foreign one without setting
  // lossy. The zero-sized buffer asks only for the length, and lossy is still filled in.
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, GetParam().folder, -1, nullptr, 0, nullptr, &lossy);
  ASSERT_TRUE(lossy) << "the folder name fits the ANSI code page here";

  fs::copy_file(TestDirectory() / "QmxStart.exe", app / "QmxStart.exe");
  fs::copy_file(TestDirectory() / "qmx_standin.exe", app / "QMX.EXE");
  Write(app / "QMXMAIN.MTQ", Crypt(kData, keys::StoredCopyKey));
  Write(app / "QMXMAIN.MTZ", Crypt(kData + kData, keys::StoredCopyKey));
  Write(app / "standin.ctl", "append=" + kAppended + "\n");

  // The root folder's name has spaces, hence the quotes. CreateProcessW may write to its command
  // line, hence a mutable string.
  std::wstring cmd = L"\"" + (app / "QmxStart.exe").wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The current directory is another folder, so relative names alone would not lead the loader to
  // its files.
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, other.c_str(), &si, &pi));
  StartedProcess loader(pi);
  const HWND dialog = WaitForDialogOrEnd(loader, 60000);
  ASSERT_EQ(dialog, nullptr) << "the loader reported a failure";
  ASSERT_TRUE(loader.Ended(0));
  EXPECT_EQ(loader.ExitCode(), 0u);

  EXPECT_TRUE(SameBytes(Read(app / "standin.MTQ.seen"), kData)) << "the application found no plain working copy";
  EXPECT_TRUE(SameBytes(Read(app / "standin.MTZ.seen"), kData + kData));
  // Crypt undoes itself under the same key. Finding kAppended shows that the scramble came after
  // the application had added its text.
  EXPECT_TRUE(SameBytes(Crypt(Read(app / "QMXMN.MTQ"), keys::ScrambleKey), kData + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(Read(app / "QMXMN.MTZ"), keys::ScrambleKey), kData + kData + kAppended));
}

// The escapes keep the folder names independent of the source file's encoding; the ASCII label
// serves as the test name.
INSTANTIATE_TEST_SUITE_P(Names, ForeignFolder,
                         testing::Values(ForeignCase{"Cyrillic",
                                                     L"\u0417\u0430\u0433\u0440\u0443\u0437\u0447\u0438\u043a QMX"},
                                         ForeignCase{"Japanese", L"\u30ed\u30fc\u30c0\u30fc"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx::e2e
