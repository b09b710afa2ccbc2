// The delta's portable parts: the x86 transform and the range coder round-trip every input, and
// the applier rebuilds hand-written deltas and refuses every changed byte before writing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "KX_Delta.h"
#include "KX_RangeCoder.h"
#include "KX_Varint.h"
#include "KX_X86Filter.h"
#include "ResStrings.h"
#include "TestFiles.h"

using namespace qmx;
using qmxtest::Bytes;

namespace {

// Random bytes rich in E8/E9 opcodes and displacements whose top byte is 00 or FF.
Bytes CodeLike(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) {
    const uint32_t r = rng();
    b = (r & 7) == 0   ? static_cast<uint8_t>(0xE8 + (r >> 3 & 1))
        : (r & 7) == 1 ? static_cast<uint8_t>(-(r >> 3 & 1))
                       : static_cast<uint8_t>(r >> 8);
  }
  return data;
}

TEST(X86Filter, EncodeThenDecodeGivesBackEveryString) {
  for (size_t size : {0u, 1u, 4u, 5u, 6u, 9u, 100u, 65536u, 65541u, 200000u}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const Bytes original = CodeLike(size, seed);
      for (uint64_t position : {0ull, 0x10000ull, 0xFFFF0000ull, 0x1FFFF0000ull}) {
        Bytes data = original;
        kx_x86::Encode(data.data(), data.size(), position);
        if (size >= 65536) {
          EXPECT_TRUE(data != original) << size;
        }
        kx_x86::Decode(data.data(), data.size(), position);
        ASSERT_TRUE(data == original) << "size " << size << " seed " << seed << " position " << position;
      }
    }
  }
}

TEST(X86Filter, MovedCallsBecomeIdentical) {
  // call +0x100 at 0x20 and the same target called from 0x30: absolute forms match.
  Bytes a = {0xE8, 0x00, 0x01, 0x00, 0x00}, b = {0xE8, 0xF0, 0x00, 0x00, 0x00};
  a.insert(a.begin(), 0x20, 0x90);
  b.insert(b.begin(), 0x30, 0x90);
  kx_x86::Encode(a.data(), a.size(), 0);
  kx_x86::Encode(b.data(), b.size(), 0);
  EXPECT_TRUE(std::equal(a.end() - 4, a.end(), b.end() - 4));
}

// An instruction cut by a segment edge or the end of the data stays as it is; one that fits
// whole right before the edge is converted.
TEST(X86Filter, InstructionsCutAtEdges) {
  struct Case {
    size_t Size;    // bytes of data
    size_t Opcode;  // where the E8 stands
    bool Converted;
  } cases[] = {
      {kx_x86::SegmentSize + 8, kx_x86::SegmentSize - 5, true},   // ends right at the edge
      {kx_x86::SegmentSize + 8, kx_x86::SegmentSize - 4, false},  // cut: 3 bytes on each side
      {kx_x86::SegmentSize + 8, kx_x86::SegmentSize - 1, false},  // opcode alone before the edge
      {kx_x86::SegmentSize + 8, kx_x86::SegmentSize, true},       // opcode right after the edge
      {20, 15, true},                                             // ends with the data
      {20, 16, false},                                            // cut by the end of the data
      {20, 19, false},
  };
  for (const Case& c : cases) {
    Bytes data(c.Size, 0x90);
    data[c.Opcode] = 0xE8;
    // A displacement of 0x10 as far as the data reaches.
    for (size_t i = c.Opcode + 1; i < std::min(c.Size, c.Opcode + 5); ++i) data[i] = i == c.Opcode + 1 ? 0x10 : 0;
    Bytes encoded = data;
    kx_x86::Encode(encoded.data(), encoded.size(), 0);
    EXPECT_EQ(encoded != data, c.Converted) << "size " << c.Size << " opcode at " << c.Opcode;
    // Cut in two at every edge near the instruction: each part on its own segment basis.
    Bytes decoded = encoded;
    kx_x86::Decode(decoded.data(), decoded.size(), 0);
    EXPECT_EQ(decoded, data);
  }
}

// A coded form is the only one of its plain bytes: lengthened by a zero it is refused; cut
// short or lengthened by another byte it is refused or decodes to other bytes (it is then the
// form of those). decode(coded, out) decodes into out and says whether the form was exact.
template <class TDecode>
void ExpectOnlyForm(const Bytes& packed, const Bytes& expected, const Bytes& start, TDecode decode, const char* name) {
  Bytes zero = packed, out = start;
  zero.push_back(0);
  EXPECT_FALSE(decode(zero, out)) << name;
  std::vector<Bytes> others = {Bytes(packed.begin(), packed.end() - 1)};
  for (uint8_t last : {0x01, 0x80, 0xFF}) {
    others.push_back(packed);
    others.back().push_back(last);
  }
  for (const Bytes& other : others) {
    out = start;
    if (decode(other, out)) {
      EXPECT_NE(out, expected) << name;
    }
  }
}

