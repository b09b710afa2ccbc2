#include "KX_Upgrade.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "KX_CipherStream.h"
#include "KX_Delta.h"
#include "KX_FolderLock.h"
#include "KX_Patch.h"
#include "KX_UpgradeFile.h"
#include "KX_UpgradeJournal.h"
#include "KX_UpgradeSwitch.h"
#include "QmxKeys.h"
#include "QmxUpgradeKey.h"
#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmx {

namespace fs = std::filesystem;
using namespace kx_upgrade;
using namespace kx_upgrade_file;

namespace {

kx_upgrade::TPublicKey BuiltInKey() {
  kx_upgrade::TPublicKey key;
  std::copy(std::begin(keys::UpgradePublicKey), std::end(keys::UpgradePublicKey), key.begin());
  return key;
}

// A stream that hashes and counts what passes through it on its way to a file. It takes at most
// Limit bytes (the entry's new size): a patch or delta that would rebuild more is refused before
// it fills the disk. OnWritten, when set, is called after each write (progress, cancel).
class THashingWriter : public TStream {
 public:
  THashingWriter(TStream& Out, uint64_t Limit, const std::string& File) : FOut(Out), FLimit(Limit), FFile(File) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (static_cast<uint64_t>(Count) > FLimit - FSize)
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeBuiltDiffers), FFile));
    FOut.WriteBuffer(Buffer, Count);
    FSha.Update(Buffer, static_cast<size_t>(Count));
    FSize += static_cast<uint64_t>(Count);
    if (OnWritten) OnWritten();
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (!(Origin == TSeekOrigin::soCurrent && Offset == 0)) throw EStreamError("The new file is written in order only");
    return static_cast<int64_t>(FSize);
  }
  TFileDigest Digest() { return {FSize, FSha.Final()}; }
  std::function<void()> OnWritten;

 private:
  TStream& FOut;
  uint64_t FLimit;
  std::string FFile;
  TKX_Sha256 FSha;
  uint64_t FSize = 0;
};

class TApplier {
 public:
  TApplier(const TUpgradePackage& Package, const fs::path& Root, TSwitcher& Switcher, THooks& Hooks)
      : FPackage(Package), FEntries(Package.Header().Entries), FRoot(Root), FSwitcher(Switcher), FHooks(Hooks) {}

  // Whether the installation is the version the package upgrades from; false when it is the
  // version it upgrades to already (a finished run of this package). Any other installation is
  // refused, naming the first file that differs.
  bool CheckInstallation();
  void Build();
  // Proves every final name before the journal is written: that each changed or removed file
  // can be moved aside and each new file put in its place (its missing folders made, which the
  // switch does), all on the installation's volume. Changes nothing.
  void Prove();
  // Makes the journal, writes it and switches; a failed step rolls back.
  void Switch();
  // Removes what the run made before its switch (the new work files).
  void Undo();
  void CheckCancel() const {
    if (FHooks.OnCancel && FHooks.OnCancel())
      throw EUpgrade(LoadResString(TResString::SUpgradeCancelled), TUpgradeFailure::Cancelled);
  }

 private:
  void Report(const std::string& File) { FSwitcher.Report(File); }
  // Waits while another program holds File; then refuses with FileHeld, nothing changed. Before
  // the switch a cancel (or the session's end) is honoured between the tries, not after them.
  void WaitHeld(const std::string& File, const std::function<uint32_t()>& Attempt) const {
    const uint32_t code = FSwitcher.Held(File, [&] {
      CheckCancel();
      return Attempt();
    });
    if (code != 0 && IsFileHeldError(code))
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeFileHeld), File, ReasonOf(code)),
                     TUpgradeFailure::FileHeld, code);
  }
  void WaitForReading([[maybe_unused]] const std::string& File, [[maybe_unused]] const fs::path& Path) const {
#ifdef _WIN32
    WaitHeld(File, [&]() -> uint32_t {
      const HANDLE h = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return LastError();
      CloseHandle(h);
      return 0;
    });
#endif
  }
  fs::path PathOf(const TUpgradeEntry& e) const { return FRoot / PathFromUtf8(e.Name); }
  bool IsUpgradedAlready() const;
  [[noreturn]] void CannotPlace(const std::string& File, uint32_t Code, const std::string& Reason = {}) const {
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeCannotPlace), File, Reason.empty() ? ReasonOf(Code) : Reason),
        TUpgradeFailure::Failed, Code);
  }

  const TUpgradePackage& FPackage;
  const std::vector<TUpgradeEntry>& FEntries;
  fs::path FRoot;
  TSwitcher& FSwitcher;
  THooks& FHooks;
  std::vector<std::string> FFoldersMade;
  int64_t& FDone = FSwitcher.FDone;
  int64_t& FTotal = FSwitcher.FTotal;
};

