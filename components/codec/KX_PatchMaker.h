// KX_PatchMaker: makes the upgrade patches that KX_Patch applies.
//
// The old and the new data are both read once, in order, through windows of a few MiB, so that
// memory stays bounded whatever the file sizes. Every block of the patch consumes the next stretch
// of the old data and may copy only from that stretch (at most 2 MiB), so the maker keeps the two
// streams aligned: it indexes the old data a little ahead of the current block, follows the offset
// between old and new that the last copy established, and moves the alignment on when the new
// data is found further ahead in the old (a deletion). Each block is written as a diff block or a
// raw block, whichever is smaller.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

class TKX_PatchMaker : public TObject {
 public:
  // Sender, bytes of the new data encoded so far, size of the new data (-1 when the new stream
  // cannot tell). 64-bit, since the files may be larger than 2 GiB.
  using TMakerProgressEvent = TEvent<TObject*, int64_t, int64_t>;

  // Makes PatchFileName from OldFileName and NewFileName. The inputs are opened first; the patch
  // is created (or emptied) only then, and it may not name either input.
  void MakePatch(const std::string& OldFileName, const std::string& NewFileName, const std::string& PatchFileName);

  // The work itself, from the streams' current positions to their ends.
  void MakePatchStreams(TStream& Old, TStream& New, TStream& Patch);

  // Called after every block written, and once at the end.
  TMakerProgressEvent OnProgress;

  // The largest stretch of old or new data that one block covers: the format's bound of 2 MiB
  // unless set lower (values below 64 count as 64). Smaller blocks only make larger patches; they
  // let tests and the fuzzer reach block boundaries with small inputs.
  int32_t BlockSize() const { return FBlockSize; }
  void SetBlockSize(int32_t Value);

  // Figures of the last run.
  int64_t DiffBlocks() const { return FDiffBlocks; }
  int64_t RawBlocks() const { return FRawBlocks; }
  int64_t CopyRecords() const { return FCopyRecords; }
  int64_t PatchBytes() const { return FPatchBytes; }

 private:
  int32_t FBlockSize = 0x200000;
  int64_t FDiffBlocks = 0;
  int64_t FRawBlocks = 0;
  int64_t FCopyRecords = 0;
  int64_t FPatchBytes = 0;
};

}  // namespace qmx
