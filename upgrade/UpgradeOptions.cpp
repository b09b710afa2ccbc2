#include "UpgradeOptions.h"

#include <windows.h>

#include "ResStrings.h"
#include "SysUtils.h"
#include "UpgradeSystem.h"

namespace qmx {

namespace {

bool IsSwitch(const std::wstring& a) { return a.size() > 1 && (a[0] == L'/' || a[0] == L'-'); }

bool SameSwitch(const std::wstring& a, const wchar_t* name) { return _wcsicmp(a.c_str() + 1, name) == 0; }

}  // namespace

TUpgradeExitCode ExitCodeOf(TUpgradeFailure Reason) {
  switch (Reason) {
    case TUpgradeFailure::NotPackage:
      return ueNotPackage;
    case TUpgradeFailure::Signature:
      return ueSignature;
    case TUpgradeFailure::InstallationDiffers:
      return ueInstallationDiffers;
    case TUpgradeFailure::QmxRunning:
      return ueQmxRunning;
    case TUpgradeFailure::FileHeld:
      return ueFileHeld;
    case TUpgradeFailure::Cancelled:
      return ueCancelled;
    case TUpgradeFailure::RolledBack:
      return ueRolledBack;
    case TUpgradeFailure::Failed:
      break;
  }
  return ueFailed;
}

const char* ExitCodeName(TUpgradeExitCode Code) {
  switch (Code) {
    case ueUpgraded:
      return "upgraded";
    case ueFailed:
      return "failed, the installation is unchanged";
    case ueCancelled:
      return "cancelled, the installation is unchanged";
    case ueAlreadyUpgraded:
      return "already at the new version";
    case ueNotPackage:
      return "refused: not a package";
    case ueSignature:
      return "refused: signature";
    case ueInstallationDiffers:
      return "refused: the installation differs";
    case ueQmxRunning:
      return "refused: QMX is running";
    case ueFileHeld:
      return "refused: a file is held";
    case ueRolledBack:
      return "failed and rolled back to the old version";
    case ueBadCommandLine:
      return "bad command line";
    case ueElevated:
      return "refused: run as administrator on a virtualised folder";
    case ueUnfinished:
      return "failed during the switch, unfinished";
  }
  return "unknown";
}

TUpgradeOptions ParseUpgradeArguments(const std::vector<std::wstring>& Args) {
  TUpgradeOptions o;
  bool quiet = false, passive = false, log = false;
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::wstring& a = Args[i];
    if (IsSwitch(a)) {
      bool* seen = nullptr;
      if (SameSwitch(a, L"quiet") || SameSwitch(a, L"q"))
        seen = &quiet;
      else if (SameSwitch(a, L"passive"))
        seen = &passive;
      else if (SameSwitch(a, L"log"))
        seen = &log;
      // The first fault is reported; the rest is still read, so that /quiet and /log hold.
      if (seen == nullptr) {
        if (o.Error.empty()) o.Error = Format(LoadResString(TResString::SUpgradeUnknownSwitch), Utf8Of(a));
        continue;
      }
      if (*seen) {
        if (o.Error.empty()) o.Error = Format(LoadResString(TResString::SUpgradeSwitchTwice), Utf8Of(a));
        if (seen == &log && i + 1 < Args.size() && !IsSwitch(Args[i + 1])) ++i;
        continue;
      }
      *seen = true;
      if (seen == &log) {
        if (i + 1 >= Args.size() || Args[i + 1].empty() || IsSwitch(Args[i + 1])) {
          if (o.Error.empty()) o.Error = LoadResString(TResString::SUpgradeLogNeedsFile);
          continue;
        }
        o.LogFile = Args[++i];
      }
    } else if (!o.Package.empty()) {
      if (o.Error.empty()) o.Error = Format(LoadResString(TResString::SUpgradeTwoPackages), Utf8Of(o.Package), Utf8Of(a));
    } else if (!a.empty()) {
      o.Package = a;
    }
  }
  if (o.Error.empty() && quiet && passive) o.Error = LoadResString(TResString::SUpgradeConflictingSwitches);
  o.Mode = quiet ? TUpgradeMode::Quiet : passive ? TUpgradeMode::Passive : TUpgradeMode::Window;
  return o;
}

}  // namespace qmx
