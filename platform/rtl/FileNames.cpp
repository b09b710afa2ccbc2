#include "FileNames.h"

#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#endif

namespace qmx {

#ifdef _WIN32
namespace {

// UTF-16 of a UTF-8 text; bytes that are no UTF-8 are refused rather than replaced.
std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw EFileNameError(Format(LoadResString(TResString::SFileNameNotUtf8), text));
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// UTF-8 of a UTF-16 text; a lone surrogate is refused rather than replaced.
std::string Utf8FromWide(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) throw EFileNameError(LoadResString(TResString::SFileNameNoUtf8));
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace
#endif

std::filesystem::path PathFromUtf8(const std::string& name) {
  // The system reads a name up to its first NUL: the rest would silently name another file.
  if (name.find('\0') != std::string::npos) throw EFileNameError(LoadResString(TResString::SFileNameHasNul));
#ifdef _WIN32
  return std::filesystem::path(WideFromUtf8(name));
#else
  return std::filesystem::path(name);
#endif
}

std::string Utf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
  return Utf8FromWide(path.native().c_str(), path.native().size());
#else
  return path.native();
#endif
}

std::string GenericUtf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring generic = path.generic_wstring();
  return Utf8FromWide(generic.c_str(), generic.size());
#else
  return path.generic_string();
#endif
}

std::vector<std::string> Utf8CommandLine(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  try {
    for (int n = 0; n < count; ++n) args.push_back(Utf8FromWide(wide[n], wcslen(wide[n])));
  } catch (...) {
    LocalFree(wide);
    throw;
  }
  LocalFree(wide);
#else
  for (int n = 0; n < argc; ++n) args.emplace_back(argv[n]);
#endif
  return args;
}

bool GetPathIdentity(const std::filesystem::path& path, TFileIdentity& identity) {
  return GetFileIdentity(path.c_str(), identity);
}

}  // namespace qmx
