#include "KX_UpgradeFile.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qmx {

namespace {

int32_t LastError() {
#ifdef _WIN32
  return static_cast<int32_t>(GetLastError());
#else
  return errno;
#endif
}

}  // namespace

TUpgradeFileStream::TUpgradeFileStream(const std::filesystem::path& Path, TMode Mode) : FName(Utf8FromPath(Path)) {
#ifdef _WIN32
  const HANDLE h = Mode == ReadOnly ? CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                                    : CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool failed = h == INVALID_HANDLE_VALUE;
  if (!failed) FHandle = reinterpret_cast<intptr_t>(h);
#else
  const int fd = Mode == ReadOnly ? ::open(Path.c_str(), O_RDONLY | O_CLOEXEC)
                                  : ::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const bool failed = fd < 0;
  if (!failed) FHandle = fd;
#endif
  if (failed) {
    const std::string reason = SysErrorMessage(LastError());
    if (Mode == ReadOnly) throw EFOpenError(Format("Cannot open file %s: %s", FName, reason));
    throw EFCreateError(Format("Cannot create file %s: %s", FName, reason));
  }
}

TUpgradeFileStream::~TUpgradeFileStream() {
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(FHandle));
#else
  ::close(static_cast<int>(FHandle));
#endif
}

int64_t TUpgradeFileStream::Read(void* Buffer, int64_t Count) {
  auto* p = static_cast<char*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
#ifdef _WIN32
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(Count - done, 1 << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(FHandle), p + done, want, &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw EReadError(Format("Cannot read file %s: %s", FName, SysErrorMessage(LastError())));
    }
#else
    const ssize_t got =
        ::read(static_cast<int>(FHandle), p + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EReadError(Format("Cannot read file %s: %s", FName, SysErrorMessage(LastError())));
    }
#endif
    if (got == 0) break;
    done += got;
  }
  return done;
}

int64_t TUpgradeFileStream::Write(const void* Buffer, int64_t Count) {
  auto* p = static_cast<const char*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
#ifdef _WIN32
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(Count - done, 1 << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(FHandle), p + done, want, &put, nullptr) || put == 0)
      throw EWriteError(Format("Cannot write file %s: %s", FName, SysErrorMessage(LastError())));
#else
    const ssize_t put =
        ::write(static_cast<int>(FHandle), p + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0)
      throw EWriteError(Format("Cannot write file %s: %s", FName, SysErrorMessage(put < 0 ? errno : ENOSPC)));
#endif
    done += put;
  }
  return done;
}

void TUpgradeFileStream::Flush() {
#ifdef _WIN32
  const bool ok = FlushFileBuffers(reinterpret_cast<HANDLE>(FHandle)) != 0;
#else
  const bool ok = ::fsync(static_cast<int>(FHandle)) == 0;
#endif
  if (!ok) throw EWriteError(Format("Cannot write file %s: %s", FName, SysErrorMessage(LastError())));
}

bool IsFileHeldError([[maybe_unused]] uint32_t Code) {
#ifdef _WIN32
  return Code == ERROR_SHARING_VIOLATION || Code == ERROR_LOCK_VIOLATION;
#else
  return false;
#endif
}

uint32_t RetryWhileHeld(const std::function<uint32_t()>& Attempt, unsigned RetryMs,
                        const std::function<bool(uint32_t)>& Held) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const uint32_t code = Attempt();
    if (code == 0 || !Held(code)) return code;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(RetryMs)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qmx
