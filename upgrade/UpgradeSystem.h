// What QmxUpgrade asks of Windows beside the upgrade itself: its log file, which programs hold a
// file (the Restart Manager), and whether an elevated run would miss the users' VirtualStore copy
// of the folder.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace qmx {

// The /log file: UTF-8, appended, one line per step with the local time in front. Lines may come
// from the window's thread and from the upgrade's worker thread.
class TUpgradeLog {
 public:
  TUpgradeLog() = default;
  ~TUpgradeLog();
  TUpgradeLog(const TUpgradeLog&) = delete;
  TUpgradeLog& operator=(const TUpgradeLog&) = delete;

  // Opens (creates) the file for appending; throws Exception with the system's reason.
  void Open(const std::wstring& FileName);
  bool IsOpen() const { return FFile != INVALID_HANDLE_VALUE; }
  // Writes "YYYY-MM-DD hh:mm:ss.mmm  text" and a line end; text is UTF-8 and may hold line ends
  // of its own (each continued line is indented). Does nothing when no log is open.
  void Line(const std::string& TextUtf8);

 private:
  std::mutex FLock;
  HANDLE FFile = INVALID_HANDLE_VALUE;
};

// The programs that hold FileName open, as the Restart Manager names them ("QMX.EXE", "Windows
// Explorer"), UTF-8; empty when it cannot tell (or none holds the file). Nothing is ended.
std::vector<std::string> HoldersOf(const std::wstring& FileName);

// Whether this process runs elevated ("Run as administrator", or an administrator without UAC).
bool IsElevated();

// The VirtualStore copy of Folder that a standard user's programs see instead of Folder
// (%LOCALAPPDATA%\VirtualStore\<Folder without its drive>), when it exists; empty otherwise.
std::wstring VirtualStoreCopyOf(const std::wstring& Folder);

}  // namespace qmx
