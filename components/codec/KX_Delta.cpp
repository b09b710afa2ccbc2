#include "KX_Delta.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "KX_RangeCoder.h"
#include "KX_Varint.h"
#include "KX_X86Filter.h"
#include "ResStrings.h"

namespace qmx::kx_delta {

namespace {

constexpr uint8_t Magic[4] = {'Q', 'X', 'D', 2};
constexpr int StreamCount = 3;  // control, differences, new bytes

[[noreturn]] void Fail(TResString id) { throw EDeltaError(LoadResString(id)); }

uint32_t Crc(uint32_t crc, const uint8_t* data, size_t size) {
  // zlib's crc32 takes a 32-bit length.
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(size, 0x40000000));
    crc = static_cast<uint32_t>(crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// LEB128 numbers (KX_Varint): the control records (three per step, the seek zigzag-coded), the
// zero runs' counts and the headers' sizes.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) { kx_varint::Put(out, v); }

uint64_t GetVarint(const uint8_t* data, size_t size, size_t& position) {
  uint64_t v = 0;
  if (!kx_varint::Get(data, size, position, v)) Fail(TResString::SDeltaBadField);
  return v;
}

struct THeader {
  uint8_t Flags = 0;
  uint64_t OldSize = 0;
  uint64_t NewSize = 0;
  uint64_t BlocksSize = 0;  // the bytes after the header
};

std::vector<uint8_t> EncodeHeader(const THeader& h) {
  std::vector<uint8_t> out(Magic, Magic + 4);
  out.push_back(h.Flags);
  PutVarint(out, h.OldSize);
  PutVarint(out, h.NewSize);
  PutVarint(out, h.BlocksSize);
  Put32(out, Crc(0, out.data(), out.size()));
  return out;
}

// The fields of a header, read from the delta a byte at a time within what is left of it; the
// bytes read are kept for the checksum that follows them.
class TFieldReader {
 public:
  TFieldReader(TStream& delta, uint64_t& left) : FDelta(delta), FLeft(left) {}

  uint8_t Byte() {
    uint8_t b = 0;
    if (FLeft == 0 || FDelta.Read(&b, 1) != 1) Fail(TResString::SDeltaTruncated);
    --FLeft;
    FBytes.push_back(b);
    return b;
  }
  uint32_t U32() {
    for (int i = 0; i < 4; ++i) Byte();
    return Get32(FBytes.data() + FBytes.size() - 4);
  }
  // A LEB128 number, held to the shortest form as everywhere else (GetVarint).
  uint64_t Varint() {
    const size_t from = FBytes.size();
    while ((Byte() & 0x80) != 0)
      if (FBytes.size() - from == 10) Fail(TResString::SDeltaBadField);
    size_t position = from;
    return GetVarint(FBytes.data(), FBytes.size(), position);
  }
  // The checksum that follows the fields read so far.
  bool Sealed() {
    const uint32_t crc = Crc(0, FBytes.data(), FBytes.size());
    return U32() == crc;
  }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }

 private:
  TStream& FDelta;
  uint64_t& FLeft;
  std::vector<uint8_t> FBytes;
};

THeader ReadHeader(TStream& delta, int64_t deltaSize) {
  uint64_t left = deltaSize < 0 ? 0 : static_cast<uint64_t>(deltaSize);
  if (left < MinHeaderSize) Fail(TResString::SDeltaNotDelta);
  TFieldReader f(delta, left);
  for (uint8_t m : Magic)
    if (f.Byte() != m) Fail(TResString::SDeltaNotDelta);
  THeader h;
  h.Flags = f.Byte();
  h.OldSize = f.Varint();
  h.NewSize = f.Varint();
  h.BlocksSize = f.Varint();
  if (!f.Sealed()) Fail(TResString::SDeltaDamaged);
  if ((h.Flags & ~FlagX86) != 0 || h.OldSize > INT64_MAX || h.NewSize > INT64_MAX) Fail(TResString::SDeltaBadField);
  // The whole length is known before anything is rebuilt: a cut or lengthened delta is refused here.
  if (h.BlocksSize != left) Fail(TResString::SDeltaTruncated);
  return h;
}

// Zero runs: the stream as pairs (count of zero bytes, count of other bytes, those bytes), the
// counts as LEB128 numbers; only the first pair may start with other bytes (a count of 0 zeros),
// only the last may end without them (0 other bytes), and no pair is empty. A stream of L bytes
// takes at most 3 L + 20 bytes so. Differences are mostly zeros, which the coders then see as
// short records.
inline constexpr uint64_t RunBound(uint64_t size) { return 3 * size + 20; }

std::vector<uint8_t> RunEncode(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < size) {
    size_t z = i;
    while (z < size && data[z] == 0) ++z;
    size_t e = z;
    // A lone zero between other bytes stays with them: a pair costs at least two bytes.
    while (e < size && (data[e] != 0 || (e + 1 < size && data[e + 1] != 0))) ++e;
    PutVarint(out, z - i);
    PutVarint(out, e - z);
    out.insert(out.end(), data + z, data + e);
    i = e;
  }
  return out;
}

bool RunDecode(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  size_t p = 0, o = 0;
  try {
    while (p < inSize) {
      const uint64_t zeros = GetVarint(in, inSize, p);
      const uint64_t bytes = GetVarint(in, inSize, p);
      if (zeros > outSize - o || bytes > outSize - o - zeros || bytes > inSize - p) return false;
      // What RunEncode never writes: a pair of nothing, a pair without zeros after the first, one
      // without other bytes before the last.
      if ((zeros == 0 && o > 0) || (bytes == 0 && p < inSize) || zeros + bytes == 0) return false;
      std::memset(out + o, 0, static_cast<size_t>(zeros));
      o += static_cast<size_t>(zeros);
      if (bytes > 0) std::memcpy(out + o, in + p, static_cast<size_t>(bytes));
      o += static_cast<size_t>(bytes);
      p += static_cast<size_t>(bytes);
    }
  } catch (const EDeltaError&) {
    return false;
  }
  return o == outSize;
}

std::vector<uint8_t> Deflate(const uint8_t* data, size_t size) {
  uLongf zsize = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> z(zsize);
  if (compress2(z.data(), &zsize, data, static_cast<uLong>(size), 9) != Z_OK)
    throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  z.resize(zsize);
  return z;
}

// The new bytes' places in their block, for the text coder: the block's base (its copies' old
// bytes, its new bytes) and the runs of new bytes in it.
struct TTextPlace {
  const uint8_t* Base;
  const std::vector<kx_rc::TRange>& Runs;
};

// The text coder models words and the fields of lines. On other data (machine code, say) its
// reading of the block before each run of new bytes costs the applier far more time than the
// few bytes it saves, so the writer tries it only where the new bytes look like text: at most
// one byte in 32 a control character other than tab, line feed and carriage return.
bool LooksLikeText(const uint8_t* data, size_t size) {
  size_t control = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) ++control;
  }
  return control * 32 <= size;
}

