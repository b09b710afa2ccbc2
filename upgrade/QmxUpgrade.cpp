// Program QmxUpgrade: the user's side of an upgrade. It upgrades the QMX installation in its own
// folder with a signed upgrade package.
//
//   QmxUpgrade.exe [/quiet | /passive] [/log FILE] [PACKAGE | /check | /update] [/feed URL]
//   QmxUpgrade.exe /background PID [/feed URL] [/log FILE]
//
// With a package (also what dropping the package on the program gives) the window shows it and
// waits for Upgrade; without one it offers Choose package (and a package dropped on the window),
// and Check for updates where a feed is known, after finishing a switch that a stopped run left in
// the folder. /check only reads the feed and says whether an update is available; /update reads
// it, downloads the update and applies it. The feed is the build's own unless /feed names another
// one; its signature is checked either way. /passive shows the progress only and asks nothing;
// /quiet shows nothing. /log appends every step to FILE (UTF-8). /background is the loader's: it
// checks without a window and, only when there is something to offer, waits until the loader
// (process PID) has ended and offers the update; its log is kept beside the user's update state.
// The exit codes are those of TUpgradeExitCode (UpgradeOptions.h), listed in the README and
// INSTALL.txt.
#include "Forms.h"

#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "KX_Fetch.h"
#include "KX_Path.h"
#include "KX_UpdateState.h"
#include "QmxUpgradeFeed.h"
#include "QmxVersion.h"
#include "ResStrings.h"
#include "UpgradeForm.h"
#include "UpgradeOptions.h"
#include "UpgradeSystem.h"

namespace {

// A name given on the command line in full (the window and the log show it, and the current
// directory means nothing to the user). The command line is read in UTF-16: a name outside the
// ANSI code page reaches the file itself.
std::wstring FullName(const std::wstring& name) {
  if (name.empty()) return name;
  const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return name;
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return name;
  full.resize(got);
  return full;
}

std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

// The background run's own log, beside the state file: started afresh once it has grown past
// 256 KiB, so that a check a day never fills the disk.
std::wstring BackgroundLogOf(const std::string& StateFileUtf8) {
  const std::wstring name = qmx::WideOf(StateFileUtf8 + ".log");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
      (data.nFileSizeHigh != 0 || data.nFileSizeLow > 256 * 1024))
    DeleteFileW(name.c_str());
  return name;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace qmx;
  TUpgradeOptions options = ParseUpgradeArguments(Arguments());
  // The installation is the folder this program was shipped into, beside the loader.
  const std::string folder = Utf8Of(GetAppFolderW());
  // The user's update states, and this installation's; empty when Windows names no place for them.
  std::string stateFolder, stateFile;
  try {
    stateFolder = DefaultUpdateStateFolder();
    stateFile = UpdateStateFile(stateFolder, folder);
  } catch (const std::exception&) {
    stateFolder.clear();
  }
  // The feed: /feed, or the build's own. A path is taken in full, as a package's is.
  std::string feed = keys::UpgradeFeedAddress;
  if (!options.Feed.empty())
    feed = IsWebAddress(Utf8Of(options.Feed)) ? Utf8Of(options.Feed) : Utf8Of(FullName(options.Feed));
  TUpgradeLog log;
  if (options.LogFile.empty() && options.Action == TUpgradeAction::Background && options.Error.empty() &&
      !stateFile.empty()) {
    try {
      SHCreateDirectoryExW(nullptr, WideOf(stateFolder).c_str(), nullptr);
      log.Open(BackgroundLogOf(stateFile));
    } catch (const Exception&) {
      // Nobody reads a background run's outcome but its log: without one it runs all the same.
    }
  }
  if (!options.LogFile.empty()) {
    options.LogFile = FullName(options.LogFile);
    try {
      log.Open(options.LogFile);
    } catch (const Exception& e) {
      if (options.Error.empty())
        options.Error =
            Format(LoadResString(TResString::SUpgradeCannotLog), Utf8Of(options.LogFile), Trim(e.Message()));
    }
  }
  log.Line(std::string("QMX Upgrade ") + QMX_VERSION_STRING + " started: " + Utf8Of(GetCommandLineW()));
  if (!options.Error.empty()) {
    // Nothing is done. /quiet shows no box: the log (when one could be opened) says why.
    const std::string text = Format(LoadResString(TResString::SUpgradeBadCommandLine), options.Error);
    log.Line(Format("Result: exit code %d (%s): %s", static_cast<int>(ueBadCommandLine), ExitCodeName(ueBadCommandLine),
                    options.Error));
    if (options.Mode != TUpgradeMode::Quiet && options.Action != TUpgradeAction::Background)
      MessageBoxW(nullptr, WideOf(text).c_str(), WideOf(LoadResString(TResString::SUpgradeTitle)).c_str(),
                  MB_OK | MB_ICONERROR);
    return ueBadCommandLine;
  }
  options.Package = FullName(options.Package);
  // One background run per installation and user: a second one (QMX started again while the
  // first waits to offer) leaves the offer to the first.
  HANDLE background = nullptr;
  if (options.Action == TUpgradeAction::Background && !stateFile.empty()) {
    const size_t slash = stateFile.find_last_of("\\/");
    background =
        CreateMutexW(nullptr, TRUE, (L"Local\\QmxUpgradeBackground-" + WideOf(stateFile.substr(slash + 1))).c_str());
    if (background != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      log.Line("Another background run of this installation is under way: nothing to do");
      CloseHandle(background);
      return ueCancelled;
    }
  }
  int code = ueCancelled;
  try {
    Application->Initialize();
    Application->SetTitle(LoadResString(TResString::SUpgradeTitle));
    Application->CreateForm(UpgradeForm);
    UpgradeForm->Start(options, folder, log, feed, stateFolder);
    Application->Run();
    code = UpgradeForm->ExitCode();
  } catch (const std::exception& e) {
    // Only what the window's own handlers do not take ends up here (a form definition that
    // cannot be read, for one): say so instead of vanishing without a word.
    log.Line(std::string("Result: exit code 1 (failed): ") + e.what());
    if (options.Mode != TUpgradeMode::Quiet && options.Action != TUpgradeAction::Background)
      MessageBoxA(nullptr, e.what(), "QMX Upgrade", MB_OK | MB_ICONERROR);
    return ueFailed;
  }
  Application->DestroyComponents();
  return code;
}
