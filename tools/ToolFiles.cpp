#include "ToolFiles.h"

#include <algorithm>
#include <atomic>

#include "ResStrings.h"
#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qmxtool {

namespace {

#ifdef _WIN32
int32_t LastSystemError() { return static_cast<int32_t>(GetLastError()); }

// Held while a temporary output is being created or moved into place. Ctrl+C takes it and never
// gives it back: the process ends in the handler, and the system removes a temporary file that
// is still marked for deletion. An output being committed therefore either gets its name or
// does not exist.
SRWLOCK gInterruptLock = SRWLOCK_INIT;

BOOL WINAPI OnConsoleControl(DWORD) {
  AcquireSRWLockExclusive(&gInterruptLock);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

class TInterruptsHeld {
 public:
  TInterruptsHeld() { AcquireSRWLockExclusive(&gInterruptLock); }
  ~TInterruptsHeld() { ReleaseSRWLockExclusive(&gInterruptLock); }
  TInterruptsHeld(const TInterruptsHeld&) = delete;
  TInterruptsHeld& operator=(const TInterruptsHeld&) = delete;
};

// Marks the open file for deletion when its last handle closes, or takes the mark back.
bool MarkForDeletion(HANDLE file, bool deleteOnClose) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = deleteOnClose ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0;
}
#else
// The temporary output that an interruption removes; nullptr when there is none.
std::atomic<const char*> gTemporary{nullptr};

extern "C" void OnInterrupt(int signal) {
  if (const char* name = gTemporary.load()) ::unlink(name);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the interruptions back while a temporary output is created and registered, or moved
// into place and unregistered; one that arrives meanwhile is handled afterwards.
class TInterruptsHeld {
 public:
  TInterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kInterrupts) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &FOld);
  }
  ~TInterruptsHeld() { pthread_sigmask(SIG_SETMASK, &FOld, nullptr); }
  TInterruptsHeld(const TInterruptsHeld&) = delete;
  TInterruptsHeld& operator=(const TInterruptsHeld&) = delete;

 private:
  sigset_t FOld;
};
#endif

}  // namespace

void InstallInterruptCleanup() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int s : kInterrupts) sigaction(s, &action, nullptr);
#endif
}

int64_t ReadChunk(qmx::TFileStream& file, uint8_t* buffer, int64_t count) {
  const auto fail = [&file](int32_t error) {
    throw qmx::EReadError(
        qmx::Format(qmx::LoadResString(qmx::TResString::SToolReadError), file.FileName(), qmx::SysErrorMessage(error)));
  };
#ifdef _WIN32
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file.Handle()), buffer, static_cast<DWORD>(std::min<int64_t>(count, 1 << 30)),
                &got, nullptr)) {
    const auto error = LastSystemError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    fail(error);
  }
  return got;
#else
  for (;;) {
    const ssize_t got =
        ::read(static_cast<int>(file.Handle()), buffer, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (got >= 0) return got;
    if (errno != EINTR) fail(errno);
  }
#endif
}

// ---------------------------------------------------------------------------------------------
// TOutputFile

TOutputFile::TOutputFile(const std::string& target, std::initializer_list<const qmx::TFileStream*> inputs,
                         const std::vector<std::string>& sourceFolders)
    : FTarget(target), FTargetPath(qmx::PathFromUtf8(target)) {
  std::error_code ec;
#ifndef _WIN32
  // A symbolic link keeps pointing where it did: the file it names is the one replaced.
  if (std::filesystem::is_symlink(FTargetPath, ec)) {
    const auto resolved = std::filesystem::canonical(FTargetPath, ec);
    if (!ec) FTargetPath = resolved;
  }
#endif
  if (std::filesystem::is_directory(FTargetPath, ec))
    throw qmx::EFCreateError(qmx::Format(qmx::LoadResString(qmx::TResString::SFCreateError), target));
  for (const std::string& folder : sourceFolders) {
    qmx::TFileIdentity source, above;
    if (!qmx::GetPathIdentity(qmx::PathFromUtf8(folder), source)) continue;
    // The folder the output goes to, as the system resolves it; then each one above it.
    std::filesystem::path at = std::filesystem::weakly_canonical(std::filesystem::absolute(FTargetPath, ec), ec);
    if (ec) at = std::filesystem::absolute(FTargetPath, ec);
    for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
      if (qmx::GetPathIdentity(at, above) && above == source)
        throw qmx::EFCreateError(
            qmx::Format(qmx::LoadResString(qmx::TResString::SToolOutputInside), target, folder));
      if (at == at.parent_path()) break;
    }
  }
  qmx::TFileIdentity existing, input;
  if (qmx::GetPathIdentity(FTargetPath, existing)) {
    for (const qmx::TFileStream* in : inputs) {
      if (qmx::GetFileIdentity(in->Handle(), input) && input == existing)
        throw qmx::EFCreateError(
            qmx::Format(qmx::LoadResString(qmx::TResString::SToolOutputIsInput), target, in->FileName()));
    }
  }

  // Beside the target, so that moving it into place is a rename on one volume.
