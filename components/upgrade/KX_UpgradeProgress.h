// KX_UpgradeProgress: how far an upgrade is, as the engine reports it while it builds the new
// files and during the switch.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

struct TUpgradeProgress {  // reported while new files are built and during the switch
  int64_t Done, Total;     // bytes
  std::string File;        // file being handled (relative, UTF-8, "/" separators)
};

}  // namespace qmx
