#include "SysUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmx {

std::string FormatV(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  if (needed > 0) {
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
  return s.substr(first, last - first);
}

std::string InOutErrorMessage(int32_t errorCode) {
  // The run-time library's own texts for the common codes; the system's text otherwise.
  switch (errorCode) {
    case 2: return "File not found";
    case 3: return "Path not found";
    case 4: return "Too many open files";
    case 5: return "Access denied";
    case 15: return "Invalid drive number";
    default: break;
  }
  const std::string system = SysErrorMessage(errorCode);
  return system.empty() ? Format("I/O error %d", errorCode) : Format("I/O error %d: %s", errorCode, system);
}

EInOutError::EInOutError(int32_t errorCode) : Exception(InOutErrorMessage(errorCode)), ErrorCode(errorCode) {}

std::string SysErrorMessage(int32_t errorCode) {
#ifdef _WIN32
  char buffer[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                     FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 nullptr, static_cast<DWORD>(errorCode), 0, buffer, sizeof buffer, nullptr);
  return Trim(std::string(buffer, n));
#else
  return std::strerror(errorCode);
#endif
}

bool SameFile(const std::string& a, const std::string& b) {
  if (std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::exists(b, ec) && std::filesystem::equivalent(a, b, ec);
}

}  // namespace qmx