// Both byte coders (order-1 and text): any bytes round trip, in their one coded form; each does
// what it is for on the data it is made for.
TEST(RangeCoder, RoundTripsAndRefusesAnyOtherLength) {
  std::mt19937 rng(7);
  Bytes random(5000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  Bytes sparse(100000, 0);
  for (size_t i = 0; i < sparse.size(); i += 997) sparse[i] = static_cast<uint8_t>(i);
  const std::string text = "the launcher truncates the command line after 255 characters; ";
  Bytes repeated;
  for (int i = 0; i < 200; ++i) repeated.insert(repeated.end(), text.begin(), text.end());
  // Records of a table: fields split by ';', words from a small set, numbers.
  const char* words[] = {"north", "south", "pallet", "carton", "urgent", "paid", "returned", "vat"};
  std::string table;
  for (int i = 0; i < 2000; ++i) {
    table += std::to_string(10000 + i) + ";2023-" + std::to_string(1 + rng() % 12) + ";Frost Metals Ltd;ITEM-" +
             std::to_string(rng() % 100000) + ";" + std::to_string(rng() % 500) + ";";
    for (unsigned w = rng() % 5; w > 0; --w) table += std::string(words[rng() % 8]) + " ";
    table += "\r\n";
  }
  const Bytes records(table.begin(), table.end());
  struct Coder {
    const char* Name;
    Bytes (*Compress)(const uint8_t*, size_t);
    bool (*Decompress)(const uint8_t*, size_t, uint8_t*, size_t);
  } coders[] = {{"order-1", kx_rc::Compress, kx_rc::Decompress}, {"text", kx_rc::CompressText, kx_rc::DecompressText}};
  for (const Coder& c : coders) {
    for (const Bytes& plain : {Bytes{}, Bytes{0}, Bytes{0xFF}, random, sparse, repeated, records}) {
      const Bytes packed = c.Compress(plain.data(), plain.size());
      Bytes out(plain.size() + 1, 0xAA);
      ASSERT_TRUE(c.Decompress(packed.data(), packed.size(), out.data(), plain.size())) << c.Name;
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin())) << c.Name;
      EXPECT_EQ(out.back(), 0xAA) << c.Name;  // nothing past the plain size
      ExpectOnlyForm(
          packed, plain, Bytes(plain.size()),
          [&](const Bytes& coded, Bytes& o) { return c.Decompress(coded.data(), coded.size(), o.data(), o.size()); },
          c.Name);
    }
  }
  EXPECT_LT(kx_rc::Compress(sparse.data(), sparse.size()).size(), 1000u);
  // The text coder takes the table's records in under 3/4 of what zlib takes.
  uLongf zsize = compressBound(static_cast<uLong>(records.size()));
  Bytes z(zsize);
  compress2(z.data(), &zsize, records.data(), static_cast<uLong>(records.size()), 9);
  EXPECT_LT(kx_rc::CompressText(records.data(), records.size()).size() * 4, zsize * 3);
}

// The text coder's runs of new bytes between copies: each run is coded after the model read the
// block before it, so it decodes over the same block (a run in pieces too), is refused cut short
// or lengthened, and takes far less than the runs coded on their own.
TEST(RangeCoder, TextRunsDecodeOverTheBlockAroundThem) {
  std::mt19937 rng(13);
  const char* words[] = {"north", "south", "pallet", "carton", "urgent", "paid", "returned", "vat"};
  std::string table;
  for (int i = 0; i < 3000; ++i) {
    table += std::to_string(10000 + i) + ";Frost Metals Ltd;" + std::to_string(rng() % 500) + ";";
    for (unsigned w = rng() % 4; w > 0; --w) table += std::string(words[rng() % 8]) + " ";
    table += "\r\n";
  }
  const Bytes block(table.begin(), table.end());
  // Runs at the start, next to each other, scattered, and at the end; more of them than the
  // block's reading budget covers.
  std::vector<kx_rc::TRange> runs = {{0, 7}, {7, 5}, {40, 30}};
  for (size_t at = 200; at + 100 < block.size() - 50; at += 700 + rng() % 200) runs.push_back({at, 10 + rng() % 60});
  runs.push_back({block.size() - 50, 50});
  ASSERT_GT(runs.size() * kx_rc::TextPrimeWindow, kx_rc::TextPrimeBudget);
  Bytes alone;
  for (const auto& r : runs) alone.insert(alone.end(), block.begin() + r.Start, block.begin() + r.Start + r.Count);
  const Bytes packed = kx_rc::CompressText(block.data(), runs);
  auto decode = [&](const Bytes& coded, Bytes& out) {
    kx_rc::TTextDecoder decoder(coded.data(), coded.size());
    if (!decoder.Valid()) return false;
    for (const auto& r : runs) {
      const size_t half = r.Count / 2;  // a run decoded in two pieces codes alike
      decoder.Decode(out.data(), r.Start, half);
      decoder.Decode(out.data(), r.Start + half, r.Count - half);
    }
    return decoder.Exact();
  };
  Bytes out = block;
  for (const auto& r : runs) std::fill(out.begin() + r.Start, out.begin() + r.Start + r.Count, 0xAA);
  const Bytes blank = out;
  ASSERT_TRUE(decode(packed, out));
  EXPECT_EQ(out, block);
  ExpectOnlyForm(packed, block, blank, decode, "text runs");
  EXPECT_LT(packed.size() * 2, kx_rc::CompressText(alone.data(), alone.size()).size());
}

