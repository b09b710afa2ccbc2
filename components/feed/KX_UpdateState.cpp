#include "KX_UpdateState.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "FileNames.h"
#include "KX_Sha256.h"
#include "KX_UpgradeFile.h"
#include "SysUtils.h"

#ifdef _WIN32
// windows.h first: the known folders' header needs its macros.
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <unistd.h>
#endif

namespace qmx {

namespace fs = std::filesystem;

namespace {

// The state file holds these lines in this order, each "name value", then "end". The serial comes
// first so that a file cut short or damaged after it still gives it back.
constexpr const char* SerialKey = "accepted-serial";
constexpr const char* EndLine = "end";

// The name both files of an installation share: the SHA-256 of its full path.
std::string InstallationKey(const std::string& InstallDir) {
  std::error_code ec;
  fs::path full = fs::absolute(PathFromUtf8(InstallDir), ec);
  if (ec) full = PathFromUtf8(InstallDir);
  full = full.lexically_normal();
#ifdef _WIN32
  // Windows names are compared without case: C:\QMX and c:\qmx are one installation.
  std::wstring wide = full.wstring();
  while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  const std::string text = Utf8FromPath(fs::path(wide));
#else
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
#endif
  const TSha256Digest digest = TKX_Sha256::Hash(text.data(), text.size());
  return HexOf(digest.data(), digest.size());
}

std::string Joined(const std::string& Folder, const std::string& Name) {
  return Utf8FromPath(PathFromUtf8(Folder) / PathFromUtf8(Name));
}

bool ParseUnsigned(const std::string& Text, uint64_t& Value) {
  if (Text.empty() || Text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  Value = v;
  return true;
}

bool ParseTime(const std::string& Text, int64_t& Value) {
  uint64_t v = 0;
  if (!ParseUnsigned(Text, v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
  Value = static_cast<int64_t>(v);
  return true;
}

// The version texts of the state hold no blank and no control character (they come from a feed).
bool IsPlainWord(const std::string& Text) {
  if (Text.size() > 256) return false;
  for (char c : Text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

std::string UpdateStateFile(const std::string& StateFolder, const std::string& InstallDir) {
  return Joined(StateFolder, InstallationKey(InstallDir) + ".state");
}

std::string UpdateWorkFolder(const std::string& StateFolder, const std::string& InstallDir) {
  return Joined(StateFolder, InstallationKey(InstallDir) + ".download");
}

std::string DefaultUpdateStateFolder() {
#ifdef _WIN32
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) {
    if (folder != nullptr) CoTaskMemFree(folder);
    throw EInOutError(SysErrorMessage(static_cast<int32_t>(hr)), static_cast<int32_t>(hr));
  }
  fs::path path(folder);
  CoTaskMemFree(folder);
  return Utf8FromPath(path / L"QMX" / L"Upgrade");
#else
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return (fs::path(state) / "qmx" / "upgrade").string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    throw EInOutError("Neither XDG_STATE_HOME nor HOME names a folder for the update state", ENOENT);
  return (fs::path(home) / ".local" / "state" / "qmx" / "upgrade").string();
#endif
}

TUpdateState ReadUpdateState(const std::string& FileName) {
  TUpdateState state;
  std::string text;
  try {
    TUpgradeFileStream file(PathFromUtf8(FileName), TUpgradeFileStream::ReadOnly);
    // A state is a few hundred bytes; more is not a state.
    text.resize(4096);
    text.resize(static_cast<size_t>(file.Read(text.data(), static_cast<int64_t>(text.size()))));
  } catch (const Exception&) {
    return state;  // missing or unreadable: a fresh state
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line without its end is not kept
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto value = [&](size_t Index, const char* Key, std::string& Value) {
    const std::string prefix = std::string(Key) + " ";
    if (Index >= lines.size() || lines[Index].rfind(prefix, 0) != 0) return false;
    Value = lines[Index].substr(prefix.size());
    return true;
  };
  std::string v;
  uint64_t serial = 0;
  if (!value(0, SerialKey, v) || !ParseUnsigned(v, serial)) return state;
  // The serial stands on its own: a damaged rest never lowers the bar it sets.
  state.AcceptedSerial = serial;
  TUpdateState full = state;
  auto rest = [&] {
    if (!value(1, "last-check", v) || !ParseTime(v, full.LastCheck)) return false;
    if (!value(2, "skipped-version", v) || !IsPlainWord(v)) return false;
    full.SkippedVersion = v;
    if (!value(3, "remind-after", v) || !ParseTime(v, full.RemindAfter)) return false;
    if (!value(4, "found-version", v) || !IsPlainWord(v)) return false;
    full.FoundVersion = v;
    if (!value(5, "found-bytes", v) || !ParseUnsigned(v, full.FoundBytes)) return false;
    return lines.size() == 7 && lines[6] == EndLine;
  };
  if (rest()) return full;
  return state;
}

void WriteUpdateState(const std::string& FileName, const TUpdateState& State) {
  if (!IsPlainWord(State.SkippedVersion) || !IsPlainWord(State.FoundVersion))
    throw EInOutError("A version of the update state holds a blank or a control character", EINVAL);
  std::string text;
  text += std::string(SerialKey) + " " + std::to_string(State.AcceptedSerial) + "\n";
  text += "last-check " + std::to_string(State.LastCheck < 0 ? 0 : State.LastCheck) + "\n";
  text += "skipped-version " + State.SkippedVersion + "\n";
  text += "remind-after " + std::to_string(State.RemindAfter < 0 ? 0 : State.RemindAfter) + "\n";
  text += "found-version " + State.FoundVersion + "\n";
  text += "found-bytes " + std::to_string(State.FoundBytes) + "\n";
  text += std::string(EndLine) + "\n";

  const fs::path target = PathFromUtf8(FileName);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    throw EInOutError(Format("Cannot make the folder %s: %s", Utf8FromPath(target.parent_path()), ec.message()),
                      ec.value());
    // A temporary name of this process: the background check and the window may write at once,
    // and the last whole file wins.
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const auto pid = static_cast<unsigned long>(getpid());
#endif
  fs::path temp = target;
  temp += PathFromUtf8("." + std::to_string(pid) + ".tmp");
  try {
    TUpgradeFileStream file(temp, TUpgradeFileStream::CreateNew);
    file.Write(text.data(), static_cast<int64_t>(text.size()));
    file.Flush();
  } catch (const Exception& e) {
    kx_upgrade_file::OsDelete(temp);
    throw EInOutError(e.Message(), static_cast<int32_t>(kx_upgrade_file::LastError()));
  }
  if (const uint32_t code = kx_upgrade_file::OsRename(temp, target, true)) {
    kx_upgrade_file::OsDelete(temp);
    throw EInOutError(Format("Cannot write %s: %s", FileName, SysErrorMessage(static_cast<int32_t>(code))),
                      static_cast<int32_t>(code));
  }
  kx_upgrade_file::SyncFolder(target.parent_path());
}

}  // namespace qmx
