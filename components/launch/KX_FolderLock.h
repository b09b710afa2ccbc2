// The lock of an installation folder: one loader or one upgrade at a time works in a folder,
// however the folder is reached (another drive letter, a share's name, a junction) and from
// whichever machine. The lock is a file in the folder itself, held open without sharing: the
// file system decides, so the lock holds for every path to the folder and for every client of a
// share, and a holder that died leaves nothing that blocks (the system closes its handle, and
// the file goes with it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SysUtils.h"

namespace qmx {

// Fixed names in an installation folder.
inline constexpr const char FolderLockName[] = "QMXSTART.LCK";      // held by a loader or an upgrade
inline constexpr const char UpgradeJournalName[] = "QMXUPGRD.JNL";  // present while an upgrade is unfinished

// The lock could not be taken for another reason than another holder. ErrorCode is the system's
// code (GetLastError on Windows, errno elsewhere); AccessDenied tells a folder that this user
// cannot write.
class EFolderLock : public Exception {
 public:
  EFolderLock(std::string message, int32_t errorCode, bool accessDenied)
      : Exception(std::move(message)), ErrorCode(errorCode), AccessDenied(accessDenied) {}
  int32_t ErrorCode;
  bool AccessDenied;
};

class TKX_FolderLock {
 public:
  // Folder: the installation folder as UTF-8 (with or without trailing separator).
  // Returns nullptr when another process (a loader or an upgrade, through any path to the folder,
  // from any machine) holds the lock. Throws EFolderLock (its text names the folder and the
  // reason) on any other failure, e.g. a folder that cannot be written.
  static std::unique_ptr<TKX_FolderLock> TryAcquire(const std::string& FolderUtf8);
  ~TKX_FolderLock();  // releases the lock; the lock file goes away with it
  TKX_FolderLock(const TKX_FolderLock&) = delete;
  TKX_FolderLock& operator=(const TKX_FolderLock&) = delete;

 private:
  TKX_FolderLock() = default;
#ifdef _WIN32
  void* FHandle = nullptr;
#else
  int FFd = -1;
  std::string FPath;
#endif
};

}  // namespace qmx
