// The patch maker against the reader: pairs of files made here are diffed into a patch on disk,
// the patch is applied with TKX_PatchUpgrade, and the result must be the new file byte for byte.
// Each pair also bounds the patch size, so that a maker that loses the alignment between old and
// new (and falls back to literal bytes) fails too: the bound is the new bytes that appear nowhere
// in the old, one copy record per 64 KiB copied, two block headers and a record per block, and a
// small allowance for each edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "KX_Patch.h"
#include "KX_PatchMaker.h"
#include "ResStrings.h"
#include "TestFiles.h"

using namespace qmx;
using qmxtest::TempDir;

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t kBlock = static_cast<size_t>(kx_patch::BufferSize);

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like bytes: few distinct values, so that short matches happen by chance everywhere.
std::string Text(size_t n, unsigned seed) {
  static const char alphabet[] = "etaoin shrdlu\n";
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

using qmxtest::ReadString;
using qmxtest::WriteString;

struct Pair {
  std::string Old;
  std::string New;
};

struct Case {
  const char* Name;
  std::function<Pair()> Make;
  size_t Edits;       // each may cost a few copy records
  size_t Introduced;  // new bytes that appear nowhere in the old data
  int32_t BlockSize = kx_patch::BufferSize;
};

// An old file with every kind of edit, spread over several blocks.
Pair Mixed() {
  Pair p;
  p.Old = Noise(6 * MiB, 1);
  p.New = p.Old;
  p.New.replace(100, 300, Noise(300, 2));                             // replaced, same length
  p.New.insert(1 * MiB, Noise(1000, 3));                              // inserted
  p.New.erase(3 * MiB, 2000);                                         // deleted
  p.New.replace(5 * MiB, 500, Noise(100, 4));                         // replaced by something shorter
  p.New.insert(5 * MiB + 9000, p.Old.substr(5 * MiB + 20000, 4096));  // duplicated from close by
  return p;
}

const Case kCases[] = {
    {"BothEmpty",
     [] {
       return Pair{"", ""};
     },
     0, 0},
    {"EmptyOld",
     [] {
       return Pair{"", Noise(3 * MiB, 5)};
     },
     0, 3 * MiB},
    {"EmptyNew",
     [] {
       return Pair{Noise(3 * MiB, 6), ""};
     },
     0, 0},
    {"Identical",
     [] {
       const std::string s = Noise(5 * MiB, 7);
       return Pair{s, s};
     },
     0, 0},
    {"Unrelated",
     [] {
       return Pair{Noise(3 * MiB, 8), Noise(3 * MiB, 9)};
     },
     0, 3 * MiB},
    {"OneByteOld",
     [] {
       return Pair{"x", "xy"};
     },
     0, 2},
    {"Replaced",
     [] {
       Pair p{Text(4 * MiB, 10), {}};
       p.New = p.Old;
       for (size_t at = 1000; at < p.New.size(); at += 300 * 1024) p.New.replace(at, 40, Noise(40, unsigned(at)));
       return p;
     },
     14, 14 * 40},
    {"Inserted",
     [] {
       Pair p{Noise(4 * MiB, 11), {}};
       p.New = p.Old;
       p.New.insert(2 * MiB + 77, Noise(150 * 1024, 12));
       return p;
     },
     1, 150 * 1024},
    {"DeletedWithinABlock",
     [] {
       Pair p{Noise(5 * MiB, 13), {}};
       p.New = p.Old;
       p.New.erase(1 * MiB, 700 * 1024);
       return p;
     },
     1, 0},
    // Longer than a block's old chunk: the maker must move the alignment past it.
    {"DeletedMoreThanABlock",
     [] {
       Pair p{Noise(7 * MiB, 14), {}};
       p.New = p.Old.substr(0, 1 * MiB) + p.Old.substr(4 * MiB);
       return p;
     },
     1, 0},
    {"Mixed", Mixed, 5, 1300},
    // Edits right at the block boundaries of the new data and of the old.
    {"EditsAtBlockBoundaries",
     [] {
       Pair p{Noise(7 * MiB, 15), {}};
       p.New = p.Old;
       for (size_t k = 1; k <= 3; ++k) {
         p.New.replace(k * kBlock - 2, 4, "EDIT");
         p.Old.replace(k * kBlock + 5000, 4, "OLD!");
       }
       return p;
     },
     6, 12},
    // Runs longer than one copy record can hold, and zero fill that occurs in several places.
    {"LongRuns",
     [] {
       Pair p{std::string(300 * 1024, '\0') + Noise(MiB, 16) + std::string(200 * 1024, '\0') + Noise(MiB, 17), {}};
       p.New = p.Old;
       p.New.replace(400 * 1024, 1, "!");
       p.New.insert(1324 * 1024 + 10, std::string(70000, '\0'));  // the second run grows
       return p;
     },
     3, 1},
    {"SmallOldLargeNew",
     [] {
       const std::string old = Noise(100, 18);
       return Pair{old, Noise(2 * MiB, 19) + old + Noise(3 * MiB, 20)};
     },
     1, 5 * MiB},
    {"LargeOldSmallNew",
     [] {
       const std::string old = Noise(6 * MiB, 21);
       return Pair{old, old.substr(1 * MiB + 3, 1000)};
     },
     1, 0},
    // Two stretches swapped inside one block's reach: both are copied.
    {"SwappedWithinReach",
     [] {
       Pair p{Noise(2 * MiB, 22), {}};
       p.New =
           p.Old.substr(0, 100000) + p.Old.substr(400000, 300000) + p.Old.substr(100000, 300000) + p.Old.substr(700000);
       return p;
     },
     3, 0},
    // Small blocks put many boundaries into a small pair.
    {"SmallBlocks",
     [] {
       Pair p{Text(300000, 23), {}};
       p.New = p.Old;
       for (size_t at = 500; at + 5000 < p.New.size(); at += 9000) {
         p.New.insert(at, "inserted");
         p.New.erase(at + 3000, 25);
       }
       return p;
     },
     66, 33 * 8, 1000},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

size_t SizeBound(const Case& c, const Pair& pair) {
  const size_t block = static_cast<size_t>(c.BlockSize);
  const size_t blocks = (pair.New.size() + block - 1) / block + (pair.Old.size() + block - 1) / block;
  return 9 + c.Introduced + 12 * (pair.New.size() / 65535) + blocks * (21 + 12) + c.Edits * 40;
}

class PatchMakerRoundTrip : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(PatchMakerRoundTrip, RebuildsTheNewFileExactly) {
  const Case& c = GetParam();
  const Pair pair = c.Make();
  TempDir dir;
  WriteString(dir / "old.dat", pair.Old);
  WriteString(dir / "new.dat", pair.New);

  TKX_PatchMaker maker;
  maker.SetBlockSize(c.BlockSize);
  int64_t lastDone = -1;
  int calls = 0;
  maker.OnProgress = [&](TObject* sender, int64_t done, int64_t total) {
    EXPECT_EQ(sender, &maker);
    EXPECT_GE(done, lastDone);
    EXPECT_EQ(total, static_cast<int64_t>(pair.New.size()));
    lastDone = done;
    ++calls;
  };
  maker.MakePatch(dir / "old.dat", dir / "new.dat", dir / "up date.pat");
  EXPECT_GE(calls, 1);
  EXPECT_EQ(lastDone, static_cast<int64_t>(pair.New.size()));

  const std::string patch = ReadString(dir / "up date.pat");
  EXPECT_EQ(static_cast<int64_t>(patch.size()), maker.PatchBytes());
  EXPECT_LE(patch.size(), SizeBound(c, pair)) << maker.DiffBlocks() << " diff blocks, " << maker.RawBlocks()
                                              << " raw blocks, " << maker.CopyRecords() << " copy records";

  TKX_PatchUpgrade upgrade(nullptr);
  upgrade.Upgrade(dir / "old.dat", dir / "up date.pat", dir / "rebuilt.dat");
  const std::string rebuilt = ReadString(dir / "rebuilt.dat");
  EXPECT_EQ(rebuilt.size(), pair.New.size());
  EXPECT_TRUE(rebuilt == pair.New)
      << "first difference at "
      << std::mismatch(rebuilt.begin(), rebuilt.end(), pair.New.begin(), pair.New.end()).first - rebuilt.begin();
  // The inputs are untouched.
  EXPECT_TRUE(ReadString(dir / "old.dat") == pair.Old);
  EXPECT_TRUE(ReadString(dir / "new.dat") == pair.New);
}

INSTANTIATE_TEST_SUITE_P(Pairs, PatchMakerRoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Name); });