bool TApplier::IsUpgradedAlready() const {
  try {
    for (const TUpgradeEntry& e : FEntries) {
      const fs::path path = PathOf(e);
      if (!e.HasNew()) {
        if (Exists(path)) return false;
        continue;
      }
      std::error_code ec;
      if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != e.NewSize) return false;
      TUpgradeFileStream file(path, TUpgradeFileStream::ReadOnly);
      if (DigestOfFile(file).Hash != e.NewHash) return false;
    }
  } catch (const Exception&) {
    return false;
  }
  return true;
}

bool TApplier::CheckInstallation() {
  for (const TUpgradeEntry& e : FEntries) {
    if (e.HasOld()) FTotal += static_cast<int64_t>(e.OldSize);
    if (e.HasNew()) FTotal += static_cast<int64_t>(e.NewSize);
  }
  for (const TUpgradeEntry& e : FEntries) {
    CheckCancel();
    const fs::path path = PathOf(e);
    if (!e.HasOld()) {
      // A new file needs its name free, and every folder on its way a folder (or nothing yet).
      if (Exists(path)) {
        if (IsUpgradedAlready()) return false;
        throw EUpgrade(Format(LoadResString(TResString::SUpgradeFileExists), e.Name),
                       TUpgradeFailure::InstallationDiffers);
      }
      for (fs::path p = path.parent_path(); p != FRoot && p.has_relative_path(); p = p.parent_path()) {
        std::error_code ec;
        const auto type = fs::status(p, ec).type();
        if (type != fs::file_type::not_found && type != fs::file_type::directory)
          throw EUpgrade(
              Format(LoadResString(TResString::SUpgradeFileExists), Utf8FromPath(p.lexically_relative(FRoot))));
      }
      continue;
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      if (IsUpgradedAlready()) return false;
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeFileMissing), e.Name),
                     TUpgradeFailure::InstallationDiffers);
    }
    Report(e.Name);
    WaitForReading(e.Name, path);
    TFileDigest d;
    try {
      TUpgradeFileStream file(path, TUpgradeFileStream::ReadOnly);
      d = DigestOfFile(file);
    } catch (const Exception& x) {
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeCannotCheck), e.Name, x.Message()));
    }
    if (d.Size != e.OldSize || d.Hash != e.OldHash) {
      if (IsUpgradedAlready()) return false;
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeFileDiffers), e.Name),
                     TUpgradeFailure::InstallationDiffers);
    }
    FSwitcher.Log(Format(LoadResString(TResString::SUpgradeLogChecked), e.Name));
    FDone += static_cast<int64_t>(e.OldSize);
  }
  return true;
}

