// Makes a patch from two inputs with TKX_PatchMaker and applies it with TKX_PatchUpgrade.
//
// Input layout: the first byte picks the maker's block size (the format's 2 MiB, or a small one so
// that block boundaries fall inside small inputs); the next two bytes, little-endian, say how many
// of the remaining bytes are the old data; the rest is the new data. The patch must be accepted by the reader and
// rebuild the new data exactly; anything else (an exception, a crash, a different result) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "KX_Patch.h"
#include "KX_PatchMaker.h"
#include "WorkBufferCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int32_t blockSizes[4] = {0x200000, 64, 100, 1000};
  const int32_t blockSize = blockSizes[data[0] & 3];
  const size_t rest = size - 3;
  const size_t oldSize = std::min<size_t>(rest, static_cast<size_t>(data[1] | data[2] << 8));
  const uint8_t* oldBytes = data + 3;
  const uint8_t* newBytes = oldBytes + oldSize;
  const size_t newSize = rest - oldSize;

  qmx::TMemoryStream old;
  qmx::TMemoryStream neu;
  qmx::TMemoryStream patch;
  qmx::TMemoryStream out;
  old.WriteBuffer(oldBytes, static_cast<int64_t>(oldSize));
  neu.WriteBuffer(newBytes, static_cast<int64_t>(newSize));
  old.SetPosition(0);
  neu.SetPosition(0);

  qmx::TKX_PatchMaker maker;
  maker.SetBlockSize(blockSize);
  maker.MakePatchStreams(old, neu, patch);
  if (patch.Size() != maker.PatchBytes()) __builtin_trap();

  old.SetPosition(0);
  patch.SetPosition(0);
  qmx::TKX_PatchUpgrade upgrade(nullptr);
  upgrade.UpgradeStreams(patch, old, out);  // any exception is a finding: libFuzzer reports it
  if (static_cast<size_t>(out.Size()) != newSize) __builtin_trap();
  if (newSize > 0 && std::memcmp(out.Memory(), newBytes, newSize) != 0) __builtin_trap();
  // The reader stopped at the end block, which is the last thing the maker wrote.
  if (patch.Position() != patch.Size()) __builtin_trap();
  return 0;
}