// The smallest coded form of a stream: stored, zlib or the range coder, on the bytes or on their
// zero runs (whose length then leads the packed form as a LEB128 number); for the control
// (steps) the step coder too, and for the new bytes, where their places are given, the text
// coder.
TMethod Pack(const uint8_t* data, size_t size, bool steps, const TTextPlace* text, std::vector<uint8_t>& packed) {
  packed.assign(data, data + size);
  TMethod method = TMethod::Stored;
  if (size == 0) return method;
  auto consider = [&](TMethod m, std::vector<uint8_t> candidate) {
    if (!candidate.empty() && candidate.size() < packed.size()) {
      packed.swap(candidate);
      method = m;
    }
  };
  consider(TMethod::Zlib, Deflate(data, size));
  consider(TMethod::Range, kx_rc::Compress(data, size));
  if (steps) consider(TMethod::Steps, kx_rc::CompressSteps(data, size));
  if (text != nullptr) consider(TMethod::Text, kx_rc::CompressText(text->Base, text->Runs));
  const std::vector<uint8_t> runs = RunEncode(data, size);
  std::vector<uint8_t> lead;
  PutVarint(lead, runs.size());
  for (TMethod m : {TMethod::RunsZlib, TMethod::RunsRange}) {
    std::vector<uint8_t> c = lead;
    const std::vector<uint8_t> body =
        m == TMethod::RunsZlib ? Deflate(runs.data(), runs.size()) : kx_rc::Compress(runs.data(), runs.size());
    c.insert(c.end(), body.begin(), body.end());
    consider(m, std::move(c));
  }
  return method;
}

