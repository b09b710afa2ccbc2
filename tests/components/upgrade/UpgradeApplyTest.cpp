// Packages made and applied on real folders: the round trip, the refusals, names that updaters
// get wrong, and a process that ends at every step of the switch or meets a full disk.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

#include "KX_FolderLock.h"
#include "KX_Upgrade.h"
#include "KX_UpgradeJournal.h"
#include "KX_UpgradeSign.h"
#include "KX_UpgradeWriter.h"
#include "QmxUpgradeKey.h"
#include "ResStrings.h"
#include "UpgradeTestFiles.h"

namespace {

namespace fs = std::filesystem;
using upgradetest::ReadTree;
using upgradetest::Text;
using upgradetest::Tree;
using upgradetest::WithFolders;
using upgradetest::WriteTree;

std::string Res(qmx::TResString Id) { return qmx::LoadResString(Id); }

// A private key of its own for each test run, in a PEM file.
std::string MakeKeyFile(const std::string& Name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  FILE* f = std::fopen(Name.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  EVP_PKEY_free(key);
  return Name;
}

// "Übersicht", a folder name outside ASCII.
const std::string Overview = std::string("\xC3\x9C") + "bersicht";

// The old and new versions of an installation: a changed program, a changed data file that
// travels as a patch, names with blanks, in nested folders and outside any ANSI code page added,
// changed and removed.
const Tree& OldTree() {
  static const Tree t = {
      {"QMX.EXE", Text(200000, 1)},
      {"QMXMAIN.MTQ", Text(600000, 2)},
      {"data/sub folder/kept.dat", Text(5000, 3)},
      {"data/sub folder/changed file.txt", "old text\n"},
      {Overview + "/\xE6\x97\xA5\xE6\x9C\xAC \xCE\xB1.txt", "alpha old"},  // Übersicht/日本 α.txt
      {"old only/gone \xC3\xA9t\xC3\xA9.txt", "removed"},                  // folder emptied
      {"data/removed.bin", Text(1000, 4)},
  };
  return t;
}

const Tree& NewTree() {
  static const Tree t = [] {
    Tree n = OldTree();
    std::string data = n["QMXMAIN.MTQ"];
    data.replace(300000, 6, "edited");
    data += "appended";
    n["QMXMAIN.MTQ"] = data;
    n["QMX.EXE"] = Text(210000, 5);
    n["data/sub folder/changed file.txt"] = "new text, longer\n";
    n[Overview + "/\xE6\x97\xA5\xE6\x9C\xAC \xCE\xB1.txt"] = "alpha new";
    n[Overview + "/\xD0\xBD\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9 file.txt"] = "added";  // новый file.txt
    n["new/deeply/nested folder/a b.txt"] = Text(70000, 6);
    n.erase("old only/gone \xC3\xA9t\xC3\xA9.txt");
    n.erase("data/removed.bin");
    return n;
  }();
  return t;
}

class UpgradeApply : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTree(dir.Path() / "old", OldTree());
    WriteTree(dir.Path() / "new", NewTree());
    WriteTree(Inst(), OldTree());
    keyFile = dir / "publisher.pem";
    MakeKeyFile(keyFile);
    publicKey = qmx::PublicKeyOfPrivateKey(keyFile);
  }

  fs::path Inst() const { return dir.Path() / "inst"; }
  std::string InstUtf8() const { return qmx::Utf8FromPath(Inst()); }

  // Makes a package of the two trees, signed with KeyFile (unsigned when empty).
  std::string MakePackage(const std::string& KeyFile, const std::string& Name = "upgrade.qup") {
    qmx::TUpgradePackageMaker maker;
    maker.FromVersion = "1.0";
    maker.ToVersion = "2.0";
    if (!KeyFile.empty()) {
      maker.KeyId = qmx::kx_upgrade::KeyIdOf(qmx::PublicKeyOfPrivateKey(KeyFile));
      maker.Signer = [KeyFile](const qmx::TSha256Digest& d) { return qmx::SignDigest(KeyFile, d); };
    }
    const std::string package = dir / Name;
    maker.Make(dir / "old", dir / "new", package);
    return package;
  }

  // The refusal's text, or "accepted".
  std::string Refusal(const std::string& Package, const std::function<void(qmx::TKX_Upgrade&)>& Before = {}) {
    try {
      qmx::TKX_Upgrade upgrade(Package, publicKey);
      if (Before) Before(upgrade);
      upgrade.Apply(InstUtf8());
    } catch (const qmx::EUpgrade& e) {
      return e.Message();
    }
    return "accepted";
  }

  qmxtest::TempDir dir;
  std::string keyFile;
  qmx::kx_upgrade::TPublicKey publicKey{};
};

TEST_F(UpgradeApply, LeavesExactlyTheNewVersionAndReportsProgress) {
  const std::string package = MakePackage(keyFile);
  qmx::TKX_Upgrade upgrade(package, publicKey);
  EXPECT_EQ(upgrade.FromVersion(), "1.0");
  EXPECT_EQ(upgrade.ToVersion(), "2.0");
  // The large data file with two edits travels as a patch or a delta, far smaller than the file.
  bool patched = false;
  for (const auto& e : upgrade.Package().Header().Entries)
    if (e.Name == "QMXMAIN.MTQ")
      patched = (e.Kind == qmx::TUpgradeEntryKind::Patched || e.Kind == qmx::TUpgradeEntryKind::Delta) &&
                e.DataLength < 100000;
  EXPECT_TRUE(patched);
  EXPECT_LT(fs::file_size(package), 600000u);

  int64_t lastDone = -1, total = 0;
  bool monotonic = true;
  upgrade.Apply(InstUtf8(), [&](const qmx::TUpgradeProgress& p) {
    monotonic = monotonic && p.Done >= lastDone && p.Done <= p.Total;
    lastDone = p.Done;
    total = p.Total;
  });
  EXPECT_TRUE(monotonic);
  EXPECT_GT(total, 600000);
  EXPECT_EQ(lastDone, total);
  EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));
}

