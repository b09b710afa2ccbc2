#include "KX_Upgrade.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "KX_CipherStream.h"
#include "KX_FolderLock.h"
#include "KX_Patch.h"
#include "KX_UpgradeFile.h"
#include "QmxKeys.h"
#include "QmxUpgradeKey.h"
#include "ResStrings.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t JournalMagic[8] = {'Q', 'M', 'X', 'U', 'J', 'N', 'L', 0x1A};
constexpr uint16_t JournalVersion = 1;

kx_upgrade::TPublicKey BuiltInKey() {
  kx_upgrade::TPublicKey key;
  std::copy(std::begin(keys::UpgradePublicKey), std::end(keys::UpgradePublicKey), key.begin());
  return key;
}

// The work names of entry Index in the folder: its new file while it is built, its old file
// while the switch runs. The package reader refuses entries with such names.
fs::path NewWorkName(const fs::path& Root, size_t Index) {
  return Root / ("QMXUPGRD." + std::to_string(Index) + ".new");
}
fs::path OldWorkName(const fs::path& Root, size_t Index) {
  return Root / ("QMXUPGRD." + std::to_string(Index) + ".old");
}

bool IsWorkName(const std::string& Name) {
  if (Name.compare(0, 9, "QMXUPGRD.") != 0) return false;
  const size_t dot = Name.find('.', 9);
  if (dot == std::string::npos || dot == 9) return false;
  for (size_t i = 9; i < dot; ++i)
    if (Name[i] < '0' || Name[i] > '9') return false;
  const std::string suffix = Name.substr(dot);
  return suffix == ".new" || suffix == ".old";
}

bool Exists(const fs::path& Path) {
  std::error_code ec;
  return fs::symlink_status(Path, ec).type() != fs::file_type::not_found && !ec;
}

// Commits the folder's own entries (names created, renamed or removed) to the disk.
void SyncFolder([[maybe_unused]] const fs::path& Folder) {
#ifndef _WIN32
  const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
}

// A stream that hashes and counts what passes through it on its way to a file.
class THashingWriter : public TStream {
 public:
  explicit THashingWriter(TStream& Out) : FOut(Out) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    FOut.WriteBuffer(Buffer, Count);
    FSha.Update(Buffer, static_cast<size_t>(Count));
    FSize += static_cast<uint64_t>(Count);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (!(Origin == TSeekOrigin::soCurrent && Offset == 0)) throw EStreamError("The new file is written in order only");
    return static_cast<int64_t>(FSize);
  }
  TFileDigest Digest() { return {FSize, FSha.Final()}; }

 private:
  TStream& FOut;
  TKX_Sha256 FSha;
  uint64_t FSize = 0;
};

std::vector<uint8_t> JournalBytes(const TUpgradePackage& Package) {
  std::vector<uint8_t> out(JournalMagic, JournalMagic + sizeof JournalMagic);
  out.push_back(JournalVersion & 0xFF);
  out.push_back(JournalVersion >> 8);
  out.insert(out.end(), Package.PackageHash().begin(), Package.PackageHash().end());
  const auto& entries = Package.Header().Entries;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(entries.size() >> (8 * i)));
  // The steps, for whoever looks: per entry its kind and name; the work names follow from the
  // entry's place.
  for (const TUpgradeEntry& e : entries) {
    out.push_back(static_cast<uint8_t>(e.Kind));
    out.push_back(static_cast<uint8_t>(e.Name.size()));
    out.push_back(static_cast<uint8_t>(e.Name.size() >> 8));
    out.insert(out.end(), e.Name.begin(), e.Name.end());
  }
  const TSha256Digest check = TKX_Sha256::Hash(out.data(), out.size());
  out.insert(out.end(), check.begin(), check.end());
  return out;
}

// The package hash that the folder's journal names, or nothing when its bytes are incomplete
// (the process ended while writing it, before any step of the switch).
std::optional<TSha256Digest> ReadJournal(const fs::path& Path) {
  std::vector<uint8_t> bytes;
  {
    TUpgradeFileStream file(Path, TUpgradeFileStream::ReadOnly);
    const int64_t size = file.Size();
    if (size < 0 || size > (64 << 20)) return std::nullopt;
    bytes.resize(static_cast<size_t>(size));
    if (file.Read(bytes.data(), size) != size) return std::nullopt;
  }
  if (bytes.size() < sizeof JournalMagic + 2 + 32 + 4 + 32 ||
      std::memcmp(bytes.data(), JournalMagic, sizeof JournalMagic) != 0)
    return std::nullopt;
  const TSha256Digest check = TKX_Sha256::Hash(bytes.data(), bytes.size() - 32);
  if (!std::equal(check.begin(), check.end(), bytes.end() - 32)) return std::nullopt;
  TSha256Digest hash;
  std::copy_n(bytes.begin() + sizeof JournalMagic + 2, hash.size(), hash.begin());
  return hash;
}

