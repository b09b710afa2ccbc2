// The lock is a file in the folder, held open: with no sharing and deleted on close on Windows,
// with an exclusive advisory lock elsewhere.
#include "KX_FolderLock.h"

#include <filesystem>

#include "SysUtils.h"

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

std::filesystem::path LockPath(const std::string& FolderUtf8) {
  return std::filesystem::path(std::u8string(FolderUtf8.begin(), FolderUtf8.end())) / FolderLockName;
}

[[noreturn]] void Fail(const std::string& FolderUtf8, int32_t error) {
  throw Exception(Format("Cannot lock the folder %s: %s", FolderUtf8, SysErrorMessage(error)));
}

}  // namespace

std::unique_ptr<TKX_FolderLock> TKX_FolderLock::TryAcquire(const std::string& FolderUtf8) {
  const std::filesystem::path path = LockPath(FolderUtf8);
  std::unique_ptr<TKX_FolderLock> lock(new TKX_FolderLock);
#ifdef _WIN32
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) return nullptr;
    Fail(FolderUtf8, static_cast<int32_t>(error));
  }
  lock->FHandle = reinterpret_cast<intptr_t>(h);
#else
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) Fail(FolderUtf8, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return nullptr;
      Fail(FolderUtf8, error);
    }
    // The holder before us may have unlinked the file between our open and our lock: the lock is
    // good only on the file that is still at the path.
    struct stat held {
    }, atPath{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &atPath) == 0 && held.st_ino == atPath.st_ino &&
        held.st_dev == atPath.st_dev) {
      lock->FHandle = fd;
      break;
    }
    ::close(fd);
  }
#endif
#ifndef _WIN32
  lock->FFileName = path.string();
#endif
  return lock;
}

TKX_FolderLock::~TKX_FolderLock() {
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(FHandle));
#else
  ::unlink(FFileName.c_str());
  ::close(static_cast<int>(FHandle));
#endif
}

}  // namespace qmx