void TApplier::Build() {
  TUpgradePackage::TPayloadReader payload(FPackage);
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const TUpgradeEntry& e = FEntries[i];
    if (!e.HasNew()) continue;
    CheckCancel();
    Report(e.Name);
    const bool fromOld = e.Kind == TUpgradeEntryKind::Patched || e.Kind == TUpgradeEntryKind::Delta;
    if (fromOld) WaitForReading(e.Name, PathOf(e));
    TFileDigest built;
    try {
      TUpgradeEntryStream data(payload, e.DataLength);
      TUpgradeFileStream out(FRoot / NewWorkName(i), TUpgradeFileStream::CreateNew);
      THashingWriter writer(out, e.NewSize, e.Name);
      // A stored copy's data are plain: they are enciphered on their way to the work file, so that
      // its first byte written is enciphered already, and the hash checked is the enciphered file's.
      std::unique_ptr<TKX_EncipherStream> encipher;
      if (e.StoredCopy) encipher = std::make_unique<TKX_EncipherStream>(writer, keys::StoredCopyKey);
      TStream& sink = encipher ? static_cast<TStream&>(*encipher) : writer;
      const int64_t base = FDone;
      if (fromOld) {
        TUpgradeFileStream oldFile(PathOf(e), TUpgradeFileStream::ReadOnly);
        // The old stored copy is deciphered as it is read, in the patch's or delta's buffers only;
        // the delta reads it at any position, which the deciphering reader allows.
        std::unique_ptr<TKX_DecipherStream> decipher;
        if (e.StoredCopy) decipher = std::make_unique<TKX_DecipherStream>(oldFile, keys::StoredCopyKey);
        TStream& old = decipher ? static_cast<TStream&>(*decipher) : oldFile;
        if (e.Kind == TUpgradeEntryKind::Patched) {
          TKX_PatchUpgrade patcher(nullptr);
          int64_t asked = 0;
          patcher.OnProgress = [&](TObject*, int32_t Progress, int32_t) {
            FDone = base + Progress;
            if (Progress - asked >= (1 << 20)) {
              asked = Progress;
              CheckCancel();
            }
            Report(e.Name);
          };
          patcher.UpgradeStreams(data, old, sink);
        } else {
          // The delta writes a block of up to 4 MiB at a time, and asks for a cancel within it too.
          writer.OnWritten = [&] {
            FDone = base + static_cast<int64_t>(writer.Position());
            CheckCancel();
            Report(e.Name);
          };
          kx_delta::Apply(old, data, static_cast<int64_t>(e.DataLength), sink, [&] { CheckCancel(); });
        }
        data.Skip();
      } else {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
          CheckCancel();
          const int64_t n = data.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
          if (n <= 0) break;
          sink.WriteBuffer(buffer.data(), n);
          FDone = base + static_cast<int64_t>(writer.Position());
          Report(e.Name);
        }
      }
      built = writer.Digest();
      out.Flush();
      FDone = base + static_cast<int64_t>(e.NewSize);
    } catch (const EUpgrade&) {
      throw;
    } catch (const Exception& x) {
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeBuildFailed), e.Name, x.Message()));
    } catch (const std::bad_alloc&) {
      throw EUpgrade(
          Format(LoadResString(TResString::SUpgradeBuildFailed), e.Name, LoadResString(TResString::SOutOfMemory)));
    }
    if (built.Size != e.NewSize || built.Hash != e.NewHash)
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeBuiltDiffers), e.Name));
    FSwitcher.Log(Format(LoadResString(TResString::SUpgradeLogBuilt), e.Name));
  }
  payload.Finish();
  SyncFolder(FRoot);
}

