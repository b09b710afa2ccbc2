// The fixture package (data/demo.qup, made natively by `qmxtool package` with the demo key from
// data/old to data/new) applied on every target: under Wine its signature is checked by BCrypt,
// and names outside the ANSI code page reach the files through the wide-character calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "KX_Upgrade.h"
#include "QmxKeys.h"
#include "QmxUpgradeKey.h"
#include "ResStrings.h"
#include "UpgradeTestFiles.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace {

namespace fs = std::filesystem;
using upgradetest::ReadTree;

const fs::path Data = fs::path(QMX_UPGRADE_DATA).make_preferred();

class UpgradeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qmx::keys::UpgradePublicKeyIsDemo) GTEST_SKIP() << "the build's upgrade key is not the demo key";
    // The stored copy QMXMAIN.MTQ travels as its plain change under the demo stored-copy key.
    if (!qmx::keys::StoredCopyKeyIsDemo) GTEST_SKIP() << "the build's stored-copy key is not the demo key";
    fs::copy(Data / "old", Inst(), fs::copy_options::recursive);
  }
  fs::path Inst() const { return dir.Path() / "inst"; }
  qmxtest::TempDir dir;
};

TEST_F(UpgradeFixture, AppliesWithTheBuiltInKey) {
  qmx::TKX_Upgrade upgrade(qmx::Utf8FromPath(Data / "demo.qup"));
  EXPECT_EQ(upgrade.FromVersion(), "1.0");
  EXPECT_EQ(upgrade.ToVersion(), "2.0");
  // The fixture holds every kind of entry, QMX.EXE and a table of records as deltas (kind 5;
  // the table's delta codes its control, differences and new bytes with the step, differences'
  // and text coders): each target's applier rebuilds them here as the 64-bit maker made them.
  std::set<int> kinds;
  for (const auto& e : upgrade.Package().Header().Entries) {
    kinds.insert(int(e.Kind));
    if (e.Name == "QMX.EXE" || e.Name == "data/orders.txt") {
      EXPECT_EQ(int(e.Kind), int(qmx::TUpgradeEntryKind::Delta)) << e.Name;
    }
  }
  EXPECT_EQ(kinds, (std::set<int>{1, 2, 3, 4, 5}));
  upgrade.Apply(qmx::Utf8FromPath(Inst()));
  EXPECT_EQ(ReadTree(Inst()), ReadTree(Data / "new"));
  EXPECT_TRUE(
      fs::exists(Inst() / qmx::PathFromUtf8("neue Dateien/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB one.txt")));
}

TEST_F(UpgradeFixture, RefusesAChangedCopyAndChangesNothing) {
  qmxtest::Bytes bytes = qmxtest::ReadAll((Data / "demo.qup").string());
  for (size_t at : {size_t(60), bytes.size() / 2, bytes.size() - 1}) {
    qmxtest::Bytes changed = bytes;
    changed[at] ^= 1;
    qmxtest::WriteAll(dir / "changed.qup", changed);
    try {
      qmx::TKX_Upgrade upgrade(dir / "changed.qup");
      upgrade.Apply(qmx::Utf8FromPath(Inst()));
      FAIL() << "byte " << at << " changed was accepted";
    } catch (const qmx::EUpgrade& e) {
      EXPECT_EQ(e.Message(), qmx::LoadResString(qmx::TResString::SUpgradeBadSignature)) << at;
    }
  }
  EXPECT_EQ(ReadTree(Inst()), ReadTree(Data / "old"));
}

// The package that was checked is the one applied: on Windows, while the upgrade holds it, no other
// program may write, rename or delete it; elsewhere a file put in its place is not read.
TEST_F(UpgradeFixture, ThePackageStaysAsCheckedUntilItIsApplied) {
  const fs::path package = dir.Path() / "demo.qup";
  fs::copy_file(Data / "demo.qup", package);
  qmxtest::Bytes other = qmxtest::ReadAll(package.string());
  other[other.size() / 2] ^= 1;
  qmx::TKX_Upgrade upgrade(qmx::Utf8FromPath(package));
#ifdef _WIN32
  const HANDLE h = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_FALSE(MoveFileExW(package.c_str(), (dir.Path() / "moved.qup").c_str(), 0));
  EXPECT_FALSE(DeleteFileW(package.c_str()));
#else
  qmxtest::WriteAll(dir / "other.qup", other);
  fs::rename(dir.Path() / "other.qup", package);
#endif
  upgrade.Apply(qmx::Utf8FromPath(Inst()));
  EXPECT_EQ(ReadTree(Inst()), ReadTree(Data / "new"));
}

// The tool as a process: a refusal's text and exit code, then the upgrade itself.
TEST_F(UpgradeFixture, TheToolUpgradesAndRefuses) {
  qmxtest::Bytes bytes = qmxtest::ReadAll((Data / "demo.qup").string());
  bytes[bytes.size() / 2] ^= 1;
  qmxtest::WriteAll(dir / "changed.qup", bytes);
  auto run = [&](const std::string& package) {
    std::string command = "\"" + fs::path(QMX_TOOL_EXE).make_preferred().string() + "\" upgrade \"" + Inst().string() +
                          "\" \"" + package + "\" > \"" + (dir / "out.txt") + "\" 2>&1";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd /c drops the outer quotes
    return std::system(command.c_str());
#else
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  };
  EXPECT_EQ(run(dir / "changed.qup"), 1);
  EXPECT_NE(qmxtest::ReadString(dir / "out.txt").find(qmx::LoadResString(qmx::TResString::SUpgradeBadSignature)),
            std::string::npos)
      << qmxtest::ReadString(dir / "out.txt");
  EXPECT_EQ(ReadTree(Inst()), ReadTree(Data / "old"));
  EXPECT_EQ(run((Data / "demo.qup").string()), 0) << qmxtest::ReadString(dir / "out.txt");
  EXPECT_EQ(ReadTree(Inst()), ReadTree(Data / "new"));
}

}  // namespace
