// Round trips through the maker and the applier on real files: every pair of the table is
// rebuilt exactly, with and without the x86 transform; positions past 4 GiB on a sparse file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "KX_Delta.h"
#include "KX_DeltaMaker.h"
#include "TestFiles.h"

using namespace qmx;
using qmxtest::Bytes;

namespace {

// Machine-code-like bytes: runs of instructions with calls to targets relative to themselves.
Bytes Code(size_t functions, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes code;
  for (size_t f = 0; f < functions; ++f) {
    for (int i = 0; i < 12; ++i) {
      const uint32_t target = static_cast<uint32_t>((rng() % functions) * 64);
      const int32_t rel = static_cast<int32_t>(target - (code.size() + 5));
      code.push_back(0xE8);
      for (int b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * b)));
      code.push_back(static_cast<uint8_t>(0x48 + rng() % 4));
    }
  }
  return code;
}

// A "library" of call targets at the start, then code that calls into it; inserting bytes
// between the two moves every call away from its unmoved target.
Bytes CallsIntoLibrary(size_t gap, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes code = qmxtest::Pattern(20000, seed);
  code.insert(code.end(), gap, 0xCC);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t target = rng() % 20000;
    const uint32_t rel = target - static_cast<uint32_t>(code.size() + 5);
    code.push_back(0xE8);
    for (int b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(rel >> (8 * b)));
    code.push_back(static_cast<uint8_t>(0x48 + rng() % 4));
  }
  return code;
}

struct Pair {
  const char* Name;
  std::function<void(Bytes&, Bytes&)> Make;
  bool Small = true;  // also made with the x86 transform forced on and off
};

