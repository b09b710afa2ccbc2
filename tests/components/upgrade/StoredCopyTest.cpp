// A data update of the stored copies, as one table: each change packaged once as stored copies
// and once as the same plain data under a plain name. The stored copies travel as their plain
// changes (the package about as small as the plain one), the installation ends byte for byte at
// the new version, and at no step of the run does a file in the folder or in the temp folder hold
// the plain data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "KX_Crypto.h"
#include "KX_Upgrade.h"
#include "KX_UpgradeSign.h"
#include "KX_UpgradeWriter.h"
#include "QmxKeys.h"
#include "UpgradeTestFiles.h"

namespace {

namespace fs = std::filesystem;
using upgradetest::ReadTree;
using upgradetest::Tree;
using upgradetest::WithFolders;
using upgradetest::WriteTree;

// Every record carries it, so that any stretch of plain data that reaches a file gives itself away.
const std::string Marker = "PLAIN-RECORD-MARK";

std::string Record(int Number, int Version) {
  char line[160];
  std::snprintf(line, sizeof line, "%07d %s customer %05d balance %9d.%02d city %-12s v%d\n", Number, Marker.c_str(),
                Number * 7 % 99991, Number * 37 % 1000003, Number % 100, Number % 3 ? "Hamburg" : "Lyon", Version);
  return line;
}

std::string Records(int From, int To, int Version = 1) {
  std::string s;
  for (int i = From; i < To; ++i) s += Record(i, Version);
  return s;
}

std::string Enciphered(std::string Plain) {
  qmx::TKX_Crypto().CryptBlock(Plain.data(), static_cast<int64_t>(Plain.size()), qmx::keys::StoredCopyKey);
  return Plain;
}

// Every file below Root that holds Marker.
std::vector<std::string> FilesWithMarker(const fs::path& Root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(Root, ec)) {
    if (!entry.is_regular_file()) continue;
    qmx::TUpgradeFileStream file(entry.path(), qmx::TUpgradeFileStream::ReadOnly);
    std::string data(static_cast<size_t>(file.Size()), '\0');
    data.resize(static_cast<size_t>(file.Read(data.data(), static_cast<int64_t>(data.size()))));
    if (memmem(data.data(), data.size(), Marker.data(), Marker.size()) != nullptr)
      found.push_back(entry.path().string());
  }
  return found;
}

