#include "KX_X86Filter.h"

namespace qmx::kx_x86 {

namespace {

constexpr uint32_t Mask25 = 0x01FFFFFF;

template <bool Encoding>
void Convert(uint8_t* data, size_t size, uint64_t position) {
  if (size < 5) return;
  const size_t last = size - 5;  // the last index at which a whole instruction fits
  for (size_t i = 0; i <= last;) {
    const uint8_t op = data[i];
    if (op != 0xE8 && op != 0xE9) {
      ++i;
      continue;
    }
    // An E8 or E9 always takes the four bytes after it, converted or not: a conversion changes
    // only those, so no decision looks at a byte that another conversion changed.
    const uint8_t top = data[i + 4];
    if (top != 0x00 && top != 0xFF) {
      i += 5;
      continue;
    }
    uint32_t v = static_cast<uint32_t>(data[i + 1]) | static_cast<uint32_t>(data[i + 2]) << 8 |
                 static_cast<uint32_t>(data[i + 3]) << 16 | static_cast<uint32_t>(top) << 24;
    // Addresses are taken modulo 2^25; a displacement whose top byte is 00 or FF is a 25-bit
    // two's-complement number, and so is the result, sign-extended again from bit 24.
    const uint32_t base = static_cast<uint32_t>(position + i + 5);
    v = Encoding ? v + base : v - base;
    v &= Mask25;
    if (v & 0x01000000) v |= ~Mask25;
    data[i + 1] = static_cast<uint8_t>(v);
    data[i + 2] = static_cast<uint8_t>(v >> 8);
    data[i + 3] = static_cast<uint8_t>(v >> 16);
    data[i + 4] = static_cast<uint8_t>(v >> 24);
    i += 5;
  }
}

template <bool Encoding>
void ConvertAll(uint8_t* data, size_t size, uint64_t position) {
  for (size_t done = 0; done < size; done += SegmentSize) {
    const size_t n = size - done < SegmentSize ? size - done : SegmentSize;
    Convert<Encoding>(data + done, n, position + done);
  }
}

}  // namespace

void EncodeSegment(uint8_t* data, size_t size, uint64_t position) { Convert<true>(data, size, position); }
void DecodeSegment(uint8_t* data, size_t size, uint64_t position) { Convert<false>(data, size, position); }
void Encode(uint8_t* data, size_t size, uint64_t position) { ConvertAll<true>(data, size, position); }
void Decode(uint8_t* data, size_t size, uint64_t position) { ConvertAll<false>(data, size, position); }

}  // namespace qmx::kx_x86