class TApplier {
 public:
  TApplier(const TUpgradePackage& Package, const fs::path& Root,
           const std::function<void(const TUpgradeProgress&)>& OnProgress, const std::function<void(int)>& OnStep)
      : FPackage(Package), FEntries(Package.Header().Entries), FRoot(Root), FOnProgress(OnProgress), FOnStep(OnStep) {}

  // Whether the installation is the version the package upgrades from; false when it is the
  // version it upgrades to already (a finished run of this package). Any other installation is
  // refused, naming the first file that differs.
  bool CheckInstallation();
  void Build();
  void WriteJournal();
  void Switch();
  void RemoveWorkFiles();

 private:
  void Step() {
    if (FOnStep) FOnStep(++FStep);
  }
  void Report(const std::string& File) {
    if (FOnProgress) FOnProgress(TUpgradeProgress{FDone, FTotal, File});
  }
  fs::path PathOf(const TUpgradeEntry& e) const { return FRoot / PathFromUtf8(e.Name); }
  bool IsUpgradedAlready() const;

  const TUpgradePackage& FPackage;
  const std::vector<TUpgradeEntry>& FEntries;
  fs::path FRoot;
  const std::function<void(const TUpgradeProgress&)>& FOnProgress;
  const std::function<void(int)>& FOnStep;
  int FStep = 0;
  int64_t FDone = 0, FTotal = 0;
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
    FDone += static_cast<int64_t>(e.OldSize);
  }
  return true;
}

void TApplier::Build() {
  TUpgradePackage::TPayloadReader payload(FPackage);
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const TUpgradeEntry& e = FEntries[i];
    if (!e.HasNew()) continue;
    Report(e.Name);
    TFileDigest built;
    try {
      TUpgradeEntryStream data(payload, e.DataLength);
      TUpgradeFileStream out(NewWorkName(FRoot, i), TUpgradeFileStream::CreateNew);
      THashingWriter writer(out);
      // A stored copy's data are plain: they are enciphered on their way to the work file, so that
      // its first byte written is enciphered already, and the hash checked is the enciphered file's.
      std::unique_ptr<TKX_EncipherStream> encipher;
      if (e.StoredCopy) encipher = std::make_unique<TKX_EncipherStream>(writer, keys::StoredCopyKey);
      TStream& sink = encipher ? static_cast<TStream&>(*encipher) : writer;
      const int64_t base = FDone;
      if (e.Kind == TUpgradeEntryKind::Patched) {
        TUpgradeFileStream oldFile(PathOf(e), TUpgradeFileStream::ReadOnly);
        // The old stored copy is deciphered as it is read, in the patch's buffers only.
        std::unique_ptr<TKX_DecipherStream> decipher;
        if (e.StoredCopy) decipher = std::make_unique<TKX_DecipherStream>(oldFile, keys::StoredCopyKey);
        TStream& old = decipher ? static_cast<TStream&>(*decipher) : oldFile;
        TKX_PatchUpgrade patcher(nullptr);
        patcher.OnProgress = [&](TObject*, int32_t Progress, int32_t) {
          FDone = base + Progress;
          Report(e.Name);
        };
        patcher.UpgradeStreams(data, old, sink);
        data.Skip();
      } else {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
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
  }
  payload.Finish();
  SyncFolder(FRoot);
}

// Each entry's state is told by which of its work names exist, so every step below can be
// taken again after the process ended anywhere:
//   changed: new work file, old file in place -> old moved aside -> new moved in -> old aside deleted
//   added:   new work file -> moved in
//   removed: file in place -> moved aside -> deleted (and folders left empty by it removed)
void TApplier::WriteJournal() {
  const fs::path journal = FRoot / UpgradeJournalName;
  try {
    const std::vector<uint8_t> bytes = JournalBytes(FPackage);
    TUpgradeFileStream file(journal, TUpgradeFileStream::CreateNew);
    file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    file.Flush();
  } catch (const Exception& x) {
    std::error_code ec;
    fs::remove(journal, ec);
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeBuildFailed), std::string(UpgradeJournalName), x.Message()));
  }
  SyncFolder(FRoot);
  Step();
}