TEST_F(UpgradeApply, RefusalsChangeNothing) {
  const std::string good = MakePackage(keyFile);
  const std::string unsignedPackage = MakePackage("", "unsigned.qup");
  const std::string otherKey = MakeKeyFile(dir / "other.pem");
  const std::string wrongKey = MakePackage(otherKey, "wrong-key.qup");
  const qmxtest::Bytes goodBytes = qmxtest::ReadAll(good);

  // The other key's signature under this publisher's key id: a forged package.
  qmxtest::Bytes forged = qmxtest::ReadAll(wrongKey);
  const auto id = qmx::kx_upgrade::KeyIdOf(publicKey);
  std::copy(id.begin(), id.end(), forged.begin() + 24);
  qmxtest::WriteAll(dir / "forged.qup", forged);

  struct Case {
    std::string What, Package, Expected;
    std::function<void()> Prepare;
  };
  std::vector<Case> cases = {
      {"unsigned", unsignedPackage, Res(qmx::TResString::SUpgradeUnsigned), {}},
      {"signed with another key", wrongKey, Res(qmx::TResString::SUpgradeWrongKey), {}},
      {"another key's signature claiming this key", dir / "forged.qup", Res(qmx::TResString::SUpgradeBadSignature), {}},
      {"not a package", dir / "old/QMX.EXE", Res(qmx::TResString::SUpgradeNotPackage), {}},
      {"one changed installation file", good,
       qmx::Format(Res(qmx::TResString::SUpgradeFileDiffers), std::string("data/sub folder/changed file.txt")),
       [&] { qmxtest::WriteString(qmx::Utf8FromPath(Inst() / "data/sub folder/changed file.txt"), "old texT\n"); }},
      {"a missing installation file", good,
       qmx::Format(Res(qmx::TResString::SUpgradeFileMissing), std::string("QMX.EXE")),
       [&] { fs::remove(Inst() / "QMX.EXE"); }},
      {"a file that the upgrade adds is there", good,
       qmx::Format(Res(qmx::TResString::SUpgradeFileExists), std::string("new/deeply/nested folder/a b.txt")),
       [&] {
         WriteTree(Inst(), {{"new/deeply/nested folder/a b.txt", "mine"}});
       }},
  };
  // One byte changed: in the header's list, in the payload, in the signature.
  const size_t headerEnd = goodBytes[12] | size_t(goodBytes[13]) << 8;
  for (size_t at : {size_t(40), headerEnd - 1, headerEnd + 5, (headerEnd + goodBytes.size()) / 2, goodBytes.size() - 65,
                    goodBytes.size() - 64, goodBytes.size() - 1}) {
    qmxtest::Bytes changed = goodBytes;
    changed[at] ^= 0x20;
    const std::string name = dir / ("changed-" + std::to_string(at) + ".qup");
    qmxtest::WriteAll(name, changed);
    cases.push_back({"byte " + std::to_string(at) + " changed", name, Res(qmx::TResString::SUpgradeBadSignature), {}});
  }
  // Cut short: inside the signature, the payload, the header.
  for (size_t keep : {goodBytes.size() - 1, goodBytes.size() - 64 - 100, size_t(100)}) {
    const std::string name = dir / ("cut-" + std::to_string(keep) + ".qup");
    qmxtest::WriteAll(name, qmxtest::Bytes(goodBytes.begin(), goodBytes.begin() + static_cast<long>(keep)));
    cases.push_back({"cut to " + std::to_string(keep),
                     name,
                     qmx::Format(Res(qmx::TResString::SUpgradeTruncated), std::to_string(goodBytes.size() - keep)),
                     {}});
  }

  const Tree before = ReadTree(Inst());
  for (const Case& c : cases) {
    if (c.Prepare) c.Prepare();
    const Tree prepared = ReadTree(Inst());
    EXPECT_EQ(Refusal(c.Package), c.Expected) << c.What;
    EXPECT_EQ(ReadTree(Inst()), prepared) << c.What;
    fs::remove_all(Inst());
    WriteTree(Inst(), OldTree());
  }
  EXPECT_EQ(ReadTree(Inst()), before);

  // QMX running: the loader holds the folder's lock.
  {
    auto lock = qmx::TKX_FolderLock::TryAcquire(InstUtf8());
    ASSERT_TRUE(lock);
    EXPECT_EQ(Refusal(good), qmx::Format(Res(qmx::TResString::SUpgradeQmxRunning), InstUtf8()));
  }
  Tree expectedWhileLocked = WithFolders(OldTree());
  EXPECT_EQ(ReadTree(Inst()), expectedWhileLocked);
  // Each refusal had its own text.
  std::set<std::string> texts;
  for (const Case& c : cases) texts.insert(c.Expected.substr(0, 40));
  EXPECT_GE(texts.size(), 8u);
  // And the good package still works on the untouched installation.
  EXPECT_EQ(Refusal(good), "accepted");
  EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));
}

