// Feeds arbitrary bytes to kx_delta::Apply as a delta and as old data.
//
// Input layout: the first two bytes (little-endian) are the delta's length (at most the rest),
// then the delta, then the old data. Every block of a delta carries a CRC-32 of its bytes, which a
// mutation almost always breaks; so that the runs reach the steps behind it, the target first
// writes the checksums (and the header's length of the blocks) that the bytes' own layout calls for, as
// far as the layout can be followed. A rebuild either succeeds, writing exactly the new size the
// header states, or raises a qmx::Exception; anything else is a finding. So is a rebuild that
// holds more heap than kx_delta::ApplyMemory allows (counted by the operator new and delete
// below, the old, delta and new streams made before, the new one a sink that keeps nothing) or
// that loads more old segments than the blocks it wrote and the one it refused may load.
// The largest heap seen is printed at exit.
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <zlib.h>

#include "KX_Delta.h"

// Every allocation through operator new, counted by its usable size: the heap live now, and the
// most since the last reset. zlib's inflate state allocates with malloc, outside this count;
// ApplyMemory allows 64 KiB for it, which the check below leaves out.
namespace {
size_t live = 0, peak = 0, largest = 0;
void* Take(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    live += malloc_usable_size(p);
    peak = std::max(peak, live);
  }
  return p;
}
void Give(void* p) {
  if (p == nullptr) return;
  live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = Take(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace {

// The new file: counted, not kept (the applier's heap is what is measured).
class TSink : public qmx::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    FPosition += count;
    FSize = std::max(FSize, FPosition);
    return count;
  }
  int64_t Seek(int64_t offset, qmx::TSeekOrigin origin) override {
    FPosition = origin == qmx::TSeekOrigin::soBeginning ? offset
                : origin == qmx::TSeekOrigin::soCurrent ? FPosition + offset
                                                        : FSize + offset;
    return FPosition;
  }
  int64_t Size() override { return FSize; }

 private:
  int64_t FPosition = 0, FSize = 0;
};

// The old file, counting its reads (the applier reads a segment at a time).
class TCountingOld : public qmx::TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    return TMemoryStream::Read(buffer, count);
  }
  uint64_t Reads = 0;
};

void Report() { std::fprintf(stderr, "delta_fuzz: largest applier heap %zu bytes\n", largest); }

void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A LEB128 number of d at at, read leniently (the applier judges its form); false past the end.
bool Varint(const std::vector<uint8_t>& d, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && at < d.size(); shift += 7) {
    const uint8_t b = d[at++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

void PutVarint(std::vector<uint8_t>& d, uint64_t v) {
  for (; v >= 0x80; v >>= 7) d.push_back(static_cast<uint8_t>(v | 0x80));
  d.push_back(static_cast<uint8_t>(v));
}

// The header's length of the blocks and its checksum, then each block's checksum, as the layout
// of the bytes calls for them.
void FixChecksums(std::vector<uint8_t>& d) {
  using namespace qmx::kx_delta;
  size_t at = 5;
  uint64_t oldSize = 0, newSize = 0, blocksSize = 0;
  if (!Varint(d, at, oldSize) || !Varint(d, at, newSize) || !Varint(d, at, blocksSize) || at + 4 > d.size()) return;
  std::vector<uint8_t> fixed(d.begin(), d.begin() + 5);
  PutVarint(fixed, oldSize);
  PutVarint(fixed, newSize);
  PutVarint(fixed, d.size() - at - 4);
  fixed.resize(fixed.size() + 4);
  Put32(fixed, fixed.size() - 4, static_cast<uint32_t>(crc32(0, fixed.data(), static_cast<uInt>(fixed.size() - 4))));
  size_t o = fixed.size();
  fixed.insert(fixed.end(), d.begin() + static_cast<ptrdiff_t>(at + 4), d.end());
  d.swap(fixed);
  for (uint64_t start = 0; start < newSize && o < d.size(); start += BlockSize) {
    const uint64_t length = std::min<uint64_t>(BlockSize, newSize - start);
    const uint8_t methods = d[o];
    size_t p = o + 1;
    uint64_t control = 0, extra = 0;
    if (!Varint(d, p, control) || !Varint(d, p, extra) || extra > length) return;
    const uint64_t plain[3] = {control, length - extra, extra};
    const bool coded[3] = {(methods & 7) != 0, (methods & 0x40) != 0, (methods >> 3 & 7) != 0};
    uint64_t payload = 0;
    for (int s = 0; s < 3; ++s) {
      uint64_t packed = plain[s];
      if (coded[s] && !Varint(d, p, packed)) return;
      payload += packed;
    }
    if (payload > d.size() || p + 4 + payload + 4 > d.size()) return;
    const size_t end = p + 4 + static_cast<size_t>(payload);
    Put32(d, end, static_cast<uint32_t>(crc32(0, &d[o], static_cast<uInt>(end - o))));
    o = end + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmx::kx_delta;
  static const bool reporting = [] { return std::atexit(Report) == 0; }();
  (void)reporting;
  if (size < 2) return 0;
  const size_t rest = size - 2;
  const size_t deltaSize = std::min<size_t>(rest, static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8);
  data += 2;
  std::vector<uint8_t> delta(data, data + deltaSize);
  FixChecksums(delta);
  qmx::TMemoryStream d;
  TCountingOld old;
  TSink out;
  d.WriteBuffer(delta.data(), static_cast<int64_t>(delta.size()));
  old.WriteBuffer(data + deltaSize, static_cast<int64_t>(rest - deltaSize));
  d.SetPosition(0);
  old.Reads = 0;
  const size_t base = live;
  peak = live;
  bool applied = false;
  try {
    Apply(old, d, d.Size(), out);
    applied = true;
  } catch (const qmx::Exception&) {
  }
  const size_t held = peak - base;
  largest = std::max(largest, held);
  if (held > ApplyMemory - 0x10000) __builtin_trap();
  // The blocks written, and the one refused, each within its budget of loads.
  const uint64_t blocks = static_cast<uint64_t>(out.Size()) / BlockSize + 1;
  if (old.Reads > blocks * LoadBudget(BlockSize)) __builtin_trap();
  if (applied) {
    d.SetPosition(0);
    if (static_cast<uint64_t>(out.Size()) != NewSizeOf(d, d.Size())) __builtin_trap();
  }
  return 0;
}
