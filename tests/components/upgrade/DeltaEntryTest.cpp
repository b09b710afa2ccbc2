// Changed files as deltas (entry kind 5): the maker keeps the smallest of the patch, the delta and
// the whole file, the package rebuilds the folder, and a delta entry that is damaged or rebuilds
// another size is refused with the folder unchanged. Packages that are changed after signing are
// signed again here, so that the applier itself meets the damage, not the signature check.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>

#include "KX_DeltaMaker.h"
#include "KX_Upgrade.h"
#include "KX_UpgradeSign.h"
#include "KX_UpgradeWriter.h"
#include "ResStrings.h"
#include "UpgradeTestFiles.h"

namespace {

namespace fs = std::filesystem;
using qmx::TUpgradeEntryKind;
using upgradetest::ReadTree;
using upgradetest::Tree;
using upgradetest::WithFolders;
using upgradetest::WriteTree;

std::string Res(qmx::TResString Id) { return qmx::LoadResString(Id); }

// x86-like code after an "MZ" header: functions of random bytes with a call (E8 and a 32-bit
// displacement) to another function's start every 16 bytes. A new function of Inserted bytes
// before function InsertAt moves every later one, which changes the displacement of every call
// that crosses it, as a rebuilt program does.
std::string Program(size_t Functions, size_t InsertAt, size_t Inserted) {
  std::mt19937 rng(7);
  std::vector<std::string> bodies(Functions);
  for (auto& body : bodies) {
    body.resize(64 + rng() % 192);
    for (char& c : body) c = static_cast<char>(rng() % 0xE0);  // no stray E8/E9 bytes
  }
  std::vector<uint32_t> callee(Functions * 16);
  for (auto& c : callee) c = static_cast<uint32_t>(rng() % Functions);
  std::vector<size_t> start(Functions);
  size_t at = 64;
  for (size_t f = 0; f < Functions; ++f) {
    if (f == InsertAt) at += Inserted;
    start[f] = at;
    at += bodies[f].size();
  }
  std::string image(at, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  if (Inserted > 0) image.replace(start[InsertAt] - Inserted, Inserted, std::string(Inserted, '\x90'));
  for (size_t f = 0; f < Functions; ++f) {
    std::string body = bodies[f];
    for (size_t k = 0, p = 8; p + 5 <= body.size(); ++k, p += 16) {
      const auto displacement = static_cast<uint32_t>(start[callee[f * 16 + k % 16]] - (start[f] + p + 5));
      body[p] = '\xE8';
      for (int i = 0; i < 4; ++i) body[p + 1 + static_cast<size_t>(i)] = static_cast<char>(displacement >> (8 * i));
    }
    image.replace(start[f], body.size(), body);
  }
  return image;
}

// A package taken apart: its header and each entry's data, and put together and signed again.
struct TUnpacked {
  qmx::TUpgradeHeader Header;
  std::vector<std::string> Data;  // per entry, in entry order
};

TUnpacked Unpack(const std::string& Package) {
  const std::string bytes = qmxtest::ReadString(Package);
  TUnpacked u;
  u.Header = qmx::ParseUpgradeHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint64_t total = 0;
  for (const auto& e : u.Header.Entries) total += e.DataLength;
  std::string packed = bytes.substr(u.Header.HeaderLength, u.Header.PayloadLength);
  qmx::kx_upgrade::PayloadCipher(u.Header.Salt)->Crypt(packed.data(), packed.size());
  std::string payload(total, '\0');
  uLongf length = static_cast<uLongf>(total);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(payload.data()), &length, reinterpret_cast<const Bytef*>(packed.data()),
                       static_cast<uLong>(packed.size())),
            Z_OK);
  size_t at = 0;
  for (const auto& e : u.Header.Entries) {
    u.Data.push_back(payload.substr(at, e.DataLength));
    at += e.DataLength;
  }
  return u;
}

