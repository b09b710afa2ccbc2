// KX_Varint: the LEB128 numbers of the delta (its sizes, control records and zero runs), seven
// bits a byte, low bits first, always in the shortest form: the one reader and writer of that
// rule, which the delta's writer, its applier and the step coder share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmx::kx_varint {

// The bytes that v takes (1 to 10).
size_t Size(uint64_t v);

// Writes v at out (Size(v) bytes); returns the end.
uint8_t* Store(uint8_t* out, uint64_t v);

void Put(std::vector<uint8_t>& out, uint64_t v);

// Reads the number at data[position] and moves position past it. False where the data ends
// within it or where it is not in its shortest form (a last byte of 0 after the first, or more
// than 64 bits).
bool Get(const uint8_t* data, size_t size, size_t& position, uint64_t& v);

}  // namespace qmx::kx_varint
