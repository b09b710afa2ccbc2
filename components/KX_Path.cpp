/*
 * Gives a folder path its trailing backslash and finds the running program's folder by asking the
 * system for the executable's path, doubling the buffer until it fits and cutting off the file
 * name.
 */
#include "KX_Path.h"

#include <vector>

#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace qmx {

// Blank input gives "\", and a path that already ends in "\" gains no second one.
std::string AddBackslash(const std::string& Path) {
  std::string result = Trim(Path);
  if (result.empty()) return "\\";
  if (result.back() != '\\') result += '\\';
  return result;
}

#ifdef _WIN32
std::string GetAppPath() {
  // The name can exceed MAX_PATH (long-path prefixes); grow until it fits.
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw EInOutError(static_cast<int32_t>(GetLastError()));
    if (n < buffer.size()) {
      std::string name(buffer.data(), n);
      const size_t cut = name.find_last_of("\\:");
      name.erase(cut == std::string::npos ? 0 : cut + 1);
      return AddBackslash(name);
    }
    buffer.resize(buffer.size() * 2);
  }
}
#else
std::string GetAppPath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw EInOutError(errno);
    // readlink cuts a long path silently, so a count equal to the buffer size, such as 4096 of
    // 4096, is taken as cut and read again.
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string name(buffer.data(), static_cast<size_t>(n));
      name.erase(name.find_last_of('/') + 1);  // /proc/self/exe is always absolute
      return name;
    }
    buffer.resize(buffer.size() * 2);
  }
}
#endif

}  // namespace qmx