// What was checked is what is applied: a package replaced under its name after the check (put in
// its place by a rename, or deleted and written again) is never read; the payload comes through
// the handle that the check read, and the upgrade goes through with the checked package.
TEST_F(UpgradeApply, APackageReplacedAfterItsCheckIsNotRead) {
  const std::string good = MakePackage(keyFile);
  const qmxtest::Bytes goodBytes = qmxtest::ReadAll(good);
  qmxtest::Bytes other = goodBytes;
  other[goodBytes.size() / 2] ^= 0x20;  // unsigned bytes in the payload
  const std::function<void()> replacements[] = {
      [&] {
        qmxtest::WriteAll(dir / "other.qup", other);
        fs::rename(dir / "other.qup", good);
      },
      [&] {
        fs::remove(good);
        qmxtest::WriteAll(good, other);
      },
  };
  for (const auto& replace : replacements) {
    qmxtest::WriteAll(good, goodBytes);
    fs::remove_all(Inst());
    WriteTree(Inst(), OldTree());
    EXPECT_EQ(Refusal(good, [&](qmx::TKX_Upgrade&) { replace(); }), "accepted");
    EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));
  }
  // The replaced file itself is refused when it is opened.
  EXPECT_EQ(Refusal(good), Res(qmx::TResString::SUpgradeBadSignature));
}

