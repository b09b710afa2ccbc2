#include "UpgradeSystem.h"

#include <restartmanager.h>
#include <shlobj.h>

#include <cwchar>

#include "SysUtils.h"

namespace qmx {

TUpgradeLog::~TUpgradeLog() {
  if (FFile != INVALID_HANDLE_VALUE) CloseHandle(FFile);
}

void TUpgradeLog::Open(const std::wstring& FileName) {
  // Appending only: another run's lines, and a reader such as a deployment tool, are left alone.
  FFile = CreateFileW(FileName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (FFile == INVALID_HANDLE_VALUE) throw Exception(SysErrorMessage(GetLastError()));
}

void TUpgradeLog::Line(const std::string& TextUtf8) {
  if (FFile == INVALID_HANDLE_VALUE) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::string stamp = Format("%04u-%02u-%02u %02u:%02u:%02u.%03u  ", t.wYear, t.wMonth, t.wDay, t.wHour,
                                   t.wMinute, t.wSecond, t.wMilliseconds);
  std::string line = stamp;
  for (const char c : TextUtf8) {
    if (c == '\r') continue;
    if (c == '\n')
      line += "\r\n" + std::string(stamp.size(), ' ');
    else
      line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += "\r\n";
  std::lock_guard<std::mutex> hold(FLock);
  DWORD written = 0;
  WriteFile(FFile, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  // Each line reaches the disk before the next step: a run that is ended by force still leaves
  // what it did so far.
  FlushFileBuffers(FFile);
}

std::vector<std::string> HoldersOf(const std::wstring& FileName) {
  std::vector<std::string> names;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1]{};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return names;
  LPCWSTR files[] = {FileName.c_str()};
  if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    std::vector<RM_PROCESS_INFO> info;
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    DWORD result = ERROR_MORE_DATA;
    // The list can grow between the calls; a few rounds suffice.
    for (int round = 0; round < 4 && result == ERROR_MORE_DATA; ++round) {
      info.resize(needed);
      count = needed;
      result = RmGetList(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
    }
    if (result == ERROR_SUCCESS)
      for (UINT i = 0; i < count && i < info.size(); ++i) {
        const std::string name = Utf8Of(info[i].strAppName);
        if (!name.empty()) names.push_back(name);
      }
  }
  RmEndSession(session);
  return names;
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

std::wstring VirtualStoreCopyOf(const std::wstring& Folder) {
  // Only a folder on a drive is virtualised ("C:\Program Files (x86)\QMX"), not a share.
  if (Folder.size() < 3 || Folder[1] != L':' || (Folder[2] != L'\\' && Folder[2] != L'/')) return {};
  PWSTR local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return {};
  std::wstring copy = std::wstring(local) + L"\\VirtualStore" + Folder.substr(2);
  CoTaskMemFree(local);
  while (copy.size() > 1 && (copy.back() == L'\\' || copy.back() == L'/')) copy.pop_back();
  const DWORD attributes = GetFileAttributesW(copy.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return copy;
}

}  // namespace qmx