void TApplier::Prove() {
  // A QMXUPGRD.<n>.old without a journal may be the last copy of a file, whatever its n (the
  // entry n of this package may add a file and set nothing aside): it is never overwritten nor
  // deleted, and the upgrade waits until a person has moved it out of the folder.
  for (const std::string& name : FSwitcher.WorkFiles())
    if (WorkNameKind(name) == "old") throw EUpgrade(Format(LoadResString(TResString::SUpgradeStaleWorkFile), name));
  std::string made;
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const TUpgradeEntry& e = FEntries[i];
    CheckCancel();
    const fs::path path = PathOf(e);
    if (e.HasOld()) {
      WaitHeld(e.Name, [&] { return OsCanMoveAway(path); });
      if (const uint32_t code = OsCanMoveAway(path)) CannotPlace(e.Name, code);
      if (const uint32_t code = OsSameVolume(path.parent_path(), FRoot))
        CannotPlace(e.Name, code, LoadResString(TResString::SUpgradeOtherVolume));
    }
    if (!e.HasNew()) continue;
    // The folders on the way that are missing: the switch makes them after the journal, which
    // records them for the roll-back, so that a stop before it leaves no folder behind. Here
    // they are proved: names that fit, a parent that takes them on the installation's volume.
    fs::path existing = path.parent_path();
    std::vector<fs::path> missing;
    for (; existing != FRoot && existing.has_relative_path() && !Exists(existing); existing = existing.parent_path())
      missing.push_back(existing);
    for (size_t n = missing.size(); n-- > 0;) {
      if (const uint32_t code = OsNameFits(missing[n]))
        CannotPlace(e.Name, code, LoadResString(TResString::SUpgradeNameTooLong));
      const std::string name = GenericUtf8FromPath(missing[n].lexically_relative(FRoot));
      if (std::find(FFoldersMade.begin(), FFoldersMade.end(), name) != FFoldersMade.end()) continue;
      FFoldersMade.push_back(name);
      made += (made.empty() ? "" : ", ") + name;
    }
    if (const uint32_t code = OsNameFits(path))
      CannotPlace(e.Name, code, LoadResString(TResString::SUpgradeNameTooLong));
    if (const uint32_t code = OsCanWriteFolder(existing, !missing.empty())) CannotPlace(e.Name, code);
    if (const uint32_t code = OsSameVolume(existing, FRoot))
      CannotPlace(e.Name, code, LoadResString(TResString::SUpgradeOtherVolume));
  }
  if (const uint32_t code = OsCanWriteFolder(FRoot)) CannotPlace(UpgradeJournalName, code);
  FSwitcher.Log(Format(LoadResString(TResString::SUpgradeLogPlaced), made.empty() ? std::string("-") : made));
}

void TApplier::Undo() {
  for (size_t i = 0; i < FEntries.size(); ++i) OsDelete(FRoot / NewWorkName(i));
  OsDelete(FRoot / JournalWorkName);
  FFoldersMade.clear();  // none made yet: the switch makes them
}

void TApplier::Switch() {
  TJournal journal = JournalOf(FPackage, FRoot);
  journal.FoldersMade = FFoldersMade;
  // Announced before the last cancel check: a cancel asked until the window knows that the
  // switch begins is honoured here, and none after it is accepted.
  TSwitchAnnounced announced(FHooks);
  try {
    CheckCancel();
  } catch (...) {
    Undo();
    throw;
  }
  if (const uint32_t code = FSwitcher.WriteJournal(journal)) {
    Undo();
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeBuildFailed), std::string(UpgradeJournalName), ReasonOf(code)),
        TUpgradeFailure::Failed, code);
  }
  FFoldersMade.clear();  // the journal owns them now
  FSwitcher.Run(journal);
}

fs::path FolderOf(const std::string& InstallDirUtf8) {
  fs::path root = PathFromUtf8(InstallDirUtf8).lexically_normal();
  // "dir/" names the folder "dir": the walk up from a file's folder stops there.
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw EUpgrade(Format(LoadResString(TResString::SUpgradeNoFolder), InstallDirUtf8));
  return root;
}

std::unique_ptr<TKX_FolderLock> LockFolder(const std::string& InstallDirUtf8, const fs::path& Root) {
  std::unique_ptr<TKX_FolderLock> lock;
  try {
    lock = TKX_FolderLock::TryAcquire(InstallDirUtf8);
  } catch (const EFolderLock& x) {
    throw EUpgrade(x.Message(), TUpgradeFailure::Failed, static_cast<uint32_t>(x.ErrorCode));
  } catch (const Exception& x) {
    throw EUpgrade(x.Message());
  }
  // The lock's holder is QMX or another upgrade; with a journal in the folder it switches (or
  // waits in its switch for a held file), which only an upgrade does.
  if (!lock)
    throw EUpgrade(Format(LoadResString(Exists(Root / UpgradeJournalName) ? TResString::SUpgradeAnotherUpgrade
                                                                          : TResString::SUpgradeQmxRunning),
                          InstallDirUtf8),
                   TUpgradeFailure::QmxRunning);
  return lock;
}

