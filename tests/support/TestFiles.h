// Helpers for tests on real files: a fresh directory per test, whole-file reads and writes, and
// another handle that holds a file open with no sharing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qmxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& name, const Bytes& data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

// The same for text held in a std::string (binary: no line-end translation).
inline std::string ReadString(const std::string& name) {
  const Bytes data = ReadAll(name);
  return std::string(data.begin(), data.end());
}

inline void WriteString(const std::string& name, const std::string& text) {
  WriteAll(name, Bytes(text.begin(), text.end()));
}

inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes data(size);
  for (auto& b : data) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return data;
}

// A fresh directory with blanks in its name, removed with everything in it afterwards.
class TempDir {
public:
  TempDir() {
    static int counter = 0;
    const auto base = std::filesystem::temp_directory_path();
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    FPath = base / ("qmx test " + std::to_string(pid) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath);
  }
  ~TempDir() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FPath, ec))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (FPath / name).string(); }
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

// Holds a file open the way another process would, without sharing: CreateFileA with share
// mode 0 on Windows (or sharing read and write, when shareAll asks for it); outside Windows an
// exclusive advisory lock, which is how the runtime's file
// streams approximate Windows sharing there.
class HoldOpen {
public:
  explicit HoldOpen(const std::string& name, bool shareAll = false) {
#ifdef _WIN32
    FHandle = CreateFileA(name.c_str(), GENERIC_READ, shareAll ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + name);
#else
    (void)shareAll;
    FFd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0 || ::flock(FFd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold " + name);
#endif
  }
  ~HoldOpen() {
#ifdef _WIN32
    CloseHandle(FHandle);
#else
    ::close(FFd);
#endif
  }
  HoldOpen(const HoldOpen&) = delete;
  HoldOpen& operator=(const HoldOpen&) = delete;

private:
#ifdef _WIN32
  HANDLE FHandle;
#else
  int FFd;
#endif
};

inline void MakeReadOnly(const std::string& name) {
#ifdef _WIN32
  SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_READONLY);
#else
  std::filesystem::permissions(name, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
#endif
}

// Whether a read-only file really refuses writing here, tried on a file in dir: not so for root
// outside Windows, nor under Wine run as root, which keeps the read-only attribute as the
// file's permission bits.
inline bool ReadOnlyIsEnforced(const TempDir& dir) {
  const std::string name = dir / "read-only probe";
  WriteAll(name, Bytes(1, 0));
  MakeReadOnly(name);
#ifdef _WIN32
  const HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool enforced = h == INVALID_HANDLE_VALUE;
  if (!enforced) CloseHandle(h);
  SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
  const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  const bool enforced = fd < 0;
  if (!enforced) ::close(fd);
#endif
  std::filesystem::permissions(name, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  std::filesystem::remove(name);
  return enforced;
}

}  // namespace qmxtest
