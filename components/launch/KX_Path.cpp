#include "KX_Path.h"

#include <vector>

#include "ResStrings.h"
#include "SysUtils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace qmx {

std::string AddBackslash(const std::string& Path) {
  std::string result = Trim(Path);
  if (result.empty()) return "\\";
  if (result.back() != '\\') result += '\\';
  return result;
}

#ifdef _WIN32
namespace {

// The ANSI form of a wide name, or false when the ANSI code page cannot hold every character
// of it (the ANSI module file name would show those as "?").
bool ToAnsi(const std::wstring& wide, std::string& ansi) {
  const bool utf8 = GetACP() == CP_UTF8;  // holds everything, and refuses the checks below
  BOOL usedDefault = FALSE;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL* check = utf8 ? nullptr : &usedDefault;
  ansi.clear();
  if (wide.empty()) return true;
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_ACP, flags, wide.data(), size, nullptr, 0, nullptr, check);
  if (n <= 0 || usedDefault) return false;
  ansi.assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, flags, wide.data(), size, ansi.data(), n, nullptr, check);
  return !usedDefault;
}

}  // namespace

std::wstring GetAppFolderW() {
  // The name can exceed MAX_PATH (long-path prefixes); grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw EInOutError(static_cast<int32_t>(GetLastError()));
    if (n < buffer.size()) {
      std::wstring name(buffer.data(), n);
      const size_t cut = name.find_last_of(L"\\:");
      name.erase(cut == std::wstring::npos ? 0 : cut + 1);
      return name;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetAppFolderUtf8() {
  const std::wstring name = GetAppFolderW();
  if (name.empty()) return {};
  const int size = static_cast<int>(name.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, name.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, name.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string GetAppPath() {
  const std::wstring name = GetAppFolderW();
  std::string ansi;
  if (ToAnsi(name, ansi)) return AddBackslash(ansi);
  // A folder named with characters outside the ANSI code page (Cyrillic or Japanese on a
  // Western system): its short name, where the volume keeps one, consists of characters that
  // every file routine of the loader can use.
  std::vector<wchar_t> shortName(name.size() + 1);
  DWORD got = GetShortPathNameW(name.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
  if (got >= shortName.size()) {
    shortName.resize(got);
    got = GetShortPathNameW(name.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
  }
  if (got > 0 && got < shortName.size() && ToAnsi(std::wstring(shortName.data(), got), ansi))
    return AddBackslash(ansi);
  std::string shown(name.size() * 2 + 1, '\0');
  const int len = WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), shown.data(),
                                      static_cast<int>(shown.size()), nullptr, nullptr);
  shown.resize(len > 0 ? static_cast<size_t>(len) : 0);
  throw EInOutError(Format(LoadResString(TResString::SAppPathNotAnsi), shown), ERROR_INVALID_NAME);
}
#else
std::string GetAppPath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw EInOutError(errno);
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
