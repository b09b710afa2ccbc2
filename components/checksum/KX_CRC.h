// KX_CRC: the 32-bit block checksum that guards upgrade patches.
//
// The table is the reflected CRC-32 table of IEEE 802.3, but a lookup for index i reads the four
// bytes that begin at byte offset i of the table's little-endian byte image (not entry i), so the
// value differs from the standard CRC-32: "123456789" gives 0x1B948A57. Patch files carry values of
// exactly this function.
#pragma once

#include <cstdint>

namespace qmx {

// Folds Length bytes at Buffer into the running value CRC; no inversion before or after, so a
// value can be carried across calls. A null Buffer or a Length of 0 or less folds nothing and
// returns CRC unchanged: a negative count names no bytes, and reading none is the only safe reading.
uint32_t UpdateCRC32(uint32_t CRC, const void* Buffer, int32_t Length);

// The finished checksum of one buffer: the complement of UpdateCRC32 from 0xFFFFFFFF.
uint32_t CalcCRC32(const void* Buffer, int32_t Length);

namespace kx_crc {

// The constant table: entry n is byte n run through eight steps of the reflected polynomial.
extern const uint32_t CRC32Table[256];

// The lookup value for index i: bytes i to i+3 of the table's byte image, least significant first.
uint32_t Lookup(uint8_t i);

// The same function as UpdateCRC32, one byte per step in its plainest form. Kept as the
// reference the faster loops are checked and measured against.
uint32_t UpdateCRC32Plain(uint32_t CRC, const void* Buffer, int32_t Length);

// Finished checksums of two independent buffers in one interleaved loop: the two dependency
// chains overlap, which is close to twice as fast as two calls one after the other. Lengths
// below 0 and null buffers count as empty, as in CalcCRC32.
struct TCRCPair {
  uint32_t A;
  uint32_t B;
};
TCRCPair CalcCRC32Pair(const void* BufferA, int32_t LengthA, const void* BufferB, int32_t LengthB);

}  // namespace kx_crc
}  // namespace qmx
