// The range coder and the text coder: any bytes compress and decompress to themselves, and
// decoding arbitrary bytes as a coded form either succeeds, and is then the one form that the
// coder writes for what it decoded, or says no, never reading or writing outside its buffers. The
// same for the differences' coder, with the input as a block's base, copies whose lengths and
// differences come from its bytes, and for the step coder: whatever it accepts comes back
// byte for byte, and any coded form decodes to whole shortest-form numbers or is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KX_RangeCoder.h"
#include "KX_Varint.h"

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
  // Whatever a decoder accepts is the one form its coder writes for what it decoded.
  auto only = [&](const std::vector<uint8_t>& again) {
    if (again != coded) __builtin_trap();
  };
  if (qmx::kx_rc::Decompress(coded.data(), coded.size(), out.data(), plainSize))
    only(qmx::kx_rc::Compress(out.data(), plainSize));

  // The text coder likewise.
  const std::vector<uint8_t> text = qmx::kx_rc::CompressText(data, size);
  if (!qmx::kx_rc::DecompressText(text.data(), text.size(), plain.data(), size)) __builtin_trap();
  if (std::memcmp(plain.data(), data, size) != 0) __builtin_trap();
  if (qmx::kx_rc::DecompressText(coded.data(), coded.size(), out.data(), plainSize))
    only(qmx::kx_rc::CompressText(out.data(), plainSize));

  // The step coder over the input as records, and the input as its coded form.
  const std::vector<uint8_t> steps = qmx::kx_rc::CompressSteps(data, size);
  if (!steps.empty()) {
    if (!qmx::kx_rc::DecompressSteps(steps.data(), steps.size(), plain.data(), size)) __builtin_trap();
    if (std::memcmp(plain.data(), data, size) != 0) __builtin_trap();
  }
  if (qmx::kx_rc::DecompressSteps(coded.data(), coded.size(), out.data(), plainSize)) {
    size_t position = 0;
    uint64_t v = 0;
    while (position < plainSize)
      if (!qmx::kx_varint::Get(out.data(), plainSize, position, v)) __builtin_trap();
    only(qmx::kx_rc::CompressSteps(out.data(), plainSize));
  }

  // The differences' coder: copies of 1 to 97 bytes (every other stretch), differences that are
  // mostly zero.
  std::vector<qmx::kx_rc::TRange> copies;
  std::vector<uint8_t> diff;
  size_t k = 0;
  for (size_t i = 0; k < size; ++i) {
    const size_t n = std::min<size_t>(size - k, 1 + data[i % size] % 97);
    if (i % 2 == 0) {
      copies.push_back({k, n});
      for (size_t j = k; j < k + n; ++j) diff.push_back((data[j] & 7) == 0 ? data[size - 1 - j] : 0);
    }
    k += n;
  }
  std::vector<uint8_t> expected(data, data + size), block(data, data + size);
  const std::vector<uint8_t> packedDiff = qmx::kx_rc::CompressDiff(expected.data(), size, copies, diff.data());
  qmx::kx_rc::TDiffDecoder decoder(packedDiff.data(), packedDiff.size());
  if (!decoder.Valid()) __builtin_trap();
  for (const auto& r : copies) decoder.Add(block.data(), size, r.Start, r.Count);
  if (!decoder.Exact() || block != expected) __builtin_trap();
  // The input as a coded form of differences over itself.
  block.assign(data, data + size);
  qmx::kx_rc::TDiffDecoder any(coded.data(), coded.size());
  if (any.Valid()) {
    for (const auto& r : copies) any.Add(block.data(), size, r.Start, r.Count);
    (void)any.Exact();
  }
  return 0;
}
