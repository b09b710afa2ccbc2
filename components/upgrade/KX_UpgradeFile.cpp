/*
 * Gives the upgrade code its own thin layer over Windows and POSIX file calls. The stream turns a
 * failed call into an exception that carries the file's name and the system's reason, while the
 * free functions return 0 or the raw system code and leave the decision to the caller. That code
 * is what IsFileHeldError, IsNotFoundError and RetryWhileHeld work on, so a caller can wrap a
 * rename or delete in a retry. The OsCan, OsSameVolume and OsNameFits probes ask beforehand what
 * OsRename would meet, and answer in the same kind of code.
 */
#include "KX_UpgradeFile.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

namespace qmx {

namespace fs = std::filesystem;

// The destructor does not run for a constructor that throws, so a handle opened here must be
// closed here when a later step fails. FHandle is set only once everything has succeeded.
TUpgradeFileStream::TUpgradeFileStream(const std::filesystem::path& Path, TMode Mode) : FName(Utf8FromPath(Path)) {
#ifdef _WIN32
  // The share mode works both ways: a read-only open also fails while another program has the file
  // open for writing, and a share mode of 0 fails while anyone has it open.
  const HANDLE h = Mode == ReadOnly
                       ? CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)
                       : CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     Mode == Append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool failed = h == INVALID_HANDLE_VALUE;
  if (!failed && Mode == Append && !SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END)) {
    // CloseHandle may replace the last error, so the seek's code is kept and put back for the
    // message below.
    const DWORD code = GetLastError();
    CloseHandle(h);
    SetLastError(code);
    failed = true;
  }
  if (!failed) FHandle = reinterpret_cast<intptr_t>(h);
#else
  // O_CLOEXEC on the open keeps the descriptor out of programs that this process starts.
  const int flags = Mode == ReadOnly ? O_RDONLY : Mode == Append ? O_RDWR | O_CREAT : O_RDWR | O_CREAT | O_TRUNC;
  const int fd = ::open(Path.c_str(), flags | O_CLOEXEC, 0666);
  bool failed = fd < 0;
  if (!failed && Mode == Append && ::lseek(fd, 0, SEEK_END) < 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    failed = true;
  }
  if (!failed) FHandle = fd;
#endif
  if (failed) {
    // Fetched before the message is built, because allocating or formatting could change the
    // system's last error.
    const std::string reason = SysErrorMessage(kx_upgrade_file::LastError());
    if (Mode == ReadOnly) throw EFOpenError(Format("Cannot open file %s: %s", FName, reason));
    throw EFCreateError(Format("Cannot create file %s: %s", FName, reason));
  }
}

// Closing does not commit the data to the disk; a caller that depends on that must call Flush
// first, which also reports a failure.
TUpgradeFileStream::~TUpgradeFileStream() {
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(FHandle));
#else
  ::close(static_cast<int>(FHandle));
#endif
}