void TApplier::Switch() {
  const fs::path journal = FRoot / UpgradeJournalName;
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const TUpgradeEntry& e = FEntries[i];
    const fs::path path = PathOf(e), newWork = NewWorkName(FRoot, i), oldWork = OldWorkName(FRoot, i);
    Report(e.Name);
    if (e.HasOld() && !Exists(oldWork) && (!e.HasNew() || Exists(newWork)) && Exists(path)) {
      fs::rename(path, oldWork);
      Step();
    }
    if (e.HasNew() && Exists(newWork)) {
      fs::create_directories(path.parent_path());
      fs::rename(newWork, path);
      Step();
    }
  }
  SyncFolder(FRoot);
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const fs::path oldWork = OldWorkName(FRoot, i);
    if (Exists(oldWork)) {
      fs::remove(oldWork);
      Step();
    }
  }
  for (const TUpgradeEntry& e : FEntries) {
    if (e.HasNew()) continue;
    for (fs::path p = PathOf(e).parent_path(); p != FRoot && p.has_relative_path(); p = p.parent_path()) {
      std::error_code ec;
      if (!fs::is_directory(p, ec) || !fs::is_empty(p, ec) || ec) break;
      fs::remove(p);
      Step();
    }
  }
  SyncFolder(FRoot);
  fs::remove(journal);
  SyncFolder(FRoot);
  FDone = FTotal;
  Report(std::string());
  Step();
}

// Work files that a run left behind before it wrote its journal: nothing of the switch had begun.
void TApplier::RemoveWorkFiles() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(FRoot, ec)) {
    std::string name;
    try {
      name = Utf8FromPath(entry.path().filename());
    } catch (const EFileNameError&) {
      continue;  // a name with no UTF-8 form is none of ours
    }
    if (IsWorkName(name)) fs::remove(entry.path(), ec);
  }
}

}  // namespace

TKX_Upgrade::TKX_Upgrade(const std::string& PackageFileUtf8) : TKX_Upgrade(PackageFileUtf8, BuiltInKey()) {}

TKX_Upgrade::TKX_Upgrade(const std::string& PackageFileUtf8, const kx_upgrade::TPublicKey& PublicKey)
    : FPackage(PackageFileUtf8, PublicKey) {}

// This build's journal names its package and cannot be finished without it: a folder with a
// journal is refused here, and the package's own run finishes it.
bool TKX_Upgrade::FinishPending(const std::string& InstallDirUtf8, const std::function<void(const std::string&)>&) {
  const fs::path journal = PathFromUtf8(InstallDirUtf8) / UpgradeJournalName;
  if (!Exists(journal)) return false;
  throw EUpgrade(Format(LoadResString(TResString::SUpgradeOtherJournal), InstallDirUtf8));
}

const std::string& TKX_Upgrade::FromVersion() const { return FPackage.Header().FromVersion; }
const std::string& TKX_Upgrade::ToVersion() const { return FPackage.Header().ToVersion; }

void TKX_Upgrade::Apply(const std::string& InstallDirUtf8,
                        const std::function<void(const TUpgradeProgress&)>& OnProgress) {
  fs::path root = PathFromUtf8(InstallDirUtf8).lexically_normal();
  // "dir/" names the folder "dir": the walk up from a file's folder stops there.
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
  {
    std::error_code ec;
    if (!fs::is_directory(root, ec))
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeNoFolder), InstallDirUtf8));
  }
  std::unique_ptr<TKX_FolderLock> lock;
  try {
    lock = TKX_FolderLock::TryAcquire(InstallDirUtf8);
  } catch (const Exception& x) {
    throw EUpgrade(x.Message());
  }
  if (!lock)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeQmxRunning), InstallDirUtf8), TUpgradeFailure::QmxRunning);

  TApplier applier(FPackage, root, OnProgress, OnSwitchStep);
  const fs::path journal = root / UpgradeJournalName;
  bool resume = false;
  try {
    if (Exists(journal)) {
      const std::optional<TSha256Digest> named = ReadJournal(journal);
      if (named && *named != FPackage.PackageHash())
        throw EUpgrade(Format(LoadResString(TResString::SUpgradeOtherJournal), InstallDirUtf8));
      resume = named.has_value();
      // An incomplete journal: the process ended while writing it, before the switch began.
      if (!resume) fs::remove(journal);
    }
    if (!resume) applier.RemoveWorkFiles();
  } catch (const EUpgrade&) {
    throw;
  } catch (const std::exception& x) {
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeCannotCheck), UpgradeJournalName, std::string(x.what())));
  }

  if (!resume) {
    // A second run of a package that has finished changes nothing and succeeds.
    if (!applier.CheckInstallation()) return;
    try {
      applier.Build();
      applier.WriteJournal();
    } catch (...) {
      applier.RemoveWorkFiles();
      throw;
    }
  }
  try {
    applier.Switch();
  } catch (const std::exception& x) {
    const auto* own = dynamic_cast<const Exception*>(&x);
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeSwitchFailed), own ? own->Message() : std::string(x.what())));
  }
}

}  // namespace qmx
