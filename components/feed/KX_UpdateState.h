// KX_UpdateState: what one installation has learned from its feed, kept for the user who runs
// the check (a standard user's run can write it, and an upgrade never replaces it): the highest
// serial of a feed whose signature was checked (a lower one is a rolled-back feed), when the last
// check ran, the version the user chose to skip, and until when the user asked to be reminded
// later. One small text file for each installation, written whole through a temporary file and a
// rename; a damaged or missing file reads as a fresh state, except that the serial it held may
// not be read back, so the writer keeps it in the first line.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

struct TUpdateState {
  uint64_t AcceptedSerial = 0;  // the highest serial of a feed whose signature was checked
  int64_t LastCheck = 0;        // seconds since 1970-01-01 UTC; 0: never
  std::string SkippedVersion;   // "Skip this version": no offer of this version (a newer one is offered)
  int64_t RemindAfter = 0;      // "Remind me later": no offer before this time
  // What the last check found, for the program that offers it later: the newest version and the
  // bytes to download; empty when none.
  std::string FoundVersion;
  uint64_t FoundBytes = 0;
};

// The state file of the installation in InstallDir, in StateFolder: a name made from the
// SHA-256 of the installation's full path (folded to lower case on Windows), so two installations
// keep states of their own.
std::string UpdateStateFile(const std::string& StateFolder, const std::string& InstallDir);

// The folder where the downloads for the installation in InstallDir lie until they are applied:
// beside its state file, named like it ("<key>.download").
std::string UpdateWorkFolder(const std::string& StateFolder, const std::string& InstallDir);

// This user's folder for the states: %LOCALAPPDATA%\QMX\Upgrade on Windows (the known folder,
// which a standard user can write and no upgrade of the installation touches);
// $XDG_STATE_HOME/qmx/upgrade elsewhere, or ~/.local/state/qmx/upgrade. Throws EInOutError when
// the system names none.
std::string DefaultUpdateStateFolder();

// Reads the state; a missing file is a fresh state. A damaged file reads as a fresh state too,
// but keeps any serial it can read (a damaged state never lowers the rollback bar it held).
TUpdateState ReadUpdateState(const std::string& FileName);
// Writes the state whole (temporary file, flushed, renamed onto the name); makes the folder.
// Throws EInOutError with the system's reason.
void WriteUpdateState(const std::string& FileName, const TUpdateState& State);

}  // namespace qmx
