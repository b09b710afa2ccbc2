/*
 * Provides text formatting and conversion, error messages and file identity checks for the rest of
 * the library. Error texts build on each other: an I/O code gets a fixed text or is passed to
 * SysErrorMessage, and the result becomes the exception's message. File comparison works the same
 * way, with names resolved to a volume and index pair that SameFile compares. Failed identity
 * lookups return false instead of throwing.
 */
#include "SysUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace qmx {

std::string FormatV(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, and it uses a copy because vsnprintf consumes its argument list,
  // which the second pass needs intact. A formatting error gives a negative length and so an empty
  // result.
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  if (needed > 0) {
    // The measured length leaves out the terminating zero that vsnprintf also writes, hence one
    // more byte.
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    result.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return result;
}

std::string Trim(const std::string& s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && static_cast<unsigned char>(s[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(s[last - 1]) <= 32) --last;
  // Text made up only of blanks and control characters gives an empty string, since both ends
  // meet.
  return s.substr(first, last - first);
}

std::string InOutErrorMessage(int32_t errorCode) {
  // The run-time library's own texts for the common codes; the system's text otherwise.
  switch (errorCode) {
    case 2:
      return "File not found";
    case 3:
      return "Path not found";
    case 4:
      return "Too many open files";
    case 5:
      return "Access denied";
    case 15:
      return "Invalid drive number";
    default:
      break;
  }
  // Code 13, for instance, is not listed above, so it gives "I/O error 13: " and the system's
  // text, or just "I/O error 13" when the system has none.
  const std::string system = SysErrorMessage(errorCode);
  return system.empty() ? Format("I/O error %d", errorCode) : Format("I/O error %d: %s", errorCode, system);
}

EInOutError::EInOutError(int32_t errorCode) : Exception(InOutErrorMessage(errorCode)), ErrorCode(errorCode) {}

std::string HexOf(const void* Data, size_t Length) {
  static constexpr char Digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(Data);
  std::string text;
  text.reserve(2 * Length);
  for (size_t i = 0; i < Length; ++i) {
    // High half first, so the byte 0x3F becomes "3f".
    text += Digits[bytes[i] >> 4];
    text += Digits[bytes[i] & 15];
  }
  return text;
}

std::string SysErrorMessage(int32_t errorCode) {
#ifdef _WIN32
  char buffer[512] = {};
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                     nullptr, static_cast<DWORD>(errorCode), 0, buffer, sizeof buffer, nullptr);
  // System messages usually end in a line break, which Trim removes. An unknown code gives n = 0
  // and an empty string, which InOutErrorMessage checks for.
  return Trim(std::string(buffer, n));
#else
  return std::strerror(errorCode);
#endif
}

#ifdef _WIN32
std::string Utf8Of(const std::wstring& Wide) {
  if (Wide.empty()) return {};
  // The first call only asks for the byte count. Because the length is passed explicitly, no
  // terminator is counted and embedded zeros survive. A failed conversion gives an empty string.
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring WideOf(const std::string& Utf8) {
  if (Utf8.empty()) return {};
  // Same two-step scheme as Utf8Of, but n counts UTF-16 units here.
  const int n = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), wide.data(), n);
  return wide;
}
#endif

#ifndef _WIN32
static TFileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
#endif

bool GetFileIdentity(intptr_t handle, TFileIdentity& identity) {
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info)) return false;
  identity.Volume = info.dwVolumeSerialNumber;
  // The cast widens the high half before the shift; at 32 bits it would be lost. High 1 and low 2
  // give 4294967298.
  identity.Index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
#else
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0) return false;
  identity = IdentityOf(st);
#endif
  return true;
}

#ifdef _WIN32
namespace {
HANDLE OpenForIdentity(const char* name, DWORD access, DWORD share, DWORD flags) {
  return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}
HANDLE OpenForIdentity(const wchar_t* name, DWORD access, DWORD share, DWORD flags) {
  return CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

template <class Char>
bool IdentityOfName(const Char* fileName, TFileIdentity& identity) {
  // No access to the data is asked for and every kind of sharing is allowed, so that a file
  // that others (or this program) hold open can still be identified.
  const HANDLE h = OpenForIdentity(fileName, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The handle is closed whether or not the query worked, so the outcome is kept first.
  const bool known = GetFileIdentity(reinterpret_cast<intptr_t>(h), identity);
  CloseHandle(h);
  return known;
}
}  // namespace

bool GetFileIdentity(const std::string& fileName, TFileIdentity& identity) {
  return IdentityOfName(fileName.c_str(), identity);
}

bool GetFileIdentity(const wchar_t* fileName, TFileIdentity& identity) { return IdentityOfName(fileName, identity); }
#else
bool GetFileIdentity(const std::string& fileName, TFileIdentity& identity) {
  struct stat st {};
  // stat follows symbolic links, so a link has the identity of its target.
  if (::stat(fileName.c_str(), &st) != 0) return false;
  identity = IdentityOf(st);
  return true;
}
#endif

bool SameFile(const std::string& a, const std::string& b) {
  TFileIdentity first, second;
  // Two spellings of one path, or two hard links, compare equal. A name that cannot be looked up
  // makes the answer false, even when both names are the same.
  return GetFileIdentity(a, first) && GetFileIdentity(b, second) && first == second;
}

}  // namespace qmx