// Runs Body in a child process and returns its exit code (or 128 + signal).
int InChild(const std::function<int()>& Body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(Body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The permission bits of every file below Root: a roll-back restores them exactly.
std::map<std::string, unsigned> Modes(const fs::path& Root) {
  std::map<std::string, unsigned> modes;
  for (const auto& entry : fs::recursive_directory_iterator(Root))
    if (entry.is_regular_file())
      modes[qmx::Utf8FromPath(entry.path().lexically_relative(Root))] =
          static_cast<unsigned>(fs::status(entry.path()).permissions());
  return modes;
}

int RunTool(const std::string& Arguments) {
  const int status = std::system(("'" + std::string(QMX_TOOL_EXE) + "' " + Arguments).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the process after every step of the switch, and after every step of a roll-back, with the
// package deleted each time: the journal alone, through FinishPending or `qmxtool upgrade DIR`,
// must leave exactly the old or the new version. The roll-back is forced by a step that fails
// every time: a folder appears where a new file must go (a real failure of the rename, as root
// too). It also shows that a roll-back restores the old files' permission bits.
TEST_F(UpgradeApply, EveryStopBothWaysIsFinishedWithoutThePackage) {
  const qmxtest::Bytes package = qmxtest::ReadAll(MakePackage(keyFile));
  const std::string packageFile = dir / "upgrade.qup";
  const std::string obstacle = "new/deeply/nested folder/a b.txt";
  Tree oldWithObstacle = OldTree();
  oldWithObstacle[obstacle + "/"] = "";
  constexpr int Ended = 42, RolledBack = 3;

  for (const bool rollBack : {false, true}) {
    int step = rollBack ? 2 : 1;
    for (;; ++step) {
      fs::remove_all(Inst());
      WriteTree(Inst(), OldTree());
      fs::permissions(Inst() / "QMX.EXE", fs::perms(0555));
      fs::permissions(Inst() / "data/removed.bin", fs::perms(0400));
      const auto oldModes = Modes(Inst());
      qmxtest::WriteAll(packageFile, package);
      const int code = InChild([&] {
        try {
          qmx::TKX_Upgrade upgrade(packageFile, publicKey);
          upgrade.OnSwitchStep = [&](int s) {
            if (rollBack && s == 1) fs::create_directories(Inst() / obstacle);
            if (s == step) _exit(Ended);
          };
          upgrade.Apply(InstUtf8());
        } catch (const qmx::EUpgrade& e) {
          return e.Reason() == qmx::TUpgradeFailure::RolledBack ? RolledBack : 1;
        }
        return 0;
      });
      fs::remove(packageFile);
      if (code == (rollBack ? RolledBack : 0)) break;  // the run has fewer steps
      ASSERT_EQ(code, Ended) << "step " << step;
      // Half the stops are finished by the engine in this process, half by the tool.
      std::string failure;
      if (step % 2 == 0) {
        const bool journal = fs::exists(Inst() / qmx::UpgradeJournalName);
        std::vector<std::string> log;
        try {
          EXPECT_EQ(qmx::TKX_Upgrade::FinishPending(InstUtf8(), [&](const std::string& l) { log.push_back(l); }),
                    journal);
        } catch (const qmx::EUpgrade& e) {
          EXPECT_EQ(e.Reason(), qmx::TUpgradeFailure::RolledBack) << e.Message();
          failure = e.Message();
        }
        EXPECT_EQ(log.empty(), !journal);
      } else {
        // After a roll-back stopped, 0 (rolled back as the journal said); when the stop came
        // before the failing step, 1 (the forward finish met it again and rolled back).
        const int tool = RunTool("upgrade '" + InstUtf8() + "' > /dev/null 2>&1");
        EXPECT_TRUE(tool == 0 || (rollBack && tool == 1)) << "step " << step << ": " << tool;
      }
      if (!rollBack) {
        EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree())) << "step " << step;
        continue;
      }
      EXPECT_EQ(ReadTree(Inst()), WithFolders(oldWithObstacle)) << "step " << step;
      EXPECT_EQ(Modes(Inst()), oldModes) << "step " << step;
      if (!failure.empty()) {  // a forward finish met the obstacle again and rolled back
        EXPECT_NE(failure.find(obstacle), std::string::npos) << failure;
        EXPECT_NE(failure.find(qmx::SysErrorMessage(EEXIST)), std::string::npos) << failure;
      }
    }
    // Journal, moves aside and in, the journal's rewrite, deletions, folders, the journal's
    // deletion: every one of them was a stop.
    EXPECT_GT(step, 10) << rollBack;
    // The run that was not stopped: exactly the old version (with the obstacle) after its roll-back.
    EXPECT_EQ(ReadTree(Inst()), WithFolders(rollBack ? oldWithObstacle : NewTree()));
  }
}

// Refusals before the journal, proved while the installation is still untouched, and a switch
// step that fails with its reason in the text.
// Takes from this process the rights that let root read and write any file, so that a file's
// permission bits apply to it as to a user: a file without read permission then cannot be read.
bool WithoutOverridingRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return syscall(SYS_capset, &header, data) == 0;
}

// The switch's faults, each shown on a real folder with real failures (a file or folder in the
// way, a file size limit as a full disk, a file without read permission): every case ends at
// exactly the old or the new version, or keeps the journal and says why.
TEST_F(UpgradeApply, TheSwitchsFaultsEndAtOneVersionOrSayWhy) {
  const std::string packageFile = MakePackage(keyFile);
  const qmxtest::Bytes package = qmxtest::ReadAll(packageFile);
  const auto entries = qmx::TKX_Upgrade(packageFile, publicKey).Package().Header().Entries;
  const std::string added = "new/deeply/nested folder/a b.txt";
  constexpr int Ended = 42;
  // Applies the package in a child process; Hook sees each step of the switch (and may end the
  // process there). The child's exit code, and its refusal's text on stderr.
  auto applyInChild = [&](const std::function<void(int)>& Hook, const std::function<void()>& Before = {}) {
    qmxtest::WriteAll(packageFile, package);
    return InChild([&] {
      try {
        qmx::TKX_Upgrade upgrade(packageFile, publicKey);
        upgrade.OnSwitchStep = Hook;
        if (Before) Before();
        upgrade.Apply(InstUtf8());
      } catch (const qmx::EUpgrade& e) {
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return 10 + static_cast<int>(e.Reason());
      }
      return 0;
    });
  };
  // Finishes what the folder's journal says, without the package: "none", "finished" or the text.
  auto finish = [&] {
    fs::remove(packageFile);
    try {
      return std::string(qmx::TKX_Upgrade::FinishPending(InstUtf8()) ? "finished" : "none");
    } catch (const qmx::EUpgrade& e) {
      return e.Message();
    }
  };
  auto journal = [&] { return fs::exists(Inst() / qmx::UpgradeJournalName); };
  const Tree oldTree = WithFolders(OldTree()), newTree = WithFolders(NewTree());
  Tree oldWithObstacle = OldTree();
  oldWithObstacle[added + "/"] = "";
  const int rolledBack = 10 + static_cast<int>(qmx::TUpgradeFailure::RolledBack);

  struct Case {
    std::string What;
    std::function<std::string()> Act;  // returns the outcome
    std::string Outcome;
    Tree Expected;
  };
  std::vector<Case> cases;
  // A QMXUPGRD.<n>.old without a journal, at every index: whether entry n changes, removes or
  // adds a file, and beyond the last entry. Refused, kept, nothing changed.
  for (size_t n = 0; n <= entries.size(); ++n) {
    const std::string name = qmx::kx_upgrade::OldWorkName(n);
    Tree expected = oldTree;
    expected[name] = upgradetest::Summary("the last copy");
    cases.push_back({"a leftover " + name + (n < entries.size() && !entries[n].HasOld() ? " (an added entry's)" : ""),
                     [&, name] {
                       WriteTree(Inst(), {{name, "the last copy"}});
                       return Refusal(packageFile);
                     },
                     qmx::Format(Res(qmx::TResString::SUpgradeStaleWorkFile), name), expected});
  }
  // One that appears during the switch at an added entry's index is none of the switch's: the
  // clean-up leaves it.
  size_t addedIndex = 0;
  while (entries[addedIndex].HasOld()) ++addedIndex;
  const std::string stray = qmx::kx_upgrade::OldWorkName(addedIndex);
  Tree newWithStray = newTree;
  newWithStray[stray] = upgradetest::Summary("the last copy");
  cases.push_back({"a " + stray + " that appears during the switch",
                   [&] {
                     EXPECT_EQ(applyInChild([&](int s) {
                                 if (s == 2) {
                                   WriteTree(Inst(), {{stray, "the last copy"}});
                                   _exit(Ended);
                                 }
                               }),
                               Ended);
                     return finish();
                   },
                   "finished", newWithStray});
  // A forward rename fails (a folder in the added file's way) and so does the journal's rewrite
  // as "back" (files may grow to 100 bytes only: a full disk). The run rolls back all the same.
  const auto obstacleAndFullDisk = [&](int s) {
    if (s != 1) return;
    fs::create_directories(Inst() / added);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  cases.push_back({"a failing forward rename with a failing journal rewrite",
                   [&] {
                     const int code = applyInChild(obstacleAndFullDisk);
                     return code == rolledBack && !journal() ? std::string("rolled back") : std::to_string(code);
                   },
                   "rolled back", WithFolders(oldWithObstacle)});
  // The same roll-back, ended at each of its steps and finished from the journal, which still
  // says forward: back, whichever way the finish goes (forward meets the folder again).
  for (int stop = 2; stop < 40; ++stop)
    cases.push_back({"that roll-back stopped at its step " + std::to_string(stop),
                     [&, stop] {
                       const int code = applyInChild([&](int s) {
                         obstacleAndFullDisk(s);
                         if (s == stop) _exit(Ended);
                       });
                       if (code == rolledBack) return std::string("fewer steps");
                       EXPECT_EQ(code, Ended) << stop;
                       const std::string outcome = finish();
                       const bool done = outcome == "finished" || outcome == "none";
                       return done || outcome.find(added) != std::string::npos ? "back" : outcome;
                     },
                     "back", WithFolders(oldWithObstacle)});
  // A moved-in new file that cannot be read when a stopped switch is finished decides nothing:
  // the journal stays, the text names the file; once it can be read, the finish goes on.
  const auto stopWhenAddedIsIn = [&](int) {
    if (fs::exists(Inst() / added)) _exit(Ended);
  };
  const auto unreadable = [&](const std::function<void()>& More) {
    EXPECT_EQ(applyInChild(stopWhenAddedIsIn), Ended);
    fs::permissions(Inst() / added, fs::perms::none);
    if (More) More();
    // The lock of the process that ended stays as a file, which any run takes over.
    auto withoutLock = [&] {
      Tree t = ReadTree(Inst());
      t.erase(qmx::FolderLockName);
      return t;
    };
    const Tree stopped = withoutLock();
    fs::remove(packageFile);
    const int code = InChild([&] {
      if (!WithoutOverridingRights() || qmx::kx_upgrade_file::OsCanRead(Inst() / added) == 0) return 2;
      try {
        qmx::TKX_Upgrade::FinishPending(InstUtf8());
      } catch (const qmx::EUpgrade& e) {
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return e.Message().find(added) != std::string::npos &&
                       e.Message().find(qmx::SysErrorMessage(EACCES)) != std::string::npos
                   ? 7
                   : 1;
      }
      return 0;
    });
    fs::permissions(Inst() / added, fs::perms(0644));
    if (code == 2) return std::string("skipped");
    // Forward decides nothing and changes nothing; back walks back up to that file.
    if (!More) {
      EXPECT_EQ(withoutLock(), stopped);
    }
    EXPECT_TRUE(journal());
    return code == 7 ? "journal kept, " + finish() : std::to_string(code);
  };
  cases.push_back({"an unreadable moved-in file while finishing forward", [&] { return unreadable({}); },
                   "journal kept, finished", newTree});
  // A roll-back that had begun must take the unreadable file back along: it is not left behind.
  cases.push_back({"an unreadable moved-in file while finishing back",
                   [&] {
                     return unreadable([&] {
                       const fs::path name = Inst() / qmx::UpgradeJournalName;
                       qmx::kx_upgrade::TJournalRead read =
                           qmx::kx_upgrade::ParseJournal(qmxtest::ReadAll(name.string()));
                       ASSERT_EQ(read.Kind, qmx::kx_upgrade::TJournalRead::Good);
                       read.Journal.State = qmx::kx_upgrade::TJournalState::Back;
                       qmxtest::WriteAll(name.string(), qmx::kx_upgrade::JournalBytes(read.Journal));
                     });
                   },
                   "journal kept, finished", oldTree});
  // A work file that the roll-back can neither delete nor set aside (immutable here, as a held
  // file is on Windows) is left for the next run: the old version is back, the run says it
  // rolled back, the log names the file, and the next run deletes it.
  // The first new file moved in before the switch meets the folder in the added file's way.
  size_t keptIndex = 0;
  while (!entries[keptIndex].HasNew()) ++keptIndex;
  const std::string kept = qmx::kx_upgrade::NewWorkName(keptIndex);
  ASSERT_NE(entries[keptIndex].Name, added);
  cases.push_back({"a work file that the roll-back cannot delete",
                   [&] {
                     qmxtest::WriteAll(packageFile, package);
                     qmx::TKX_Upgrade upgrade(packageFile, publicKey);
                     bool rolling = false, marked = false, logged = false;
                     upgrade.OnLog = [&](const std::string& l) {
                       rolling = rolling || l.rfind("Failed", 0) == 0;
                       logged = logged || (l.find(kept) != std::string::npos &&
                                           l.find(qmx::SysErrorMessage(EPERM)) != std::string::npos);
                     };
                     upgrade.OnSwitchStep = [&](int s) {
                       if (s == 1) fs::create_directories(Inst() / added);
                       if (rolling && !marked && fs::exists(Inst() / kept))
                         marked =
                             std::system(("chattr +i '" + (Inst() / kept).string() + "' 2>/dev/null").c_str()) == 0;
                     };
                     std::string outcome;
                     try {
                       upgrade.Apply(InstUtf8());
                     } catch (const qmx::EUpgrade& e) {
                       outcome = e.Reason() == qmx::TUpgradeFailure::RolledBack ? "rolled back" : e.Message();
                     }
                     if (!marked) return std::string("skipped");
                     EXPECT_TRUE(logged);
                     EXPECT_FALSE(journal());
                     EXPECT_TRUE(fs::exists(Inst() / kept));
                     std::system(("chattr -i '" + (Inst() / kept).string() + "'").c_str());
                     return outcome + ", " + finish();
                   },
                   "rolled back, none", WithFolders(oldWithObstacle)});
  // A second run while a switch waits (here: has stopped with its lock held) is told that an
  // upgrade runs, not QMX.
  cases.push_back({"a second run during a paused switch",
                   [&] {
                     EXPECT_EQ(applyInChild([](int s) {
                                 if (s == 3) _exit(Ended);
                               }),
                               Ended);
                     std::string refusal;
                     {
                       auto lock = qmx::TKX_FolderLock::TryAcquire(InstUtf8());
                       refusal = Refusal(packageFile);
                     }
                     return refusal + " / " + finish();
                   },
                   qmx::Format(Res(qmx::TResString::SUpgradeAnotherUpgrade), InstUtf8()) + " / finished", newTree});
  // A target folder reached through a link on another volume is refused before the journal.
  const fs::path otherVolume = fs::path("/dev/shm") / ("qmx-upgrade-" + std::to_string(getpid()));
  cases.push_back({"a folder on another volume",
                   [&] {
                     fs::create_directories(otherVolume);
                     if (fs::status(otherVolume).type() != fs::file_type::directory ||
                         qmx::kx_upgrade_file::OsSameVolume(otherVolume, Inst()) == 0)
                       return std::string("skipped");
                     fs::copy(Inst() / "data", otherVolume / "data", fs::copy_options::recursive);
                     fs::remove_all(Inst() / "data");
                     fs::create_directory_symlink(otherVolume / "data", Inst() / "data");
                     const Tree there = ReadTree(otherVolume);
                     qmxtest::WriteAll(packageFile, package);
                     const std::string refusal = Refusal(packageFile);
                     EXPECT_EQ(ReadTree(otherVolume), there);
                     fs::remove(Inst() / "data");
                     fs::copy(otherVolume / "data", Inst() / "data", fs::copy_options::recursive);
                     fs::remove_all(otherVolume);
                     const bool named = refusal.find(Res(qmx::TResString::SUpgradeOtherVolume)) != std::string::npos &&
                                        refusal.find("data/") != std::string::npos;
                     return named ? std::string("refused") : refusal;
                   },
                   "refused", oldTree});
  // A stop just before the journal is written leaves nothing behind: no work file, no folder.
  cases.push_back({"a stop before the journal",
                   [&] {
                     qmxtest::WriteAll(packageFile, package);
                     qmx::TKX_Upgrade upgrade(packageFile, publicKey);
                     const int code = InChild([&] {
                       upgrade.OnSwitch = [](bool on) {
                         if (on) _exit(Ended);
                       };
                       upgrade.Apply(InstUtf8());
                       return 0;
                     });
                     EXPECT_EQ(code, Ended);
                     return finish();
                   },
                   "none", oldTree});

  for (const Case& c : cases) {
    fs::remove_all(Inst());
    WriteTree(Inst(), OldTree());
    const std::string outcome = c.Act();
    if (outcome == "skipped" || outcome == "fewer steps") {
      if (outcome == "skipped")
        std::printf("skipped: %s (the rights to read any file cannot be dropped)\n", c.What.c_str());
      continue;
    }
    EXPECT_EQ(outcome, c.Outcome) << c.What;
    EXPECT_EQ(ReadTree(Inst()), c.Expected) << c.What;
  }
}

TEST_F(UpgradeApply, AFinalNameThatCannotBeMadeIsRefusedBeforeTheSwitch) {
  const std::string package = MakePackage(keyFile);
  struct Case {
    std::string What, File;
    std::function<bool()> Prepare;  // false: the case cannot be made here
    std::function<void()> Undo;
  };
  // A folder that cannot be written, even by root: immutable.
  const fs::path folder = Inst() / "data/sub folder";
  const std::vector<Case> cases = {
      {"an immutable folder", "data/sub folder/changed file.txt",
       [&] { return std::system(("chattr +i '" + folder.string() + "' 2>/dev/null").c_str()) == 0; },
       [&] { std::system(("chattr -i '" + folder.string() + "'").c_str()); }},
      {"an immutable file", "QMX.EXE",
       [&] { return std::system(("chattr +i '" + (Inst() / "QMX.EXE").string() + "' 2>/dev/null").c_str()) == 0; },
       [&] { std::system(("chattr -i '" + (Inst() / "QMX.EXE").string() + "'").c_str()); }},
  };
  for (const Case& c : cases) {
    if (!c.Prepare()) {
      std::printf("skipped: %s (no chattr +i here)\n", c.What.c_str());
      continue;
    }
    const Tree before = ReadTree(Inst());
    const std::string text = Refusal(package);
    c.Undo();
    EXPECT_EQ(text.find(qmx::Format(Res(qmx::TResString::SUpgradeCannotPlace), c.File, std::string("@")).substr(0, 30)),
              0u)
        << c.What << ": " << text;
    EXPECT_NE(text.find(c.File), std::string::npos) << text;
    EXPECT_NE(text.find(qmx::SysErrorMessage(EPERM)), std::string::npos) << text;
    EXPECT_EQ(ReadTree(Inst()), before) << c.What;
  }

  // A name too long for the file system: the installation lies so deep that its new nested file
  // exceeds the longest path, while every old file still fits.
  const Tree oldSmall = {{"a.txt", "old"}};
  const Tree newSmall = {{"a.txt", "new"}, {"a folder/with a file of a long name.txt", "added"}};
  fs::remove_all(dir.Path() / "old");
  fs::remove_all(dir.Path() / "new");
  WriteTree(dir.Path() / "old", oldSmall);
  WriteTree(dir.Path() / "new", newSmall);
  const std::string small = MakePackage(keyFile, "small.qup");
  fs::path deep = dir.Path();
  while (deep.native().size() < 4060 - 200) deep /= std::string(200, 'd');
  deep /= std::string(4060 - deep.native().size() - 1, 'e');
  ASSERT_EQ(deep.native().size(), 4060u);
  WriteTree(deep, oldSmall);
  try {
    qmx::TKX_Upgrade upgrade(small, publicKey);
    upgrade.Apply(qmx::Utf8FromPath(deep));
    ADD_FAILURE() << "a name too long was accepted";
  } catch (const qmx::EUpgrade& e) {
    EXPECT_EQ(e.Message(), qmx::Format(Res(qmx::TResString::SUpgradeCannotPlace),
                                       std::string("a folder/with a file of a long name.txt"),
                                       Res(qmx::TResString::SUpgradeNameTooLong)));
    EXPECT_EQ(e.SystemError(), static_cast<uint32_t>(ENAMETOOLONG));
  }
  EXPECT_EQ(ReadTree(deep), WithFolders(oldSmall));
}

// The hooks: a log line for each step, cancelling at every chance before the switch (nothing
// changed, no work file left), and the switch announced around the journal.
TEST_F(UpgradeApply, TheHooksLogCancelAndAnnounceTheSwitch) {
  const std::string package = MakePackage(keyFile);
  const Tree before = ReadTree(Inst());
  int chances = 0;
  for (int cancelAt = 1;; ++cancelAt) {
    qmx::TKX_Upgrade upgrade(package, publicKey);
    int asked = 0, switching = 0, askedSwitching = 0;
    upgrade.OnCancel = [&] {
      askedSwitching += switching;
      return ++asked == cancelAt;
    };
    upgrade.OnSwitch = [&](bool on) { switching += on ? 1 : -1; };
    try {
      upgrade.Apply(InstUtf8());
    } catch (const qmx::EUpgrade& e) {
      EXPECT_EQ(e.Reason(), qmx::TUpgradeFailure::Cancelled) << e.Message();
      EXPECT_EQ(e.Message(), Res(qmx::TResString::SUpgradeCancelled));
      // Only the last chance comes after the switch was announced, which is then taken back.
      EXPECT_EQ(switching, 0);
      EXPECT_LE(askedSwitching, 1);
      EXPECT_EQ(ReadTree(Inst()), before) << "cancelled at " << cancelAt;
      ++chances;
      continue;
    }
    // The last question came after the switch was announced: a cancel that the window took
    // until it knew is never ignored.
    EXPECT_EQ(askedSwitching, 1);
    EXPECT_EQ(switching, 0);
    break;
  }
  // Every file checked, every file built, the places proved, and the last word before the journal.
  EXPECT_GE(chances, 15);
  EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));

  fs::remove_all(Inst());
  WriteTree(Inst(), OldTree());
  qmx::TKX_Upgrade upgrade(package, publicKey);
  std::vector<std::string> log, events;
  upgrade.OnLog = [&](const std::string& l) {
    log.push_back(l);
    events.push_back("log");
  };
  upgrade.OnSwitch = [&](bool on) { events.push_back(on ? "switch on" : "switch off"); };
  upgrade.Apply(InstUtf8());
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_EQ(log.front(), qmx::Format(Res(qmx::TResString::SUpgradeLogVersions), InstUtf8(), std::string("1.0"),
                                     std::string("2.0"), package));
  EXPECT_TRUE(has(qmx::Format(Res(qmx::TResString::SUpgradeLogChecked), std::string("QMXMAIN.MTQ"))));
  EXPECT_TRUE(
      has(qmx::Format(Res(qmx::TResString::SUpgradeLogBuilt), std::string("new/deeply/nested folder/a b.txt"))));
  EXPECT_TRUE(
      has(qmx::Format(Res(qmx::TResString::SUpgradeLogMoved), std::string("QMX.EXE"), std::string("QMXUPGRD.0.old"))));
  EXPECT_TRUE(has(qmx::Format(Res(qmx::TResString::SUpgradeLogDeleted), std::string("QMXUPGRD.0.old"))));
  EXPECT_EQ(log.back(), Res(qmx::TResString::SUpgradeLogDone));
  // The switch is announced before the journal's line and ended after the last step.
  const auto on = std::find(events.begin(), events.end(), "switch on");
  ASSERT_NE(on, events.end());
  const size_t journalLine = static_cast<size_t>(
      std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Journal written", 0) == 0; }) -
      log.begin());
  EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), on, "log")), journalLine);
  EXPECT_EQ(events.back(), "switch off");
}