// The three streams' methods in one byte: control in bits 0-2 (Stored to RunsRange, or Steps) and
// new bytes in bits 3-5 (Stored to RunsRange), bit 6 set where the differences are coded
// (DiffRange), bit 7 clear.
uint8_t EncodeMethods(const TMethod (&method)[StreamCount]) {
  return static_cast<uint8_t>(static_cast<uint8_t>(method[0]) | static_cast<uint8_t>(method[2]) << 3 |
                              (method[1] == TMethod::DiffRange ? 0x40 : 0));
}

void DecodeMethods(uint8_t b, TMethod (&method)[StreamCount]) {
  const uint8_t control = b & 7, extra = b >> 3 & 7;
  const auto last = static_cast<uint8_t>(TMethod::RunsRange);
  if ((b & 0x80) != 0 || (control > last && control != static_cast<uint8_t>(TMethod::Steps)) ||
      (extra > last && extra != static_cast<uint8_t>(TMethod::Text)))
    Fail(TResString::SDeltaBadField);
  method[0] = static_cast<TMethod>(control);
  method[1] = (b & 0x40) != 0 ? TMethod::DiffRange : TMethod::Stored;
  method[2] = static_cast<TMethod>(extra);
}

bool Inflate(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  z.next_in = const_cast<Bytef*>(packed);
  z.avail_in = static_cast<uInt>(packedSize);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(plainSize);
  const int rc = inflate(&z, Z_FINISH);
  const bool exact = rc == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
  inflateEnd(&z);
  return exact;
}

uint8_t* Fit(std::vector<uint8_t>& buffer, size_t size);

void Unpack(TMethod method, const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize,
            std::vector<uint8_t>& runBuffer) {
  bool ok = false;
  switch (method) {
    case TMethod::Stored:
      ok = packedSize == plainSize;
      if (ok && plainSize > 0) std::memcpy(out, packed, plainSize);
      break;
    case TMethod::Zlib:
      ok = Inflate(packed, packedSize, out, plainSize);
      break;
    case TMethod::Range:
      ok = kx_rc::Decompress(packed, packedSize, out, plainSize);
      break;
    case TMethod::Steps:
      ok = kx_rc::DecompressSteps(packed, packedSize, out, plainSize);
      break;
    case TMethod::Text:       // decoded as the steps are walked (Apply); never here
    case TMethod::DiffRange:  // likewise
      break;
    case TMethod::RunsZlib:
    case TMethod::RunsRange: {
      size_t lead = 0;
      const uint64_t runSize = GetVarint(packed, packedSize, lead);
      if (runSize > RunBound(plainSize)) break;
      uint8_t* runs = Fit(runBuffer, static_cast<size_t>(runSize));
      ok = (method == TMethod::RunsZlib
                ? Inflate(packed + lead, packedSize - lead, runs, static_cast<size_t>(runSize))
                : kx_rc::Decompress(packed + lead, packedSize - lead, runs, static_cast<size_t>(runSize))) &&
           RunDecode(runs, static_cast<size_t>(runSize), out, plainSize);
      break;
    }
  }
  // The block's checksum matched, so the writer made this stream: only a maker's fault leads here.
  if (!ok) Fail(TResString::SDeltaBadField);
}

