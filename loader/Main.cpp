// Unit Main: the working copies of the application's data files.
#include "Main.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "KX_Crypto.h"
#include "KX_UpgradeFile.h"
#include "QmxKeys.h"
#include "ResStrings.h"
#include "Streams.h"
#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmx {

namespace {

// A block for the whole file; "Out of memory" when it cannot be had.
std::unique_ptr<uint8_t[]> Block(int64_t size) {
  if (size <= 0) return nullptr;
  if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max())
    throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  try {
    return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(size)]);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  }
}

// One call over the whole file: the keystream starts afresh with every call. Files of 2 GiB or
// more take the cipher's 64-bit count, which a signed 32-bit count would cut short.
void Crypt(uint8_t* block, int64_t size, const std::string& key) {
  const auto crypto = std::make_unique<TKX_Crypto>();
  crypto->CryptBlock(block, size, key);
}

#ifdef _WIN32

// Failures that another program causes for a moment: it holds the file without sharing, has
// locked part of it, or is deleting it.
bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_DELETE_PENDING;
}

class THandle {
 public:
  explicit THandle(HANDLE h) : FHandle(h) {}
  ~THandle() { CloseHandle(FHandle); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }

 private:
  HANDLE FHandle;
};

// Opens or creates Name, trying again for RetryMs while another program holds it. Own: the file
// is one of the loader's working copies, whose read-only mark the loader clears first. Failures
// raise E with Text (a format naming the file), with the reason when another program held it.
template <class E>
HANDLE OpenFile(const std::string& name, DWORD access, DWORD share, DWORD disposition, bool own, unsigned retryMs,
                TResString text) {
  if (own) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      SetFileAttributesA(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  const uint32_t error = RetryWhileHeld(
      [&]() -> uint32_t {
        h = CreateFileA(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE ? 0 : static_cast<uint32_t>(GetLastError());
      },
      retryMs,
      [&](uint32_t code) {
        const DWORD attributes = GetFileAttributesA(name.c_str());
        const bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return !directory && HeldByAnother(code);
      });
  if (h != INVALID_HANDLE_VALUE) return h;
  const std::string message = Format(LoadResString(text), name);
  const DWORD attributes = GetFileAttributesA(name.c_str());
  const bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory || !HeldByAnother(error)) throw E(message);
  const bool inUse = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
  throw E(Format(LoadResString(inUse ? TResString::SFileInUse : TResString::SFileAccessDenied), message));
}

int64_t SizeOf(HANDLE h) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) throw EReadError(LoadResString(TResString::SReadError));
  return size.QuadPart;
}

// Whole transfers in pieces that a DWORD count holds.
bool ReadAll(HANDLE h, uint8_t* block, int64_t size) {
  for (int64_t done = 0; done < size;) {
    const DWORD piece = static_cast<DWORD>(std::min<int64_t>(size - done, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(h, block + done, piece, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

bool WriteAll(HANDLE h, const uint8_t* block, int64_t size) {
  for (int64_t done = 0; done < size;) {
    const DWORD piece = static_cast<DWORD>(std::min<int64_t>(size - done, 1 << 30));
    DWORD put = 0;
    if (!WriteFile(h, block + done, piece, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

bool Rewind(HANDLE h) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
}

#endif

}  // namespace

#ifdef _WIN32

void MakeWorkingCopy(const std::string& Source, const std::string& Target, unsigned RetryMs) {
  std::unique_ptr<uint8_t[]> block;
  int64_t size = 0;
  {
    // Other readers (a backup) may go on reading the stored copy; no writer may change it.
    const THandle source(OpenFile<EFOpenError>(Source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false, RetryMs,
                                               TResString::SFOpenError));
    size = SizeOf(source.Get());
    block = Block(size);
    if (!ReadAll(source.Get(), block.get(), size)) throw EReadError(LoadResString(TResString::SReadError));
  }
  Crypt(block.get(), size, keys::StoredCopyKey);
  // Opened, not created afresh: an existing working copy keeps its hidden or system mark, which
  // Windows would otherwise refuse to replace.
  const HANDLE h = OpenFile<EFCreateError>(Target, GENERIC_WRITE, 0, OPEN_ALWAYS, true, RetryMs,
                                           TResString::SFCreateError);
  bool written = false;
  {
    const THandle target(h);
    written = WriteAll(h, block.get(), size) && SetEndOfFile(h);
    if (!written && Rewind(h)) SetEndOfFile(h);
  }
  if (!written) {
    // Plain data must not stay behind in a short working copy.
    DeleteFileA(Target.c_str());
    throw EWriteError(LoadResString(TResString::SWriteError));
  }
}

void ScrambleWorkingCopy(const std::string& FileName, unsigned RetryMs) {
  const THandle file(OpenFile<EFOpenError>(FileName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, true, RetryMs,
                                           TResString::SFOpenError));
  const int64_t size = SizeOf(file.Get());
  const std::unique_ptr<uint8_t[]> block = Block(size);
  if (!ReadAll(file.Get(), block.get(), size)) throw EReadError(LoadResString(TResString::SReadError));
  Crypt(block.get(), size, keys::ScrambleKey);
  if (!Rewind(file.Get()) || !WriteAll(file.Get(), block.get(), size))
    throw EWriteError(LoadResString(TResString::SWriteError));
}

namespace {
bool RemoveFile(const std::string& name) {
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesA(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  return DeleteFileA(name.c_str()) != 0;
}
}  // namespace

#else

// Outside Windows (the tests and benchmarks of the portable build) files are shared through
// advisory locks only, and each open is tried once.
namespace {

void TransformFile(const std::string& Source, const std::string& Target, const std::string& Key) {
  const auto stream = std::make_unique<TMemoryStream>();
  {
    TFileStream source(Source, fmOpenRead | fmShareDenyWrite);
    stream->LoadFromStream(source);
  }
  const int64_t size = stream->Size();
  const std::unique_ptr<uint8_t[]> block = Block(size);
  stream->SetPosition(0);
  stream->ReadBuffer(block.get(), size);
  Crypt(block.get(), size, Key);
  stream->SetPosition(0);
  stream->WriteBuffer(block.get(), size);
  stream->SaveToFile(Target);
}

bool RemoveFile(const std::string& name) { return std::remove(name.c_str()) == 0; }

}  // namespace

void MakeWorkingCopy(const std::string& Source, const std::string& Target, unsigned) {
  TransformFile(Source, Target, keys::StoredCopyKey);
}

void ScrambleWorkingCopy(const std::string& FileName, unsigned) {
  TransformFile(FileName, FileName, keys::ScrambleKey);
}

#endif

void TWorkingCopies::Make(const std::string& Source, const std::string& Target) {
  MakeWorkingCopy(Source, Target, FRetryMs);
  FPlain.push_back(Target);
}

void TWorkingCopies::ScrambleAll() {
  std::exception_ptr first;
  while (!FPlain.empty()) {
    const std::string name = FPlain.front();
    FPlain.erase(FPlain.begin());
    try {
      ScrambleWorkingCopy(name, FRetryMs);
    } catch (const Exception&) {
      // The working copy is the loader's own, and the next start rebuilds it from its stored
      // copy: removed, it loses nothing.
      RemoveFile(name);
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qmx
