/*
 * Turns the command line into a TUpgradeOptions record, and turns engine failures into exit codes
 * and the exit codes into log texts. Parsing makes one pass over the arguments, noting which
 * switches were given and storing their values, and tests combinations only afterwards, so the
 * order of the switches does not decide whether they conflict. Errors are collected in the record,
 * not thrown, and Mode and Action are filled in even then. A caller therefore has to look at Error
 * before acting on the rest.
 */
#include "UpgradeOptions.h"

#include <windows.h>

#include <utility>

#include "ResStrings.h"
#include "SysUtils.h"
#include "UpgradeSystem.h"

namespace qmx {

namespace {

// A lone "/" or "-" is no switch and passes as a package name. A package path that starts with "/"
// is taken for a switch.
bool IsSwitch(const std::wstring& a) { return a.size() > 1 && (a[0] == L'/' || a[0] == L'-'); }

// Skips the first character unseen, so call it only once IsSwitch has accepted the argument.
bool SameSwitch(const std::wstring& a, const wchar_t* name) { return _wcsicmp(a.c_str() + 1, name) == 0; }

}  // namespace

// Failed leaves the switch and shares the last return with values outside the enumeration, so an
// unmapped reason still yields a failure code.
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

// The texts are string literals: they stay valid for the whole run and must not be freed.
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
    case ueNoUpdate:
      return "no update";
    case ueFeedUnreachable:
      return "the feed cannot be reached";
    case ueFeedRefused:
      return "refused: the feed";
    case ueDownloadFailed:
      return "the download failed";
  }
  return "unknown";
}

TUpgradeOptions ParseUpgradeArguments(const std::vector<std::wstring>& Args) {
  TUpgradeOptions o;
  bool quiet = false, passive = false, log = false, feed = false, check = false, update = false, background = false;
  const auto refuse = [&o](std::string text) {
    // The first fault is reported; the rest is still read, so that /quiet and /log hold.
    if (o.Error.empty()) o.Error = std::move(text);
  };
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::wstring& a = Args[i];
    if (IsSwitch(a)) {
      // The chain below only selects a flag and, for switches that take a value, its destination;
      // the shared code after it does the checking and storing. A null seen afterwards means that
      // no name matched.
      bool* seen = nullptr;
      std::wstring* value = nullptr;
      std::wstring pid;
      TResString needsValue = TResString::SUpgradeLogNeedsFile;
      if (SameSwitch(a, L"quiet") || SameSwitch(a, L"q")) {
        seen = &quiet;
      } else if (SameSwitch(a, L"passive")) {
        seen = &passive;
      } else if (SameSwitch(a, L"log")) {
        seen = &log;
        value = &o.LogFile;
      } else if (SameSwitch(a, L"feed")) {
        seen = &feed;
        value = &o.Feed;
        needsValue = TResString::SUpgradeFeedNeedsAddress;
      } else if (SameSwitch(a, L"check")) {
        seen = &check;
      } else if (SameSwitch(a, L"update")) {
        seen = &update;
      } else if (SameSwitch(a, L"background")) {
        seen = &background;
        // The text goes to a local first because it must be checked as a number before
        // LoaderProcess is set.
        value = &pid;
        needsValue = TResString::SUpgradeBackgroundNeedsProcess;
      }
      if (seen == nullptr) {
        refuse(Format(LoadResString(TResString::SUpgradeUnknownSwitch), Utf8Of(a)));
        continue;
      }
      if (*seen) {
        refuse(Format(LoadResString(TResString::SUpgradeSwitchTwice), Utf8Of(a)));
        // Steps over the repeated switch's value, which would otherwise be read as a package: in
        // "/log a.txt /log b.txt", b.txt is skipped and LogFile stays a.txt.
        if (value != nullptr && i + 1 < Args.size() && !IsSwitch(Args[i + 1])) ++i;
        continue;
      }
      *seen = true;
      if (value == nullptr) continue;
      // A following switch is not consumed as the value: "/log /quiet" reports the missing file,
      // and the next round still reads /quiet.
      if (i + 1 >= Args.size() || Args[i + 1].empty() || IsSwitch(Args[i + 1])) {
        refuse(LoadResString(needsValue));
        continue;
      }
      *value = Args[++i];
      if (seen == &background) {
        // A process id in decimal; 0 is no process.
        uint64_t id = 0;
        // Ten digits are enough for the largest 32-bit id, 4294967295, and keep the 64-bit sum
        // from overflowing. 4294967296 also has ten digits, so the range test after the loop is
        // what rejects it.
        bool good = pid.size() <= 10;
        for (const wchar_t c : pid) {
          if (c < L'0' || c > L'9') good = false;
          if (good) id = id * 10 + static_cast<uint64_t>(c - L'0');
        }
        if (!good || id == 0 || id > 0xFFFFFFFFu)
          refuse(Format(LoadResString(TResString::SUpgradeBackgroundNeedsProcess)));
        else
          o.LoaderProcess = static_cast<uint32_t>(id);
      }
    } else if (!o.Package.empty()) {
      refuse(Format(LoadResString(TResString::SUpgradeTwoPackages), Utf8Of(o.Package), Utf8Of(a)));
    } else if (!a.empty()) {
      o.Package = a;
    }
  }
  if (quiet && passive) refuse(LoadResString(TResString::SUpgradeConflictingSwitches));
  // What the run does: one of a package, /check, /update, /background.
  const std::pair<bool, const char*> actions[] = {
      {!o.Package.empty(), "a package"}, {check, "/check"}, {update, "/update"}, {background, "/background"}};
  std::string first;
  // Pairs are named in the table's order, not the command line's: "/update /check" reports /check
  // with /update.
  for (const auto& [given, name] : actions) {
    if (!given) continue;
    if (first.empty())
      first = name;
    else
      refuse(Format(LoadResString(TResString::SUpgradeSwitchesExclude), first, name));
  }
  if (background && (quiet || passive))
    refuse(Format(LoadResString(TResString::SUpgradeSwitchesExclude), "/background", quiet ? "/quiet" : "/passive"));
  // /feed without any action is accepted; the run then has the Package action with an empty
  // Package.
  if (feed && !o.Package.empty())
    refuse(Format(LoadResString(TResString::SUpgradeSwitchesExclude), "/feed", "a package"));
  // Quiet wins when both switches were given, so a refused command line still has a definite mode.
  o.Mode = quiet ? TUpgradeMode::Quiet : passive ? TUpgradeMode::Passive : TUpgradeMode::Window;
  o.Action = check        ? TUpgradeAction::Check
             : update     ? TUpgradeAction::Update
             : background ? TUpgradeAction::Background
                          : TUpgradeAction::Package;
  return o;
}

}  // namespace qmx