// Grows a work buffer to at least size bytes (never shrinks it): small files take little memory.
// Its bytes are not kept: the old buffer is freed before the new one, of exactly size bytes, is
// taken, so that growing never holds both, nor more than the bounds allow (ApplyMemory).
uint8_t* Fit(std::vector<uint8_t>& buffer, size_t size) {
  try {
    if (buffer.size() < size) {
      std::vector<uint8_t>().swap(buffer);
      buffer.resize(size);
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  }
  return buffer.data();
}

std::unique_ptr<uint8_t[]> Allocate(size_t size) {
  uint8_t* p = new (std::nothrow) uint8_t[size > 0 ? size : 1];
  if (p == nullptr) throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  return std::unique_ptr<uint8_t[]>(p);
}

// Which segments of the old file the applier holds (CacheSegments of them, the least recently
// used one replaced), and how many it loaded: the one model of the old file's reads, which the
// applier follows and the writer counts with, so that the writer never makes a block that needs
// more loads than LoadBudget allows.
class TSegmentCache {
 public:
  // The slot that holds segment; where none does, load(slot, segment) fills the least recently
  // used one first (and counts a load).
  template <class TLoad>
  int Slot(uint64_t segment, TLoad&& load) {
    ++FClock;
    int victim = 0;
    for (int i = 0; i < CacheSegments; ++i) {
      if (FSegment[i] == segment) {
        FUsed[i] = FClock;
        return i;
      }
      if (FUsed[i] < FUsed[victim]) victim = i;
    }
    FSegment[victim] = UINT64_MAX;  // a failed load leaves the slot empty
    load(victim, segment);
    FSegment[victim] = segment;
    FUsed[victim] = FClock;
    ++FLoads;
    return victim;
  }

  // Visits old[position, position + count) as the applier reads it: each segment's slot, and
  // the part of the range in it.
  template <class TLoad, class TVisit>
  void Walk(uint64_t position, uint64_t count, TLoad&& load, TVisit&& visit) {
    while (count > 0) {
      const uint64_t segment = position / kx_x86::SegmentSize;
      const int slot = Slot(segment, load);
      const uint64_t offset = position - segment * kx_x86::SegmentSize;
      const uint64_t n = std::min<uint64_t>(count, kx_x86::SegmentSize - offset);
      visit(slot, static_cast<size_t>(offset), static_cast<size_t>(n));
      position += n;
      count -= n;
    }
  }

  // The same walk, only counted (the writer's side).
  void Walk(uint64_t position, uint64_t count) {
    Walk(
        position, count, [](int, uint64_t) {}, [](int, size_t, size_t) {});
  }

  uint64_t Loads() const { return FLoads; }

 private:
  std::array<uint64_t, CacheSegments> FSegment = [] {
    std::array<uint64_t, CacheSegments> none;
    none.fill(UINT64_MAX);
    return none;
  }();
  uint64_t FUsed[CacheSegments] = {};
  uint64_t FClock = 0;
  uint64_t FLoads = 0;
};
// LoadBudget counts 64 KiB segments.
static_assert(kx_x86::SegmentSize == 0x10000);

// The old file, transformed where the delta says so, read through the segment cache. Before each
// load it checks the block's budget of loads and calls check (the caller's cancel), so that
// neither a hostile delta nor a slow old file (a stored copy re-seeks through its cipher) holds
// the applier within a block.
class TOldReader {
 public:
  TOldReader(TStream& old, uint64_t size, bool x86, const std::function<void()>& check)
      : FOld(old), FSize(size), FX86(x86), FCheck(check) {}

  // The loads the block of length new bytes that starts now may make.
  void StartBlock(uint32_t length) { FLimit = FCache.Loads() + LoadBudget(length); }

  // old[position, position + count) into out; the caller has checked the bounds.
  void Read(uint64_t position, uint8_t* out, uint64_t count) {
    FCache.Walk(
        position, count, [&](int slot, uint64_t segment) { Load(slot, segment); },
        [&](int slot, size_t offset, size_t n) {
          std::memcpy(out, FBuffer[slot].get() + offset, n);
          out += n;
        });
  }

 private:
  void Load(int slot, uint64_t segment) {
    if (FCache.Loads() >= FLimit) Fail(TResString::SDeltaBadField);
    if (FCheck) FCheck();
    if (!FBuffer[slot]) FBuffer[slot] = Allocate(kx_x86::SegmentSize);
    const uint64_t start = segment * kx_x86::SegmentSize;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kx_x86::SegmentSize, FSize - start));
    FOld.SetPosition(static_cast<int64_t>(start));
    if (FOld.Read(FBuffer[slot].get(), static_cast<int64_t>(length)) != static_cast<int64_t>(length))
      Fail(TResString::SDeltaOldDiffers);
    if (FX86) kx_x86::EncodeSegment(FBuffer[slot].get(), length, start);
  }

  TStream& FOld;
  uint64_t FSize;
  bool FX86;
  const std::function<void()>& FCheck;
  TSegmentCache FCache;
  uint64_t FLimit = 0;
  std::unique_ptr<uint8_t[]> FBuffer[CacheSegments];
};