// The step coder: control records of every kind of number (zero, the largest, lengths across the
// model's buckets) round trip; a cut or lengthened form, or a plain size that ends within a
// number, is refused; so are records that are not whole shortest-form numbers.
TEST(RangeCoder, StepsRoundTripAndRefuseWhatTheWriterNeverMakes) {
  auto records = [](std::initializer_list<uint64_t> numbers) {
    Bytes b;
    for (uint64_t v : numbers) kx_varint::Put(b, v);
    return b;
  };
  std::mt19937_64 rng(9);
  Bytes edits;
  for (int i = 0; i < 3000; ++i)
    for (uint64_t v : {rng() % 40000, rng() % 12, (rng() % 24) << 1 | (rng() & 1)}) kx_varint::Put(edits, v);
  for (const Bytes& plain : {records({0}), records({0, 0, 0}), records({UINT64_MAX, 1, 2, 3}),
                             records({127, 128, 16383, 16384, 1ull << 35, 0}), edits}) {
    const Bytes packed = kx_rc::CompressSteps(plain.data(), plain.size());
    ASSERT_FALSE(packed.empty());
    Bytes out(plain.size() + 1, 0xAA);
    ASSERT_TRUE(kx_rc::DecompressSteps(packed.data(), packed.size(), out.data(), plain.size()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    EXPECT_EQ(out.back(), 0xAA);
    ExpectOnlyForm(
        packed, plain, Bytes(plain.size()),
        [](const Bytes& coded, Bytes& o) { return kx_rc::DecompressSteps(coded.data(), coded.size(), o.data(), o.size()); },
        "steps");
  }
  // 16384 takes three bytes: a plain size of two ends within it.
  const Bytes cut = records({16384});
  const Bytes packed = kx_rc::CompressSteps(cut.data(), cut.size());
  Bytes out(3);
  EXPECT_FALSE(kx_rc::DecompressSteps(packed.data(), packed.size(), out.data(), 2));
  for (const Bytes& bad : {Bytes{0x80}, Bytes{0x80, 0x00}, Bytes{5, 0x81}})
    EXPECT_TRUE(kx_rc::CompressSteps(bad.data(), bad.size()).empty());
  // Records of scattered edits take under six bytes a step.
  EXPECT_LT(kx_rc::CompressSteps(edits.data(), edits.size()).size(), 3000u * 6);
}

// The differences' coder walks copies in 64-byte groups and implies a group's last flag, and
// decodes runs of zeros in contexts sure of them on a way of their own: tables of copies and
// differences around those edges, each coded and decoded over the same base. Over a base of one
// short pattern repeated every context is soon sure, so the differences there fall inside such
// runs, after them, on a group's implied last byte and in the block's last, cut group.
TEST(RangeCoder, DifferencesRoundTripOverTheirBase) {
  using Ranges = std::vector<kx_rc::TRange>;
  std::mt19937 rng(11);
  struct Case {
    const char* Name;
    Ranges Copies;
    std::vector<size_t> Changed;  // positions (within the block) with a difference
  };
  auto check = [&](const Bytes& base, const Case& c) {
    Bytes diff;
    for (const auto& r : c.Copies)
      for (size_t k = r.Start; k < r.Start + r.Count; ++k) {
        const bool changed = std::string(c.Name) == "every byte differs" ||
                             std::find(c.Changed.begin(), c.Changed.end(), k) != c.Changed.end();
        diff.push_back(changed ? static_cast<uint8_t>(1 + rng() % 255) : 0);
      }
    Bytes expected = base;
    const Bytes packed = kx_rc::CompressDiff(expected.data(), expected.size(), c.Copies, diff.data());
    size_t used = 0;
    for (const auto& r : c.Copies)
      for (size_t k = r.Start; k < r.Start + r.Count; ++k)
        ASSERT_EQ(expected[k], static_cast<uint8_t>(base[k] + diff[used++])) << c.Name;
    auto decode = [&](const Bytes& coded, Bytes& block) {
      kx_rc::TDiffDecoder decoder(coded.data(), coded.size());
      if (!decoder.Valid()) return false;
      for (const auto& r : c.Copies) decoder.Add(block.data(), block.size(), r.Start, r.Count);
      return decoder.Exact();
    };
    Bytes block = base;
    ASSERT_TRUE(decode(packed, block)) << c.Name;
    EXPECT_EQ(block, expected) << c.Name;
    ExpectOnlyForm(packed, expected, base, decode, c.Name);
  };
  const Case edges[] = {
      {"no copies", {}, {}},
      {"one copy, no difference", {{0, 1000}}, {}},
      {"only a group's last byte differs", {{0, 1000}}, {63, 127, 999}},
      {"only a cut group's last byte", {{10, 54}, {64, 70}, {200, 1}}, {63, 133, 200}},
      {"copies cut at group edges", {{0, 63}, {63, 2}, {65, 64}, {300, 700}}, {0, 62, 63, 64, 128, 300, 301, 302, 900}},
      {"every byte differs", {{5, 995}}, {}},
  };
  for (const Case& c : edges) check(qmxtest::Pattern(1000, 3), c);
  Bytes repeated(5000);
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = "\x00\x00\x8b\x45"[i % 4];
  const Case runs[] = {
      {"sure runs: one difference deep in a run", {{0, 5000}}, {3001}},
      {"sure runs: differences in a row, then zeros", {{0, 5000}}, {2500, 2501, 2502, 2503}},
      {"sure runs: a group's implied last byte", {{0, 5000}}, {4159}},
      {"sure runs: the block's last bytes", {{0, 5000}}, {4993, 4998, 4999}},
      {"sure runs: copies cut inside runs", {{0, 3000}, {3000, 1}, {3001, 1990}, {4999, 1}}, {2999, 3000, 4990, 4999}},
  };
  for (const Case& c : runs) check(repeated, c);
}

// A small delta written by hand through the format's one writer: a copy with differences from
// the old file's middle, new bytes, and a copy from its start.
struct HandDelta {
  Bytes Old = qmxtest::Pattern(3000, 1);
  Bytes New;
  Bytes Delta;

  HandDelta() {
    std::vector<kx_delta::TStep> steps = {{0, 0, 1000}, {500, 20, -1500}, {300, 0, 0}};
    Bytes diff(800, 0);
    diff[10] = 5;
    diff[600] = 0xFF;
    const Bytes extra = qmxtest::Pattern(20, 2);
    New.assign(Old.begin() + 1000, Old.begin() + 1500);
    New[10] += 5;
    New.insert(New.end(), extra.begin(), extra.end());
    New.insert(New.end(), Old.begin(), Old.begin() + 300);
    New[520 + 100] += 0xFF;
    TMemoryStream out;
    kx_delta::WriteDelta(out, 0, Old.data(), Old.size(), steps, diff.data(), extra.data(), New.data(), New.size());
    Delta.assign(static_cast<uint8_t*>(out.Memory()), static_cast<uint8_t*>(out.Memory()) + out.Size());
  }
};

void ApplyBytes(const Bytes& oldData, const Bytes& delta, TMemoryStream& out) {
  TMemoryStream old, d;
  old.WriteBuffer(oldData.data(), static_cast<int64_t>(oldData.size()));
  d.WriteBuffer(delta.data(), static_cast<int64_t>(delta.size()));
  d.SetPosition(0);
  kx_delta::Apply(old, d, d.Size(), out);
}

TEST(DeltaApply, RebuildsAHandWrittenDelta) {
  HandDelta h;
  TMemoryStream out;
  ApplyBytes(h.Old, h.Delta, out);
  ASSERT_EQ(out.Size(), static_cast<int64_t>(h.New.size()));
  EXPECT_EQ(std::memcmp(out.Memory(), h.New.data(), h.New.size()), 0);
}

// The block's checksums are checked before anything is written: a changed byte anywhere, a
// delta cut short or lengthened, or another old file leave the new file empty.
TEST(DeltaApply, EveryChangedByteIsRefusedBeforeAnythingIsWritten) {
  HandDelta h;
  for (size_t i = 0; i < h.Delta.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes bad = h.Delta;
      bad[i] ^= flip;
      TMemoryStream out;
      EXPECT_THROW(ApplyBytes(h.Old, bad, out), EDeltaError) << "byte " << i;
      EXPECT_EQ(out.Size(), 0) << "byte " << i;
    }
  }
  Bytes cut(h.Delta.begin(), h.Delta.end() - 1), longer = h.Delta;
  longer.push_back(0);
  Bytes otherOld = h.Old;
  otherOld[1200] ^= 1;
  Bytes shorterOld(h.Old.begin(), h.Old.end() - 1);
  for (const auto& [oldData, delta] : {std::pair{h.Old, cut}, std::pair{h.Old, longer}, std::pair{otherOld, h.Delta},
                                       std::pair{shorterOld, h.Delta}}) {
    TMemoryStream out;
    EXPECT_THROW(ApplyBytes(oldData, delta, out), EDeltaError);
    EXPECT_EQ(out.Size(), 0);
  }
}

// What no writer makes is refused: a copy past the old file's end, a seek before its start.
TEST(DeltaApply, TheWriterRefusesStepsOutsideTheOldFile) {
  const Bytes old(100, 1), nw(50, 1), zeros(200, 0);
  for (const auto& steps :
       {std::vector<kx_delta::TStep>{{50, 0, 60}}, std::vector<kx_delta::TStep>{{50, 0, -51}},
        std::vector<kx_delta::TStep>{{40, 0, 0}}, std::vector<kx_delta::TStep>{{50, 0, 0}, {1, 0, 0}}}) {
    TMemoryStream out;
    EXPECT_THROW(
        kx_delta::WriteDelta(out, 0, old.data(), old.size(), steps, zeros.data(), zeros.data(), nw.data(), nw.size()),
        EDeltaError);
  }
  TMemoryStream out;
  EXPECT_THROW(
      kx_delta::WriteDelta(out, 0, old.data(), 10, {{50, 0, 0}}, zeros.data(), zeros.data(), nw.data(), nw.size()),
      EDeltaError);
}

// The old file as a memory stream that counts its reads: the applier reads it a segment at a
// time, so the reads are its segment loads.
class TCountingStream : public TMemoryStream {
 public:
  explicit TCountingStream(const Bytes& data) {
    WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    SetPosition(0);
  }
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    return TMemoryStream::Read(buffer, count);
  }
  int Reads = 0;
};