void Repack(TUnpacked U, const std::string& Package) {
  std::string payload;
  for (size_t i = 0; i < U.Data.size(); ++i) {
    U.Header.Entries[i].DataLength = U.Data[i].size();
    payload += U.Data[i];
  }
  std::string packed(compressBound(payload.size()), '\0');
  uLongf length = packed.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(payload.data()),
                      payload.size(), 9),
            Z_OK);
  packed.resize(length);
  qmx::kx_upgrade::PayloadCipher(U.Header.Salt)->Crypt(packed.data(), packed.size());
  U.Header.PayloadLength = length;
  const std::vector<uint8_t> header = qmx::WriteUpgradeHeader(U.Header);
  std::string file(header.begin(), header.end());
  file += packed;
  const auto signature = qmx::SignDigest(QMX_DEMO_PRIVATE_KEY, qmx::TKX_Sha256::Hash(file.data(), file.size()));
  file.append(signature.begin(), signature.end());
  qmxtest::WriteString(Package, file);
}

class DeltaEntries : public ::testing::Test {
 protected:
  void SetUp() override { publicKey = qmx::PublicKeyOfPrivateKey(QMX_DEMO_PRIVATE_KEY); }

  std::string MakePackage(const Tree& Old, const Tree& New) {
    WriteTree(dir.Path() / "old", Old);
    WriteTree(dir.Path() / "new", New);
    qmx::TUpgradePackageMaker maker;
    maker.KeyId = qmx::kx_upgrade::KeyIdOf(publicKey);
    maker.Signer = [](const qmx::TSha256Digest& d) { return qmx::SignDigest(QMX_DEMO_PRIVATE_KEY, d); };
    const std::string package = dir / "upgrade.qup";
    maker.Make(dir / "old", dir / "new", package);
    return package;
  }

  // The refusal's text, or "accepted".
  std::string Apply(const std::string& Package) {
    try {
      qmx::TKX_Upgrade upgrade(Package, publicKey);
      upgrade.Apply(qmx::Utf8FromPath(Inst()));
    } catch (const qmx::EUpgrade& e) {
      return e.Message();
    }
    return "accepted";
  }

  fs::path Inst() const { return dir.Path() / "inst"; }

  qmxtest::TempDir dir;
  qmx::kx_upgrade::TPublicKey publicKey{};
};

// The old and new versions of the table below, and the kind each file must travel as.
struct TChange {
  const char* Name;
  std::string Old, New;
  TUpgradeEntryKind Kind;
};

std::vector<TChange> Changes() {
  const std::string random = upgradetest::Text(300000, 3);
  std::string edited = random;  // 60 scattered edits of 2 bytes
  std::mt19937 rng(11);
  for (int i = 0; i < 60; ++i) edited.replace(rng() % (edited.size() - 2), 2, "\x01\x02");
  // 8,000 pieces of 64 bytes from all over 1 MiB: more segments of the old file than a delta's
  // block may load, so that the delta carries most of them as new bytes, where the patch copies.
  const std::string wide = upgradetest::Text(1 << 20, 4);
  std::string pieces;
  for (int i = 0; i < 8000; ++i) pieces += wide.substr(rng() % (wide.size() - 64), 64);
  return {
      // Every call across the new function changes; the delta's x86 transform undoes that.
      {"QMX.EXE", Program(1500, 300, 700), Program(1500, 300, 0), TUpgradeEntryKind::Delta},
      // Approximate copies carry the edits; the patch copies in runs of at least 12 bytes.
      {"data/scattered.bin", random, edited, TUpgradeEntryKind::Delta},
      // Short copies from everywhere: the patch's records cost less than the delta's new bytes.
      {"data/pieces.bin", wide, pieces, TUpgradeEntryKind::Patched},
      // A few bytes are smaller whole than either.
      {"tiny.txt", "old text", "new text!", TUpgradeEntryKind::Whole},
  };
}

TEST_F(DeltaEntries, TheMakerKeepsTheSmallestKindAndThePackageRebuildsEveryFile) {
  Tree oldTree, newTree;
  for (const TChange& c : Changes()) {
    oldTree[c.Name] = c.Old;
    newTree[c.Name] = c.New;
  }
  const std::string package = MakePackage(oldTree, newTree);
  std::map<std::string, TUpgradeEntryKind> kinds;
  std::map<std::string, uint64_t> lengths;
  const qmx::TUpgradePackage opened(package, publicKey);
  for (const auto& e : opened.Header().Entries) {
    kinds[e.Name] = e.Kind;
    lengths[e.Name] = e.DataLength;
  }
  for (const TChange& c : Changes()) EXPECT_EQ(int(kinds[c.Name]), int(c.Kind)) << c.Name;
  // The program that moved travels in a small part of its size.
  EXPECT_LT(lengths["QMX.EXE"], 40000u);

  WriteTree(Inst(), oldTree);
  EXPECT_EQ(Apply(package), "accepted");
  EXPECT_EQ(ReadTree(Inst()), WithFolders(newTree));
}