TEST_F(UpgradeApply, WhatARunLeftWithoutAJournalIsStartedAfreshOrKept) {
  const std::string package = MakePackage(keyFile);
  // Work files of a run that ended while building, and a journal cut short while written: the
  // switch never began, and the run starts afresh.
  WriteTree(Inst(), {{"QMXUPGRD.3.new", "half"}, {"QMXUPGRD.JNT", "QMXUJNL"}});
  EXPECT_EQ(Refusal(package), "accepted");
  EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));

  // A file set aside by a switch whose journal a person deleted may be its last copy: never
  // deleted nor overwritten. A journal that is not whole is damaged (the engine writes it through
  // another name) and is refused: either way nothing changes.
  struct Case {
    Tree Files;
    std::string Expected;
  };
  for (const Case& c :
       std::vector<Case>{{{{"QMXUPGRD.0.old", "the last copy"}},
                          qmx::Format(Res(qmx::TResString::SUpgradeStaleWorkFile), std::string("QMXUPGRD.0.old"))},
                         {{{"QMXUPGRD.JNL", "QMXUJNL"}},
                          qmx::Format(Res(qmx::TResString::SUpgradeJournalDamaged), std::string("QMXUPGRD.JNL"))}}) {
    fs::remove_all(Inst());
    WriteTree(Inst(), OldTree());
    WriteTree(Inst(), c.Files);
    const Tree before = ReadTree(Inst());
    EXPECT_EQ(Refusal(package), c.Expected);
    EXPECT_EQ(ReadTree(Inst()), before);
  }
}

