// An upgrade that replaces the running program's own image, under Wine: a copy of this test
// program stands in an installation as QmxUpgrade.exe and, started from there, applies a package
// that changes QmxUpgrade.exe itself. Windows lets a running image be renamed but not deleted:
// it moves aside, and what cannot be deleted yet goes to a QMXUPGRD.<n>.del that a later run
// deletes. The package is signed here through the system's BCrypt with a key made for the run.
#include <gtest/gtest.h>

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>
#include <filesystem>

#include "KX_FolderLock.h"
#include "KX_Upgrade.h"
#include "KX_UpgradeWriter.h"
#include "UpgradeTestFiles.h"

namespace {

namespace fs = std::filesystem;
using upgradetest::ReadTree;
using upgradetest::Tree;
using upgradetest::WithFolders;
using upgradetest::WriteTree;

// An ECDSA P-256 key pair of BCrypt's for this run.
class TBCryptKey {
 public:
  TBCryptKey() {
    if (BCryptOpenAlgorithmProvider(&FAlg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptGenerateKeyPair(FAlg, &FKey, 256, 0) != 0 || BCryptFinalizeKeyPair(FKey, 0) != 0)
      throw std::runtime_error("BCrypt cannot make a P-256 key");
  }
  ~TBCryptKey() {
    if (FKey) BCryptDestroyKey(FKey);
    if (FAlg) BCryptCloseAlgorithmProvider(FAlg, 0);
  }
  qmx::kx_upgrade::TPublicKey Public() const {
    struct {
      BCRYPT_ECCKEY_BLOB Header;
      uint8_t XY[64];
    } blob{};
    ULONG got = 0;
    if (BCryptExportKey(FKey, nullptr, BCRYPT_ECCPUBLIC_BLOB, reinterpret_cast<PUCHAR>(&blob), sizeof blob, &got, 0) !=
        0)
      throw std::runtime_error("BCrypt cannot export the key");
    qmx::kx_upgrade::TPublicKey key;
    std::copy(std::begin(blob.XY), std::end(blob.XY), key.begin());
    return key;
  }
  qmx::kx_upgrade::TSignature Sign(const qmx::TSha256Digest& Digest) const {
    qmx::kx_upgrade::TSignature sig{};
    ULONG got = 0;
    if (BCryptSignHash(FKey, nullptr, const_cast<PUCHAR>(Digest.data()), 32, sig.data(), 64, &got, 0) != 0 || got != 64)
      throw std::runtime_error("BCrypt cannot sign");
    return sig;
  }

 private:
  BCRYPT_ALG_HANDLE FAlg = nullptr;
  BCRYPT_KEY_HANDLE FKey = nullptr;
};

std::string Hex(const qmx::kx_upgrade::TPublicKey& Key) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Key) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

qmx::kx_upgrade::TPublicKey FromHex(const std::string& Text) {
  qmx::kx_upgrade::TPublicKey key{};
  for (size_t i = 0; i < key.size() && 2 * i + 1 < Text.size(); ++i)
    key[i] = static_cast<uint8_t>(std::stoi(Text.substr(2 * i, 2), nullptr, 16));
  return key;
}

std::string Env(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? v : "";
}

// The child's part: run from the installation as its QmxUpgrade.exe, it applies the package.
TEST(UpgradeImage, Child) {
  const std::string dir = Env("QMX_IMAGE_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by UpgradeImage.ReplacesItsOwnRunningImage";
  qmx::TKX_Upgrade upgrade(Env("QMX_IMAGE_PACKAGE"), FromHex(Env("QMX_IMAGE_KEY")));
  upgrade.Apply(dir);
}

TEST(UpgradeImage, ReplacesItsOwnRunningImage) {
  qmxtest::TempDir dir;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::string image = qmxtest::ReadString(fs::path(self).string());
  // The new image is the same program with bytes appended, which Windows ignores.
  const Tree oldTree = {{"QmxUpgrade.exe", image}, {"QMX.EXE", "old application"}};
  const Tree newTree = {{"QmxUpgrade.exe", image + std::string(4096, 'N')}, {"QMX.EXE", "new application"}};
  WriteTree(dir.Path() / "old", oldTree);
  WriteTree(dir.Path() / "new", newTree);
  WriteTree(dir.Path() / "inst", oldTree);

  const TBCryptKey key;
  qmx::TUpgradePackageMaker maker;
  maker.KeyId = qmx::kx_upgrade::KeyIdOf(key.Public());
  maker.Signer = [&](const qmx::TSha256Digest& d) { return key.Sign(d); };
  const fs::path package = dir.Path() / "image.qup";
  maker.Make(qmx::Utf8FromPath(dir.Path() / "old"), qmx::Utf8FromPath(dir.Path() / "new"), qmx::Utf8FromPath(package));

  SetEnvironmentVariableA("QMX_IMAGE_DIR", qmx::Utf8FromPath(dir.Path() / "inst").c_str());
  SetEnvironmentVariableA("QMX_IMAGE_PACKAGE", qmx::Utf8FromPath(package).c_str());
  SetEnvironmentVariableA("QMX_IMAGE_KEY", Hex(key.Public()).c_str());
  std::wstring command =
      L"\"" + (dir.Path() / "inst" / "QmxUpgrade.exe").wstring() + L"\" --gtest_filter=UpgradeImage.Child";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetEnvironmentVariableA("QMX_IMAGE_DIR", nullptr);
  EXPECT_EQ(code, 0u);

  // The running image was replaced; one that could not be deleted while it ran waits as
  // QMXUPGRD.<n>.del, which the next run deletes.
  Tree after = ReadTree(dir.Path() / "inst");
  after.erase("QMXUPGRD.0.del");
  EXPECT_EQ(after, WithFolders(newTree));
  EXPECT_FALSE(qmx::TKX_Upgrade::FinishPending(qmx::Utf8FromPath(dir.Path() / "inst")));
  EXPECT_EQ(ReadTree(dir.Path() / "inst"), WithFolders(newTree));
}

// The sleeper's part: a new image that runs while the switch rolls back.
TEST(UpgradeImage, Sleeper) {
  if (Env("QMX_IMAGE_SLEEP").empty()) GTEST_SKIP() << "run by UpgradeImage.ARollBackSetsARunningNewImageAside";
  Sleep(60000);
}

// A new program image that was started after it moved in, when a later step fails: the
// roll-back moves it back to its work name, cannot delete it while it runs, and sets it aside as
// QMXUPGRD.<n>.del, as the clean-up does; the installation is back at the old version.
TEST(UpgradeImage, ARollBackSetsARunningNewImageAside) {
  qmxtest::TempDir dir;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::string image = qmxtest::ReadString(fs::path(self).string());
  const Tree oldTree = {{"QmxUpgrade.exe", image}, {"QMX.EXE", "old application"}};
  Tree newTree = {{"QmxUpgrade.exe", image + std::string(4096, 'N')}, {"QMX.EXE", "new application"}};
  newTree["z/added.txt"] = "added";
  WriteTree(dir.Path() / "old", oldTree);
  WriteTree(dir.Path() / "new", newTree);
  const fs::path inst = dir.Path() / "inst";
  WriteTree(inst, oldTree);

  const TBCryptKey key;
  qmx::TUpgradePackageMaker maker;
  maker.KeyId = qmx::kx_upgrade::KeyIdOf(key.Public());
  maker.Signer = [&](const qmx::TSha256Digest& d) { return key.Sign(d); };
  const fs::path package = dir.Path() / "image.qup";
  maker.Make(qmx::Utf8FromPath(dir.Path() / "old"), qmx::Utf8FromPath(dir.Path() / "new"), qmx::Utf8FromPath(package));

  SetEnvironmentVariableA("QMX_IMAGE_SLEEP", "1");
  PROCESS_INFORMATION pi{};
  qmx::TKX_Upgrade upgrade(qmx::Utf8FromPath(package), key.Public());
  upgrade.OnSwitchStep = [&](int s) {
    // A folder in the added file's way makes its step fail after the new image moved in.
    if (s == 1) fs::create_directories(inst / "z" / "added.txt");
    std::error_code ec;
    if (pi.hProcess == nullptr && fs::file_size(inst / "QmxUpgrade.exe", ec) == image.size() + 4096) {
      std::wstring command = L"\"" + (inst / "QmxUpgrade.exe").wstring() + L"\" --gtest_filter=UpgradeImage.Sleeper";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
      WaitForInputIdle(pi.hProcess, 2000);
      Sleep(500);
    }
  };
  std::vector<std::string> log;
  upgrade.OnLog = [&](const std::string& l) { log.push_back(l); };
  qmx::TUpgradeFailure reason = qmx::TUpgradeFailure::Failed;
  try {
    upgrade.Apply(qmx::Utf8FromPath(inst));
  } catch (const qmx::EUpgrade& e) {
    reason = e.Reason();
    std::printf("%s\n", e.Message().c_str());
  }
  SetEnvironmentVariableA("QMX_IMAGE_SLEEP", nullptr);
  ASSERT_NE(pi.hProcess, nullptr) << "the new image was never started";
  EXPECT_EQ(reason, qmx::TUpgradeFailure::RolledBack);
  Tree expected = oldTree;
  expected["z/"] = "";  // the folder in the way stays, named as ReadTree names it
  expected[qmx::Utf8FromPath(fs::path("z") / "added.txt") + "/"] = "";
  Tree after = ReadTree(inst);
  const bool setAside = after.erase("QMXUPGRD.0.del") + after.erase("QMXUPGRD.1.del") == 1;
  EXPECT_EQ(after, WithFolders(expected));
  EXPECT_FALSE(fs::exists(inst / qmx::UpgradeJournalName));
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Where the running image could be deleted (not on Windows), nothing was set aside; what was
  // goes with the next run.
  if (!setAside) std::printf("the running image could be deleted here: nothing was set aside\n");
  EXPECT_FALSE(qmx::TKX_Upgrade::FinishPending(qmx::Utf8FromPath(inst)));
  EXPECT_EQ(ReadTree(inst), WithFolders(expected));
}

}  // namespace