// Decoding text and differences takes its time (some 0.1 s a MiB): decode(at, count) is called
// for [from, end) cut at each MiB of the block, and the caller is asked at each such edge. The
// edges fall on the differences' 64-byte groups and a run may be decoded in pieces, so cutting
// codes alike.
template <class TDecode>
void InPieces(size_t from, size_t end, const std::function<void()>& Check, TDecode decode) {
  while (from < end) {
    const size_t edge = (from | 0xFFFFF) + 1, to = std::min(end, edge);
    decode(from, to - from);
    if (to == edge && Check) Check();
    from = to;
  }
}

}  // namespace

void WriteDelta(TStream& Out, uint8_t Flags, const uint8_t* Old, uint64_t OldSize, const std::vector<TStep>& Steps,
                const uint8_t* Diff, const uint8_t* Extra, const uint8_t* NewPlain, uint64_t NewSize) {
  // The blocks first, in memory per block, so that the header can state the whole length.
  std::vector<std::vector<uint8_t>> blocks;
  uint64_t total = 0;
  size_t step = 0;
  uint64_t copyLeft = Steps.empty() ? 0 : Steps[0].Copy;
  uint64_t extraLeft = Steps.empty() ? 0 : Steps[0].Extra;
  int64_t oldPosition = 0;
  uint64_t diffUsed = 0, extraUsed = 0;
  // The applier's segment loads, counted as it will make them.
  TSegmentCache cache;
  for (uint64_t start = 0; start < NewSize; start += BlockSize) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(BlockSize, NewSize - start));
    const uint64_t loadLimit = cache.Loads() + LoadBudget(length);
    std::vector<uint8_t> control;
    // The block's differences and new bytes (a copy beyond the budget of loads joins the latter).
    std::vector<uint8_t> blockDiff, blockExtra;
    // The block's base (the old bytes it copies, the new bytes it carries), its copies for the
    // differences' coding and its runs of new bytes for the text coder.
    std::vector<uint8_t> base(Old != nullptr ? length : 0);
    std::vector<kx_rc::TRange> copies, runs;
    uint32_t filled = 0;
    while (filled < length) {
      if (step >= Steps.size()) throw EDeltaError(LoadResString(TResString::SDeltaBadField));
      // A step that crosses the block's end is split: the rest opens the next block.
      uint64_t copy = std::min<uint64_t>(copyLeft, length - filled);
      uint64_t extra = std::min<uint64_t>(extraLeft, length - filled - copy);
      copyLeft -= copy;
      extraLeft -= extra;
      const bool ends = copyLeft == 0 && extraLeft == 0;
      int64_t seek = ends ? Steps[step].Seek : 0;
      // Only the first step may produce nothing (to move before the first copy).
      if (copy + extra == 0 && (start > 0 || !control.empty() || step > 0))
        throw EDeltaError(LoadResString(TResString::SDeltaBadField));
      if (copy > OldSize - static_cast<uint64_t>(oldPosition))
        throw EDeltaError(LoadResString(TResString::SDeltaBadField));
      const uint8_t* const carried = Extra + extraUsed;
      const uint64_t copied = copy;
      if (copy > 0) {
        TSegmentCache trial = cache;
        trial.Walk(static_cast<uint64_t>(oldPosition), copy);
        // Loads kept back for the rest of the block, as many as walking on in order would take:
        // a copy from far away (text repeats its words everywhere) may spend only what is left
        // beyond them, so that a block with many edits never runs out of loads for the long
        // copies in order that follow, which would all turn into new bytes.
        const uint64_t rest = length - filled - copy - extra;
        const uint64_t keep = rest == 0 ? 0 : (rest + kx_x86::SegmentSize - 1) / kx_x86::SegmentSize + 1;
        if (trial.Loads() + keep <= loadLimit) {
          cache = trial;
        } else {
          // Beyond the budget: the copy's new bytes (old plus differences) are carried instead.
          if (Old == nullptr) throw EDeltaError(LoadResString(TResString::SDeltaBadField));
          for (uint64_t i = 0; i < copy; ++i)
            blockExtra.push_back(static_cast<uint8_t>(Old[oldPosition + static_cast<int64_t>(i)] + Diff[diffUsed + i]));
          extra += copy;
          seek += static_cast<int64_t>(copy);
          copy = 0;
        }
      }
      if (copy + extra > 0 || seek != 0) {
        PutVarint(control, copy);
        PutVarint(control, extra);
        PutVarint(control, static_cast<uint64_t>(seek) << 1 ^ static_cast<uint64_t>(seek >> 63));
      }
      blockDiff.insert(blockDiff.end(), Diff + diffUsed, Diff + diffUsed + copy);
      blockExtra.insert(blockExtra.end(), carried, carried + (extra - (copied - copy)));
      if (Old != nullptr) {
        if (copy > 0) copies.push_back({filled, static_cast<size_t>(copy)});
        if (copy > 0) std::memcpy(base.data() + filled, Old + oldPosition, static_cast<size_t>(copy));
        if (extra > 0) {
          runs.push_back({filled + static_cast<size_t>(copy), static_cast<size_t>(extra)});
          std::memcpy(base.data() + filled + copy, blockExtra.data() + blockExtra.size() - extra,
                      static_cast<size_t>(extra));
        }
      }
      oldPosition += static_cast<int64_t>(copy) + seek;
      if (oldPosition < 0 || static_cast<uint64_t>(oldPosition) > OldSize)
        throw EDeltaError(LoadResString(TResString::SDeltaBadField));
      diffUsed += copied;
      extraUsed += extra - (copied - copy);
      filled += static_cast<uint32_t>(copy + extra);
      if (ends && ++step < Steps.size()) {
        copyLeft = Steps[step].Copy;
        extraLeft = Steps[step].Extra;
      }
    }
    if (control.size() > MaxControl) throw EDeltaError(LoadResString(TResString::SDeltaBadField));
    const uint8_t* plain[StreamCount] = {control.data(), blockDiff.data(), blockExtra.data()};
    const size_t plainSize[StreamCount] = {control.size(), blockDiff.size(), blockExtra.size()};
    std::vector<uint8_t> packed[StreamCount];
    TMethod method[StreamCount] = {};
    const TTextPlace place{base.data(), runs};
    // The new bytes before the differences, whose coding turns the base into the new block.
    for (int s : {0, 2, 1}) {
      method[s] = TMethod::Stored;
      if (s != 1) {
        const bool text = s == 2 && Old != nullptr && LooksLikeText(plain[s], plainSize[s]);
        method[s] = Pack(plain[s], plainSize[s], s == 0, text ? &place : nullptr, packed[s]);
      } else {
        // The differences: stored, or coded against the old bytes where that is smaller.
        packed[s].assign(plain[s], plain[s] + plainSize[s]);
        if (Old != nullptr && plainSize[s] > 0) {
          std::vector<uint8_t> coded = kx_rc::CompressDiff(base.data(), length, copies, plain[s]);
          if (coded.size() < packed[s].size()) {
            packed[s].swap(coded);
            method[s] = TMethod::DiffRange;
          }
        }
      }
    }
    std::vector<uint8_t> block = {EncodeMethods(method)};
    PutVarint(block, plainSize[0]);
    PutVarint(block, plainSize[2]);
    for (int s = 0; s < StreamCount; ++s)
      if (method[s] != TMethod::Stored) PutVarint(block, packed[s].size());
    Put32(block, Crc(0, NewPlain + start, length));
    for (auto& p : packed) block.insert(block.end(), p.begin(), p.end());
    Put32(block, Crc(0, block.data(), block.size()));
    total += block.size();
    blocks.push_back(std::move(block));
  }
  if (step != Steps.size()) throw EDeltaError(LoadResString(TResString::SDeltaBadField));
  const std::vector<uint8_t> header = EncodeHeader({Flags, OldSize, NewSize, total});
  Out.WriteBuffer(header.data(), static_cast<int64_t>(header.size()));
  for (auto& b : blocks) Out.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
}

