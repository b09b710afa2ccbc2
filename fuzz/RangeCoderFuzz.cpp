// The range coder: any bytes compress and decompress to themselves, and decoding arbitrary bytes
// as a coded form either succeeds or says no, never reading or writing outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KX_RangeCoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Round trip of the input.
  const std::vector<uint8_t> packed = qmx::kx_rc::Compress(data, size);
  std::vector<uint8_t> plain(size);
  if (!qmx::kx_rc::Decompress(packed.data(), packed.size(), plain.data(), size)) __builtin_trap();
  if (std::memcmp(plain.data(), data, size) != 0) __builtin_trap();
  // The input as a coded form, with a plain size from its first two bytes.
  const size_t plainSize = static_cast<size_t>(data[0]) << 8 | data[1];
  std::vector<uint8_t> out(plainSize);
  std::vector<uint8_t> coded(data + 2, data + size);  // exactly sized, so that ASan sees overreads
  (void)qmx::kx_rc::Decompress(coded.data(), coded.size(), out.data(), plainSize);
  return 0;
}
