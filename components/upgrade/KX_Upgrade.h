// KX_Upgrade: upgrades an installation folder with a signed upgrade package, all or nothing.
//
// The package's signature is checked first, then the folder's lock is taken, then a switch that a
// stopped run left in the folder is finished from its journal, then every file that the package
// changes or removes is checked against its recorded size and SHA-256, then every new file is
// built beside the old ones (under work names in the folder) and checked, and every final name is
// proved (names within the file system's limits, folders writable and on the installation's
// volume, old files free to move). Only then does the switch begin: a journal in the folder holds
// everything that the switch and its roll-back need (names, kinds, sizes and hashes, attributes,
// the folders it makes, the direction), the old files move aside, the new folders are made, the
// new files move in, and once all are in place the old
// ones go and the journal goes last. A step that fails rolls everything back to the old version.
// Every step can be taken again, so the journal alone finishes a switch after a stop, in either
// direction: FinishPending (the loader at its start, `qmxtool upgrade DIR`), or the next Apply of
// any package. docs/upgrade-package.md describes the journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KX_UpgradeProgress.h"
#include "KX_UpgradeReader.h"

namespace qmx {

class TKX_FolderLock;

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

  // Takes the folder's lock (refusal with its own text while QMX runs), finishes a switch that a
  // stopped run left in the folder (of this package or another one, as FinishPending does), then
  // checks every file that the package changes or removes, builds every new file beside the old
  // ones, checks it, proves every final name and switches through the journal. Throws EUpgrade on
  // every refusal or failure: before the switch nothing in the installation has changed; a step
  // of the switch that fails rolls back to the old version (Reason RolledBack). An installation at
  // the package's new version already is left alone.
  void Apply(const std::string& InstallDirUtf8, const std::function<void(const TUpgradeProgress&)>& OnProgress = {});

  // Finishes the switch that a stopped run left in InstallDirUtf8, from the folder's journal
  // alone (no package needed): forward to the new version where every new file is built and in
  // place (as its work file or at its name), otherwise, or when the roll-back had begun, back to
  // the old one. Also deletes what earlier runs could not (old images of running programs).
  // Returns false when the folder holds no journal. Throws EUpgrade when the lock is held, the
  // journal is damaged, or a step fails (RolledBack when a forward step failed and the folder is
  // back at the old version; Failed when a step of the roll-back failed, which the next run
  // finishes).
  static bool FinishPending(const std::string& InstallDirUtf8,
                            const std::function<void(const std::string&)>& OnLog = {});
  // The same for a caller that holds the folder's lock already (the loader at its start).
  static bool FinishPending(const TKX_FolderLock& Lock, const std::string& InstallDirUtf8,
                            const std::function<void(const std::string&)>& OnLog = {});

  // One line for each step (versions, each file checked and built, the switch, what a stopped
  // switch needed to finish, the reason of a refusal with the system's error code), UTF-8,
  // without a time stamp: the program that keeps a log adds it.
  std::function<void(const std::string&)> OnLog;
  // Asked between pieces of work until the switch begins: true stops the upgrade with
  // TUpgradeFailure::Cancelled, changing nothing. May be asked from the thread that runs Apply.
  std::function<bool()> OnCancel;
  // Called with true just before the last cancel check before the journal is written (from
  // then on the upgrade cannot be cancelled and must not be stopped), and with false when the
  // switch or its roll-back is done, or when that last check cancelled it. Also around the
  // finishing of a switch that a stopped run left, which Apply does first.
  std::function<void(bool Switching)> OnSwitch;
  // A file that the upgrade must read, replace or remove is still held by another program after
  // the engine's own retries (about ten seconds): true tries again, false refuses with
  // TUpgradeFailure::FileHeld before the switch (nothing changed); during the switch the step
  // fails and the switch rolls back. Unset: as false. Asked for sharing and lock violations
  // (Windows' ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION) only.
  std::function<bool(const std::string& FileUtf8, uint32_t SystemError)> OnFileHeld;

  // For tests of an interrupted switch: called after each step of the switch and of a roll-back
  // with its number in this run (1: the journal is written; each move, deletion, folder removed
  // and rewrite of the journal; the last: the journal is deleted). A test ends the
  // process there. The programs never set it.
  std::function<void(int)> OnSwitchStep;

 private:
  TUpgradePackage FPackage;
};

}  // namespace qmx
