// KX_Delta: the package's own delta, and its applier. A delta rebuilds the new version of a file
// from its old version with approximate copies: each step copies a run of the old file plus a
// byte-wise difference, then carries new bytes, then moves in the old file. Control records,
// differences and new bytes travel as three separately compressed streams (stored, zlib or the
// range coder of KX_RangeCoder, whichever is smallest; the differences stored or coded with the
// old bytes as context), in blocks of BlockSize new bytes. For executables both files may go
// through the x86 transform of KX_X86Filter first.
// The layout is in docs/patches.md; KX_DeltaMaker makes deltas.
//
// The applier reads the delta forward only, the old file at arbitrary positions and writes the
// new file in order. Its memory is bounded by ApplyMemory, whatever the files' sizes. Every
// block carries a CRC-32 of its own bytes, checked before any of it is used, and one of the new
// bytes it rebuilds, checked before they are written: the applier writes nothing that it has not
// checked, and a delta of one block (new files up to BlockSize) is refused whole before anything
// is written.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "KX_RangeCoder.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

// A delta that is broken, cut short, or made from another old file.
QMX_EXCEPTION_CLASS(EDeltaError, Exception);

namespace kx_delta {

inline constexpr uint32_t BlockSize = 0x400000;   // new bytes per block (the last may be shorter)
inline constexpr uint32_t MaxControl = 0x800000;  // plain control bytes per block
inline constexpr uint32_t MinHeaderSize = 12;     // magic, flags, three one-byte sizes, CRC-32
inline constexpr uint8_t FlagX86 = 1;             // both files went through the x86 transform

// The old file is read in segments of 64 KiB (the x86 transform's, kx_x86::SegmentSize), of
// which the applier holds CacheSegments, the least recently used one replaced. A block of length
// new bytes may load at most LoadBudget(length) segments, 32 per 64 KiB it rebuilds and 32 more:
// so the old bytes the applier reads are bounded by a constant times what it writes, whatever
// the delta. Text and tables that changed in many places copy short stretches from all over
// the old file (their words and records repeat everywhere), about 20 segments per 64 KiB in a
// block with 2,000 scattered edits: the budget leaves them room. The writer counts the loads
// alike, and carries as new bytes the copies that would go beyond the budget.
inline constexpr int CacheSegments = 8;
inline constexpr uint64_t LoadBudget(uint32_t length) {
  return 32 + 32 * ((static_cast<uint64_t>(length) + 0xFFFF) >> 16);
}

// Heap the applier holds at most: the packed payloads of a block (each at most its plain size),
// the plain control and new bytes (differences are stored or decoded in place), the rebuilt
// block, the zero runs of one stream (at most 3 times the largest plain stream + 20), the old
// file's segment cache (CacheSegments segments), the coders' models (the range coder's, 512 KiB,
// while the control or the new bytes are decoded, each freed after its stream; and the space
// that holds the text coder's model through the first walk of the steps, then the differences'
// one, kx_rc::TextModelMemory 3.5 MiB or kx_rc::DiffModelMemory 4.75 MiB, kept for all blocks)
// and zlib's inflate state (under 64 KiB): 61.8 MiB. Buffers grow only to what the blocks need,
// so small files take little.
inline constexpr uint64_t ApplyMemory = (MaxControl + 2ull * BlockSize) + (MaxControl + BlockSize) + BlockSize +
                                        (3ull * MaxControl + 20) + CacheSegments * 0x10000ull + 0x80000 +
                                        kx_rc::DiffModelMemory + 0x10000;

// The bound the upgrade program is built for: 64 MiB beyond the files' I/O buffers.
static_assert(ApplyMemory <= 64ull << 20);
static_assert(kx_rc::TextModelMemory <= kx_rc::DiffModelMemory);  // the space holds either

// Compression of one stream.
// Runs*: the stream's zero runs (see docs/patches.md), coded so; their length leads as a LEB128 number.
// The differences are Stored or DiffRange (kx_rc::CompressDiff, against the old bytes); the
// control any of Stored to RunsRange, or Steps (kx_rc::CompressSteps, number by number); the new
// bytes any of Stored to RunsRange, or Text (kx_rc::CompressText, each run of new bytes coded
// after the block's base before it, which the applier lays out in its first walk of the steps).
enum class TMethod : uint8_t {
  Stored = 0,
  Zlib = 1,
  Range = 2,
  RunsZlib = 3,
  RunsRange = 4,
  DiffRange = 5,
  Steps = 6,
  Text = 7
};

// One step: copy Copy bytes of the old file with their differences, carry Extra new bytes, then
// move Seek bytes in the old file. Only the first step may produce nothing (to move before the
// first copy); the control bytes per block (MaxControl) bound the steps a block may hold.
struct TStep {
  uint64_t Copy = 0;
  uint64_t Extra = 0;
  int64_t Seek = 0;
};

// Writes a whole delta: the steps, Diff (one byte per copied byte: new minus old, both
// transformed where Flags has FlagX86; Old is the old file in that same form, or null, which
// leaves the differences' coding and the new bytes' text coding, both read against the old
// bytes, untried) and Extra (the carried new
// bytes, transformed likewise), split into blocks; NewPlain is the new file itself, for the
// blocks' checksums. The one writer of the format, which the maker uses; EDeltaError where a
// block's control would exceed MaxControl, the steps do not fit the sizes, a step but the first
// produces nothing, or (without Old) a block's copies need more loads than LoadBudget allows.
void WriteDelta(TStream& Out, uint8_t Flags, const uint8_t* Old, uint64_t OldSize, const std::vector<TStep>& Steps,
                const uint8_t* Diff, const uint8_t* Extra, const uint8_t* NewPlain, uint64_t NewSize);

// Rebuilds the new file into New (from its position, in order) from Old (read at the positions
// the delta names; its size must be the delta's old size) and the DeltaSize bytes of Delta from
// its current position. EDeltaError on any fault; EReadError/EWriteError from the streams.
// Check, where given, is called within each block (before each load of an old segment and
// every MiB of differences or text decoded), so that what it throws (a cancel) stops the work there.
void Apply(TStream& Old, TStream& Delta, int64_t DeltaSize, TStream& New, const std::function<void()>& Check = {});

// The new file's size that a delta's header announces (reads the header and checks it).
uint64_t NewSizeOf(TStream& Delta, int64_t DeltaSize);

}  // namespace kx_delta

}  // namespace qmx