// Loops because one system call may return less than asked for. Requests are cut to 1 GiB so that
// the count fits a DWORD: 2.5 GiB is asked for as 1, 1 and 0.5 GiB. A Count of 0 returns 0 without
// a call.
int64_t TUpgradeFileStream::Read(void* Buffer, int64_t Count) {
  auto* p = static_cast<char*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
#ifdef _WIN32
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(Count - done, 1 << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(FHandle), p + done, want, &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw EReadError(Format("Cannot read file %s: %s", FName, SysErrorMessage(kx_upgrade_file::LastError())));
    }
#else
    const ssize_t got =
        ::read(static_cast<int>(FHandle), p + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (got < 0) {
      // A signal interrupted the call before it read anything, so the same piece is asked for
      // again.
      if (errno == EINTR) continue;
      throw EReadError(Format("Cannot read file %s: %s", FName, SysErrorMessage(kx_upgrade_file::LastError())));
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
    // A successful call that wrote nothing counts as a failure too, or the loop would never end.
    if (!WriteFile(reinterpret_cast<HANDLE>(FHandle), p + done, want, &put, nullptr) || put == 0)
      throw EWriteError(Format("Cannot write file %s: %s", FName, SysErrorMessage(kx_upgrade_file::LastError())));
#else
    const ssize_t put =
        ::write(static_cast<int>(FHandle), p + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so a full disk is given as the reason.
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
  // The system may report a failed delayed write only here, so the result must not be ignored.
  if (!ok) throw EWriteError(Format("Cannot write file %s: %s", FName, SysErrorMessage(kx_upgrade_file::LastError())));
}

bool IsFileHeldError([[maybe_unused]] uint32_t Code) {
#ifdef _WIN32
  return Code == ERROR_SHARING_VIOLATION || Code == ERROR_LOCK_VIOLATION;
#else
  return false;
#endif
}

// Attempt runs at least once, even with RetryMs 0, and the time is checked only after a failure.
// With RetryMs 500 the tries fall at about 0, 200, 400 and 600 ms, so the last may start up to one
// pause after the limit. The steady clock keeps a change of the system time from stretching or
// cutting the wait.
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

namespace kx_upgrade_file {

// Looks at the name itself without following a link, so a link whose target is gone still counts
// as existing. A look that fails gives false.
bool Exists(const fs::path& Path) {
  std::error_code ec;
  return fs::symlink_status(Path, ec).type() != fs::file_type::not_found && !ec;
}

void SyncFolder([[maybe_unused]] const fs::path& Folder) {
#ifndef _WIN32
  // A folder can be opened for reading only, which is enough for fsync. Failures are not reported:
  // the commit is best effort.
  const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
}

// Must be called straight after the failing call, before another system call can overwrite the
// code.
uint32_t LastError() {
#ifdef _WIN32
  return static_cast<uint32_t>(GetLastError());
#else
  return static_cast<uint32_t>(errno);
#endif
}

bool IsNotFoundError(uint32_t Code) {
#ifdef _WIN32
  return Code == ERROR_FILE_NOT_FOUND || Code == ERROR_PATH_NOT_FOUND;
#else
  // ENOTDIR means that a part of the path that should be a folder is a file, so nothing can exist
  // below it.
  return Code == ENOENT || Code == ENOTDIR;
#endif
}

uint32_t OsRename(const fs::path& From, const fs::path& To, bool Replace) {
#ifdef _WIN32
  // The data first: a file that cannot be opened for writing (a running image, a read-only
  // file, one held without sharing) was written long ago or flushed when it was built.
  const HANDLE h = CreateFileW(From.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that could not be opened here is still renamed; the flush is no condition for the move.
  if (h != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(h);
    CloseHandle(h);
  }
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy that could stop halfway.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(From.c_str(), To.c_str(), flags) ? 0 : LastError();
#else
  // rename() silently replaces an existing file, so the refusal has to come from a look
  // beforehand.
  if (!Replace && Exists(To)) return EEXIST;
  return ::rename(From.c_str(), To.c_str()) == 0 ? 0 : LastError();
#endif
}

uint32_t OsDelete(const fs::path& Path) {
#ifdef _WIN32
  // DeleteFileW refuses a read-only file. If the attributes cannot be read, the deletion is still
  // tried and supplies the error code.
  const DWORD attributes = GetFileAttributesW(Path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(Path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  return DeleteFileW(Path.c_str()) ? 0 : LastError();
#else
  // Removes the name only; a program that has the file open or is running it keeps its data until
  // it lets go.
  return ::unlink(Path.c_str()) == 0 ? 0 : LastError();
#endif
}

// Makes one level: the parent must exist, and a folder that is already there comes back as an
// error code for the caller to judge.
uint32_t OsMakeFolder(const fs::path& Path) {
#ifdef _WIN32
  return CreateDirectoryW(Path.c_str(), nullptr) ? 0 : LastError();
#else
  return ::mkdir(Path.c_str(), 0777) == 0 ? 0 : LastError();
#endif
}

// The system removes only an empty folder, so one that still holds files stays and its code is
// returned.
uint32_t OsRemoveFolder(const fs::path& Path) {
#ifdef _WIN32
  return RemoveDirectoryW(Path.c_str()) ? 0 : LastError();
#else
  return ::rmdir(Path.c_str()) == 0 ? 0 : LastError();
#endif
}

uint32_t OsAttributes(const fs::path& Path) {
#ifdef _WIN32
  const DWORD a = GetFileAttributesW(Path.c_str());
  return a == INVALID_FILE_ATTRIBUTES ? NoAttributes : a;
#else
  struct stat st {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755. No masked value can equal NoAttributes.
  return ::stat(Path.c_str(), &st) == 0 ? (st.st_mode & 07777) : NoAttributes;
#endif
}

void OsRestoreAttributes(const fs::path& Path, uint32_t Attributes) {
  // NoAttributes has every bit set and must never reach the calls below as if it were a real
  // value.
  if (Attributes == NoAttributes || OsAttributes(Path) == Attributes) return;
#ifdef _WIN32
  // SetFileAttributesW cannot set marks such as compressed or directory, so they are masked out. A
  // file recorded as plain FILE_ATTRIBUTE_NORMAL leaves 0 here, which the next line turns back
  // into NORMAL.
  const DWORD settable = Attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  SetFileAttributesW(Path.c_str(), settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL);
#else
  ::chmod(Path.c_str(), static_cast<mode_t>(Attributes));
#endif
}

uint32_t OsCanMoveAway(const fs::path& Path) {
#ifdef _WIN32
  // Sharing everything makes the probe itself no obstacle: it fails only for missing rights or a
  // holder that does not share deletion.
  const HANDLE h = CreateFileW(Path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(h);
  return 0;
#else
  // Moving a name needs write and search rights on its folder, not on the file. Path must include
  // its folder, since a bare name has an empty parent and access() fails.
  if (::access(Path.parent_path().c_str(), W_OK | X_OK) != 0) return LastError();
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a pipe.
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LastError();
  bool fixed = false;
#ifdef __linux__
  int flags = 0;
  // Linux refuses to rename an immutable or append-only file even for root. A file system that
  // does not know these flags fails the ioctl, which counts as not fixed.
  fixed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#endif
  ::close(fd);
  return fixed ? EPERM : 0;
#endif
}

uint32_t OsCanRead(const fs::path& Path) {
#ifdef _WIN32
  // Uses the same access and sharing as a ReadOnly TUpgradeFileStream, so it meets the same
  // refusals.
  const HANDLE h =
      CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(h);
  return 0;
#else
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LastError();
  ::close(fd);
  return 0;
#endif
}

uint32_t OsCanWriteFolder(const fs::path& Folder, [[maybe_unused]] bool Folders) {
#ifdef _WIN32
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder with CreateFileW.
  const HANDLE h = CreateFileW(Folder.c_str(), Folders ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(h);
  return 0;
#else
  // access() also answers EPERM for an immutable folder and EROFS for a read-only mount, even
  // for root.
  return ::access(Folder.c_str(), W_OK | X_OK) == 0 ? 0 : LastError();
#endif
}

uint32_t OsSameVolume(const fs::path& Folder, const fs::path& Root) {
#ifdef _WIN32
  DWORD serial[2] = {0, 0};
  const fs::path* paths[2] = {&Folder, &Root};
  for (int i = 0; i < 2; ++i) {
    const HANDLE h =
        CreateFileW(paths[i]->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    // Taken before CloseHandle, which could replace it.
    const uint32_t code = ok ? 0 : LastError();
    CloseHandle(h);
    if (!ok) return code;
    serial[i] = info.dwVolumeSerialNumber;
  }
  return serial[0] == serial[1] ? 0 : ERROR_NOT_SAME_DEVICE;
#else
  struct stat folder {
  }, root{};
  if (::stat(Folder.c_str(), &folder) != 0 || ::stat(Root.c_str(), &root) != 0) return LastError();
  // EXDEV is the code that rename() itself gives across file systems.
  return folder.st_dev == root.st_dev ? 0 : EXDEV;
#endif
}

uint32_t OsNameFits(const fs::path& Path) {
#ifdef _WIN32
  // Long paths reach the wide calls only with the \\?\ form.
  const std::wstring& w = Path.native();
  // MAX_PATH is 260 with the closing null, so 259 characters pass and 260 are refused.
  if (w.compare(0, 4, L"\\\\?\\") != 0 && w.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  if (Path.filename().native().size() > 255) return ERROR_FILENAME_EXCED_RANGE;
  return 0;
#else
  std::error_code ec;
  const fs::path absolute = fs::absolute(Path, ec);
  if (ec || absolute.native().size() >= PATH_MAX) return ENAMETOOLONG;
  // pathconf gives -1 when it has no limit to report or the folder cannot be asked, for example
  // because it does not exist yet; NAME_MAX then stands in. The limit counts bytes: 128 letters of
  // two UTF-8 bytes make 256 and exceed a limit of 255.
  long limit = ::pathconf(Path.parent_path().c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  return Path.filename().native().size() > static_cast<size_t>(limit) ? ENAMETOOLONG : 0;
#endif
}

}  // namespace kx_upgrade_file

}  // namespace qmx
