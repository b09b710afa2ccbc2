#include "KX_FolderLock.h"

#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qmx {

namespace {

[[noreturn]] void Fail(const std::string& folder, int32_t code, bool accessDenied) {
  throw EFolderLock(Format(LoadResString(TResString::SFolderLockFailed), folder, SysErrorMessage(code)), code,
                    accessDenied);
}

}  // namespace

#ifdef _WIN32

std::unique_ptr<TKX_FolderLock> TKX_FolderLock::TryAcquire(const std::string& FolderUtf8) {
  std::wstring name = WideOf(FolderUtf8);
  if (!name.empty() && name.back() != L'\\' && name.back() != L'/') name += L'\\';
  name += WideOf(FolderLockName);
  // A lock file whose last holder is closing it is "delete pending" for a moment: opening it
  // then gives access denied, which is no refusal of the folder. Retried briefly.
  for (int attempt = 0;; ++attempt) {
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::unique_ptr<TKX_FolderLock> lock(new TKX_FolderLock);
      lock->FHandle = h;
      return lock;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return nullptr;
    const bool denied =
        error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_NETWORK_ACCESS_DENIED;
    const bool exists = GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (error == ERROR_ACCESS_DENIED && exists && attempt < 20) {
      Sleep(100);
      continue;
    }
    // A lock file that stays and cannot be opened is no folder that refuses writing.
    Fail(FolderUtf8, static_cast<int32_t>(error), denied && !exists);
  }
}

TKX_FolderLock::~TKX_FolderLock() { CloseHandle(static_cast<HANDLE>(FHandle)); }

#else

std::unique_ptr<TKX_FolderLock> TKX_FolderLock::TryAcquire(const std::string& FolderUtf8) {
  std::string path = FolderUtf8;
  if (!path.empty() && path.back() != '/') path += '/';
  path += FolderLockName;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int error = errno;
      Fail(FolderUtf8, error, error == EACCES || error == EROFS || error == EPERM);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK || error == EINTR) return nullptr;
      Fail(FolderUtf8, error, false);
    }
    // The holder before us unlinks the file before it closes it: a file we locked after that
    // is no longer the one at the path, and the lock is taken afresh on the new one.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      std::unique_ptr<TKX_FolderLock> lock(new TKX_FolderLock);
      lock->FFd = fd;
      lock->FPath = path;
      return lock;
    }
    ::close(fd);
  }
}

TKX_FolderLock::~TKX_FolderLock() {
  // Unlinked while still locked, so that no other process takes a lock on a file that is going.
  ::unlink(FPath.c_str());
  ::close(FFd);
}

#endif

}  // namespace qmx
