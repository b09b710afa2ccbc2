/*
 * Moves bytes between callers and either an operating-system file or a growing memory block,
 * behind one stream interface. Read, Write and Seek do the work per stream kind and report trouble
 * through their result, while ReadBuffer, WriteBuffer and CopyFrom build on them and turn a short
 * transfer into an exception. File streams get their handle from OpenFile, which throws before a
 * stream exists, and give it back in the destructor. The memory stream loads and saves files
 * through a temporary file stream, so both kinds share the same error texts.
 */
#include "Streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "ResStrings.h"
#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qmx {

// ---------------------------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  // The position is noted before the jump to the end and restored afterwards, so asking for the
  // size does not disturb a reader halfway through. It works for any stream whose Seek returns the
  // new position.
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

// The default for streams of fixed length; the handle and memory streams override it.
void TStream::SetSize(int64_t) { throw EStreamError("Stream does not support resizing"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A count of zero or less succeeds without touching the buffer, which may then be null.
  if (count > 0 && Read(buffer, count) != count) throw EReadError(LoadResString(TResString::SReadError));
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError(LoadResString(TResString::SWriteError));
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Zero selects the whole source, so a caller with a computed count of zero copies everything,
  // not nothing.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const int64_t total = count;
  constexpr int64_t chunk = 1 << 20;
  // Copying goes through one buffer of at most 1 MiB, whatever the total. For 2,621,440 bytes the
  // loop moves 1,048,576 twice and then 524,288. The extra byte keeps the allocation non-empty
  // when the source is empty.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<size_t>(std::min(count, chunk)) + 1]);
  while (count > 0) {
    const int64_t n = std::min(count, chunk);
    source.ReadBuffer(buffer.get(), n);
    WriteBuffer(buffer.get(), n);
    count -= n;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// THandleStream

#ifdef _WIN32
static HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

int64_t THandleStream::Read(void* buffer, int64_t count) {
  auto* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // ReadFile takes a 32-bit length, so larger requests go out in pieces of at most 1 GiB. End of
    // file and a failed call both end the loop, and the caller sees only the smaller count.
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(AsHandle(FHandle), p + done, want, &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  auto* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
    DWORD put = 0;
    if (!WriteFile(AsHandle(FHandle), p + done, want, &put, nullptr) || put == 0) break;
    done += put;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER result;
  const DWORD method = origin == TSeekOrigin::soBeginning ? FILE_BEGIN
                       : origin == TSeekOrigin::soCurrent ? FILE_CURRENT
                                                          : FILE_END;
  // Returns -1 on failure, the same value lseek gives on the other platforms.
  if (!SetFilePointerEx(AsHandle(FHandle), distance, &result, method)) return -1;
  return result.QuadPart;
}

void THandleStream::SetSize(int64_t newSize) {
  // SetEndOfFile cuts or extends the file at the current position, so the seek has to come first.
  // The position stays at the new end.
  Seek(newSize, TSeekOrigin::soBeginning);
  if (!SetEndOfFile(AsHandle(FHandle))) throw EStreamError(SysErrorMessage(static_cast<int32_t>(GetLastError())));
}
#else
int64_t THandleStream::Read(void* buffer, int64_t count) {
  auto* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(static_cast<int>(FHandle), p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    // Zero means end of file and a negative value an error; either way the bytes already read are
    // still reported.
    if (got <= 0) break;
    done += got;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  auto* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(static_cast<int>(FHandle), p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (put <= 0) break;
    done += put;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  return ::lseek(static_cast<int>(FHandle), static_cast<off_t>(offset), whence);
}

void THandleStream::SetSize(int64_t newSize) {
  // ftruncate does not move the position, so this seek leaves it at the new end, as on Windows.
  Seek(newSize, TSeekOrigin::soBeginning);
  if (::ftruncate(static_cast<int>(FHandle), static_cast<off_t>(newSize)) != 0) throw EStreamError(SysErrorMessage(errno));
}
#endif

// ---------------------------------------------------------------------------------------------
// TFileStream

namespace {

#ifdef _WIN32
// The ANSI and the wide calls, chosen by the type of the name.
HANDLE CreateNamed(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  return CreateFileA(name, access, share, nullptr, disposition, attributes, nullptr);
}
HANDLE CreateNamed(const wchar_t* name, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  return CreateFileW(name, access, share, nullptr, disposition, attributes, nullptr);
}
DWORD AttributesOf(const char* name) { return GetFileAttributesA(name); }
DWORD AttributesOf(const wchar_t* name) { return GetFileAttributesW(name); }

template <class Char>
intptr_t OpenFile(const Char* name, uint16_t mode, const std::string& shownName) {
  // Creation is recognised by the whole value before the bits are decoded: 0xFF00 has zero in its
  // low bits and would otherwise pass for fmOpenRead.
  if (mode == fmCreate) {
    // Windows refuses to replace a hidden or system file unless the new file asks for the same
    // attributes; an existing file's are asked for again, so that it is replaced (and keeps
    // them). A read-only file is still refused.
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    const DWORD existing = AttributesOf(name);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
      attributes = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    const HANDLE h = CreateNamed(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, attributes);
    if (h == INVALID_HANDLE_VALUE) throw EFCreateError(Format(LoadResString(TResString::SFCreateError), shownName));
    return reinterpret_cast<intptr_t>(h);
  }
  // Both tables are indexed by fields of the mode. For fmOpenReadWrite | fmShareDenyWrite, 0x0022,
  // both indexes are 2: read and write access, with others allowed only to read.
  static const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  static const DWORD share[] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
  const unsigned openMode = mode & 3u;
  const unsigned shareMode = (mode & 0xF0u) >> 4;
  // Rejects open mode 3 and share values above 4 before they can index past the tables.
  if (openMode > 2 || shareMode > 4) throw EFOpenError(Format(LoadResString(TResString::SFOpenError), shownName));
  const HANDLE h = CreateNamed(name, access[openMode], share[shareMode], OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) throw EFOpenError(Format(LoadResString(TResString::SFOpenError), shownName));
  return reinterpret_cast<intptr_t>(h);
}
#else
intptr_t OpenFile(const char* name, uint16_t mode, const std::string& shownName) {
  const bool create = mode == fmCreate;
  int flags = O_CLOEXEC;
  if (create) {
    // O_TRUNC is left out on purpose of order: the file is emptied further down, once the lock is
    // held, so a file another holder has locked keeps its contents.
    flags |= O_RDWR | O_CREAT;
  } else {
    const unsigned openMode = mode & 3u;
    flags |= openMode == fmOpenWrite ? O_WRONLY : openMode == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  }
  const int fd = ::open(name, flags, 0666);
  const std::string message =
      Format(LoadResString(create ? TResString::SFCreateError : TResString::SFOpenError), shownName);
  // Throws in both branches, so code after a call to it is never reached.
  auto fail = [&]() {
    if (create) throw EFCreateError(message);
    throw EFOpenError(message);
  };
  if (fd < 0) fail();
  const unsigned share = mode & 0xF0u;
  const int lock = create || share == fmShareExclusive || share == fmShareCompat ? LOCK_EX
                   : share == fmShareDenyWrite || share == fmShareDenyRead     ? LOCK_SH
                                                                               : 0;
  struct stat st {};
  // LOCK_NB makes a conflicting lock fail at once instead of waiting. The directory test is needed
  // because a read-only open of a directory succeeds here. Truncation comes last, after every
  // other check has passed.
  if ((lock != 0 && ::flock(fd, lock | LOCK_NB) != 0) || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
      (create && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    fail();
  }
  return fd;
}
#endif

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
  FHandle = OpenFile(fileName.c_str(), mode, fileName);
}

TFileStream::TFileStream(const std::string& fileName, const std::filesystem::path& path, uint16_t mode)
    : FFileName(fileName) {
  // The path's own character type picks the call: wide on Windows, plain char elsewhere.
  FHandle = OpenFile(path.c_str(), mode, fileName);
}

TFileStream::~TFileStream() {
  if (FHandle == -1) return;
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(FHandle));
#else
  ::close(static_cast<int>(FHandle));
#endif
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  if (newCapacity == FCapacity) return;
  // Zero is handled apart because realloc with size zero does not behave the same everywhere.
  if (newCapacity == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = 0;
    return;
  }
  if (newCapacity < 0 || static_cast<uint64_t>(newCapacity) > std::numeric_limits<size_t>::max())
    throw EStreamError(LoadResString(TResString::SMemoryStreamError));
  // The result is stored only after the null check. A failed realloc leaves the old block valid,
  // so the stream keeps its contents and capacity.
  void* grown = std::realloc(FMemory, static_cast<size_t>(newCapacity));
  if (grown == nullptr) throw EStreamError(LoadResString(TResString::SMemoryStreamError));
  FMemory = static_cast<unsigned char*>(grown);
  FCapacity = newCapacity;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(LoadResString(TResString::SMemoryStreamError));
  // Shrinking keeps the block for later growth; Clear is what releases it.
  if (newSize > FCapacity) SetCapacity(newSize);
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  FSize = 0;
  FPosition = 0;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // The position may lie beyond the end after a Seek, which counts as end of stream and keeps the
  // subtraction below positive.
  if (count <= 0 || FPosition >= FSize) return 0;
  const int64_t n = std::min(count, FSize - FPosition);
  std::memcpy(buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  if (end > FCapacity) {
    // Grow geometrically so that many small writes stay linear.
    int64_t wanted = std::max(end, FCapacity + FCapacity / 2);
    // With capacity 100 and 10 bytes written at position 100, end is 110 and wanted is 150. If 150
    // cannot be had, exactly 110 is tried, and only that failure reaches the caller, with size and
    // position unchanged.
    try {
      SetCapacity(wanted);
    } catch (const EStreamError&) {
      SetCapacity(end);
    }
  }
  std::memcpy(FMemory + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  // Overwriting bytes inside the stream leaves its size alone.
  if (end > FSize) FSize = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: FPosition = offset; break;
    case TSeekOrigin::soCurrent: FPosition += offset; break;
    case TSeekOrigin::soEnd: FPosition = FSize + offset; break;
  }
  // A target before the start becomes 0, while one past the end is kept. With size 10, an offset
  // of -4 from the end gives 6 and -12 gives 0.
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareExclusive);
  LoadFromStream(file);
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  // The size is taken after rewinding because the base Size restores the position it found,
  // leaving the source at 0 for the read.
  const int64_t count = stream.Size();
  SetSize(count);
  if (count != 0) stream.ReadBuffer(FMemory, count);
  FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// Writes from the start of the block whatever the position is, and does not move it.
void TMemoryStream::SaveToStream(TStream& stream) { stream.WriteBuffer(FMemory, FSize); }

}  // namespace qmx
