#include "KX_PatchMaker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "KX_CRC.h"
#include "KX_Patch.h"
#include "ResStrings.h"

namespace qmx {

namespace {

// Every length of a block (old chunk, rebuilt chunk, literals, records) is bounded by this.
constexpr int64_t kBlock = kx_patch::BufferSize;
constexpr int64_t kMaxCopy = 65535;  // a copy record's length field is 16 bits
constexpr int64_t kRecordSize = 12;  // bytes of one copy record
constexpr int64_t kDiffHeader = 21;  // old length, type, two checksums, two lengths
constexpr int64_t kRawHeader = 13;   // old length, type, raw length, checksum

// A copy record costs 12 bytes where the same bytes as literals cost one each: a copy pays only
// from 13 bytes on. Shorter matches stay literal.
constexpr int64_t kMinCopy = 14;

// The old data is indexed by a hash of the kHashLength bytes at every kStride-th position, so a
// match of kHashLength + kStride - 1 bytes or more is always found, shorter ones often.
constexpr int64_t kHashLength = 16;
constexpr int64_t kStride = 4;
constexpr unsigned kMaxHashBits = 22;  // 4 Mi slots: twice the positions of a full window
constexpr unsigned kMinHashBits = 10;

// How far past the current block's old chunk the old data is read and indexed: a deletion of up
// to about this much is found. Buffers hold a little more so that they are moved down seldom.
constexpr int64_t kOldAhead = 16 << 20;
constexpr int64_t kOldCapacity = kOldAhead + (8 << 20);
// The new data needs the current block and a little beyond it.
constexpr int64_t kNewAhead = kBlock + 4096;
constexpr int64_t kNewCapacity = 2 * kBlock + 8192;

// A match beyond the current block's old chunk moves the alignment on, which gives up the old
// data in between. It must be long and more than a run of one byte value (padding and zero
// fill occur everywhere and say nothing about where the new data came from).
constexpr int64_t kFarMatch = 256;

// Matches shorter than this are compared with the match one byte further on.
constexpr int64_t kLazyBelow = 64;

void PutInt32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t HashAt(const uint8_t* p, unsigned shift) {
  const uint64_t a = Load64(p);
  uint64_t b = 0;
  std::memcpy(&b, p + 8, kHashLength - 8);
  return static_cast<uint32_t>(((a ^ (b * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull) >> shift);
}

// What is left of a stream, or -1 when it cannot tell.
int64_t Remaining(TStream& stream) {
  try {
    const int64_t n = stream.Size() - stream.Position();
    return n < 0 ? -1 : n;
  } catch (const Exception&) {
    return -1;
  }
}

// Small inputs get small buffers; the capacity never drops below what a block needs to move on.
int64_t Capacity(int64_t remaining, int64_t most) {
  return remaining < 0 ? most : std::clamp<int64_t>(remaining + 64, 4096, most);
}

unsigned HashBits(int64_t oldRemaining) {
  const int64_t positions = oldRemaining < 0 ? kOldCapacity / kStride : std::min(oldRemaining, kOldCapacity) / kStride;
  unsigned bits = kMinHashBits;
  while (bits < kMaxHashBits && (int64_t{1} << bits) < 2 * positions) ++bits;
  return bits;
}

// Number of equal bytes at a and b, at most limit.
int64_t MatchLength(const uint8_t* a, const uint8_t* b, int64_t limit) {
  int64_t n = 0;
  while (n + 8 <= limit) {
    const uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x != 0) return n + (__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

bool IsRun(const uint8_t* p, int64_t n) {
  for (int64_t k = 1; k < n; ++k)
    if (p[k] != p[0]) return false;
  return true;
}

// A stretch of a stream read in order, held in a buffer of fixed capacity: bytes from Base() to
// End() are in memory. Fill drops the bytes before the position it is told to keep.
class TWindow {
 public:
  // expected: the bytes the stream says it holds from here, or -1.
  TWindow(TStream& stream, int64_t capacity, int64_t expected)
      : FStream(stream), FBuffer(static_cast<size_t>(capacity)), FExpected(expected) {}

  // Makes bytes up to upTo available (fewer at the end of the stream), keeping those from keep on.
  void Fill(int64_t keep, int64_t upTo) {
    if (FEof || upTo <= FEnd) return;
    const auto capacity = static_cast<int64_t>(FBuffer.size());
    if (upTo - FBase > capacity) {
      const int64_t drop = keep - FBase;
      std::memmove(FBuffer.data(), FBuffer.data() + drop, static_cast<size_t>(FEnd - keep));
      FBase = keep;
    }
    // Read as much as fits, so that the buffer moves down seldom.
    while (FEnd - FBase < capacity) {
      const int64_t n = FStream.Read(FBuffer.data() + (FEnd - FBase), capacity - (FEnd - FBase));
      if (n <= 0) {
        // The streams report a failed read as a short one: an input that ends before the size it
        // gave is a read failure, not a shorter file that a wrong patch would be made from.
        if (FExpected >= 0 && FEnd < FExpected) throw EReadError(LoadResString(TResString::SReadError));
        FEof = true;
        break;
      }
      FEnd += n;
    }
  }

  const uint8_t* At(int64_t position) const { return FBuffer.data() + (position - FBase); }
  int64_t Base() const { return FBase; }
  int64_t End() const { return FEnd; }
  bool Eof() const { return FEof; }

 private:
  TStream& FStream;
  std::vector<uint8_t> FBuffer;
  int64_t FBase = 0;
  int64_t FEnd = 0;
  int64_t FExpected;
  bool FEof = false;
};

struct TRecord {
  int64_t Target;  // absolute position in the new data
  int64_t Source;  // absolute position in the old data
  int64_t Length;
};

class TMaker {
 public:
  TMaker(TStream& old, TStream& neu, TStream& patch, TKX_PatchMaker& owner)
      : FOld(old, Capacity(Remaining(old), kOldCapacity), Remaining(old)),
        FNew(neu, Capacity(Remaining(neu), kNewCapacity), Remaining(neu)),
        FPatch(patch),
        FOwner(owner),
        FBlock(owner.BlockSize()),
        FHashShift(64 - HashBits(Remaining(old))),
        FIndex(size_t{1} << (64 - FHashShift), 0xFFFFFFFFu),
        FNewSize(Remaining(neu)) {}

  void Run() {
    for (;;) {
      FOld.Fill(FOldStart, FOldStart + kOldAhead);
      IndexOld();
      FNew.Fill(FNewStart, FNewStart + kNewAhead);
      if (FNewStart >= FNew.End()) break;
      EncodeBlock();
      FOwner.OnProgress(&FOwner, FNewStart, FNewSize);
    }
    std::vector<uint8_t> end;
    PutInt32(end, 0);  // consumes nothing of the old data
    end.push_back(0);
    PutInt32(end, 0);
    Write(end);
    FOwner.OnProgress(&FOwner, FNewStart, FNewSize);
  }

 private:
  // Positions are kept in the index as their low 32 bits; every live position lies within
  // kOldCapacity after the current block's start, so the full position follows from that.
  int64_t Expand(uint32_t stored) const {
    return FOldStart + static_cast<int64_t>(static_cast<uint32_t>(stored - static_cast<uint32_t>(FOldStart)));
  }

  // Adds the old positions that have come into the window. The first position of a hash that is
  // still ahead of the current block keeps its slot: the nearest match is the likeliest one.
  void IndexOld() {
    if (FIndexed < FOldStart) FIndexed = (FOldStart + kStride - 1) / kStride * kStride;
    const int64_t last = FOld.End() - kHashLength;
    for (; FIndexed <= last; FIndexed += kStride) {
      uint32_t& slot = FIndex[HashAt(FOld.At(FIndexed), FHashShift)];
      const int64_t current = Expand(slot);
      if (current >= FIndexed || current < FOldStart) slot = static_cast<uint32_t>(FIndexed);
    }
  }

  // The old position that the index holds for the new bytes at position, or -1.
  int64_t Lookup(int64_t position) const {
    const int64_t c = Expand(FIndex[HashAt(FNew.At(position), FHashShift)]);
    return c >= FIndexed ? -1 : c;
  }

  struct TMatch {
    int64_t Source = -1;
    int64_t Length = 0;
    int64_t RealignTo = -1;  // set when the new bytes are found only beyond the block's old chunk
  };

  // The best match for the new bytes at i inside the block's limits.
  TMatch FindMatch(int64_t i, int64_t newLimit, int64_t oldLimit) const {
    TMatch m;
    // The offset of the last copy first: after a changed stretch of the same length, the new data
    // usually goes on where the old did.
    if (FHaveDelta) {
      const int64_t c = i + FDelta;
      if (c >= FOldStart && c < oldLimit) {
        m.Length = MatchLength(FNew.At(i), FOld.At(c), std::min(newLimit - i, oldLimit - c));
        m.Source = c;
      } else if (c >= oldLimit && c < FOld.End() &&
                 MatchLength(FNew.At(i), FOld.At(c), std::min(FNew.End() - i, FOld.End() - c)) >= kMinCopy) {
        m.RealignTo = c;  // the old data that follows lies beyond this block's chunk
        return m;
      }
    }
    if (m.Length < kMinCopy && i + kHashLength <= FNew.End()) {
      const int64_t c = Lookup(i);
      if (c >= FOldStart) {
        if (c + kMinCopy <= oldLimit) {
          const int64_t n = MatchLength(FNew.At(i), FOld.At(c), std::min(newLimit - i, oldLimit - c));
          if (n > m.Length) {
            m.Length = n;
            m.Source = c;
          }
        } else if (c + kHashLength <= FOld.End() &&
                   MatchLength(FNew.At(i), FOld.At(c), std::min(FNew.End() - i, FOld.End() - c)) >= kFarMatch &&
                   !IsRun(FNew.At(i), kHashLength)) {
          m.RealignTo = c;
        }
      }
    }
    return m;
  }

  // Positions of the old data that were indexed while their hash's slot held an earlier position
  // get the slot once that earlier one has been consumed, as they come into a block's reach.
  void RefreshIndex() {
    const int64_t end = std::min(FOldStart + FBlock, FIndexed);
    int64_t p = std::max(FRefreshed, (FOldStart + kStride - 1) / kStride * kStride);
    for (; p < end; p += kStride) {
      uint32_t& slot = FIndex[HashAt(FOld.At(p), FHashShift)];
      if (Expand(slot) >= FIndexed) slot = static_cast<uint32_t>(p);
    }
    FRefreshed = std::max(FRefreshed, p);
  }

  void EncodeBlock() {
    const int64_t oldLimit = std::min(FOldStart + FBlock, FOld.End());
    const int64_t newLimit = std::min(FNewStart + FBlock, FNew.End());
    RefreshIndex();
    FRecords.clear();
    int64_t usedEnd = FOldStart;
    int64_t pending = FNewStart;  // first new byte not yet covered by a copy
    int64_t realignTo = -1;
    int64_t i = FNewStart;

    while (i < newLimit) {
      const int64_t at = i;
      const TMatch m = FindMatch(i, newLimit, oldLimit);
      if (m.RealignTo >= 0) {
        realignTo = m.RealignTo;
        break;
      }
      int64_t source = m.Source;
      int64_t length = m.Length;
      // A short match may hide a longer one a byte further on: then this byte stays literal.
      if (length >= kMinCopy && length < kLazyBelow && i + 1 < newLimit &&
          FindMatch(i + 1, newLimit, oldLimit).Length > length + 1) {
        i = at + 1;
        continue;
      }
      if (length > 0) {
        // Take back literal bytes that the match also covers.
        while (i > pending && source > FOldStart && *FNew.At(i - 1) == *FOld.At(source - 1)) {
          --i;
          --source;
          ++length;
        }
      }
      if (length < kMinCopy) {
        i = at + 1;
        continue;
      }
      FRecords.push_back({i, source, length});
      i += length;
      pending = i;
      usedEnd = std::max(usedEnd, source + length);
      FDelta = source - i + length;  // old minus new position
      FHaveDelta = true;
    }

    const int64_t newEnd = realignTo >= 0 ? i : newLimit;
    WriteBlock(newEnd, usedEnd);
    FOldStart = usedEnd;
    FNewStart = newEnd;
    if (realignTo >= 0 && realignTo + kMinCopy > FOldStart + FBlock) Skip(realignTo);
  }

  // Writes the block that rebuilds new bytes FNewStart to newEnd and consumes old bytes
  // FOldStart to oldEnd: a diff block or a raw block, whichever is smaller.
  void WriteBlock(int64_t newEnd, int64_t oldEnd) {
    const int64_t newLength = newEnd - FNewStart;
    if (newLength == 0) return;  // a raw block of no bytes would end the patch
    const int64_t oldLength = oldEnd - FOldStart;
    int64_t records = 0;
    int64_t copied = 0;
    for (const TRecord& r : FRecords) {
      records += (r.Length + kMaxCopy - 1) / kMaxCopy;
      copied += r.Length;
    }
    const int64_t literals = newLength - copied;
    const bool trailing = FRecords.empty() || FRecords.back().Target + FRecords.back().Length < newEnd;
    if (trailing) ++records;  // a record of length 0 closes a chunk that ends in literal bytes
    const int64_t diffSize = kDiffHeader + literals + records * kRecordSize;
    const int64_t rawSize = kRawHeader + newLength;
    const uint8_t* neu = FNew.At(FNewStart);

    FOut.clear();
    PutInt32(FOut, static_cast<uint32_t>(oldLength));
    if (FRecords.empty() || rawSize <= diffSize) {
      FOut.push_back(0);
      PutInt32(FOut, static_cast<uint32_t>(newLength));
      PutInt32(FOut, CalcCRC32(neu, static_cast<int32_t>(newLength)));
      FOut.insert(FOut.end(), neu, neu + newLength);
      ++RawBlocks;
    } else {
      const kx_crc::TCRCPair sums = kx_crc::CalcCRC32Pair(FOld.At(FOldStart), static_cast<int32_t>(oldLength), neu,
                                                          static_cast<int32_t>(newLength));
      FOut.push_back(1);
      PutInt32(FOut, sums.B);
      PutInt32(FOut, sums.A);
      PutInt32(FOut, static_cast<uint32_t>(literals));
      PutInt32(FOut, static_cast<uint32_t>(records * kRecordSize));
      int64_t at = FNewStart;
      for (const TRecord& r : FRecords) {
        FOut.insert(FOut.end(), FNew.At(at), FNew.At(r.Target));
        at = r.Target + r.Length;
      }
      FOut.insert(FOut.end(), FNew.At(at), FNew.At(newEnd));
      for (const TRecord& r : FRecords) {
        for (int64_t done = 0; done < r.Length; done += kMaxCopy) {
          const int64_t n = std::min(kMaxCopy, r.Length - done);
          PutRecord(n, r.Source + done - FOldStart + 1, r.Target + done - FNewStart + 1);
        }
      }
      if (trailing) PutRecord(0, 1, newLength + 1);
      ++DiffBlocks;
      CopyRecords += records;
    }
    Write(FOut);
  }

  void PutRecord(int64_t length, int64_t source, int64_t target) {
    FOut.push_back(static_cast<uint8_t>(length));
    FOut.push_back(static_cast<uint8_t>(length >> 8));
    FOut.push_back(0);  // not read
    FOut.push_back(0);
    PutInt32(FOut, static_cast<uint32_t>(source));
    PutInt32(FOut, static_cast<uint32_t>(target));
  }

  // Consumes the old data up to position with blocks that rebuild nothing.
  void Skip(int64_t position) {
    while (FOldStart < position) {
      const int64_t n = std::min(FBlock, position - FOldStart);
      FOut.clear();
      PutInt32(FOut, static_cast<uint32_t>(n));
      FOut.push_back(1);
      PutInt32(FOut, CalcCRC32(nullptr, 0));
      PutInt32(FOut, CalcCRC32(FOld.At(FOldStart), static_cast<int32_t>(n)));
      PutInt32(FOut, 0);
      PutInt32(FOut, 0);
      Write(FOut);
      ++DiffBlocks;
      FOldStart += n;
    }
  }

  void Write(const std::vector<uint8_t>& bytes) {
    FPatch.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    PatchBytes += static_cast<int64_t>(bytes.size());
  }

 public:
  int64_t DiffBlocks = 0;
  int64_t RawBlocks = 0;
  int64_t CopyRecords = 0;
  int64_t PatchBytes = 0;

 private:
  TWindow FOld;
  TWindow FNew;
  TStream& FPatch;
  TKX_PatchMaker& FOwner;
  int64_t FBlock;
  unsigned FHashShift;
  std::vector<uint32_t> FIndex;
  std::vector<TRecord> FRecords;
  std::vector<uint8_t> FOut;
  int64_t FNewSize;
  int64_t FOldStart = 0;   // old bytes consumed by the blocks written so far
  int64_t FNewStart = 0;   // new bytes rebuilt by them
  int64_t FIndexed = 0;    // next old position to index
  int64_t FRefreshed = 0;  // RefreshIndex has been over the old data up to here
  int64_t FDelta = 0;
  bool FHaveDelta = false;
};

}  // namespace

void TKX_PatchMaker::SetBlockSize(int32_t Value) { FBlockSize = std::clamp<int32_t>(Value, 64, kx_patch::BufferSize); }

void TKX_PatchMaker::MakePatch(const std::string& OldFileName, const std::string& NewFileName,
                               const std::string& PatchFileName) {
  // Creating the patch empties it: it must not be an input, however spelt.
  for (const std::string* input : {&OldFileName, &NewFileName}) {
    if (SameFile(*input, PatchFileName))
      throw EFCreateError(Format(LoadResString(TResString::SFCreateError), PatchFileName));
  }
  TFileStream old(OldFileName, fmOpenRead | fmShareDenyWrite);
  TFileStream neu(NewFileName, fmOpenRead | fmShareDenyWrite);
  TFileStream patch(PatchFileName, fmCreate);
  MakePatchStreams(old, neu, patch);
}

void TKX_PatchMaker::MakePatchStreams(TStream& Old, TStream& New, TStream& Patch) {
  FDiffBlocks = FRawBlocks = FCopyRecords = FPatchBytes = 0;
  TMaker maker(Old, New, Patch, *this);
  maker.Run();
  FDiffBlocks = maker.DiffBlocks;
  FRawBlocks = maker.RawBlocks;
  FCopyRecords = maker.CopyRecords;
  FPatchBytes = maker.PatchBytes;
}

}  // namespace qmx
