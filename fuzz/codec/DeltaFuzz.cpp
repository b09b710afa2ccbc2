// Feeds arbitrary bytes to kx_delta::Apply as a delta and as old data.
//
// Input layout: the first two bytes (little-endian) are the delta's length (at most the rest),
// then the delta, then the old data. Every block of a delta carries a CRC-32 of its bytes, which a
// mutation almost always breaks; so that the runs reach the steps behind it, the target first
// writes the checksums (and the header's delta length) that the bytes' own layout calls for, as
// far as the layout can be followed. A rebuild either succeeds, writing exactly the new size the
// header states, or raises a qmx::Exception; anything else is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "KX_Delta.h"

namespace {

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
  if (size < 2) return 0;
  const size_t rest = size - 2;
  const size_t deltaSize = std::min<size_t>(rest, static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8);
  data += 2;
  std::vector<uint8_t> delta(data, data + deltaSize);
  FixChecksums(delta);
  qmx::TMemoryStream d, old, out;
  d.WriteBuffer(delta.data(), static_cast<int64_t>(delta.size()));
  old.WriteBuffer(data + deltaSize, static_cast<int64_t>(rest - deltaSize));
  d.SetPosition(0);
  try {
    qmx::kx_delta::Apply(old, d, d.Size(), out);
    d.SetPosition(0);
    if (static_cast<uint64_t>(out.Size()) != qmx::kx_delta::NewSizeOf(d, d.Size())) __builtin_trap();
  } catch (const qmx::Exception&) {
  }
  return 0;
}
