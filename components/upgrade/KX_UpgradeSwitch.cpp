#include "KX_UpgradeSwitch.h"

#include <algorithm>
#include <cerrno>

#include "FileNames.h"
#include "KX_FolderLock.h"
#include "KX_UpgradeFile.h"
#include "ResStrings.h"
#include "SysUtils.h"

namespace qmx::kx_upgrade {

namespace fs = std::filesystem;
using namespace kx_upgrade_file;

namespace {

// About ten seconds of waiting for a file that another program holds, as the loader waits.
constexpr unsigned HeldRetryMs = 10000;

// The code given for a file that opens but whose reading fails: the system's "I/O error".
#ifdef _WIN32
constexpr uint32_t UnreadableCode = 30;  // ERROR_READ_FAULT
#else
constexpr uint32_t UnreadableCode = EIO;
#endif

}  // namespace

std::string ReasonOf(uint32_t Code) { return SysErrorMessage(static_cast<int32_t>(Code)); }

uint32_t TSwitcher::Held(const std::string& File, const std::function<uint32_t()>& Attempt) const {
  for (;;) {
    const uint32_t code = RetryWhileHeld(Attempt, HeldRetryMs);
    if (code == 0 || !IsFileHeldError(code)) return code;
    Log(Format(LoadResString(TResString::SUpgradeLogHeld), File, code));
    if (!FHooks.OnFileHeld || !FHooks.OnFileHeld(File, code)) return code;
  }
}

std::optional<TJournalRead> TSwitcher::ReadJournal() {
  const fs::path journal = FRoot / UpgradeJournalName, work = FRoot / JournalWorkName;
  if (Exists(work)) {
    if (const uint32_t code = Held(JournalWorkName, [&] { return OsDelete(work); }))
      throw EUpgrade(
          Format(LoadResString(TResString::SUpgradeCannotCheck), std::string(JournalWorkName), ReasonOf(code)),
          TUpgradeFailure::Failed, code);
  }
  if (!Exists(journal)) return std::nullopt;
  std::vector<uint8_t> bytes;
  try {
    TUpgradeFileStream file(journal, TUpgradeFileStream::ReadOnly);
    const int64_t size = file.Size();
    if (size < 0 || size > (256 << 20)) return TJournalRead{};
    bytes.resize(static_cast<size_t>(size));
    if (file.Read(bytes.data(), size) != size) return TJournalRead{};
  } catch (const Exception& x) {
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeCannotCheck), std::string(UpgradeJournalName), x.Message()));
  }
  return ParseJournal(bytes);
}

uint32_t TSwitcher::WriteJournal(const TJournal& J) {
  const fs::path journal = FRoot / UpgradeJournalName, work = FRoot / JournalWorkName;
  try {
    const std::vector<uint8_t> bytes = JournalBytes(J);
    TUpgradeFileStream file(work, TUpgradeFileStream::CreateNew);
    file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    file.Flush();
  } catch (const Exception&) {
    const uint32_t code = LastError();
    OsDelete(work);
    return code != 0 ? code : 5;
  }
  const uint32_t code = Held(UpgradeJournalName, [&] { return OsRename(work, journal, true); });
  if (code != 0) {
    OsDelete(work);
    return code;
  }
  // The journal's new state and every step before it reach the disk before the next step.
  Touch(FRoot);
  SyncTouched();
  Log(Format(LoadResString(TResString::SUpgradeLogJournal),
             LoadResString(J.State == TJournalState::Forward ? TResString::SUpgradeLogForward
                           : J.State == TJournalState::Back  ? TResString::SUpgradeLogBack
                                                             : TResString::SUpgradeLogDone)));
  Step();
  return 0;
}

void TSwitcher::SyncTouched() {
  for (const fs::path& folder : FTouched) SyncFolder(folder);
  FTouched.clear();
}

uint32_t TSwitcher::HoldsNewFile(const TJournalEntry& e, const std::string& File, bool& Built) const {
  Built = false;
  const fs::path path = At(File);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return 0;
  if (ec) return static_cast<uint32_t>(ec.value());
  // A folder or any other thing in the file's way is not the new file.
  if (status.type() != fs::file_type::regular) return 0;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return static_cast<uint32_t>(ec.value());
  if (size != e.NewSize) return 0;
  // Opened as a held file is: a scanner that holds it for a moment decides nothing.
  if (const uint32_t code = Held(File, [&] { return OsCanRead(path); })) return IsNotFoundError(code) ? 0 : code;
  try {
    TUpgradeFileStream in(path, TUpgradeFileStream::ReadOnly);
    Built = DigestOfFile(in).Hash == e.NewHash;
  } catch (const Exception&) {
    const uint32_t code = OsCanRead(path);
    if (IsNotFoundError(code)) return 0;
    return code != 0 ? code : UnreadableCode;
  }
  return 0;
}

