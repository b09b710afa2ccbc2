// Program QmxUpgrade: the user's side of an upgrade. It upgrades the QMX installation in its own
// folder with a signed upgrade package.
//
//   QmxUpgrade.exe [/quiet | /passive] [/log FILE] [PACKAGE]
//
// With a package (also what dropping the package on the program gives) the window shows it and
// waits for Upgrade; without one it offers Choose package (and a package dropped on the window),
// after finishing a switch that a stopped run left in the folder. /passive shows the progress
// only and asks nothing; /quiet shows nothing. /log appends every step to FILE (UTF-8). The exit
// codes are those of TUpgradeExitCode (UpgradeOptions.h), listed in the README and INSTALL.txt.
#include "Forms.h"

#include <shellapi.h>

#include <string>
#include <vector>

#include "KX_Path.h"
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

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace qmx;
  TUpgradeOptions options = ParseUpgradeArguments(Arguments());
  TUpgradeLog log;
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
    if (options.Mode != TUpgradeMode::Quiet)
      MessageBoxW(nullptr, WideOf(text).c_str(), WideOf(LoadResString(TResString::SUpgradeTitle)).c_str(),
                  MB_OK | MB_ICONERROR);
    return ueBadCommandLine;
  }
  options.Package = FullName(options.Package);
  int code = ueCancelled;
  try {
    // The installation is the folder this program was shipped into, beside the loader.
    const std::string folder = Utf8Of(GetAppFolderW());
    Application->Initialize();
    Application->SetTitle(LoadResString(TResString::SUpgradeTitle));
    Application->CreateForm(UpgradeForm);
    UpgradeForm->Start(options, folder, log);
    Application->Run();
    code = UpgradeForm->ExitCode();
  } catch (const std::exception& e) {
    // Only what the window's own handlers do not take ends up here (a form definition that
    // cannot be read, for one): say so instead of vanishing without a word.
    log.Line(std::string("Result: exit code 1 (failed): ") + e.what());
    if (options.Mode != TUpgradeMode::Quiet) MessageBoxA(nullptr, e.what(), "QMX Upgrade", MB_OK | MB_ICONERROR);
    return ueFailed;
  }
  Application->DestroyComponents();
  return code;
}
