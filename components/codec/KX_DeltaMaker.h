// KX_DeltaMaker: makes the deltas that KX_Delta applies (the publisher's side; native builds
// only, since it sorts the old file's suffixes with libdivsufsort).
//
// Matches come from a suffix array of the old file and are extended into approximate copies as
// bsdiff does; executables (files that start as PE or ELF images) are tried with and without the
// x86 transform and the smaller delta is kept. Both files are held in memory: about 6 times the
// old file plus 6 times the new one at the peak, so each may be at most MaxMakeSize bytes (about
// 1.5 GiB for two files of that size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "KX_Delta.h"

namespace qmx::kx_delta {

inline constexpr uint64_t MaxMakeSize = 0x8000000;  // 128 MiB

enum class TX86Choice { Auto, Off, On };

// Writes the delta from Old to New into Out. EDeltaError ("A file is too large for a delta")
// where either is larger than MaxMakeSize.
void MakeDelta(const uint8_t* Old, size_t OldSize, const uint8_t* New, size_t NewSize, TStream& Out,
               TX86Choice X86 = TX86Choice::Auto);

// The same from two streams, each read whole from its start.
void MakeDelta(TStream& Old, TStream& New, TStream& Out, TX86Choice X86 = TX86Choice::Auto);

}  // namespace qmx::kx_delta
