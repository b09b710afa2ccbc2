// KX_UpgradeSwitch: the switch of an installation folder to the new version and its roll-back,
// driven by the folder's journal alone, and the finishing of a switch that a stopped run left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileNames.h"
#include "KX_UpgradeJournal.h"
#include "KX_UpgradeProgress.h"
#include "KX_UpgradeReader.h"

namespace qmx::kx_upgrade {

// The callbacks of a run; those of FinishPending are only a log.
struct THooks {
  std::function<void(const std::string&)> OnLog;
  std::function<bool()> OnCancel;
  std::function<void(bool)> OnSwitch;
  std::function<bool(const std::string&, uint32_t)> OnFileHeld;
  std::function<void(int)> OnSwitchStep;
  std::function<void(const TUpgradeProgress&)> OnProgress;
};

// A step of the switch or of its roll-back that failed: the file, the reason, the system's code.
struct TStepFailure {
  std::string File, Reason;
  uint32_t Code = 0;
};

std::string ReasonOf(uint32_t Code);

// The switch announced for as long as it lives: OnSwitch(true) at its start, OnSwitch(false) at
// its end, so that a window forbids cancelling and ending the session in between.
class TSwitchAnnounced {
 public:
  explicit TSwitchAnnounced(THooks& Hooks) : FHooks(Hooks) {
    if (FHooks.OnSwitch) FHooks.OnSwitch(true);
  }
  ~TSwitchAnnounced() {
    if (FHooks.OnSwitch) FHooks.OnSwitch(false);
  }
  TSwitchAnnounced(const TSwitchAnnounced&) = delete;
  TSwitchAnnounced& operator=(const TSwitchAnnounced&) = delete;

 private:
  THooks& FHooks;
};

// The switch of one installation folder, driven by its journal alone.
class TSwitcher {
 public:
  TSwitcher(const std::filesystem::path& Root, THooks& Hooks) : FRoot(Root), FHooks(Hooks) {}

  THooks& Hooks() const { return FHooks; }
  void Log(const std::string& Line) const {
    if (FHooks.OnLog) FHooks.OnLog(Line);
  }
  void Step() {
    if (FHooks.OnSwitchStep) FHooks.OnSwitchStep(++FStep);
  }

  // Runs Attempt, waiting while another program holds File (about ten seconds, then as long as
  // OnFileHeld answers true). Returns 0 or the system's error code.
  uint32_t Held(const std::string& File, const std::function<uint32_t()>& Attempt) const;

  std::filesystem::path At(const std::string& Name) const { return FRoot / PathFromUtf8(Name); }

  // The folder's journal: the result of reading it, or nothing when the folder has none. A
  // journal cut short while written (QMXUPGRD.JNT alone) is removed with the work files: the
  // switch never began.
  std::optional<TJournalRead> ReadJournal();

  // Writes the journal through its work name, so that QMXUPGRD.JNL is always whole.
  uint32_t WriteJournal(const TJournal& J);

  // Whether every new file is built and in place, as its work file or at its name. A file that
  // is there but cannot be read decides nothing: EUpgrade names it, and the journal stays.
  bool NewFilesComplete(const TJournal& J);

  // Finishes the switch that J describes, in its direction; a forward step that fails turns it
  // back. Throws EUpgrade (RolledBack after a roll-back) when the new version was not reached.
  void Run(TJournal& J);

  // Deletes what earlier runs could not: old files no longer needed (QMXUPGRD.<n>.del). Those
  // still held stay for the next run.
  void DeleteLeftOvers() const;

  // The numbered work files at the folder's top.
  std::vector<std::string> WorkFiles() const;

  int64_t FDone = 0, FTotal = 0;
  void Report(const std::string& File) {
    if (FHooks.OnProgress) FHooks.OnProgress(TUpgradeProgress{FDone, FTotal, File});
  }

 private:
  uint32_t Move(const std::string& From, const std::string& To);
  // Makes the folders on the way to Name that are missing, from the top down.
  uint32_t MakeFolders(const std::string& Name);
  // Whether File (a name at the folder's top or an entry's name) holds the entry's new file: 0
  // with Built set, or the code of a file that is there but cannot be read (after the waits
  // for a held file). A file that is not there is not built.
  uint32_t HoldsNewFile(const TJournalEntry& e, const std::string& File, bool& Built) const;
  std::optional<TStepFailure> Forward(const TJournal& J);
  std::optional<TStepFailure> IsMovedIn(const TJournalEntry& e, bool OldAside, bool& MovedIn) const;
  std::optional<TStepFailure> Back(const TJournal& J);
  // Rolls back after the forward step Failed failed, whether or not the journal could be
  // rewritten as back: a run that finishes a stop of this roll-back decides its direction by
  // the new files, which the roll-back takes away before it removes the journal.
  [[noreturn]] void RollBack(TJournal& J, const TStepFailure& Failed);
  // Deletes a work file that the switch made or set aside; one that cannot be deleted (a running
  // program's image) moves to QMXUPGRD.<n>.del for a later run. 0 or the deletion's code.
  uint32_t DeleteWorkFile(const std::string& Name);
  void Clean(const TJournal& J);
  std::optional<TStepFailure> RemoveJournal();
  // Every folder whose names changed since the last call is committed to the disk.
  void Touch(const std::filesystem::path& Folder) { FTouched.insert(Folder); }
  void SyncTouched();

  std::filesystem::path FRoot;
  THooks& FHooks;
  int FStep = 0;
  std::set<std::filesystem::path> FTouched;
};

// Finishes what the folder's journal describes (the lock is held). Package: the package of the
// run that asks, which also finishes an earlier build's journal of that same package. Returns
// whether there was a journal.
bool FinishJournal(TSwitcher& Switcher, const std::string& FolderUtf8, const TUpgradePackage* Package,
                   const std::filesystem::path& Root);

}  // namespace qmx::kx_upgrade
