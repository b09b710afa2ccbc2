// The one rule for names, as one table run against the package reader (everywhere, under Wine
// too) and the package maker (natively, where the folders can hold every name): the maker refuses
// exactly what the reader refuses, names the file and the reason, and writes nothing. Names that
// pass make a package that is applied; the loader's run-time files are left out of the folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KX_UpgradeNames.h"
#include "KX_UpgradeReader.h"
#include "KX_UpgradeWriter.h"
#include "ResStrings.h"
#include "UpgradeTestFiles.h"

#ifndef _WIN32
#include "KX_Upgrade.h"
#include "KX_UpgradeSign.h"
#endif

namespace {

namespace fs = std::filesystem;
using qmx::kx_upgrade::NameFaultText;
using qmx::kx_upgrade::TNameFault;

std::string Res(qmx::TResString Id) { return qmx::LoadResString(Id); }
std::string SameAs(const std::string& Other) { return qmx::Format(Res(qmx::TResString::SNameSameAs), Other); }

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

struct NameCase {
  const char* What;
  std::vector<std::string> Names;  // in byte order, as the maker lists them
  std::string Refused;             // the name refused; empty when all pass
  std::string Why;                 // the reason's text
};

const std::vector<NameCase>& Cases() {
  static const std::vector<NameCase> cases = {
      {"ASCII case pair", {"A.txt", "a.txt"}, "a.txt", SameAs("A.txt")},
      {"non-ASCII case pair", {"\xC3\x84.txt", "\xC3\xA4.txt"}, "\xC3\xA4.txt", SameAs("\xC3\x84.txt")},  // Ä ä
      {"capital and small sigma", {"\xCE\xA3.txt", "\xCF\x83.txt"}, "\xCF\x83.txt", SameAs("\xCE\xA3.txt")},
      // Final sigma ς uppercases to Σ, as σ does: NTFS holds one of them.
      {"final and small sigma", {"\xCF\x82.txt", "\xCF\x83.txt"}, "\xCF\x83.txt", SameAs("\xCF\x82.txt")},
      {"a folder in another case as a file",
       {"data/\xC3\x9C/x.txt", "data/\xC3\xBC"},  // data/Ü/x.txt beside the file data/ü
       "data/\xC3\xBC",
       qmx::Format(Res(qmx::TResString::SNameIsFolder), "data/\xC3\x9C/x.txt")},
      {"a file in another case as a folder",
       {"Data", "data/x.txt"},
       "data/x.txt",
       qmx::Format(Res(qmx::TResString::SNameFolderIsFile), "Data")},
      {"trailing dot", {"trailing."}, "trailing.", NameFaultText(TNameFault::TrailingDot)},
      {"trailing blank", {"trailing "}, "trailing ", NameFaultText(TNameFault::TrailingDot)},
      {"trailing dot of a folder", {"sub./x.txt"}, "sub./x.txt", NameFaultText(TNameFault::TrailingDot)},
      {"COM superscript one", {"COM\xC2\xB9.txt"}, "COM\xC2\xB9.txt", NameFaultText(TNameFault::Device)},
      {"lpt superscript two", {"lpt\xC2\xB2.log"}, "lpt\xC2\xB2.log", NameFaultText(TNameFault::Device)},
      {"LPT superscript three in a folder", {"sub/LPT\xC2\xB3"}, "sub/LPT\xC2\xB3", NameFaultText(TNameFault::Device)},
      {"CON with two extensions", {"CON.tar.gz"}, "CON.tar.gz", NameFaultText(TNameFault::Device)},
      {"nul", {"nul"}, "nul", NameFaultText(TNameFault::Device)},
      {"a device as a folder", {"Aux/readme.txt"}, "Aux/readme.txt", NameFaultText(TNameFault::Device)},
      {"com0", {"com0.dat"}, "com0.dat", NameFaultText(TNameFault::Device)},
      {"conout$", {"conout$.txt"}, "conout$.txt", NameFaultText(TNameFault::Device)},
      {"a device before blanks", {"PRN .txt"}, "PRN .txt", NameFaultText(TNameFault::Device)},
      {"8.3 form of the journal", {"QMXUPG~1.JNL"}, "QMXUPG~1.JNL", NameFaultText(TNameFault::WorkName)},
      {"8.3 form of the lock", {"qmxsta~1.lck"}, "qmxsta~1.lck", NameFaultText(TNameFault::WorkName)},
      {"shorter 8.3 form", {"QMX~12.NEW"}, "QMX~12.NEW", NameFaultText(TNameFault::WorkName)},
      {"hashed 8.3 form", {"QM3F2A~1.OLD"}, "QM3F2A~1.OLD", NameFaultText(TNameFault::WorkName)},
      {"201 characters",
       {Repeat("x", 100) + "/" + Repeat("y", 100)},
       Repeat("x", 100) + "/" + Repeat("y", 100),
       NameFaultText(TNameFault::TooLong)},
      // U+1D11E takes two UTF-16 units: 50 + 1 + 50 characters are 201 units.
      {"201 UTF-16 units",
       {Repeat("\xF0\x9D\x84\x9E", 50) + "/" + Repeat("\xF0\x9D\x84\x9E", 50)},
       Repeat("\xF0\x9D\x84\x9E", 50) + "/" + Repeat("\xF0\x9D\x84\x9E", 50),
       NameFaultText(TNameFault::TooLong)},
      {"names that pass",
       {"COM10.txt",
        "COM\xC2\xB9"
        "0.txt",
        "CONSOLE", "LPT.txt", "QMXSTART.LCK.txt", "QMXUPG~A.txt", "QMXUPGRDX", "STRASSE.txt",
        "Stra\xC3\x9F"
        "e.txt",  // NTFS keeps ß and SS apart
        // 200 units in 594 bytes
        Repeat("\xE6\x97\xA5", 85) + "/" + Repeat("\xE6\x97\xA5", 85) + "/" + Repeat("\xE6\x97\xA5", 28),
        "sub/QMXSTA~1.LCK", "sub/QMXSTART.LCK", "sub/QMXUPGRD.JNL", "\xCF\x83.txt"},
       "",
       ""},
  };
  return cases;
}

qmx::TUpgradeHeader HeaderOf(const std::vector<std::string>& Names) {
  qmx::TUpgradeHeader h;
  for (const std::string& name : Names) {
    qmx::TUpgradeEntry e;
    e.Kind = qmx::TUpgradeEntryKind::Added;
    e.Name = name;
    e.NewSize = e.DataLength = 1;
    h.Entries.push_back(e);
  }
  return h;
}

// The reader's refusal, or "" when it accepts.
std::string ReaderRefusal(const std::vector<std::string>& Names) {
  qmx::TUpgradeHeader h = HeaderOf(Names);
  const std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  try {
    qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
  } catch (const qmx::EUpgrade& e) {
    return e.Message();
  }
  return "";
}

TEST(UpgradeNames, OneTableForTheReader) {
  for (const NameCase& c : Cases()) {
    const std::string refusal = ReaderRefusal(c.Names);
    if (c.Refused.empty()) {
      EXPECT_EQ(refusal, "") << c.What;
      continue;
    }
    EXPECT_NE(refusal.find(qmx::Format(Res(qmx::TResString::SUpgradeNameRefused), c.Refused, c.Why)), std::string::npos)
        << c.What << ": " << refusal;
  }
}

TEST(UpgradeNames, TheLoadersRunTimeFilesAndTheFormatsBound) {
  // At the top only, in any case; the reader refuses them as entries, the maker leaves them out.
  for (const char* name : {"QMXMN.MTQ", "qmxmn.mtz", "QMXSTART.LCK", "QMXUPGRD.JNL", "qmxupgrd.0.new"}) {
    EXPECT_TRUE(qmx::kx_upgrade::IsRunTimeFile(name)) << name;
    EXPECT_EQ(qmx::kx_upgrade::CheckEntryName(name), TNameFault::WorkName) << name;
    EXPECT_EQ(qmx::kx_upgrade::CheckEntryName(std::string("sub/") + name), TNameFault::None) << name;
  }
  for (const char* name : {"QMXMN.MTQ.bak", "QMXMAIN.MTQ", "QMXUPGRD", "QMXUPG~1.JNL"})
    EXPECT_FALSE(qmx::kx_upgrade::IsRunTimeFile(name)) << name;
  // Over the format's bound of bytes, whatever its length in characters.
  EXPECT_EQ(qmx::kx_upgrade::CheckEntryName(Repeat("\xF0\x9D\x84\x9E", 257)), TNameFault::TooLong);
  EXPECT_EQ(qmx::kx_upgrade::FoldName("\xC3\xA4/\xCF\x82\xCF\x83\xC3\x9F\xF0\x90\x90\xA8"),
            "\xC3\x84/\xCE\xA3\xCE\xA3\xC3\x9F\xF0\x90\x90\xA8");  // ä/ςσß𐐨 -> Ä/ΣΣß𐐨
}

#ifndef _WIN32

// Refusals of the maker: its text, and whether a file appeared at the package's name.
struct Made {
  std::string Refusal;
  bool Written = false;
};

Made MakeFrom(const fs::path& Root, const upgradetest::Tree& Old, const upgradetest::Tree& New,
              const std::string& KeyFile = "") {
  fs::remove_all(Root);
  upgradetest::WriteTree(Root / "old", Old);
  upgradetest::WriteTree(Root / "new", New);
  fs::create_directories(Root / "old");
  fs::create_directories(Root / "new");
  qmx::TUpgradePackageMaker maker;
  if (!KeyFile.empty()) {
    maker.KeyId = qmx::kx_upgrade::KeyIdOf(qmx::PublicKeyOfPrivateKey(KeyFile));
    maker.Signer = [KeyFile](const qmx::TSha256Digest& d) { return qmx::SignDigest(KeyFile, d); };
  }
  Made made;
  try {
    maker.Make((Root / "old").string(), (Root / "new").string(), (Root / "package.qup").string());
  } catch (const qmx::EUpgrade& e) {
    made.Refusal = e.Message();
  }
  made.Written = fs::exists(Root / "package.qup");
  return made;
}

TEST(UpgradeNames, OneTableForTheMaker) {
  qmxtest::TempDir dir;
  for (const NameCase& c : Cases()) {
    upgradetest::Tree added;
    for (const std::string& name : c.Names) added[name] = "x";
    // As added files, and as removed ones (the old folder holds them).
    for (const bool inOld : {false, true}) {
      const Made made = inOld ? MakeFrom(dir.Path(), added, {}) : MakeFrom(dir.Path(), {}, added);
      if (c.Refused.empty()) {
        EXPECT_EQ(made.Refusal, "") << c.What;
        EXPECT_TRUE(made.Written) << c.What;
        continue;
      }
      EXPECT_EQ(made.Refusal, qmx::Format(Res(qmx::TResString::SMakerNameRefused), c.Refused, c.Why)) << c.What;
      EXPECT_FALSE(made.Written) << c.What;
    }
  }
  // A name in the old folder clashes with another in the new one: a change of case alone.
  const Made made = MakeFrom(dir.Path(), {{"readme.txt", "a"}}, {{"README.TXT", "a"}});
  EXPECT_EQ(made.Refusal, qmx::Format(Res(qmx::TResString::SMakerNameRefused), "readme.txt", SameAs("README.TXT")));
}

// Names that pass travel and are applied; the loader's run-time files at the top of both folders
// (a publisher who copied a used installation) stay out of the package, and the installation's
// own are left as they are.
TEST(UpgradeNames, NamesThatPassRoundTripAndRunTimeFilesStayOut) {
  qmxtest::TempDir dir;
  const std::string key = QMX_DEMO_PRIVATE_KEY;
  upgradetest::Tree oldTree = {{"QMX.EXE", "old program"}, {"sub/QMXMN.MTQ", "old, a file like any other"}};
  upgradetest::Tree newTree = {{"QMX.EXE", "new program"}, {"sub/QMXMN.MTQ", "new"}};
  for (const std::string& name : Cases().back().Names) newTree[name] = "added " + name;
  const upgradetest::Tree publishers = {{"QMXMN.MTQ", "publisher's working copy"},
                                        {"qmxmn.mtz", "publisher's"},
                                        {"QMXSTART.LCK", ""},
                                        {"QMXUPGRD.JNL", "a journal"},
                                        {"qmxupgrd.3.new", "work"}};
  upgradetest::Tree oldUsed = oldTree, newUsed = newTree;
  for (const auto& [name, data] : publishers) {
    oldUsed[name] = data;
    newUsed[name] = data + " changed";
  }
  const fs::path root = dir.Path() / "make";
  const Made made = MakeFrom(root, oldUsed, newUsed, key);
  ASSERT_EQ(made.Refusal, "");
  ASSERT_TRUE(made.Written);

  const qmx::kx_upgrade::TPublicKey publicKey = qmx::PublicKeyOfPrivateKey(key);
  qmx::TKX_Upgrade upgrade((root / "package.qup").string(), publicKey);
  std::vector<std::string> entries;
  const qmx::TUpgradePackage package((root / "package.qup").string(), publicKey);
  for (const qmx::TUpgradeEntry& e : package.Header().Entries) entries.push_back(e.Name);
  for (const auto& [name, data] : publishers) EXPECT_EQ(std::count(entries.begin(), entries.end(), name), 0) << name;
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "sub/QMXMN.MTQ"), 1);

  // A user's installation with its own working copies and a lock file left by the loader.
  const fs::path inst = dir.Path() / "inst";
  const upgradetest::Tree users = {{"QMXMN.MTQ", "user's working copy"}, {"QMXMN.MTZ", "user's"}, {"QMXSTART.LCK", ""}};
  upgradetest::Tree instTree = oldTree;
  instTree.insert(users.begin(), users.end());
  upgradetest::WriteTree(inst, instTree);
  upgrade.Apply(inst.string());

  upgradetest::Tree expected = newTree;
  expected.insert(users.begin(), users.end());
  const fs::path wanted = dir.Path() / "wanted";
  upgradetest::WriteTree(wanted, expected);
  upgradetest::Tree got = upgradetest::ReadTree(inst);
  got.erase("QMXSTART.LCK");  // the upgrade takes the lock and may remove its file
  upgradetest::Tree want = upgradetest::ReadTree(wanted);
  want.erase("QMXSTART.LCK");
  EXPECT_EQ(got, want);
}

#endif

}  // namespace
