// KX_RangeCoder: an adaptive binary range coder with order-1 contexts, the entropy coder that the
// delta uses for its streams where it beats zlib (mostly zeros with scattered changes, varint
// records). Each byte is coded as eight binary decisions down a bit tree chosen by the byte
// before it and whether the one before that was zero (512 trees of 255 nodes, 512 KiB). Each node
// keeps two 15-bit probabilities that adapt by 1/16 and 1/128 of the error; their mean codes the
// bit. The coded form carries no length: the caller stores the plain size next to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmx::kx_rc {

// The coded form of data[0, size).
std::vector<uint8_t> Compress(const uint8_t* data, size_t size);

// Decodes exactly plainSize bytes into out from packed[0, packedSize). True only where the coded
// form is used up exactly, as Compress writes it; false for anything else (the caller names the
// fault). Reads nothing outside packed and writes nothing outside out[0, plainSize).
bool Decompress(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize);

}  // namespace qmx::kx_rc