const Pair Pairs[] = {
    {"empty", [](Bytes&, Bytes&) {}},
    {"empty old", [](Bytes&, Bytes& n) { n = qmxtest::Pattern(5000, 1); }},
    {"empty new", [](Bytes& o, Bytes&) { o = qmxtest::Pattern(5000, 1); }},
    {"equal", [](Bytes& o, Bytes& n) { o = n = qmxtest::Pattern(300000, 2); }},
    {"one byte changed",
     [](Bytes& o, Bytes& n) {
       o = n = qmxtest::Pattern(100000, 3);
       n[54321] ^= 0x40;
     }},
    {"code moved",
     [](Bytes& o, Bytes& n) {
       o = CallsIntoLibrary(0, 4);
       n = CallsIntoLibrary(7777, 4);                            // every call moved away from its target
       n.insert(n.end(), o.begin() + 20000, o.begin() + 25003);  // and a copy cut inside a call
     }},
    {"code moved with its targets",
     [](Bytes& o, Bytes& n) {
       o = Code(3000, 4);
       n = qmxtest::Pattern(7777, 5);
       n.insert(n.end(), o.begin(), o.end());
       o[0] = n[0] = 'M', o[1] = n[1] = 'Z';  // looks like an executable: both ways are tried
     }},
    {"data inserted and removed",
     [](Bytes& o, Bytes& n) {
       o = qmxtest::Pattern(4'500'000, 6);  // more than one block
       n = o;
       n.erase(n.begin() + 3'000'000, n.begin() + 3'100'000);
       const Bytes ins = qmxtest::Pattern(70'000, 7);
       n.insert(n.begin() + 100, ins.begin(), ins.end());
       for (size_t i = 200'000; i < n.size(); i += 100'003) n[i] ^= 0x5A;
     },
     false},
    {"random bytes", [](Bytes& o, Bytes& n) { o = qmxtest::Pattern(200000, 8), n = qmxtest::Pattern(200000, 9); }},
    // Lines of words over two blocks, with words inserted (new bytes, coded as text) and letters
    // changed (differences): each block's text model and then its differences' model are made
    // in the memory the applier keeps for all blocks.
    {"text over two blocks",
     [](Bytes& o, Bytes& n) {
       std::mt19937 rng(13);
       auto word = [&] {
         std::string w;
         for (int i = 2 + static_cast<int>(rng() % 7); i > 0; --i) w += "etaoinshrd"[rng() % 10];
         return w;
       };
       while (o.size() < 5'000'000) {
         const std::string line = word() + " " + word() + " " + word() + "\n";
         o.insert(o.end(), line.begin(), line.end());
       }
       n = o;
       for (size_t at = 1000; at < n.size(); at += 250'001) n[at] = static_cast<uint8_t>(n[at] ^ 0x20);
       for (size_t at = n.size() - 1000; at > 401'000; at -= 400'009) {
         const std::string added = " " + word() + " " + word();
         n.insert(n.begin() + static_cast<ptrdiff_t>(at), added.begin(), added.end());
       }
     },
     false},
    // 64-byte pieces from all over a 2 MiB file: far more segment loads than a block may make
    // (LoadBudget), so the writer carries the copies beyond the budget as new bytes, and the
    // applier, which refuses a block beyond it, takes the delta.
    {"pieces from everywhere",
     [](Bytes& o, Bytes& n) {
       o = qmxtest::Pattern(2 << 20, 11);
       std::mt19937 rng(12);
       for (int i = 0; i < 4096; ++i) {
         const size_t at = rng() % (o.size() - 64);
         n.insert(n.end(), o.begin() + static_cast<ptrdiff_t>(at), o.begin() + static_cast<ptrdiff_t>(at + 64));
       }
     },
     false},
    {"executable header",
     [](Bytes& o, Bytes& n) {
       o = Code(500, 10);
       o[0] = 'M', o[1] = 'Z';
       n = o;
       n.insert(n.begin() + 1000, 37, 0xCC);
     }},
};

TEST(DeltaMaker, EveryPairIsRebuiltExactly) {
  qmxtest::TempDir dir;
  for (const Pair& p : Pairs) {
    Bytes oldData, newData;
    p.Make(oldData, newData);
    for (auto x86 : {kx_delta::TX86Choice::Auto, kx_delta::TX86Choice::Off, kx_delta::TX86Choice::On}) {
      if (!p.Small && x86 != kx_delta::TX86Choice::Auto) continue;
      SCOPED_TRACE(std::string(p.Name) + " x86 " + std::to_string(static_cast<int>(x86)));
      qmxtest::WriteAll(dir / "old", oldData);
      qmxtest::WriteAll(dir / "new", newData);
      {
        TFileStream o(dir / "old", fmOpenRead), n(dir / "new", fmOpenRead), d(dir / "delta", fmCreate);
        kx_delta::MakeDelta(o, n, d, x86);
      }
      {
        TFileStream o(dir / "old", fmOpenRead), d(dir / "delta", fmOpenRead), n(dir / "rebuilt", fmCreate);
        EXPECT_EQ(kx_delta::NewSizeOf(d, d.Size()), newData.size());
        d.SetPosition(0);
        kx_delta::Apply(o, d, d.Size(), n);
      }
      ASSERT_EQ(qmxtest::ReadAll(dir / "rebuilt"), newData);
      const auto deltaSize = std::filesystem::file_size(dir / "delta");
      if (std::string(p.Name) == "equal" || std::string(p.Name) == "one byte changed") {
        EXPECT_LT(deltaSize, 500u);
      }
    }
  }
}

// The transform pays where code moved.
TEST(DeltaMaker, TheX86TransformShrinksMovedCode) {
  Bytes o, n;
  Pairs[5].Make(o, n);
  ASSERT_STREQ(Pairs[5].Name, "code moved");
  TMemoryStream plain, x86;
  kx_delta::MakeDelta(o.data(), o.size(), n.data(), n.size(), plain, kx_delta::TX86Choice::Off);
  kx_delta::MakeDelta(o.data(), o.size(), n.data(), n.size(), x86, kx_delta::TX86Choice::On);
  EXPECT_LT(x86.Size() * 2, plain.Size());
  // Where the targets moved along, the maker's own choice is no worse than without it.
  Pairs[6].Make(o, n);
  TMemoryStream automatic, off;
  kx_delta::MakeDelta(o.data(), o.size(), n.data(), n.size(), automatic);
  kx_delta::MakeDelta(o.data(), o.size(), n.data(), n.size(), off, kx_delta::TX86Choice::Off);
  EXPECT_LE(automatic.Size(), off.Size());
}

// A sparse old file larger than 4 GiB, read at positions on both sides of the 4 GiB mark. The
// maker holds files in memory up to MaxMakeSize, so this delta is written through the format's
// writer directly, and the maker refuses the file with its own text.
TEST(DeltaApply, ReadsAnOldFileLargerThan4GiB) {
  qmxtest::TempDir dir;
  const uint64_t far = 0x100000000ull + 12345;
  const Bytes low = qmxtest::Pattern(70000, 11), high = qmxtest::Pattern(90000, 12);
  {
    TFileStream f(dir / "old", fmCreate);
    f.WriteBuffer(low.data(), static_cast<int64_t>(low.size()));
    f.SetPosition(static_cast<int64_t>(far));
    f.WriteBuffer(high.data(), static_cast<int64_t>(high.size()));
  }
  const uint64_t oldSize = far + high.size();
  // new: high[0, 80000) with one changed byte, 5 new bytes, low[1000, 61000), then the old file's
  // last 100 bytes again.
  Bytes nw(high.begin(), high.begin() + 80000), diff(80000 + 60000 + 100, 0);
  nw[70000] += 3;
  diff[70000] = 3;
  const Bytes extra = {1, 2, 3, 4, 5};
  nw.insert(nw.end(), extra.begin(), extra.end());
  nw.insert(nw.end(), low.begin() + 1000, low.begin() + 61000);
  nw.insert(nw.end(), high.end() - 100, high.end());
  const std::vector<kx_delta::TStep> steps = {{0, 0, static_cast<int64_t>(far)},
                                              {80000, 5, 1000 - static_cast<int64_t>(far + 80000)},
                                              {60000, 0, static_cast<int64_t>(oldSize - 100 - 61000)},
                                              {100, 0, -100}};
  {
    TFileStream d(dir / "delta", fmCreate);
    kx_delta::WriteDelta(d, 0, nullptr, oldSize, steps, diff.data(), extra.data(), nw.data(), nw.size());
  }
  {
    TFileStream o(dir / "old", fmOpenRead), d(dir / "delta", fmOpenRead), n(dir / "new", fmCreate);
    kx_delta::Apply(o, d, d.Size(), n);
  }
  EXPECT_EQ(qmxtest::ReadAll(dir / "new"), nw);
  TFileStream o(dir / "old", fmOpenRead), n(dir / "new", fmOpenRead);
  TMemoryStream d;
  EXPECT_THROW(kx_delta::MakeDelta(o, n, d), EDeltaError);
}

}  // namespace