TEST_F(UpgradeApply, AJournalOfAnotherPackageIsFinishedFirst) {
  const std::string first = MakePackage(keyFile, "first.qup");
  const int code = InChild([&] {
    qmx::TKX_Upgrade upgrade(first, publicKey);
    upgrade.OnSwitchStep = [](int s) {
      if (s == 3) _exit(42);
    };
    upgrade.Apply(InstUtf8());
    return 0;
  });
  ASSERT_EQ(code, 42);
  fs::remove(first);
  // The same trees, another signature: the first switch is finished from its journal, and this
  // package then finds the new version in place. The finishing is a switch, announced as one: a
  // cancel asked just before it stops the run with the folder as it was.
  const std::string second = MakePackage(keyFile, "second.qup");
  Tree stopped = ReadTree(Inst());
  stopped.erase(qmx::FolderLockName);  // the ended process's lock, which the next run takes over
  {
    qmx::TKX_Upgrade cancelled(second, publicKey);
    bool switching = false;
    cancelled.OnSwitch = [&](bool on) { switching = on; };
    cancelled.OnCancel = [&] { return switching; };
    EXPECT_EQ(Refusal(second,
                      [&](qmx::TKX_Upgrade& u) {
                        u.OnSwitch = cancelled.OnSwitch;
                        u.OnCancel = cancelled.OnCancel;
                      }),
              Res(qmx::TResString::SUpgradeCancelled));
    EXPECT_FALSE(switching);
    EXPECT_EQ(ReadTree(Inst()), stopped);
  }
  qmx::TKX_Upgrade upgrade(second, publicKey);
  std::vector<std::string> log, events;
  upgrade.OnLog = [&](const std::string& l) {
    log.push_back(l);
    if (l.rfind("Moved", 0) == 0) events.push_back("moved");
  };
  upgrade.OnSwitch = [&](bool on) { events.push_back(on ? "on" : "off"); };
  upgrade.Apply(InstUtf8());
  // Every step of the finish inside the announcement.
  EXPECT_EQ(events.front(), "on");
  EXPECT_EQ(events.back(), "off");
  EXPECT_EQ(std::count(events.begin(), events.end(), "on"), 1);
  EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));
  EXPECT_NE(std::find(log.begin(), log.end(),
                      qmx::Format(Res(qmx::TResString::SUpgradeLogFinishing), std::string("1.0"), std::string("2.0"),
                                  InstUtf8(), Res(qmx::TResString::SUpgradeLogForward))),
            log.end());
  EXPECT_EQ(log.back(), Res(qmx::TResString::SUpgradeLogUpToDate));
}

