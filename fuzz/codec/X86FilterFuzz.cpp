// The x86 transform followed by its inverse gives back every byte string, at any file position;
// and a buffer converted whole equals its segments converted one by one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KX_X86Filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the file position (in segments) and the segment size used for the
  // piecewise pass is the transform's own; the rest is the data.
  const uint64_t position = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * qmx::kx_x86::SegmentSize * 977;
  std::vector<uint8_t> buffer(data + 2, data + size), pieces(buffer);
  qmx::kx_x86::Encode(buffer.data(), buffer.size(), position);
  for (size_t done = 0; done < pieces.size(); done += qmx::kx_x86::SegmentSize) {
    const size_t n = std::min(pieces.size() - done, qmx::kx_x86::SegmentSize);
    qmx::kx_x86::EncodeSegment(pieces.data() + done, n, position + done);
  }
  if (buffer != pieces) __builtin_trap();
  qmx::kx_x86::Decode(buffer.data(), buffer.size(), position);
  if (buffer.size() > 0 && std::memcmp(buffer.data(), data + 2, buffer.size()) != 0) __builtin_trap();
  return 0;
}