bool TSwitcher::NewFilesComplete(const TJournal& J) {
  for (size_t i = 0; i < J.Entries.size(); ++i) {
    const TJournalEntry& e = J.Entries[i];
    if (!e.HasNew()) continue;
    const std::string file = Exists(At(NewWorkName(i))) ? NewWorkName(i) : e.Name;
    bool built = false;
    if (const uint32_t code = HoldsNewFile(e, file, built))
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeCannotReadNew), file, ReasonOf(code)),
                     TUpgradeFailure::Failed, code);
    if (!built) return false;
  }
  return true;
}

void TSwitcher::Run(TJournal& J) {
  if (J.State == TJournalState::Forward) {
    if (const std::optional<TStepFailure> failed = Forward(J)) RollBack(J, *failed);
    J.State = TJournalState::Done;
    // A journal that cannot say "done" fails the switch as any step does.
    if (const uint32_t code = WriteJournal(J)) RollBack(J, TStepFailure{UpgradeJournalName, ReasonOf(code), code});
  }
  if (J.State == TJournalState::Back) {
    if (const std::optional<TStepFailure> back = Back(J))
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeSwitchStopped), back->File, back->Reason),
                     TUpgradeFailure::Failed, back->Code);
    Log(LoadResString(TResString::SUpgradeLogRolledBack));
    return;
  }
  Clean(J);
  Log(LoadResString(TResString::SUpgradeLogDone));
}

void TSwitcher::RollBack(TJournal& J, const TStepFailure& Failed) {
  Log(Format(LoadResString(TResString::SUpgradeLogFailed), Failed.File + ": " + Failed.Reason, Failed.Code));
  J.State = TJournalState::Back;
  // The journal still says forward when it cannot be rewritten (a full disk, a scanner that
  // holds the folder): the roll-back goes on all the same. A run that finishes it after a stop
  // goes forward while every new file is still whole, back once one of them is deleted.
  if (const uint32_t code = WriteJournal(J))
    Log(Format(LoadResString(TResString::SUpgradeLogFailed), std::string(UpgradeJournalName) + ": " + ReasonOf(code),
               code));
  if (const std::optional<TStepFailure> back = Back(J))
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeRollBackStopped), Failed.File, Failed.Reason, back->File,
                          back->Reason),
                   TUpgradeFailure::Failed, back->Code);
  Log(LoadResString(TResString::SUpgradeLogRolledBack));
  throw EUpgrade(Format(LoadResString(TResString::SUpgradeRolledBack), Failed.File, Failed.Reason),
                 TUpgradeFailure::RolledBack, Failed.Code);
}

void TSwitcher::DeleteLeftOvers() const {
  for (const std::string& name : WorkFiles())
    if (WorkNameKind(name) == "del" && OsDelete(FRoot / PathFromUtf8(name)) == 0)
      Log(Format(LoadResString(TResString::SUpgradeLogDeleted), name));
}

