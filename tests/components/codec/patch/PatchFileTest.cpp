// Upgrade over real files: open and create modes, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "KX_Patch.h"
#include "PatchWriter.h"
#include "ResStrings.h"
#include "TestFiles.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace qmx;
using qmxtest::TempDir;
using namespace patchwriter;

namespace {

using qmxtest::ReadString;
using qmxtest::WriteString;

const std::string kOld = "ABCDEFGH";
const std::string kPatch =
    RawBlock(0, "start:") + DiffBlock(kOld, "xyz", {{3, 1, 1}, {2, 6, 6}, {0, 1, 9}}, "ABCxyFGz") + EndBlock();

}  // namespace

TEST(PatchUpgradeFiles, RebuildsAndReplacesAnExistingNewFile) {
  TempDir dir;
  WriteString(dir / "old.dat", kOld);
  WriteString(dir / "up date.pat", kPatch);
  WriteString(dir / "new.dat", std::string(5000, 'n'));
  TKX_PatchUpgrade upgrade(nullptr);
  int calls = 0;
  upgrade.OnProgress = [&](TObject*, int32_t progress, int32_t max) {
    ++calls;
    EXPECT_EQ(progress, 14);
    EXPECT_EQ(max, static_cast<int32_t>(kPatch.size()));
  };
  upgrade.Upgrade(dir / "old.dat", dir / "up date.pat", dir / "new.dat");
  EXPECT_EQ(ReadString(dir / "new.dat"), "start:ABCxyFGz");
  EXPECT_EQ(calls, 1);
  // Upgrade starts its total afresh.
  upgrade.Upgrade(dir / "old.dat", dir / "up date.pat", dir / "new.dat");
  EXPECT_EQ(upgrade.RunningTotal(), 14);
  EXPECT_EQ(ReadString(dir / "old.dat"), kOld);
  EXPECT_EQ(ReadString(dir / "up date.pat"), kPatch);
}

TEST(PatchUpgradeFiles, OpenFailuresAndWhatTheyLeave) {
  TempDir dir;
  WriteString(dir / "old.dat", kOld);
  WriteString(dir / "p.pat", kPatch);
  TKX_PatchUpgrade upgrade(nullptr);
  // No patch: nothing is created.
  try {
    upgrade.Upgrade(dir / "old.dat", dir / "missing.pat", dir / "new1.dat");
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + (dir / "missing.pat"));
  }
  EXPECT_FALSE(fs::exists(dir / "new1.dat"));
  // No old file: both inputs are opened before the new file is created, so nothing is.
  try {
    upgrade.Upgrade(dir / "missing.dat", dir / "p.pat", dir / "new2.dat");
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + (dir / "missing.dat"));
  }
  EXPECT_FALSE(fs::exists(dir / "new2.dat"));
  // A new file that cannot be created.
  EXPECT_THROW(upgrade.Upgrade(dir / "old.dat", dir / "p.pat", dir / "no such dir/new.dat"), EFCreateError);
}

// Creating the new file empties it; naming an input there would destroy that input.
TEST(PatchUpgradeFiles, RefusesToOverwriteItsInputs) {
  TempDir dir;
  WriteString(dir / "old.dat", kOld);
  WriteString(dir / "p.pat", kPatch);
  TKX_PatchUpgrade upgrade(nullptr);
  const std::string sameOld = (fs::path(dir / "sub") / ".." / "old.dat").string();
  fs::create_directories(dir / "sub");
  // Another name for the same file: a hard link (NTFS and Wine make them too).
  fs::create_hard_link(dir / "p.pat", dir / "link.pat");
  for (const std::string& target : {(dir / "old.dat"), dir / "p.pat", sameOld, dir / "link.pat"}) {
    try {
      upgrade.Upgrade(dir / "old.dat", dir / "p.pat", target);
      FAIL() << "no exception for " << target;
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), "Cannot create file " + target);
    }
  }
  EXPECT_EQ(ReadString(dir / "old.dat"), kOld);
  EXPECT_EQ(ReadString(dir / "p.pat"), kPatch);
}

TEST(PatchUpgradeFiles, FailureKeepsTheBlocksWrittenBefore) {
  TempDir dir;
  WriteString(dir / "old.dat", "ABCDEFGX");  // not the file the patch was made for
  WriteString(dir / "p.pat", kPatch);
  TKX_PatchUpgrade upgrade(nullptr);
  try {
    upgrade.Upgrade(dir / "old.dat", dir / "p.pat", dir / "new.dat");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "A CRC error was detected");
  }
  EXPECT_EQ(ReadString(dir / "new.dat"), "start:");
}

#ifdef _WIN32
// The patch and the old file are opened with reading and writing by others allowed.
TEST(PatchUpgradeFiles, InputsMayBeOpenForWritingElsewhere) {
  TempDir dir;
  WriteString(dir / "old.dat", kOld);
  WriteString(dir / "p.pat", kPatch);
  const HANDLE holders[] = {CreateFileA((dir / "old.dat").c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
                            CreateFileA((dir / "p.pat").c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
  for (HANDLE h : holders) ASSERT_NE(h, INVALID_HANDLE_VALUE);
  TKX_PatchUpgrade upgrade(nullptr);
  upgrade.Upgrade(dir / "old.dat", dir / "p.pat", dir / "new.dat");
  for (HANDLE h : holders) CloseHandle(h);
  EXPECT_EQ(ReadString(dir / "new.dat"), "start:ABCxyFGz");
  // The new file itself is held without sharing while it is written: a held new file fails.
  const HANDLE held = CreateFileA((dir / "new.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(upgrade.Upgrade(dir / "old.dat", dir / "p.pat", dir / "new.dat"), EFCreateError);
  CloseHandle(held);
}
#endif