uint64_t NewSizeOf(TStream& Delta, int64_t DeltaSize) { return ReadHeader(Delta, DeltaSize).NewSize; }

void Apply(TStream& Old, TStream& Delta, int64_t DeltaSize, TStream& New, const std::function<void()>& Check) {
  const THeader h = ReadHeader(Delta, DeltaSize);
  if (static_cast<uint64_t>(Old.Size()) != h.OldSize) Fail(TResString::SDeltaOldDiffers);
  const bool x86 = (h.Flags & FlagX86) != 0;
  // Work buffers, grown to what each block needs within the bounds the header checks allow.
  std::vector<uint8_t> packedBuffer, plainBuffer[StreamCount], rebuiltBuffer, runBuffer;
  // The text and the differences' models, one at a time, in memory kept for every block.
  kx_rc::TModelSpace models;
  TOldReader old(Old, h.OldSize, x86, Check);
  uint64_t deltaLeft = h.BlocksSize;
  uint64_t oldPosition = 0;
  for (uint64_t start = 0; start < h.NewSize; start += BlockSize) {
    // Every block but the last holds BlockSize new bytes, so that blocks start on segment edges.
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(BlockSize, h.NewSize - start));
    TFieldReader f(Delta, deltaLeft);
    TMethod method[StreamCount];
    DecodeMethods(f.Byte(), method);
    // The differences take what the new bytes leave of the block.
    const uint64_t controlSize = f.Varint(), extraSize = f.Varint();
    if (controlSize > MaxControl || extraSize > length) Fail(TResString::SDeltaBadField);
    const uint32_t plainSize[StreamCount] = {static_cast<uint32_t>(controlSize),
                                             length - static_cast<uint32_t>(extraSize),
                                             static_cast<uint32_t>(extraSize)};
    uint32_t packedSize[StreamCount];
    uint64_t payload = 0;
    for (int s = 0; s < StreamCount; ++s) {
      packedSize[s] = plainSize[s];
      if (method[s] != TMethod::Stored) {
        // A coded stream is shorter than the plain one (the writer stores it otherwise), and
        // nothing empty is coded.
        const uint64_t packedLength = f.Varint();
        if (packedLength >= plainSize[s]) Fail(TResString::SDeltaBadField);
        packedSize[s] = static_cast<uint32_t>(packedLength);
      }
      payload += packedSize[s];
    }
    const uint32_t newCrc = f.U32();
    if (payload + 4 > deltaLeft) Fail(TResString::SDeltaTruncated);
    // The last block must end the delta: checked before the block is written.
    if (start + length == h.NewSize && deltaLeft != payload + 4) Fail(TResString::SDeltaBadField);
    deltaLeft -= payload + 4;
    uint8_t* const packed = Fit(packedBuffer, static_cast<size_t>(payload));
    uint8_t* const control = Fit(plainBuffer[0], plainSize[0]);
    const bool text = method[2] == TMethod::Text;
    uint8_t* const extra = text ? nullptr : Fit(plainBuffer[2], plainSize[2]);
    uint8_t* const rebuilt = Fit(rebuiltBuffer, length);
    uint8_t crcBytes[4];
    if (Delta.Read(packed, static_cast<int64_t>(payload)) != static_cast<int64_t>(payload) ||
        Delta.Read(crcBytes, 4) != 4)
      Fail(TResString::SDeltaTruncated);
    if (Get32(crcBytes) != Crc(Crc(0, f.Bytes().data(), f.Bytes().size()), packed, static_cast<size_t>(payload)))
      Fail(TResString::SDeltaDamaged);
    Unpack(method[0], packed, packedSize[0], control, plainSize[0], runBuffer);
    const uint8_t* const extraPacked = packed + packedSize[0] + packedSize[1];
    std::unique_ptr<kx_rc::TTextDecoder> textDecoder;
    if (text) {
      textDecoder = std::make_unique<kx_rc::TTextDecoder>(extraPacked, packedSize[2], &models);
      if (!textDecoder->Valid()) Fail(TResString::SDeltaBadField);
    } else {
      Unpack(method[2], extraPacked, packedSize[2], extra, plainSize[2], runBuffer);
    }
    // The first walk lays out the base: the old bytes of the copies and the new bytes between
    // them (text is decoded there, reading the base before it). The differences follow in a
    // second walk, since coded ones take their contexts from the base after them.
    const uint8_t* const diff = packed + packedSize[0];
    // The steps, each checked against the block, the streams and the old file before it moves a byte.
    size_t c = 0;
    uint32_t filled = 0, diffUsed = 0, extraUsed = 0;
    old.StartBlock(length);
    while (c < plainSize[0]) {
      // Only the delta's first step may produce nothing (it moves before the first copy), so
      // that each step costs output: the work of a block is bounded by its length.
      const bool first = start == 0 && c == 0;
      const uint64_t copy = GetVarint(control, plainSize[0], c);
      const uint64_t ex = GetVarint(control, plainSize[0], c);
      const uint64_t zig = GetVarint(control, plainSize[0], c);
      const int64_t seek = static_cast<int64_t>(zig >> 1) ^ -static_cast<int64_t>(zig & 1);
      if (copy > length - filled || ex > length - filled - copy || copy > h.OldSize - oldPosition ||
          copy > plainSize[1] - diffUsed || ex > plainSize[2] - extraUsed || (copy + ex == 0 && (!first || seek == 0)))
        Fail(TResString::SDeltaBadField);
      old.Read(oldPosition, rebuilt + filled, copy);
      if (text) {
        const size_t from = filled + static_cast<size_t>(copy);
        InPieces(from, from + static_cast<size_t>(ex), Check,
                 [&](size_t at, size_t count) { textDecoder->Decode(rebuilt, at, count); });
      } else if (ex > 0) {
        std::memcpy(rebuilt + filled + copy, extra + extraUsed, static_cast<size_t>(ex));
      }
      diffUsed += static_cast<uint32_t>(copy);
      extraUsed += static_cast<uint32_t>(ex);
      filled += static_cast<uint32_t>(copy + ex);
      oldPosition += copy;
      if (seek < 0 ? static_cast<uint64_t>(-(seek + 1)) + 1 > oldPosition
                   : static_cast<uint64_t>(seek) > h.OldSize - oldPosition)
        Fail(TResString::SDeltaBadField);
      oldPosition = static_cast<uint64_t>(static_cast<int64_t>(oldPosition) + seek);
    }
    // diffUsed + extraUsed == filled, and the streams' sizes add up to length: so all of them are used.
    if (filled != length) Fail(TResString::SDeltaBadField);
    if (textDecoder) {
      if (!textDecoder->Exact()) Fail(TResString::SDeltaBadField);
      textDecoder.reset();  // done with its model before the differences' one is made in its place
    }
    std::unique_ptr<kx_rc::TDiffDecoder> diffDecoder;
    if (method[1] == TMethod::DiffRange) {
      diffDecoder = std::make_unique<kx_rc::TDiffDecoder>(diff, packedSize[1], &models);
      if (!diffDecoder->Valid()) Fail(TResString::SDeltaBadField);
    }
    // The steps were checked above: this walk only repeats them.
    size_t at = 0, position = 0, used = 0;
    while (at < plainSize[0] && plainSize[1] > 0) {
      const uint64_t copy = GetVarint(control, plainSize[0], at);
      const uint64_t ex = GetVarint(control, plainSize[0], at);
      GetVarint(control, plainSize[0], at);
      if (diffDecoder) {
        InPieces(position, position + static_cast<size_t>(copy), Check,
                 [&](size_t at, size_t count) { diffDecoder->Add(rebuilt, length, at, count); });
      } else {
        uint8_t* const r = rebuilt + position;
        for (uint64_t i = 0; i < copy; ++i) r[i] = static_cast<uint8_t>(r[i] + diff[used + i]);
      }
      used += static_cast<size_t>(copy);
      position += static_cast<size_t>(copy + ex);
    }
    if (diffDecoder && !diffDecoder->Exact()) Fail(TResString::SDeltaBadField);
    if (x86) kx_x86::Decode(rebuilt, length, start);
    if (Crc(0, rebuilt, length) != newCrc) Fail(TResString::SDeltaOldDiffers);
    New.WriteBuffer(rebuilt, length);
  }
  if (deltaLeft != 0) Fail(TResString::SDeltaBadField);  // a delta of no blocks (an empty new file)
}

}  // namespace qmx::kx_delta
