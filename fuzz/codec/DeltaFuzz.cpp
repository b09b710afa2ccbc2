// Feeds arbitrary bytes to kx_delta::Apply as a delta and as old data.
//
// Input layout: the first two bytes (little-endian) are the delta's length (at most the rest),
// then the delta, then the old data. Every block of a delta carries a CRC-32 of its bytes, which a
// mutation almost always breaks; so that the runs reach the steps behind it, the target first
// writes the checksums (and the header's delta length) that the bytes' own layout calls for, as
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

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void FixChecksums(std::vector<uint8_t>& d) {
  using namespace qmx::kx_delta;
  if (d.size() < HeaderSize) return;
  const uint64_t n = d.size();
  for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<uint8_t>(n >> (8 * i));
  Put32(&d[32], static_cast<uint32_t>(crc32(0, d.data(), 32)));
  size_t o = HeaderSize;
  while (o + BlockHeaderSize + 4 <= d.size()) {
    uint64_t payload = 0;
    for (int s = 0; s < 3; ++s) payload += Get32(&d[o + 4 + 9 * s + 5]);
    const uint64_t end = o + BlockHeaderSize + payload;
    if (end + 4 > d.size()) return;
    Put32(&d[end], static_cast<uint32_t>(crc32(0, &d[o], static_cast<uInt>(end - o))));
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
