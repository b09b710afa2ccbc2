// Feeds arbitrary bytes to TKX_PatchUpgrade::UpgradeStreams as a patch and as old data.
//
// Input layout: the first byte picks how the rest is split: a patch of (rest * byte / 256) bytes,
// the remainder as old data. A rebuild either succeeds or raises a qmx::Exception; anything else
// (a crash, a read or write outside a buffer, another exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KX_Patch.h"
#include "WorkBufferCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t rest = size - 1;
  const size_t patchSize = rest * data[0] / 256;
  qmx::TMemoryStream patch;
  qmx::TMemoryStream old;
  qmx::TMemoryStream out;
  patch.WriteBuffer(data + 1, static_cast<int64_t>(patchSize));
  old.WriteBuffer(data + 1 + patchSize, static_cast<int64_t>(rest - patchSize));
  patch.SetPosition(0);
  old.SetPosition(0);
  qmx::TKX_PatchUpgrade upgrade(nullptr);
  int64_t lastProgress = -1;
  upgrade.OnProgress = [&](qmx::TObject*, int32_t progress, int32_t max) {
    // Progress never goes backwards and Max is the whole patch.
    if (progress < lastProgress || max != static_cast<int32_t>(patchSize)) __builtin_trap();
    lastProgress = progress;
  };
  // Both verification paths must agree on the outcome and the output.
  std::string firstFailure;
  std::string firstOutput;
  for (const bool sequential : {false, true}) {
    patch.SetPosition(0);
    old.SetPosition(0);
    out.Clear();
    upgrade.SetSequentialChecks(sequential);
    lastProgress = -1;
    std::string failure = "<none>";
    try {
      upgrade.UpgradeStreams(patch, old, out);
    } catch (const qmx::Exception& e) {
      failure = e.Message();
    }
    const std::string output =
        out.Size() > 0 ? std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size())) : "";
    if (!sequential) {
      firstFailure = failure;
      firstOutput = output;
    } else if (failure != firstFailure || output != firstOutput) {
      __builtin_trap();
    }
  }
  return 0;
}