std::vector<std::string> TSwitcher::WorkFiles() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(FRoot, ec)) {
    try {
      const std::string name = Utf8FromPath(entry.path().filename());
      if (!WorkNameKind(name).empty()) names.push_back(name);
    } catch (const EFileNameError&) {
      // a name with no UTF-8 form is none of ours
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t TSwitcher::Move(const std::string& From, const std::string& To) {
  const fs::path from = At(From), to = At(To);
  const uint32_t code = Held(From, [&] { return OsRename(from, to, false); });
  if (code == 0) {
    Touch(from.parent_path());
    Touch(to.parent_path());
    Log(Format(LoadResString(TResString::SUpgradeLogMoved), From, To));
    Step();
  }
  return code;
}

uint32_t TSwitcher::MakeFolders(const std::string& Name) {
  std::vector<fs::path> missing;
  for (fs::path p = At(Name).parent_path(); p != FRoot && p.has_relative_path(); p = p.parent_path())
    if (!Exists(p)) missing.push_back(p);
  for (size_t n = missing.size(); n-- > 0;) {
    if (const uint32_t code = OsMakeFolder(missing[n]); code != 0 && !Exists(missing[n])) return code;
    Touch(missing[n].parent_path());
  }
  return 0;
}

// Each entry's state is told by which of its names exist, so every step can be taken again
// after the process ended anywhere:
//   changed: new work file, old file in place -> old set aside -> new moved in
//   added:   new work file -> its folders made -> moved in
//   removed: file in place -> set aside
std::optional<TStepFailure> TSwitcher::Forward(const TJournal& J) {
  for (size_t i = 0; i < J.Entries.size(); ++i) {
    const TJournalEntry& e = J.Entries[i];
    const std::string newWork = NewWorkName(i), oldWork = OldWorkName(i);
    Report(e.Name);
    if (e.HasOld() && !Exists(At(oldWork)) && (!e.HasNew() || Exists(At(newWork))) && Exists(At(e.Name)))
      if (const uint32_t code = Move(e.Name, oldWork)) return TStepFailure{e.Name, ReasonOf(code), code};
    if (e.HasNew() && Exists(At(newWork))) {
      if (const uint32_t code = MakeFolders(e.Name)) return TStepFailure{e.Name, ReasonOf(code), code};
      if (const uint32_t code = Move(newWork, e.Name)) return TStepFailure{e.Name, ReasonOf(code), code};
    }
  }
  SyncTouched();
  return std::nullopt;
}

// Whether the entry's name holds its new file, moved in by the switch. With the old file set
// aside nothing else can be there; for an added file the name is checked for the new file
// itself, since after its work file was deleted in a roll-back anything else found there (a
// folder or file that another program put in its way) is none of the upgrade's. A file there
// that cannot be read fails the step: it may be the new file.
std::optional<TStepFailure> TSwitcher::IsMovedIn(const TJournalEntry& e, bool OldAside, bool& MovedIn) const {
  if (e.HasOld()) {
    MovedIn = OldAside && Exists(At(e.Name));
    return std::nullopt;
  }
  if (const uint32_t code = HoldsNewFile(e, e.Name, MovedIn)) return TStepFailure{e.Name, ReasonOf(code), code};
  return std::nullopt;
}

// The same states walked back: the new file returns to its work name, the old one to its name
// with its attributes, then the work files and the folders that the upgrade made go. A work
// file that can be neither deleted nor set aside is left for the next run, which deletes it (no
// journal names it then): the old version is back all the same.
std::optional<TStepFailure> TSwitcher::Back(const TJournal& J) {
  for (size_t n = J.Entries.size(); n-- > 0;) {
    const TJournalEntry& e = J.Entries[n];
    const std::string newWork = NewWorkName(n), oldWork = OldWorkName(n);
    Report(e.Name);
    if (e.HasNew() && !Exists(At(newWork))) {
      bool movedIn = false;
      if (std::optional<TStepFailure> failed = IsMovedIn(e, Exists(At(oldWork)), movedIn)) return failed;
      if (movedIn)
        if (const uint32_t code = Move(e.Name, newWork)) return TStepFailure{e.Name, ReasonOf(code), code};
    }
    if (e.HasOld() && Exists(At(oldWork)) && !Exists(At(e.Name))) {
      if (const uint32_t code = Move(oldWork, e.Name)) return TStepFailure{e.Name, ReasonOf(code), code};
      OsRestoreAttributes(At(e.Name), e.OldAttributes);
    }
  }
  SyncTouched();
  for (size_t i = 0; i < J.Entries.size(); ++i) {
    const std::string newWork = NewWorkName(i);
    if (!Exists(At(newWork))) continue;
    if (const uint32_t code = DeleteWorkFile(newWork))
      Log(Format(LoadResString(TResString::SUpgradeLogLeftBehind), newWork, ReasonOf(code)));
  }
  for (size_t n = J.FoldersMade.size(); n-- > 0;) {
    std::error_code ec;
    const fs::path folder = At(J.FoldersMade[n]);
    if (!fs::is_directory(folder, ec) || !fs::is_empty(folder, ec) || ec) continue;
    if (OsRemoveFolder(folder) == 0) {
      Touch(folder.parent_path());
      Log(Format(LoadResString(TResString::SUpgradeLogFolderRemoved), J.FoldersMade[n]));
      Step();
    }
  }
  SyncTouched();
  return RemoveJournal();
}

uint32_t TSwitcher::DeleteWorkFile(const std::string& Name) {
  const uint32_t code = Held(Name, [&] { return OsDelete(At(Name)); });
  if (code == 0) {
    Touch(FRoot);
    Log(Format(LoadResString(TResString::SUpgradeLogDeleted), Name));
    Step();
    return 0;
  }
  size_t n = 0;
  while (Exists(At(DeleteLaterName(n)))) ++n;
  if (OsRename(At(Name), At(DeleteLaterName(n)), false) == 0) {
    Touch(FRoot);
    Log(Format(LoadResString(TResString::SUpgradeLogSetAside), Name, DeleteLaterName(n)));
    Step();
    return 0;
  }
  return code;
}

// After every new file is in place (the journal says Done): the old files that this switch set
// aside are no longer needed. One that cannot be deleted because it is a running program's
// image is renamed to QMXUPGRD.<n>.del for a later run; one that is held otherwise stays, and so
// does the journal, which the next run finishes. Only the entries that had an old file set
// theirs aside: any other QMXUPGRD.<n>.old is none of this switch's and stays.
void TSwitcher::Clean(const TJournal& J) {
  bool left = false;
  for (size_t i = 0; i < J.Entries.size(); ++i) {
    const std::string oldWork = OldWorkName(i);
    if (!J.Entries[i].HasOld() || !Exists(At(oldWork))) continue;
    if (const uint32_t code = DeleteWorkFile(oldWork)) {
      Log(Format(LoadResString(TResString::SUpgradeLogFailed),
                 Format(LoadResString(TResString::SUpgradeLeftOver), oldWork, ReasonOf(code)), code));
      left = true;
    }
  }
  for (const TJournalEntry& e : J.Entries) {
    if (e.HasNew()) continue;
    for (fs::path p = At(e.Name).parent_path(); p != FRoot && p.has_relative_path(); p = p.parent_path()) {
      std::error_code ec;
      if (!fs::is_directory(p, ec) || !fs::is_empty(p, ec) || ec) break;
      if (OsRemoveFolder(p) != 0) break;
      Touch(p.parent_path());
      Log(Format(LoadResString(TResString::SUpgradeLogFolderRemoved), Utf8FromPath(p.lexically_relative(FRoot))));
      Step();
    }
  }
  SyncTouched();
  if (!left) RemoveJournal();
  FDone = FTotal;
  Report(std::string());
}

std::optional<TStepFailure> TSwitcher::RemoveJournal() {
  const fs::path journal = FRoot / UpgradeJournalName;
  if (const uint32_t code = Held(UpgradeJournalName, [&] { return OsDelete(journal); }))
    return TStepFailure{UpgradeJournalName, ReasonOf(code), code};
  SyncFolder(FRoot);
  Log(Format(LoadResString(TResString::SUpgradeLogDeleted), std::string(UpgradeJournalName)));
  Step();
  return std::nullopt;
}

bool FinishJournal(TSwitcher& Switcher, const std::string& FolderUtf8, const TUpgradePackage* Package,
                   const fs::path& Root) {
  std::optional<TJournalRead> read;
  try {
    read = Switcher.ReadJournal();
  } catch (const EUpgrade&) {
    throw;
  } catch (const std::exception& x) {
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeCannotCheck), std::string(UpgradeJournalName), std::string(x.what())));
  }
  if (!read) {
    // No switch began: work files of a run that ended while it built its files go. An old file
    // set aside without a journal stays: it may be the last copy of a file.
    for (const std::string& name : Switcher.WorkFiles())
      if (WorkNameKind(name) == "new") OsDelete(Root / PathFromUtf8(name));
    Switcher.DeleteLeftOvers();
    return false;
  }
  TJournal journal;
  if (read->Kind == TJournalRead::Good) {
    journal = std::move(read->Journal);
  } else if (read->Kind == TJournalRead::Version1 && Package && read->PackageHash == Package->PackageHash()) {
    journal = JournalOf(*Package, Root);
  } else if (read->Kind == TJournalRead::Version1) {
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeOtherJournal), FolderUtf8));
  } else {
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeJournalDamaged), std::string(UpgradeJournalName)));
  }
  if (journal.State == TJournalState::Forward && !Switcher.NewFilesComplete(journal))
    journal.State = TJournalState::Back;
  Switcher.Log(Format(LoadResString(TResString::SUpgradeLogFinishing), journal.FromVersion, journal.ToVersion,
                      FolderUtf8,
                      LoadResString(journal.State == TJournalState::Back ? TResString::SUpgradeLogBack
                                                                         : TResString::SUpgradeLogForward)));
  {
    // Finishing a stopped switch is a switch: announced, so that a window forbids cancelling and
    // ending the session during it; a cancel asked before it begins stops the run unchanged.
    TSwitchAnnounced announced(Switcher.Hooks());
    if (Switcher.Hooks().OnCancel && Switcher.Hooks().OnCancel())
      throw EUpgrade(LoadResString(TResString::SUpgradeCancelled), TUpgradeFailure::Cancelled);
    Switcher.Run(journal);
  }
  Switcher.DeleteLeftOvers();
  return true;
}

}  // namespace qmx::kx_upgrade
