// Exceptions with the platform's texts, and small text helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace qmx {

// Base of every failure the system raises. Carries its message text.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

#define QMX_EXCEPTION_CLASS(Name, Base) \
  class Name : public Base {            \
   public:                              \
    using Base::Base;                   \
  }

QMX_EXCEPTION_CLASS(EStreamError, Exception);
QMX_EXCEPTION_CLASS(EFileStreamError, EStreamError);
QMX_EXCEPTION_CLASS(EFCreateError, EFileStreamError);  // "Cannot create file %s"
QMX_EXCEPTION_CLASS(EFOpenError, EFileStreamError);    // "Cannot open file %s"
QMX_EXCEPTION_CLASS(EFilerError, EStreamError);
QMX_EXCEPTION_CLASS(EReadError, EFilerError);   // "Stream read error"
QMX_EXCEPTION_CLASS(EWriteError, EFilerError);  // "Stream write error"
QMX_EXCEPTION_CLASS(EClassNotFound, EFilerError);
QMX_EXCEPTION_CLASS(EOutOfMemory, Exception);  // "Out of memory"
QMX_EXCEPTION_CLASS(EConvertError, Exception);
QMX_EXCEPTION_CLASS(EInvalidOperation, Exception);
QMX_EXCEPTION_CLASS(EListError, Exception);

// The platform's I/O error: a failed directory change and similar. Keeps the system error code.
class EInOutError : public Exception {
 public:
  EInOutError(std::string message, int32_t errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  explicit EInOutError(int32_t errorCode);
  int32_t ErrorCode;
};

// printf-style formatting that accepts std::string arguments for %s.
std::string FormatV(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

namespace detail {
inline const char* FormatArg(const std::string& s) { return s.c_str(); }
template <class T>
T FormatArg(T v) {
  return v;
}
}  // namespace detail

template <class... Args>
std::string Format(const std::string& format, const Args&... args) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
  return FormatV(format.c_str(), detail::FormatArg(args)...);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Removes leading and trailing characters with codes 0 to 32.
std::string Trim(const std::string& s);

// The text of the platform's I/O error for a system error code.
std::string InOutErrorMessage(int32_t errorCode);

// The operating system's own text for an error code (FormatMessage on Windows, strerror elsewhere).
std::string SysErrorMessage(int32_t errorCode);

// Lower-case hexadecimal of Length bytes, two digits each.
std::string HexOf(const void* Data, size_t Length);

// Which file an open file is: the volume's serial number and the file's index on that volume on
// Windows, the device and inode elsewhere. Two names, links or drive letters that reach one file
// give one identity; names are not compared at all.
struct TFileIdentity {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// The identity of an open file (a HANDLE on Windows, a descriptor elsewhere). False when the
// system cannot tell.
bool GetFileIdentity(intptr_t handle, TFileIdentity& identity);

// The identity of the file a name denotes (names as TFileStream takes them: ANSI on Windows).
// False when there is no such file or the system cannot tell.
bool GetFileIdentity(const std::string& fileName, TFileIdentity& identity);
#ifdef _WIN32
// The same for a name in full (UTF-16).
bool GetFileIdentity(const wchar_t* fileName, TFileIdentity& identity);

// UTF-8 of a UTF-16 text and back, for what is shown, logged or passed on (a lone surrogate or a
// byte that is no UTF-8 becomes U+FFFD). File names go through FileNames.h, which refuses them.
std::string Utf8Of(const std::wstring& Wide);
std::wstring WideOf(const std::string& Utf8);
#endif

// Whether two names denote one existing file, however spelt: another relative path, another
// case or drive letter on Windows, a hard or symbolic link. A name that denotes no file is no
// other file. A program that is about to create b asks this after opening its inputs, so that
// it never empties one of them.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qmx