// The temp folder, moved into the test's own folder for the test's time, so that whatever a step
// puts there is seen.
class TTempFolder {
 public:
  explicit TTempFolder(const fs::path& Path) : FPath(Path) {
    fs::create_directories(Path);
    if (const char* old = std::getenv("TMPDIR")) FOld = old;
    setenv("TMPDIR", Path.c_str(), 1);
  }
  ~TTempFolder() {
    if (FOld)
      setenv("TMPDIR", FOld->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
  std::optional<std::string> FOld;
};

struct TCase {
  const char* What;
  std::string Name;                        // the stored copy's name
  std::optional<std::string> Old;          // plain; nothing: the stored copy is added
  std::string New;                         // plain
  std::set<qmx::TUpgradeEntryKind> Kinds;  // the stored copy's entry may be of these
};

const std::string Base = Records(0, 12000);  // about 1.3 MB, over a checkpoint interval

std::vector<TCase> Cases() {
  std::string changed = Base;
  for (int i = 0; i < 200; ++i) {
    const int n = 40 + i * 59;
    const std::string before = Record(n, 1);
    changed.replace(changed.find(before), before.size(), Record(n, 2));
  }
  using K = qmx::TUpgradeEntryKind;
  // The maker keeps the smallest of the patch, the delta and the whole file: a change of many
  // records in place travels as a delta (approximate copies carry the changed digits); the others
  // as whichever is smaller.
  return {
      {"50 records inserted near the start",
       "QMXMAIN.MTQ",
       Base,
       Records(0, 3) + Records(900000, 900050) + Records(3, 12000),
       {K::Patched, K::Delta}},
      {"200 records changed", "QMXMAIN.MTZ", Base, changed, {K::Delta}},
      {"100 records appended", "qmxmain.mtq", Base, Base + Records(12000, 12100), {K::Patched, K::Delta}},
      {"shrunk to a third", "QMXMAIN.MTQ", Base, Base.substr(0, Base.size() / 3), {K::Patched, K::Delta}},
      {"emptied", "QMXMAIN.MTZ", Base, "", {K::Whole}},
      {"an empty one filled", "QMXMAIN.MTZ", std::string(), Records(0, 200), {K::Whole, K::Delta}},
      {"added", "QMXMAIN.MTZ", std::nullopt, Records(0, 300), {K::Added}},
  };
}

class StoredCopies : public ::testing::Test {
 protected:
  void SetUp() override { publicKey = qmx::PublicKeyOfPrivateKey(QMX_DEMO_PRIVATE_KEY); }

  // The package from Old to New, two folders written under Dir; the folders must be left exactly
  // as they were written.
  std::string MakePackage(const fs::path& Dir, const Tree& Old, const Tree& New) {
    WriteTree(Dir / "old", Old);
    WriteTree(Dir / "new", New);
    qmx::TUpgradePackageMaker maker;
    maker.KeyId = qmx::kx_upgrade::KeyIdOf(publicKey);
    maker.Signer = [](const qmx::TSha256Digest& d) { return qmx::SignDigest(QMX_DEMO_PRIVATE_KEY, d); };
    const fs::path package = Dir / "upgrade.qup";
    maker.Make(qmx::Utf8FromPath(Dir / "old"), qmx::Utf8FromPath(Dir / "new"), qmx::Utf8FromPath(package));
    EXPECT_EQ(ReadTree(Dir / "old"), WithFolders(Old));
    EXPECT_EQ(ReadTree(Dir / "new"), WithFolders(New));
    return qmx::Utf8FromPath(package);
  }

  qmxtest::TempDir dir;
  qmx::kx_upgrade::TPublicKey publicKey{};
};

TEST_F(StoredCopies, TravelAsTheirPlainChangesAndNeverLieOnTheDiskInThePlain) {
  const TTempFolder temp(dir.Path() / "temp");
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    const fs::path work = dir.Path() / c.What;
    // A program beside the data, which the upgrade changes too.
    Tree oldStored = {{"QMX.EXE", "program 1"}}, newStored = {{"QMX.EXE", "program 2"}};
    Tree oldPlain = oldStored, newPlain = newStored;
    if (c.Old) {
      oldStored[c.Name] = Enciphered(*c.Old);
      oldPlain["QMXMAIN.TXT"] = *c.Old;
    }
    newStored[c.Name] = Enciphered(c.New);
    newPlain["QMXMAIN.TXT"] = c.New;

    const std::string stored = MakePackage(work / "stored", oldStored, newStored);
    const std::string plain = MakePackage(work / "plain", oldPlain, newPlain);
    EXPECT_EQ(FilesWithMarker(temp.Path()), std::vector<std::string>()) << "after making the packages";
    // Nor the package: its payload is enciphered (the folders beside it hold stored copies only).
    EXPECT_EQ(FilesWithMarker(work / "stored"), std::vector<std::string>());
    // The scan sees plain data where they are.
    EXPECT_EQ(FilesWithMarker(work / "plain" / "new").size(), c.New.empty() ? 0u : 1u);

    // The same kind of entry both ways, marked a stored copy only where it is one, and about the
    // same size: the stored copies cost what the plain change costs.
    std::vector<qmx::TUpgradeEntryKind> kinds;
    for (const auto& [package, name, storedCopy] :
         {std::tuple(stored, c.Name, true), std::tuple(plain, std::string("QMXMAIN.TXT"), false)}) {
      const qmx::TUpgradePackage opened(package, publicKey);
      bool seen = false;
      for (const qmx::TUpgradeEntry& e : opened.Header().Entries) {
        if (e.Name != name) continue;
        seen = true;
        EXPECT_EQ(c.Kinds.count(e.Kind), 1u) << name << " travels as kind " << int(e.Kind);
        kinds.push_back(e.Kind);
        EXPECT_EQ(e.StoredCopy, storedCopy) << name;
        EXPECT_EQ(e.NewSize, c.New.size());
      }
      EXPECT_TRUE(seen) << name;
    }
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], kinds[1]) << "stored copy and plain file";
    EXPECT_LE(fs::file_size(stored), fs::file_size(plain) * 105 / 100)
        << fs::file_size(stored) << " bytes as stored copies, " << fs::file_size(plain) << " as plain files";
    if (!c.Kinds.count(qmx::TUpgradeEntryKind::Whole) && !c.Kinds.count(qmx::TUpgradeEntryKind::Added)) {
      EXPECT_LT(fs::file_size(stored), c.New.size() / 10 + 1000);
    }

