// KX_X86Filter: the executable transform of the delta. Relative targets of x86 calls and jumps
// (E8/E9 followed by a 32-bit displacement) change whenever code moves; turning them into
// absolute addresses before the delta, and back after it, makes moved code identical.
//
// The transform works on segments of SegmentSize bytes, each on its own (a segment at file
// position P converts displacements with addresses P + offset): an instruction that a segment
// edge cuts stays as it is, so any segment can be converted alone, which the applier needs for
// reading the old file at arbitrary positions. Within a segment the scan visits a byte; an E8 or
// E9 with at least 4 bytes after it in the segment takes those 4 bytes as its displacement and
// the scan continues after them; the displacement is converted (as a 25-bit number, the result
// sign-extended again) only where its top byte is 00 or FF, which the result keeps. Opcodes are
// never changed and a decision looks only at its own instruction, so decoding makes the same
// decisions and the transform is exactly invertible on every byte string.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx::kx_x86 {

inline constexpr size_t SegmentSize = 0x10000;

// Converts data[0, size) in place, where data is one whole segment (or the file's last, shorter
// one) and position is the file position of data[0] (a multiple of SegmentSize). Encode turns
// relative displacements into absolute ones; decode is its exact inverse.
void EncodeSegment(uint8_t* data, size_t size, uint64_t position);
void DecodeSegment(uint8_t* data, size_t size, uint64_t position);

// Converts a buffer that starts at a segment edge: every segment in it on its own.
void Encode(uint8_t* data, size_t size, uint64_t position);
void Decode(uint8_t* data, size_t size, uint64_t position);

}  // namespace qmx::kx_x86
