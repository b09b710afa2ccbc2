// KX_FolderLock: the lock that one loader or one upgrade holds on an installation folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qmx {

// Fixed names in an installation folder.
inline constexpr const char FolderLockName[] = "QMXSTART.LCK";      // held by a loader or an upgrade
inline constexpr const char UpgradeJournalName[] = "QMXUPGRD.JNL";  // present while an upgrade is unfinished

class TKX_FolderLock {
 public:
  // Folder: the installation folder as UTF-8 (with or without trailing separator).
  // Returns nullptr when another process (a loader or an upgrade, through any path to the folder,
  // from any machine) holds the lock. Throws an Exception (its text names the folder and the
  // reason) on any other failure, e.g. a folder that cannot be written.
  static std::unique_ptr<TKX_FolderLock> TryAcquire(const std::string& FolderUtf8);
  ~TKX_FolderLock();  // releases the lock; the lock file goes away with it
  TKX_FolderLock(const TKX_FolderLock&) = delete;
  TKX_FolderLock& operator=(const TKX_FolderLock&) = delete;

 private:
  TKX_FolderLock() = default;
  intptr_t FHandle = -1;
  std::string FFileName;
};

}  // namespace qmx