#ifdef _WIN32
  const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<unsigned long>(getpid());
#endif
  TInterruptsHeld held;
  int32_t error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    FTempPath = FTargetPath;
    FTempPath += "." + std::to_string(pid) + "-" + std::to_string(attempt) + ".qmxtmp";
#ifdef _WIN32
    const HANDLE h = CreateFileW(FTempPath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FHandle = reinterpret_cast<intptr_t>(h);
      MarkForDeletion(h, true);
      return;
    }
    error = LastSystemError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
#else
    const int fd = ::open(FTempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FHandle = fd;
      gTemporary.store(FTempPath.c_str());
      // The replacement keeps the permissions of the file it replaces.
      struct stat st {};
      if (::stat(FTargetPath.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
      return;
    }
    error = errno;
    if (error != EEXIST) break;
#endif
  }
  throw qmx::EFCreateError(
      qmx::Format(qmx::LoadResString(qmx::TResString::SToolCreateError), target, qmx::SysErrorMessage(error)));
}

TOutputFile::~TOutputFile() { Discard(); }

void TOutputFile::Discard() noexcept {
  if (FTempPath.empty()) return;
#ifdef _WIN32
  if (FHandle != -1) {
    MarkForDeletion(reinterpret_cast<HANDLE>(FHandle), true);
    CloseHandle(reinterpret_cast<HANDLE>(FHandle));
    FHandle = -1;
  }
  DeleteFileW(FTempPath.c_str());
#else
  if (FHandle != -1) {
    ::close(static_cast<int>(FHandle));
    FHandle = -1;
  }
  ::unlink(FTempPath.c_str());
  gTemporary.store(nullptr);
#endif
  FTempPath.clear();
}

int64_t TOutputFile::Write(const void* buffer, int64_t count) {
  const auto* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const auto want = std::min<int64_t>(count - done, 1 << 30);
#ifdef _WIN32
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(FHandle), p + done, static_cast<DWORD>(want), &put, nullptr) || put == 0) {
      const int32_t error = put == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : LastSystemError();
#else
    const ssize_t put = ::write(static_cast<int>(FHandle), p + done, static_cast<size_t>(want));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int32_t error = put == 0 ? ENOSPC : errno;
#endif
      throw qmx::EWriteError(
          qmx::Format(qmx::LoadResString(qmx::TResString::SToolWriteError), FTarget, qmx::SysErrorMessage(error)));
    }
    done += put;
  }
  return done;
}

void TOutputFile::Commit() {
  TInterruptsHeld held;
  int32_t error = 0;
#ifdef _WIN32
  const auto h = reinterpret_cast<HANDLE>(FHandle);
  if (!FlushFileBuffers(h)) {
    error = LastSystemError();
  } else {
    // A replaced hidden or system file keeps being one.
    const DWORD existing = GetFileAttributesW(FTargetPath.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
      SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    MarkForDeletion(h, false);
    CloseHandle(h);
    FHandle = -1;
    if (!MoveFileExW(FTempPath.c_str(), FTargetPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      error = LastSystemError();
  }
#else
  const int fd = static_cast<int>(FHandle);
  if (::fsync(fd) != 0) {
    error = errno;
  } else {
    const int closed = ::close(fd);
    FHandle = -1;
    if (closed != 0 || ::rename(FTempPath.c_str(), FTargetPath.c_str()) != 0) error = errno;
  }
#endif
  if (error != 0) {
    Discard();
    throw qmx::EFCreateError(
        qmx::Format(qmx::LoadResString(qmx::TResString::SToolCreateError), FTarget, qmx::SysErrorMessage(error)));
  }
#ifndef _WIN32
  gTemporary.store(nullptr);
#endif
  FTempPath.clear();
}

// ---------------------------------------------------------------------------------------------
// Wildcards

std::vector<std::string> ExpandFileArguments(const std::vector<std::string>& arguments) {
#ifdef _WIN32
  std::vector<std::string> files;
  for (const std::string& argument : arguments) {
    const size_t cut = argument.find_last_of("\\/:");
    const size_t start = cut == std::string::npos ? 0 : cut + 1;
    if (argument.find_first_of("*?", start) == std::string::npos) {
      files.push_back(argument);
      continue;
    }
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(qmx::PathFromUtf8(argument).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(found.cFileName);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    if (names.empty()) throw qmx::EFOpenError(qmx::Format(qmx::LoadResString(qmx::TResString::SToolNoMatch), argument));
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
      return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    for (const std::wstring& name : names) files.push_back(argument.substr(0, start) + qmx::Utf8FromPath(name));
  }
  return files;
#else
  return arguments;
#endif
}

}  // namespace qmxtool