// Damage at every part of a delta (its header, a block's header, the packed streams, the block's
// checksum) and a delta that rebuilds another size than the entry states: each refused while the
// new files are built, naming the file, and the folder as it was.
TEST_F(DeltaEntries, ADamagedOrMismatchedDeltaIsRefusedAndChangesNothing) {
  const TChange program = Changes()[0];
  const Tree oldTree = {{"QMX.EXE", program.Old}, {"readme.txt", "1"}};
  const Tree newTree = {{"QMX.EXE", program.New}, {"readme.txt", "2"}};
  const std::string package = MakePackage(oldTree, newTree);
  const TUnpacked made = Unpack(package);
  ASSERT_EQ(made.Header.Entries[0].Name, "QMX.EXE");
  ASSERT_EQ(made.Header.Entries[0].Kind, TUpgradeEntryKind::Delta);
  const std::string delta = made.Data[0];

  // A valid delta from the old program to another new file.
  auto deltaTo = [&](const std::string& New) {
    qmx::TMemoryStream out;
    qmx::kx_delta::MakeDelta(reinterpret_cast<const uint8_t*>(program.Old.data()), program.Old.size(),
                             reinterpret_cast<const uint8_t*>(New.data()), New.size(), out);
    return std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
  };
  std::string failed = qmx::Format(Res(qmx::TResString::SUpgradeBuildFailed), std::string("QMX.EXE"), std::string());
  failed.resize(failed.find(':'));  // "The upgrade could not build QMX.EXE", then the delta's reason
  const std::string differs = qmx::Format(Res(qmx::TResString::SUpgradeBuiltDiffers), std::string("QMX.EXE"));
  const struct {
    const char* What;
    std::function<std::string()> Data;
    std::string Expected;  // the refusal starts so
  } cases[] = {
      {"its magic", [&] { return std::string(delta).replace(0, 1, "X"); }, failed},
      {"its header's sizes", [&] { return std::string(delta).replace(17, 1, "\x7F"); }, failed},
      {"a block's header", [&] { return std::string(delta).replace(40, 1, "\xFF"); }, failed},
      {"the packed streams",
       [&] {
         std::string d = delta;
         d[d.size() / 2] ^= 1;
         return d;
       },
       failed},
      {"the block's checksum",
       [&] {
         std::string d = delta;
         d.back() ^= 1;
         return d;
       },
       failed},
      {"cut short", [&] { return delta.substr(0, delta.size() - 1); }, failed},
      {"a delta to a longer file", [&] { return deltaTo(program.New + std::string(100000, '\0')); }, differs},
      {"a delta to a shorter file", [&] { return deltaTo(program.New.substr(0, program.New.size() - 1)); }, differs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TUnpacked changed = made;
    changed.Data[0] = c.Data();
    ASSERT_NE(changed.Data[0], delta);
    // Still within the format's bounds for a delta, so that the applier meets it.
    ASSERT_TRUE(qmx::kx_upgrade::DataLengthFits(TUpgradeEntryKind::Delta, changed.Data[0].size(),
                                                made.Header.Entries[0].NewSize));
    Repack(changed, dir / "changed.qup");
    fs::remove_all(Inst());
    WriteTree(Inst(), oldTree);
    const std::string refusal = Apply(dir / "changed.qup");
    EXPECT_EQ(refusal.substr(0, c.Expected.size()), c.Expected) << refusal;
    EXPECT_EQ(ReadTree(Inst()), WithFolders(oldTree));
  }
  // Put together again unchanged, it applies.
  Repack(made, dir / "again.qup");
  EXPECT_EQ(Apply(dir / "again.qup"), "accepted");
  EXPECT_EQ(ReadTree(Inst()), WithFolders(newTree));
}

}  // namespace
