/*
 * Put encodes into a local buffer through Store and appends the result; Get moves the caller's
 * position byte by byte, so a failed read may leave it advanced.
 */
#include "KX_Varint.h"

namespace qmx::kx_varint {

size_t Size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

uint8_t* Store(uint8_t* out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<uint8_t>(v | 0x80);
  *out++ = static_cast<uint8_t>(v);
  return out;
}

void Put(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t bytes[10];
  out.insert(out.end(), bytes, Store(bytes, v));
}

bool Get(const uint8_t* data, size_t size, size_t& position, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (position >= size) return false;
    const uint8_t b = data[position++];
    // The tenth byte holds bit 63 alone, hence at most 1; 80 00 is refused because 0 is just 00.
    if ((shift == 63 && b > 1) || (b == 0 && shift > 0)) return false;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace qmx::kx_varint