    // The upgrade, with a look at every file after every step that it reports.
    const fs::path inst = work / "inst";
    WriteTree(inst, oldStored);
    int looks = 0;
    std::vector<std::string> leaks;
    auto look = [&] {
      ++looks;
      for (const fs::path& root : {inst, temp.Path()})
        for (const std::string& f : FilesWithMarker(root)) leaks.push_back(f);
    };
    qmx::TKX_Upgrade upgrade(stored, publicKey);
    upgrade.OnSwitchStep = [&](int) { look(); };
    upgrade.Apply(qmx::Utf8FromPath(inst), [&](const qmx::TUpgradeProgress&) { look(); });
    look();
    EXPECT_GT(looks, 6);
    EXPECT_EQ(leaks, std::vector<std::string>());
    EXPECT_EQ(ReadTree(inst), WithFolders(newStored));
  }
}

// Each package's payload has a keystream of its own: two packages of the same change hold the same
// compressed bytes under keystreams that share nothing, with each other or with the stored
// copies'. A damaged enciphered payload (signed again, so that the applier meets it) is refused,
// and the installation stays as it was.
TEST_F(StoredCopies, EachPackageHasAKeystreamOfItsOwnAndADamagedPayloadChangesNothing) {
  std::string changed = Base;
  changed.insert(5000, Records(900000, 900050));
  const Tree oldStored = {{"QMXMAIN.MTQ", Enciphered(Base)}}, newStored = {{"QMXMAIN.MTQ", Enciphered(changed)}};
  const qmxtest::Bytes first = qmxtest::ReadAll(MakePackage(dir.Path() / "a", oldStored, newStored));
  const qmxtest::Bytes second = qmxtest::ReadAll(MakePackage(dir.Path() / "b", oldStored, newStored));
  const qmx::TUpgradeHeader h1 = qmx::ParseUpgradeHeader(first.data(), first.size());
  const qmx::TUpgradeHeader h2 = qmx::ParseUpgradeHeader(second.data(), second.size());
  ASSERT_EQ(h1.PayloadLength, h2.PayloadLength);
  EXPECT_NE(h1.Salt, h2.Salt);
  // The keystream of each payload: its bytes deciphered, combined with them again.
  auto keystream = [](const qmxtest::Bytes& Package, const qmx::TUpgradeHeader& H) {
    qmxtest::Bytes payload(Package.begin() + H.HeaderLength, Package.begin() + H.HeaderLength + H.PayloadLength);
    qmxtest::Bytes plain = payload;
    qmx::kx_upgrade::PayloadCipher(H.Salt)->Crypt(plain.data(), plain.size());
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= plain[i];
    return std::pair(payload, plain);
  };
  const auto [k1, plain1] = keystream(first, h1);
  const auto [k2, plain2] = keystream(second, h2);
  EXPECT_EQ(plain1, plain2) << "the same compressed change";
  ASSERT_GE(k1.size(), 64u);
  size_t same = 0;
  for (size_t i = 0; i < k1.size(); ++i) same += k1[i] == k2[i];
  EXPECT_LT(same, k1.size() / 50 + 4) << "bytes of keystream in common";
  // Neither is a stretch of the stored copies' keystream (RC4 under their key from its start).
  std::string storedStream(4 << 20, '\0');
  storedStream = Enciphered(storedStream);
  for (const qmxtest::Bytes* k : {&k1, &k2})
    EXPECT_EQ(memmem(storedStream.data(), storedStream.size(), k->data(), 16), nullptr);

  // One byte of the enciphered payload changed in each third, and the package signed again.
  const fs::path inst = dir.Path() / "inst";
  WriteTree(inst, oldStored);
  for (const size_t at : {h1.PayloadLength / 6, h1.PayloadLength / 2, h1.PayloadLength - 10}) {
    qmxtest::Bytes damaged = first;
    damaged[h1.HeaderLength + at] ^= 0x01;
    const uint64_t signedLength = h1.HeaderLength + h1.PayloadLength;
    const auto signature =
        qmx::SignDigest(QMX_DEMO_PRIVATE_KEY, qmx::TKX_Sha256::Hash(damaged.data(), static_cast<size_t>(signedLength)));
    std::copy(signature.begin(), signature.end(), damaged.begin() + static_cast<long>(signedLength));
    const std::string name = qmx::Utf8FromPath(dir.Path() / "damaged.qup");
    qmxtest::WriteAll(name, damaged);
    qmx::TKX_Upgrade upgrade(name, publicKey);  // the signature holds
    EXPECT_THROW(upgrade.Apply(qmx::Utf8FromPath(inst)), qmx::EUpgrade) << "byte " << at;
    EXPECT_EQ(ReadTree(inst), WithFolders(oldStored)) << "byte " << at;
  }
}

}  // namespace
