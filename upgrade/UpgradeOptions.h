// How QmxUpgrade was asked to run (its command line), and the exit codes that scripts rely on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KX_UpgradeFormat.h"

namespace qmx {

// The program's exit codes (README and INSTALL.txt carry the same table).
enum TUpgradeExitCode : int {
  ueUpgraded = 0,             // the folder holds the package's new version (or a stopped switch was finished)
  ueFailed = 1,               // a step failed before the switch; the installation is unchanged
  ueCancelled = 2,            // cancelled, or nothing tried (the window closed without a package)
  ueAlreadyUpgraded = 3,      // the folder already holds the package's new version; nothing changed
  ueNotPackage = 4,           // refused: not a package, damaged, or of a format this program cannot read
  ueSignature = 5,            // refused: unsigned, signed with another key, or changed after signing
  ueInstallationDiffers = 6,  // refused: a file of the installation is not the one the package was made from
  ueQmxRunning = 7,           // refused: QMX (or another upgrade) runs from the folder
  ueFileHeld = 8,             // refused: a file is held by another program
  ueRolledBack = 9,           // a step of the switch failed; the installation is back at the old version
  ueBadCommandLine = 10,      // unknown or conflicting switches; nothing was done
  ueElevated = 11,            // refused: run as administrator on a folder the users see through the VirtualStore
  ueUnfinished = 12,          // the switch stopped and could not be rolled back: run the same package again
  ueNoUpdate = 13,            // the feed offers nothing newer than the installed version; nothing changed
  ueFeedUnreachable = 14,     // the feed cannot be read (the log names the system's error); nothing changed
  ueFeedRefused = 15,         // the feed was refused: its signature, rolled back, expired, or not a feed
  ueDownloadFailed = 16,      // a package's download failed (cut, too long, size or SHA-256, server status)
};

// The exit code of a refusal or failure of the engine.
TUpgradeExitCode ExitCodeOf(TUpgradeFailure Reason);
// A short name of an exit code for the log ("upgraded", "refused: signature"...).
const char* ExitCodeName(TUpgradeExitCode Code);

enum class TUpgradeMode { Window, Passive, Quiet };

// What the run does: upgrade with a package (or, without one, offer to choose one or to check for
// updates), only check the feed (/check), check and upgrade from it (/update), or the loader's
// silent check (/background PID) that offers an update once the loader has ended.
enum class TUpgradeAction { Package, Check, Update, Background };

struct TUpgradeOptions {
  TUpgradeMode Mode = TUpgradeMode::Window;
  TUpgradeAction Action = TUpgradeAction::Package;
  std::wstring Package;        // as given (made absolute by the caller); empty when none
  std::wstring LogFile;        // empty when none
  std::wstring Feed;           // /feed: the feed's address or path in place of the built-in one; empty when none
  uint32_t LoaderProcess = 0;  // /background: the loader's process id
  std::string Error;           // non-empty: the command line is refused with this text (UTF-8)
};

// Reads the arguments after the program's name. Switches start with "/" or "-" and are told
// apart without regard to case, as with the Windows installer: /quiet (/q), /passive, /log FILE,
// /feed URL, /check, /update, /background PID. Anything else starting with "/" or "-" is an
// unknown switch; one further argument is the package. /check, /update, /background and a package
// exclude each other, as do /quiet and /passive; /background runs alone (with /feed and /log at
// most), and /feed belongs to a run that reads the feed (not to one with a package).
TUpgradeOptions ParseUpgradeArguments(const std::vector<std::wstring>& Args);

}  // namespace qmx