TEST_F(UpgradeApply, AFullDiskWhileBuildingChangesNothing) {
  const std::string package = MakePackage(keyFile);
  const Tree before = ReadTree(Inst());
  // Files may grow to 100 KB only: QMX.EXE (210,000 bytes) cannot be built.
  const int code = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      qmx::TKX_Upgrade(package, publicKey).Apply(InstUtf8());
    } catch (const qmx::EUpgrade& e) {
      const std::string prefix =
          qmx::Format(Res(qmx::TResString::SUpgradeBuildFailed), std::string("QMX.EXE"), std::string("@"));
      const std::string m = e.Message();
      std::fprintf(stderr, "%s\n", m.c_str());
      return m.compare(0, prefix.find('@'), prefix, 0, prefix.find('@')) == 0 &&
                     m.find("not changed") != std::string::npos
                 ? 7
                 : 1;
    }
    return 0;
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(ReadTree(Inst()), before);
}

TEST_F(UpgradeApply, TheToolMakesAndAppliesPackagesWithTheBuildsKey) {
  if (!qmx::keys::UpgradePublicKeyIsDemo) GTEST_SKIP() << "the build's upgrade key is not the demo key";
  const std::string tool = QMX_TOOL_EXE;
  const std::string demoKey = QMX_DEMO_PRIVATE_KEY;
  auto run = [](const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string q = "'";
  const std::string package = dir / "tool.qup";
  ASSERT_EQ(run(q + tool + q + " package " + q + (dir / "old") + q + " " + q + (dir / "new") + q + " " + q + package +
                q + " --key " + q + demoKey + q + " --from-version 1.0 --to-version 2.0 > /dev/null"),
            0);
  // A package signed with another key is refused by the tool, which knows only the build's key.
  ASSERT_EQ(run(q + tool + q + " package " + q + (dir / "old") + q + " " + q + (dir / "new") + q + " " + q +
                (dir / "other.qup") + q + " --key " + q + keyFile + q + " > /dev/null 2>&1"),
            0);
  EXPECT_EQ(run(q + tool + q + " upgrade " + q + InstUtf8() + q + " " + q + (dir / "other.qup") + q + " 2> /dev/null"),
            1);
  EXPECT_EQ(ReadTree(Inst()), WithFolders(OldTree()));
  // The folder given with a trailing separator is the same folder.
  EXPECT_EQ(run(q + tool + q + " upgrade " + q + InstUtf8() + "/" + q + " " + q + package + q + " > /dev/null 2>&1"),
            0);
  EXPECT_EQ(ReadTree(Inst()), WithFolders(NewTree()));
}

}  // namespace
