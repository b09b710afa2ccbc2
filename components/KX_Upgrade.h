// KX_Upgrade: upgrades an installation folder with a signed upgrade package, all or nothing.
//
// The package's signature is checked first, then the folder's lock is taken, then every file that
// the package changes or removes is checked against its recorded size and SHA-256, then every new
// file is built beside the old ones (under work names in the folder) and checked. Only then does
// the switch begin: a journal in the folder names the package and its steps, the old files move
// aside, the new ones in, removed files go, and the journal goes last. Every step can be done
// again, so that when the process ends half way the next run of the same package finishes the
// switch; until then the journal tells the loader not to start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KX_UpgradePackage.h"

namespace qmx {

struct TUpgradeProgress {  // reported while new files are built and during the switch
  int64_t Done, Total;     // bytes
  std::string File;        // file being handled (relative, UTF-8, "/" separators)
};

class TKX_Upgrade {
 public:
  // Reads the package and checks its signature against the built-in publisher key.
  // Throws EUpgrade (unsigned, wrong key, changed, truncated, not a package) before anything else.
  explicit TKX_Upgrade(const std::string& PackageFileUtf8);
  // The same against another public key (X || Y of the P-256 point).
  TKX_Upgrade(const std::string& PackageFileUtf8, const kx_upgrade::TPublicKey& PublicKey);

  const std::string& FromVersion() const;  // the optional version texts of the package
  const std::string& ToVersion() const;
  const TUpgradePackage& Package() const { return FPackage; }

  // Takes the folder's lock (refusal with its own text while QMX runs), finishes an unfinished
  // switch of this same package if the folder's journal says so, otherwise checks every file that
  // the package changes or removes, builds every new file beside the old ones, checks it, and
  // switches through the journal. Throws EUpgrade on every refusal or failure; changes nothing in
  // the installation before the switch.
  void Apply(const std::string& InstallDirUtf8, const std::function<void(const TUpgradeProgress&)>& OnProgress = {});

  // Finishes the switch that a stopped run left in InstallDirUtf8, from the folder's journal
  // alone (no package needed): forward to the new version where every new file is in place,
  // otherwise back to the old one. Returns false when the folder holds no journal. Throws
  // EUpgrade when the lock is held or a step fails every time.
  static bool FinishPending(const std::string& InstallDirUtf8,
                            const std::function<void(const std::string&)>& OnLog = {});

  // One line for each step (versions, each file checked and built, the switch, what a stopped
  // switch needed to finish, the reason of a refusal with the system's error code), UTF-8,
  // without a time stamp: the program that keeps a log adds it.
  std::function<void(const std::string&)> OnLog;
  // Asked between pieces of work until the switch begins: true stops the upgrade with
  // TUpgradeFailure::Cancelled, changing nothing. May be asked from the thread that runs Apply.
  std::function<bool()> OnCancel;
  // Called with true just before the journal is written (from then on the upgrade cannot be
  // cancelled and must not be stopped), and with false when the switch or its roll-back is done.
  std::function<void(bool Switching)> OnSwitch;
  // A file that the upgrade must read, replace or remove is still held by another program after
  // the engine's own retries (about ten seconds): true tries again, false refuses with
  // TUpgradeFailure::FileHeld. Unset: refuse.
  std::function<bool(const std::string& FileUtf8, uint32_t SystemError)> OnFileHeld;

  // For tests of an interrupted switch: called after each step of the switch with its number in
  // this run (1: the journal is written; the last: the journal is deleted). A test ends the
  // process there. The programs never set it.
  std::function<void(int)> OnSwitchStep;

 private:
  TUpgradePackage FPackage;
};

}  // namespace qmx
