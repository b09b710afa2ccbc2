// KX_Patch: rebuilds the new version of a file from its old version and an upgrade patch.
//
// A patch is a sequence of blocks closed by an end block; every block consumes a stretch of the
// old data and produces a stretch of the new data, either carrying the new bytes itself (a raw
// block) or describing them as copies out of the old stretch between literal bytes (a diff block).
// Checksums of KX_CRC guard the carried bytes, the old stretch and the rebuilt stretch.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

namespace kx_patch {

// The patch component's own progress event: Sender, Progress (bytes written to the new data so
// far) and Max (size of the whole patch). It lives in this namespace (and as
// TKX_PatchUpgrade::TProgressEvent) because the graphics unit declares an unrelated event of the
// same name for pictures.
using TProgressEvent = TEvent<TObject*, int32_t, int32_t>;

// Size of each of the four work buffers, and the bound of every length a patch holds.
inline constexpr int32_t BufferSize = 0x200000;

}  // namespace kx_patch

// A patch whose structure is broken or cut short: a truncated patch or old file, a length out of
// bounds, a copy record that points outside its buffers. Checksum mismatches and unknown block
// types keep the plain Exception with "A CRC error was detected".
QMX_EXCEPTION_CLASS(EPatchError, Exception);

class TKX_PatchUpgrade : public TComponent {
  QMX_DECLARE_CLASS()
 public:
  using TProgressEvent = kx_patch::TProgressEvent;

  explicit TKX_PatchUpgrade(TComponent* AOwner);

  // Rebuilds NewFileName from OldFileName and PatchFileName. The patch and the old file are opened
  // first; NewFileName is then created (or emptied), unless it is the same file as one of them
  // (EFCreateError, nothing touched). A failure later keeps the blocks written before it.
  void Upgrade(const std::string& OldFileName, const std::string& PatchFileName, const std::string& NewFileName);

  // The rebuild itself, from the streams' current positions. Patch comes first, unlike Upgrade.
  // Keeps adding to the running total that the last run left.
  void UpgradeStreams(TStream& Patch, TStream& Old, TStream& New);

  // Published: called after blocks that wrote more than 1,024 bytes since the last call, and once
  // at the end, with the running total and the patch size.
  TProgressEvent OnProgress;

  int32_t PatchSize() const { return FPatchSize; }
  int32_t RunningTotal() const { return FRunningTotal; }
  int32_t LastReportedTotal() const { return FLastReportedTotal; }

  // Verification of a diff block normally runs the old-chunk and rebuilt-chunk checksums in one
  // interleaved loop. With sequential checks it uses the plain one-byte-per-step loop for each in
  // turn; the outcome is the same, only slower. Not published: kept for measuring the difference.
  bool SequentialChecks() const { return FSequentialChecks; }
  void SetSequentialChecks(bool Value) { FSequentialChecks = Value; }

 private:
  void HandleDiffBlock(TStream& Patch, const uint8_t* OldChunk, int32_t OldLength, uint8_t* Literals, uint8_t* Rebuilt,
                       uint8_t* Records, TStream& New);

  int32_t FPatchSize = 0;
  int32_t FRunningTotal = 0;
  int32_t FLastReportedTotal = 0;
  bool FSequentialChecks = false;
};

}  // namespace qmx