// Logs a refusal or failure with its system error code before it goes on to the caller.
template <class F>
auto Logged(const std::function<void(const std::string&)>& OnLog, F&& Body) {
  try {
    return Body();
  } catch (const EUpgrade& x) {
    if (OnLog) OnLog(Format(LoadResString(TResString::SUpgradeLogFailed), x.Message(), x.SystemError()));
    throw;
  }
}

}  // namespace

TKX_Upgrade::TKX_Upgrade(const std::string& PackageFileUtf8) : TKX_Upgrade(PackageFileUtf8, BuiltInKey()) {}

TKX_Upgrade::TKX_Upgrade(const std::string& PackageFileUtf8, const kx_upgrade::TPublicKey& PublicKey)
    : FPackage(PackageFileUtf8, PublicKey) {}

bool TKX_Upgrade::FinishPending(const std::string& InstallDirUtf8,
                                const std::function<void(const std::string&)>& OnLog) {
  return Logged(OnLog, [&] {
    const std::unique_ptr<TKX_FolderLock> lock = LockFolder(InstallDirUtf8, FolderOf(InstallDirUtf8));
    return FinishPending(*lock, InstallDirUtf8, OnLog);
  });
}

bool TKX_Upgrade::FinishPending(const TKX_FolderLock&, const std::string& InstallDirUtf8,
                                const std::function<void(const std::string&)>& OnLog) {
  return Logged(OnLog, [&] {
    const fs::path root = FolderOf(InstallDirUtf8);
    THooks hooks;
    hooks.OnLog = OnLog;
    TSwitcher switcher(root, hooks);
    return FinishJournal(switcher, InstallDirUtf8, nullptr, root);
  });
}

const std::string& TKX_Upgrade::FromVersion() const { return FPackage.Header().FromVersion; }
const std::string& TKX_Upgrade::ToVersion() const { return FPackage.Header().ToVersion; }

void TKX_Upgrade::Apply(const std::string& InstallDirUtf8,
                        const std::function<void(const TUpgradeProgress&)>& OnProgress) {
  THooks hooks{OnLog, OnCancel, OnSwitch, OnFileHeld, OnSwitchStep, OnProgress};
  Logged(OnLog, [&] {
    const fs::path root = FolderOf(InstallDirUtf8);
    const std::unique_ptr<TKX_FolderLock> lock = LockFolder(InstallDirUtf8, root);
    const auto& h = FPackage.Header();
    if (OnLog)
      OnLog(Format(LoadResString(TResString::SUpgradeLogVersions), InstallDirUtf8,
                   h.FromVersion.empty() ? std::string("-") : h.FromVersion,
                   h.ToVersion.empty() ? std::string("-") : h.ToVersion, FPackage.FileName()));
    TSwitcher switcher(root, hooks);
    // A switch that a stopped run left (of this package or another one) is finished first, the
    // way its journal says; then this package is checked against what the folder holds. After
    // its own run it finds the new version and changes nothing.
    // A finished switch whose old files could not all be deleted keeps its journal until they
    // can be: this package waits for it.
    if (FinishJournal(switcher, InstallDirUtf8, &FPackage, root) && Exists(root / UpgradeJournalName))
      for (const std::string& name : switcher.WorkFiles())
        if (WorkNameKind(name) == "old")
          throw EUpgrade(Format(LoadResString(TResString::SUpgradeLeftOver), name,
                                Format(LoadResString(TResString::SFileInUse), name)),
                         TUpgradeFailure::FileHeld);
    TApplier applier(FPackage, root, switcher, hooks);
    if (!applier.CheckInstallation()) {
      if (OnLog) OnLog(LoadResString(TResString::SUpgradeLogUpToDate));
      return;
    }
    try {
      applier.Build();
      applier.Prove();
    } catch (...) {
      applier.Undo();
      throw;
    }
    applier.Switch();
  });
}

}  // namespace qmx