// The patch of a changed old file fails the reader's checksum, as for any other old file.
TEST(PatchMaker, PatchRefusesAnotherOldFile) {
  TempDir dir;
  std::string old = Noise(3 * MiB, 30);
  std::string neu = old;
  neu.insert(MiB, "new text");
  WriteString(dir / "old.dat", old);
  WriteString(dir / "new.dat", neu);
  TKX_PatchMaker().MakePatch(dir / "old.dat", dir / "new.dat", dir / "p.pat");
  old[2 * MiB] ^= 1;
  WriteString(dir / "other.dat", old);
  TKX_PatchUpgrade upgrade(nullptr);
  try {
    upgrade.Upgrade(dir / "other.dat", dir / "p.pat", dir / "rebuilt.dat");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), LoadResString(TResString::SCRCError));
  }
}

TEST(PatchMaker, FailuresNameTheFileAndSpareTheInputs) {
  TempDir dir;
  WriteString(dir / "old.dat", "old bytes");
  WriteString(dir / "new.dat", "new bytes");
  TKX_PatchMaker maker;
  struct Failure {
    std::string Old, New, Patch, Message;
  };
  const Failure failures[] = {
      {dir / "missing.dat", dir / "new.dat", dir / "p.pat", "Cannot open file " + dir / "missing.dat"},
      {dir / "old.dat", dir / "missing.dat", dir / "p.pat", "Cannot open file " + dir / "missing.dat"},
      {dir / "old.dat", dir / "new.dat", dir / "no such folder/p.pat",
       "Cannot create file " + dir / "no such folder/p.pat"},
      {dir / "old.dat", dir / "new.dat", dir / "old.dat", "Cannot create file " + dir / "old.dat"},
      {dir / "old.dat", dir / "new.dat", dir / "new.dat", "Cannot create file " + dir / "new.dat"},
  };
  for (const Failure& f : failures) {
    try {
      maker.MakePatch(f.Old, f.New, f.Patch);
      ADD_FAILURE() << "no error for " << f.Patch;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), f.Message);
    }
  }
  // A missing input fails before the patch is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "p.pat"));
  EXPECT_EQ(ReadString(dir / "old.dat"), "old bytes");
  EXPECT_EQ(ReadString(dir / "new.dat"), "new bytes");
}

namespace {
// A stream that claims more bytes than it delivers, as a file does that shrinks while it is read
// or a read that fails: the streams report both as a short read.
class TShortStream : public TMemoryStream {
 public:
  int64_t Size() override { return TMemoryStream::Size() + 100; }
};
}  // namespace

TEST(PatchMaker, AnInputThatEndsBeforeItsSizeIsAReadError) {
  for (const bool oldIsShort : {true, false}) {
    TShortStream shortStream;
    TMemoryStream full;
    TMemoryStream patch;
    const std::string bytes = Noise(5000, 31);
    shortStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    full.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    shortStream.SetPosition(0);
    full.SetPosition(0);
    TKX_PatchMaker maker;
    try {
      if (oldIsShort)
        maker.MakePatchStreams(shortStream, full, patch);
      else
        maker.MakePatchStreams(full, shortStream, patch);
      ADD_FAILURE() << "no error, old is short: " << oldIsShort;
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), LoadResString(TResString::SReadError));
    }
  }
}