// Applies delta over old, counting the old file's segment loads.
int CountedApply(const Bytes& oldData, const Bytes& delta, TMemoryStream& out,
                 const std::function<void()>& check = {}) {
  TCountingStream old(oldData);
  TMemoryStream d;
  d.WriteBuffer(delta.data(), static_cast<int64_t>(delta.size()));
  d.SetPosition(0);
  kx_delta::Apply(old, d, d.Size(), out, check);
  return old.Reads;
}

Bytes Written(TMemoryStream& s) {
  return Bytes(static_cast<uint8_t*>(s.Memory()), static_cast<uint8_t*>(s.Memory()) + s.Size());
}

void Put32(Bytes& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutVarint(Bytes& d, uint64_t v) {
  for (; v >= 0x80; v >>= 7) d.push_back(static_cast<uint8_t>(v | 0x80));
  d.push_back(static_cast<uint8_t>(v));
}

void PutCrc(Bytes& d, size_t from) {
  d.resize(d.size() + 4);
  Put32(d, d.size() - 4, static_cast<uint32_t>(crc32(0, d.data() + from, static_cast<uInt>(d.size() - 4 - from))));
}

// A header for the given blocks, sealed with its checksum, and the blocks after it.
Bytes Seal(uint64_t oldSize, uint64_t newSize, const Bytes& blocks) {
  Bytes d = {'Q', 'X', 'D', 2, 0};
  for (uint64_t v : {oldSize, newSize, static_cast<uint64_t>(blocks.size())}) PutVarint(d, v);
  PutCrc(d, 0);
  d.insert(d.end(), blocks.begin(), blocks.end());
  return d;
}

// The header's three sizes (old, new, the blocks'), and where it ends.
size_t ReadHeader(const Bytes& d, uint64_t (&size)[3]) {
  size_t at = 5;
  for (uint64_t& v : size) {
    v = 0;
    for (int shift = 0;; shift += 7) {
      v |= static_cast<uint64_t>(d.at(at) & 0x7F) << shift;
      if ((d[at++] & 0x80) == 0) break;
    }
  }
  return at + 4;
}

// Restates the header's length of the blocks and its checksum after the blocks of d changed.
void SealHeader(Bytes& d) {
  uint64_t size[3];
  const size_t end = ReadHeader(d, size);
  d = Seal(size[0], size[1], Bytes(d.begin() + static_cast<ptrdiff_t>(end), d.end()));
}

// A delta of one block, control and differences stored, the new bytes as extraMethod says
// (extraPacked where not stored), methodBits added to the block's method byte, sealed with every
// checksum the format asks for: what a hostile writer could make where the format's writer would not.
Bytes Forge(uint64_t oldSize, const Bytes& nw, const Bytes& control, const Bytes& diff, const Bytes& extra,
            kx_delta::TMethod extraMethod = kx_delta::TMethod::Stored, const Bytes& extraPacked = {},
            uint8_t methodBits = 0) {
  const bool stored = extraMethod == kx_delta::TMethod::Stored;
  Bytes block = {static_cast<uint8_t>(static_cast<uint8_t>(extraMethod) << 3 | methodBits)};
  PutVarint(block, control.size());
  PutVarint(block, extra.size());
  if (!stored) PutVarint(block, extraPacked.size());
  block.resize(block.size() + 4);
  Put32(block, block.size() - 4, static_cast<uint32_t>(crc32(0, nw.data(), static_cast<uInt>(nw.size()))));
  for (const Bytes* p : {&control, &diff, stored ? &extra : &extraPacked})
    block.insert(block.end(), p->begin(), p->end());
  PutCrc(block, 0);
  return Seal(oldSize, nw.size(), block);
}

// Two-byte copies that straddle a segment edge, over and over, written by the format's own
// writer: the applier holds both segments, so they load once each (one segment cache made that
// two loads per copied byte pair, 40,000 here).
TEST(DeltaBounds, CopiesAcrossASegmentEdgeLoadEachSegmentOnce) {
  const Bytes old = qmxtest::Pattern(3 * kx_x86::SegmentSize, 5);
  constexpr int Copies = 20000;
  std::vector<kx_delta::TStep> steps = {{0, 0, static_cast<int64_t>(kx_x86::SegmentSize) - 1}};
  Bytes nw;
  for (int i = 0; i < Copies; ++i) {
    steps.push_back({2, 0, -2});
    nw.insert(nw.end(), old.begin() + kx_x86::SegmentSize - 1, old.begin() + kx_x86::SegmentSize + 1);
  }
  const Bytes diff(nw.size(), 0);
  TMemoryStream written, out;
  kx_delta::WriteDelta(written, 0, old.data(), old.size(), steps, diff.data(), diff.data(), nw.data(), nw.size());
  EXPECT_EQ(CountedApply(old, Written(written), out), 2);
  EXPECT_EQ(Written(out), nw);
}

// Two-byte copies from more segments in turn than the cache holds miss it every time. The writer carries the
// copies beyond the block's budget of loads as new bytes (without the old bytes it cannot, and
// refuses); the same steps forged past the writer are refused by the applier at the budget,
// before anything is written.
TEST(DeltaBounds, ABlockLoadsNoMoreSegmentsThanItsBudget) {
  constexpr int Spread = kx_delta::CacheSegments + 4;
  const Bytes old = qmxtest::Pattern(Spread * kx_x86::SegmentSize, 6);
  constexpr int Copies = 3000;
  std::vector<kx_delta::TStep> steps;
  Bytes nw, control;
  int64_t at = 0;
  for (int i = 0; i < Copies; ++i) {
    const int64_t from = static_cast<int64_t>((i % Spread) * kx_x86::SegmentSize + 100 + i);
    if (i == 0)
      steps.push_back({0, 0, from});
    else
      steps.back().Seek = from - at;
    steps.push_back({2, 0, 0});
    nw.insert(nw.end(), old.begin() + from, old.begin() + from + 2);
    at = from + 2;
  }
  const Bytes diff(nw.size(), 0);
  const uint64_t budget = kx_delta::LoadBudget(static_cast<uint32_t>(nw.size()));
  ASSERT_LT(budget, static_cast<uint64_t>(Copies));

  TMemoryStream written, out;
  kx_delta::WriteDelta(written, 0, old.data(), old.size(), steps, diff.data(), diff.data(), nw.data(), nw.size());
  const int loads = CountedApply(old, Written(written), out);
  // Within the budget, and using it up but for the loads kept back for the block's rest.
  EXPECT_LE(static_cast<uint64_t>(loads), budget);
  EXPECT_GE(static_cast<uint64_t>(loads) + 2, budget);
  EXPECT_EQ(Written(out), nw);

  TMemoryStream refused;
  EXPECT_THROW(
      kx_delta::WriteDelta(refused, 0, nullptr, old.size(), steps, diff.data(), diff.data(), nw.data(), nw.size()),
      EDeltaError);

  auto varint = [&](uint64_t v) {
    for (; v >= 0x80; v >>= 7) control.push_back(static_cast<uint8_t>(v | 0x80));
    control.push_back(static_cast<uint8_t>(v));
  };
  for (const auto& s : steps) {
    varint(s.Copy);
    varint(s.Extra);
    varint(static_cast<uint64_t>(s.Seek) << 1 ^ static_cast<uint64_t>(s.Seek >> 63));
  }
  const Bytes forged = Forge(old.size(), nw, control, diff, {});
  TMemoryStream none;
  try {
    CountedApply(old, forged, none);
    FAIL() << "applied";
  } catch (const EDeltaError& e) {
    EXPECT_EQ(e.Message(), LoadResString(TResString::SDeltaBadField));
  }
  EXPECT_EQ(none.Size(), 0);
}

// The caller's check is called within a block (before each segment load and at each MiB of
// differences decoded): what it throws stops the block before it is written.
TEST(DeltaBounds, TheCallersCheckRunsWithinABlock) {
  const Bytes old = qmxtest::Pattern(0x280000, 7);
  Bytes nw = old, diff(old.size(), 0);
  for (size_t i = 0; i < nw.size(); i += 4099) {
    diff[i] = static_cast<uint8_t>(i | 1);
    nw[i] = static_cast<uint8_t>(nw[i] + diff[i]);
  }
  TMemoryStream written;
  kx_delta::WriteDelta(written, 0, old.data(), old.size(), {{nw.size(), 0, 0}}, diff.data(), diff.data(), nw.data(),
                       nw.size());
  const Bytes delta = Written(written);
  uint64_t size[3];
  ASSERT_EQ(delta[ReadHeader(delta, size)] & 0x40, 0x40);  // the block's differences are coded
  int calls = 0;
  TMemoryStream out;
  const int loads = CountedApply(old, delta, out, [&] { ++calls; });
  EXPECT_EQ(Written(out), nw);
  EXPECT_EQ(calls, loads + 2);  // 40 loads, and the edges at 1 and 2 MiB
  for (int stopAt : {1, loads + 1}) {
    struct TStop {};
    int n = 0;
    TMemoryStream stopped;
    EXPECT_THROW(CountedApply(old, delta, stopped,
                              [&] {
                                if (++n == stopAt) throw TStop();
                              }),
                 TStop);
    EXPECT_EQ(stopped.Size(), 0);
  }
}

// The applier reads only what the writer writes: each control, zero-run or tail encoding the
// writer never makes is refused, and nothing is written (a table of forged one-block deltas; the
// first rows are what the writer does make, accepted).
TEST(DeltaBounds, EncodingsTheWriterNeverMakesAreRefused) {
  const Bytes old = qmxtest::Pattern(100, 8);
  const Bytes nw(old.begin() + 10, old.begin() + 30);  // old[10, 30)
  const Bytes diff(20, 0);
  Bytes zeros(1000, 0);
  auto zlib = [](const Bytes& plain) {
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    Bytes z(n);
    compress2(z.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 9);
    z.resize(n);
    return z;
  };
  auto runsZlib = [&](const Bytes& runs) {
    Bytes z;
    PutVarint(z, runs.size());
    const Bytes body = zlib(runs);
    z.insert(z.end(), body.begin(), body.end());
    return z;
  };
  const Bytes head(old.begin(), old.begin() + 20);  // old[0, 20)
  ASSERT_GE(zlib(head).size(), head.size());
  Bytes withZeros = nw;
  withZeros.insert(withZeros.end(), zeros.begin(), zeros.end());
  const Bytes runsControl = {0, 0, 20, 20, 0xE8, 0x07, 0};  // move to 10, copy 20, carry 1000
  struct Case {
    const char* Name;
    Bytes New;
    Bytes Delta;
    bool Accepted;
  } cases[] = {
      {"a copy", head, Forge(old.size(), head, {20, 0, 0}, diff, {}), true},
      {"a first step that only moves", nw, Forge(old.size(), nw, {0, 0, 20, 20, 0, 0}, diff, {}), true},
      {"copies with moves", nw, Forge(old.size(), nw, {0, 0, 20, 10, 0, 0, 10, 0, 0}, diff, {}), true},
      {"zero runs as the writer makes them", withZeros,
       Forge(old.size(), withZeros, runsControl, diff, zeros, kx_delta::TMethod::RunsZlib, runsZlib({0xE8, 0x07, 0})),
       true},
      {"a first step of nothing", head, Forge(old.size(), head, {0, 0, 0, 20, 0, 0}, diff, {}), false},
      {"a later step of nothing", nw, Forge(old.size(), nw, {0, 0, 20, 10, 0, 4, 0, 0, 3, 10, 0, 0}, diff, {}), false},
      {"an over-long number", nw, Forge(old.size(), nw, {0, 0, 20, 0x94, 0x00, 0, 0}, diff, {}), false},
      {"an over-long zero", nw, Forge(old.size(), nw, {0x80, 0x00, 0, 20, 20, 0, 0}, diff, {}), false},
      {"an empty zero-run pair", withZeros,
       Forge(old.size(), withZeros, runsControl, diff, zeros, kx_delta::TMethod::RunsZlib,
             runsZlib({0, 0, 0xE8, 0x07, 0})),
       false},
      {"new bytes in zlib, no shorter than stored", head,
       Forge(old.size(), head, {0, 20, 0}, {}, head, kx_delta::TMethod::Zlib, zlib(head)), false},
      {"new bytes in the control's step coding", head,
       Forge(old.size(), head, {0, 20, 0}, {}, head, kx_delta::TMethod::Steps, Bytes(5, 0)), false},
      {"the control in the new bytes' text coding", head,
       Forge(old.size(), head, {20, 0, 0}, diff, {}, kx_delta::TMethod::Stored, {}, 7), false},
      {"a stream method the format lacks", head,
       Forge(old.size(), head, {20, 0, 0}, diff, {}, kx_delta::TMethod::Stored, {}, 5), false},
      {"the method byte's top bit", head,
       Forge(old.size(), head, {20, 0, 0}, diff, {}, kx_delta::TMethod::Stored, {}, 0x80), false},
      {"zero runs split in two pairs", withZeros,
       Forge(old.size(), withZeros, runsControl, diff, zeros, kx_delta::TMethod::RunsZlib,
             runsZlib({0xF4, 0x03, 0, 0xF4, 0x03, 0})),
       false},
  };
  for (const Case& c : cases) {
    TMemoryStream out;
    if (c.Accepted) {
      ASSERT_NO_THROW(ApplyBytes(old, c.Delta, out)) << c.Name;
      EXPECT_EQ(Written(out), c.New) << c.Name;
    } else {
      EXPECT_THROW(ApplyBytes(old, c.Delta, out), EDeltaError) << c.Name;
      EXPECT_EQ(out.Size(), 0) << c.Name;
    }
  }
}

// New bytes in text coding between copies whose differences are stored: the text is decoded over
// the old bytes of the copy before it, as the writer coded it, and the differences are added
// after (a copy's difference in the text's window must not change what the text decoder reads).
TEST(DeltaApply, TextBetweenCopiesReadsTheOldBytesBeforeTheirDifferences) {
  const std::string oldText = "R B 1932 1933 - Ap 1 0 0 -\nR B 1951 1952 - Ap 1 0 0 -\n";
  const Bytes old(oldText.begin(), oldText.end());
  const std::string added = "R Q 2027 ma - N Su>=1 0s 0 S\n";
  // Copy old[0, 27) with one byte changed, carry the added line, copy the rest of the old file.
  Bytes base(old.begin(), old.begin() + 27);
  base.insert(base.end(), added.begin(), added.end());
  base.insert(base.end(), old.begin() + 27, old.end());
  Bytes diff(old.size(), 0);
  diff[7] = 1;  // 1932 -> 1933
  Bytes nw = base;
  nw[7] = static_cast<uint8_t>(nw[7] + 1);
  const std::vector<kx_rc::TRange> runs = {{27, added.size()}};
  const Bytes text = kx_rc::CompressText(base.data(), runs);
  ASSERT_LT(text.size(), added.size());
  Bytes control;
  for (uint64_t v : {uint64_t{27}, uint64_t{added.size()}, uint64_t{0}, uint64_t{old.size() - 27}, uint64_t{0}, uint64_t{0}})
    PutVarint(control, v);
  const Bytes delta =
      Forge(old.size(), nw, control, diff, Bytes(added.begin(), added.end()), kx_delta::TMethod::Text, text);
  TMemoryStream out;
  ASSERT_NO_THROW(ApplyBytes(old, delta, out));
  EXPECT_EQ(Written(out), nw);
}

// Bytes after the last block: a delta of one block is refused whole, before it is written.
TEST(DeltaBounds, BytesAfterTheLastBlockAreRefusedBeforeItIsWritten) {
  HandDelta h;
  Bytes longer = h.Delta;
  longer.push_back(0);
  SealHeader(longer);
  TMemoryStream out;
  EXPECT_THROW(ApplyBytes(h.Old, longer, out), EDeltaError);
  EXPECT_EQ(out.Size(), 0);
}

}  // namespace
