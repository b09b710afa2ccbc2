// Placeholder of the upgrade engine, kept only until the engine's branch is merged: refuses
// every package.
#include "KX_Upgrade.h"

namespace qmx {

TKX_Upgrade::TKX_Upgrade(const std::string& PackageFileUtf8) {
  throw EUpgrade("The upgrade engine is not built into this program yet: " + PackageFileUtf8);
}
const std::string& TKX_Upgrade::FromVersion() const { static const std::string none; return none; }
const std::string& TKX_Upgrade::ToVersion() const { static const std::string none; return none; }
void TKX_Upgrade::Apply(const std::string&, const std::function<void(const TUpgradeProgress&)>&) {}

}  // namespace qmx
