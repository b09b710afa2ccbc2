// KX_Update: finds, downloads and applies updates from the publisher's signed feed.
//
// Check reads the feed (bounded), checks its signature against the built-in publisher key and
// records its serial as accepted at once (whatever follows), then refuses a feed whose serial is
// lower than the highest accepted one, and an expired feed, and finds the cheapest path from the
// installed version to the newest. Download fetches each package of the path into a work file of
// its own, resuming a part that an earlier run or a broken connection left (HTTP range requests),
// stopping at the size the feed gives, and only calls a file done when its size and SHA-256 match
// the feed; nothing is read as a package before that. Apply applies the path one package at a
// time through TKX_Upgrade, each all or nothing, so a stop between two leaves a working
// installation at the version in between; each package is deleted once applied, and the work
// folder once all are. Nothing touches the installation before its package has been checked.
//
// The installed version is the first line of VERSION.TXT at the top of the installation, which
// every version that the publisher packs carries (qmxtool package checks it against the
// package's versions), so an upgrade moves it along with the files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KX_Feed.h"
#include "KX_Fetch.h"
#include "KX_UpdateState.h"
#include "KX_UpgradeProgress.h"

namespace qmx {

namespace kx_update {
// The file that names the installation's version, at the top of the installation.
inline constexpr const char* VersionFileName = "VERSION.TXT";
}  // namespace kx_update

// The installed version: the first line of InstallDir's VERSION.TXT, without its line end and
// surrounding spaces. Throws EUpgrade (Failed) when the file is missing or its line is not a
// version text.
std::string InstalledVersion(const std::string& InstallDir);

// A download that failed: what the fetch reported, or a file that did not match the feed
// (size or SHA-256; the work file is deleted).
class EDownload : public EUpgrade {
 public:
  explicit EDownload(std::string Message, uint32_t SystemError = 0)
      : EUpgrade(std::move(Message), TUpgradeFailure::Failed, SystemError) {}
};

struct TUpdateCheck {
  std::string Installed;           // the installation's version
  TFeed Feed;                      // the accepted feed
  std::vector<TFeedPackage> Path;  // empty: no update (installed is the newest, or no path leads there)
  uint64_t Bytes = 0;              // the path's bytes in all, less what earlier runs downloaded already
  bool Available() const { return !Path.empty(); }
};

struct TDownloadProgress {
  uint64_t Done = 0, Total = 0;  // bytes of the whole path
  std::string File;              // the package being read
};

class TKX_Update {
 public:
  // FeedAddress: http(s)://, file:// or a path. StateFile: UpdateStateFile(...). WorkFolder: where
  // the downloads lie until applied (made when needed; the state's folder is a good place).
  TKX_Update(std::string FeedAddress, std::string InstallDir, std::string StateFile, std::string WorkFolder);

  // The publisher's key the feed and the packages must be signed with (the built-in one unless set).
  void SetPublicKey(const kx_upgrade::TPublicKey& Key);
  void SetLimits(const TFetchLimits& Limits);
  // The clock, for the expiry (seconds since 1970 UTC); the system's unless set (tests).
  void SetClock(std::function<int64_t()> Now);

  // Throws EFetch (the feed cannot be read), EFeed (refused) or EUpgrade (no installed version).
  // Records the check's time, and what it found, in the state.
  TUpdateCheck Check();
  // Downloads Check's path; throws EFetch or EDownload (the installation is untouched either way).
  void Download(const TUpdateCheck& Check, const std::function<void(const TDownloadProgress&)>& OnProgress = {});
  // Applies the downloaded path one package at a time; throws EUpgrade from the first that fails
  // (the installation is then at the version before that package). A package's from- and
  // to-version must be those the feed lists for it.
  void Apply(const TUpdateCheck& Check, const std::function<void(const TUpgradeProgress&)>& OnProgress = {});

  // Passed to each download and each TKX_Upgrade.
  std::function<bool()> OnCancel;
  std::function<void(const std::string&)> OnLog;
  // Passed to each TKX_Upgrade (see there).
  std::function<void(bool Switching)> OnSwitch;
  std::function<bool(const std::string& FileUtf8, uint32_t SystemError)> OnFileHeld;

 private:
  std::string FFeedAddress, FInstallDir, FStateFile, FWorkFolder;
  kx_upgrade::TPublicKey FKey;
  TFetchLimits FLimits;
  std::function<int64_t()> FNow;
};

}  // namespace qmx
