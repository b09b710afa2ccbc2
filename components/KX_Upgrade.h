// Placeholder of the upgrade engine's interface, kept only until the engine's branch is merged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SysUtils.h"

namespace qmx {

class EUpgrade : public Exception {
 public:
  using Exception::Exception;
};

struct TUpgradeProgress {
  int64_t Done, Total;
  std::string File;
};

class TKX_Upgrade {
 public:
  explicit TKX_Upgrade(const std::string& PackageFileUtf8);
  const std::string& FromVersion() const;
  const std::string& ToVersion() const;
  void Apply(const std::string& InstallDirUtf8, const std::function<void(const TUpgradeProgress&)>& OnProgress = {});
};

}  // namespace qmx
