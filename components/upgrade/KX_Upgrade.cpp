#include "KX_Upgrade.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "KX_CipherStream.h"
#include "KX_Delta.h"
#include "KX_FolderLock.h"
#include "KX_Patch.h"
#include "KX_UpgradeFile.h"
#include "QmxKeys.h"
#include "QmxUpgradeKey.h"
#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t JournalMagic[8] = {'Q', 'M', 'X', 'U', 'J', 'N', 'L', 0x1A};
constexpr uint16_t JournalVersion = 2;
// The journal is written under this name, flushed, and renamed over QMXUPGRD.JNL: the journal
// itself is always whole. A QMXUPGRD.JNT alone is a journal cut short (the switch never began).
constexpr const char JournalWorkName[] = "QMXUPGRD.JNT";
// About ten seconds of waiting for a file that another program holds, as the loader waits.
constexpr unsigned HeldRetryMs = 10000;

kx_upgrade::TPublicKey BuiltInKey() {
  kx_upgrade::TPublicKey key;
  std::copy(std::begin(keys::UpgradePublicKey), std::end(keys::UpgradePublicKey), key.begin());
  return key;
}

// The work names at the folder's top (the package reader refuses every QMXUPGRD.* there):
//   QMXUPGRD.<entry>.new  the entry's new file, built before the switch
//   QMXUPGRD.<entry>.old  the entry's old file, set aside during the switch
//   QMXUPGRD.<n>.del      an old file no longer needed that could not be deleted (a running
//                         program's image): any later run deletes it
//   QMXUPGRD.JNL / .JNT   the journal and the journal being written
std::string NewWorkName(size_t Index) { return "QMXUPGRD." + std::to_string(Index) + ".new"; }
std::string OldWorkName(size_t Index) { return "QMXUPGRD." + std::to_string(Index) + ".old"; }
std::string DeleteLaterName(size_t Index) { return "QMXUPGRD." + std::to_string(Index) + ".del"; }

// The suffix of a numbered work name ("new", "old", "del"), or "".
std::string WorkNameKind(const std::string& Name) {
  if (Name.compare(0, 9, "QMXUPGRD.") != 0) return {};
  const size_t dot = Name.find('.', 9);
  if (dot == std::string::npos || dot == 9) return {};
  for (size_t i = 9; i < dot; ++i)
    if (Name[i] < '0' || Name[i] > '9') return {};
  const std::string suffix = Name.substr(dot + 1);
  return suffix == "new" || suffix == "old" || suffix == "del" ? suffix : std::string();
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

// ---- The file system's calls, each returning 0 or the system's error code.

uint32_t LastError() {
#ifdef _WIN32
  return static_cast<uint32_t>(GetLastError());
#else
  return static_cast<uint32_t>(errno);
#endif
}

// Renames From to To; To must not exist unless Replace.
uint32_t OsRename(const fs::path& From, const fs::path& To, bool Replace) {
#ifdef _WIN32
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(From.c_str(), To.c_str(), flags) ? 0 : LastError();
#else
  if (!Replace && Exists(To)) return EEXIST;
  return ::rename(From.c_str(), To.c_str()) == 0 ? 0 : LastError();
#endif
}

// Deletes a file; on Windows its read-only mark is cleared first (the file is no longer needed).
uint32_t OsDelete(const fs::path& Path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(Path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(Path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  return DeleteFileW(Path.c_str()) ? 0 : LastError();
#else
  return ::unlink(Path.c_str()) == 0 ? 0 : LastError();
#endif
}

uint32_t OsMakeFolder(const fs::path& Path) {
#ifdef _WIN32
  return CreateDirectoryW(Path.c_str(), nullptr) ? 0 : LastError();
#else
  return ::mkdir(Path.c_str(), 0777) == 0 ? 0 : LastError();
#endif
}

uint32_t OsRemoveFolder(const fs::path& Path) {
#ifdef _WIN32
  return RemoveDirectoryW(Path.c_str()) ? 0 : LastError();
#else
  return ::rmdir(Path.c_str()) == 0 ? 0 : LastError();
#endif
}

// A file's attributes as the journal keeps them: the Windows attributes, or the mode's
// permission bits elsewhere. NoAttributes when they cannot be read.
constexpr uint32_t NoAttributes = 0xFFFFFFFF;
uint32_t OsAttributes(const fs::path& Path) {
#ifdef _WIN32
  const DWORD a = GetFileAttributesW(Path.c_str());
  return a == INVALID_FILE_ATTRIBUTES ? NoAttributes : a;
#else
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 ? (st.st_mode & 07777) : NoAttributes;
#endif
}

void OsRestoreAttributes(const fs::path& Path, uint32_t Attributes) {
  if (Attributes == NoAttributes || OsAttributes(Path) == Attributes) return;
#ifdef _WIN32
  const DWORD settable = Attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  SetFileAttributesW(Path.c_str(), settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL);
#else
  ::chmod(Path.c_str(), static_cast<mode_t>(Attributes));
#endif
}

// Whether the file Path can be moved out of its folder (a file that the package changes or
// removes): on Windows it is opened for deletion as the rename will, which another program
// that holds it without sharing refuses; elsewhere its folder must be writable and the file not
// immutable.
uint32_t OsCanMoveAway(const fs::path& Path) {
#ifdef _WIN32
  const HANDLE h = CreateFileW(Path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(h);
  return 0;
#else
  if (::access(Path.parent_path().c_str(), W_OK | X_OK) != 0) return LastError();
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LastError();
  bool fixed = false;
#ifdef __linux__
  int flags = 0;
  fixed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#endif
  ::close(fd);
  return fixed ? EPERM : 0;
#endif
}

// Whether names can be added to and removed from Folder.
uint32_t OsCanWriteFolder(const fs::path& Folder) {
#ifdef _WIN32
  const HANDLE h = CreateFileW(Folder.c_str(), FILE_ADD_FILE | FILE_DELETE_CHILD,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(h);
  return 0;
#else
  // access() also answers EPERM for an immutable folder and EROFS for a read-only mount, even
  // for root.
  return ::access(Folder.c_str(), W_OK | X_OK) == 0 ? 0 : LastError();
#endif
}

// Whether Path's name fits the file system: each name within the folder's limit, the whole path
// within the system's.
uint32_t OsNameFits(const fs::path& Path) {
#ifdef _WIN32
  // Long paths reach the wide calls only with the \\?\ form.
  const std::wstring& w = Path.native();
  if (w.compare(0, 4, L"\\\\?\\") != 0 && w.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  if (Path.filename().native().size() > 255) return ERROR_FILENAME_EXCED_RANGE;
  return 0;
#else
  std::error_code ec;
  const fs::path absolute = fs::absolute(Path, ec);
  if (ec || absolute.native().size() >= PATH_MAX) return ENAMETOOLONG;
  long limit = ::pathconf(Path.parent_path().c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  return Path.filename().native().size() > static_cast<size_t>(limit) ? ENAMETOOLONG : 0;
#endif
}

// ---- The journal: everything that the switch and its roll-back need, so that no package is.

enum class TJournalState : uint8_t {
  Forward = 1,  // switching to the new version
  Back = 2,     // rolling back to the old version
  Done = 3,     // every new file is in place: the old files set aside are no longer needed
};

struct TJournalEntry {
  TUpgradeEntryKind Kind = TUpgradeEntryKind::Added;
  std::string Name;
  uint64_t OldSize = 0, NewSize = 0;
  TSha256Digest OldHash{}, NewHash{};
  uint32_t OldAttributes = NoAttributes;
  bool HasOld() const { return Kind != TUpgradeEntryKind::Added; }
  bool HasNew() const { return Kind != TUpgradeEntryKind::Removed; }
};

struct TJournal {
  TJournalState State = TJournalState::Forward;
  TSha256Digest PackageHash{};
  std::string FromVersion, ToVersion;
  std::vector<TJournalEntry> Entries;
  std::vector<std::string> FoldersMade;  // parents before their children
};

class TJournalWriter {
 public:
  void U8(uint8_t v) { B.push_back(v); }
  void U16(uint16_t v) { Int(v, 2); }
  void U32(uint32_t v) { Int(v, 4); }
  void U64(uint64_t v) { Int(v, 8); }
  void Bytes(const uint8_t* p, size_t n) { B.insert(B.end(), p, p + n); }
  void Text(const std::string& s) {
    U16(static_cast<uint16_t>(s.size()));
    B.insert(B.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> B;

 private:
  void Int(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) B.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

class TJournalReader {
 public:
  TJournalReader(const uint8_t* p, size_t n) : P(p), N(n) {}
  bool Ok() const { return FOk; }
  uint64_t Int(int n) {
    if (!Need(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(P[At + static_cast<size_t>(i)]) << (8 * i);
    At += static_cast<size_t>(n);
    return v;
  }
  void Bytes(uint8_t* out, size_t n) {
    if (!Need(n)) return;
    std::memcpy(out, P + At, n);
    At += n;
  }
  std::string Text() {
    const size_t n = static_cast<size_t>(Int(2));
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(P + At), n);
    At += n;
    return s;
  }
  bool AtEnd() const { return At == N; }

 private:
  bool Need(size_t n) {
    if (N - At < n) FOk = false;
    return FOk;
  }
  const uint8_t* P;
  size_t N, At = 0;
  bool FOk = true;
};

// Layout (little-endian): magic, version 2, state, reserved 0, the SHA-256 of the package file,
// the version texts, the entries (kind, name, old size and SHA-256, new size and SHA-256, the
// old file's attributes), the folders the upgrade made, and the SHA-256 of all before it.
std::vector<uint8_t> JournalBytes(const TJournal& J) {
  TJournalWriter w;
  w.Bytes(JournalMagic, sizeof JournalMagic);
  w.U16(JournalVersion);
  w.U8(static_cast<uint8_t>(J.State));
  w.U8(0);
  w.Bytes(J.PackageHash.data(), J.PackageHash.size());
  w.Text(J.FromVersion);
  w.Text(J.ToVersion);
  w.U32(static_cast<uint32_t>(J.Entries.size()));
  for (const TJournalEntry& e : J.Entries) {
    w.U8(static_cast<uint8_t>(e.Kind));
    w.Text(e.Name);
    w.U64(e.OldSize);
    w.Bytes(e.OldHash.data(), e.OldHash.size());
    w.U64(e.NewSize);
    w.Bytes(e.NewHash.data(), e.NewHash.size());
    w.U32(e.OldAttributes);
  }
  w.U32(static_cast<uint32_t>(J.FoldersMade.size()));
  for (const std::string& f : J.FoldersMade) w.Text(f);
  const TSha256Digest check = TKX_Sha256::Hash(w.B.data(), w.B.size());
  w.Bytes(check.data(), check.size());
  return w.B;
}

struct TJournalRead {
  enum { Damaged, Version1, Good } Kind = Damaged;
  TSha256Digest PackageHash{};  // Version1 and Good
  TJournal Journal;             // Good
};

bool SafeName(const std::string& Name) {
  // The journal's names come from a checked package, and its checksum guards them; a name that
  // would leave the folder is refused all the same.
  return kx_upgrade::IsValidEntryName(Name);
}

TJournalRead ParseJournal(const std::vector<uint8_t>& Bytes) {
  TJournalRead r;
  if (Bytes.size() < sizeof JournalMagic + 4 + 32 + 32 ||
      std::memcmp(Bytes.data(), JournalMagic, sizeof JournalMagic) != 0)
    return r;
  const TSha256Digest check = TKX_Sha256::Hash(Bytes.data(), Bytes.size() - 32);
  if (!std::equal(check.begin(), check.end(), Bytes.end() - 32)) return r;
  TJournalReader in(Bytes.data() + sizeof JournalMagic, Bytes.size() - sizeof JournalMagic - 32);
  const auto version = in.Int(2);
  if (version == 1) {
    // An earlier build's journal: the package's hash, then only names and kinds. It is finished
    // with the same package (which holds the rest).
    in.Bytes(r.PackageHash.data(), r.PackageHash.size());
    if (in.Ok()) r.Kind = TJournalRead::Version1;
    return r;
  }
  if (version != JournalVersion) return r;
  TJournal& j = r.Journal;
  const auto state = in.Int(1);
  in.Int(1);
  in.Bytes(j.PackageHash.data(), j.PackageHash.size());
  j.FromVersion = in.Text();
  j.ToVersion = in.Text();
  const uint64_t count = in.Int(4);
  if (!in.Ok() || count > kx_upgrade::MaxEntries || state < 1 || state > 3) return r;
  j.State = static_cast<TJournalState>(state);
  for (uint64_t i = 0; i < count && in.Ok(); ++i) {
    TJournalEntry e;
    const auto kind = in.Int(1);
    if (!kx_upgrade::IsEntryKind(kind)) return r;
    e.Kind = static_cast<TUpgradeEntryKind>(kind);
    e.Name = in.Text();
    e.OldSize = in.Int(8);
    in.Bytes(e.OldHash.data(), e.OldHash.size());
    e.NewSize = in.Int(8);
    in.Bytes(e.NewHash.data(), e.NewHash.size());
    e.OldAttributes = static_cast<uint32_t>(in.Int(4));
    if (!SafeName(e.Name)) return r;
    j.Entries.push_back(std::move(e));
  }
  const uint64_t folders = in.Int(4);
  if (!in.Ok() || folders > 16 * uint64_t(kx_upgrade::MaxEntries)) return r;
  for (uint64_t i = 0; i < folders && in.Ok(); ++i) {
    j.FoldersMade.push_back(in.Text());
    if (!SafeName(j.FoldersMade.back())) return r;
  }
  if (!in.Ok() || !in.AtEnd()) return r;
  r.PackageHash = j.PackageHash;
  r.Kind = TJournalRead::Good;
  return r;
}

// The journal that a package's switch starts with: the new files are built, nothing switched.
TJournal JournalOf(const TUpgradePackage& Package, const fs::path& Root) {
  TJournal j;
  j.PackageHash = Package.PackageHash();
  j.FromVersion = Package.Header().FromVersion;
  j.ToVersion = Package.Header().ToVersion;
  for (const TUpgradeEntry& e : Package.Header().Entries) {
    TJournalEntry je;
    je.Kind = e.Kind;
    je.Name = e.Name;
    je.OldSize = e.OldSize;
    je.OldHash = e.OldHash;
    je.NewSize = e.NewSize;
    je.NewHash = e.NewHash;
    if (e.HasOld()) je.OldAttributes = OsAttributes(Root / PathFromUtf8(e.Name));
    j.Entries.push_back(std::move(je));
  }
  return j;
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

std::string ReasonOf(uint32_t Code) { return SysErrorMessage(static_cast<int32_t>(Code)); }

// The switch of one installation folder, driven by its journal alone.
class TSwitcher {
 public:
  TSwitcher(const fs::path& Root, THooks& Hooks) : FRoot(Root), FHooks(Hooks) {}

  void Log(const std::string& Line) const {
    if (FHooks.OnLog) FHooks.OnLog(Line);
  }
  void Step() {
    if (FHooks.OnSwitchStep) FHooks.OnSwitchStep(++FStep);
  }

  // Runs Attempt, waiting while another program holds File (about ten seconds, then as long as
  // OnFileHeld answers true). Returns 0 or the system's error code.
  uint32_t Held(const std::string& File, const std::function<uint32_t()>& Attempt) const {
    for (;;) {
      const uint32_t code = RetryWhileHeld(Attempt, HeldRetryMs);
      if (code == 0 || !IsFileHeldError(code)) return code;
      Log(Format(LoadResString(TResString::SUpgradeLogHeld), File, code));
      if (!FHooks.OnFileHeld || !FHooks.OnFileHeld(File, code)) return code;
    }
  }

  fs::path At(const std::string& Name) const { return FRoot / PathFromUtf8(Name); }

  // The folder's journal: the result of reading it, or nothing when the folder has none. A
  // journal cut short while written (QMXUPGRD.JNT alone) is removed with the work files: the
  // switch never began.
  std::optional<TJournalRead> ReadJournal() {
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

  // Writes the journal through its work name, so that QMXUPGRD.JNL is always whole.
  uint32_t WriteJournal(const TJournal& J) {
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
    SyncFolder(FRoot);
    Log(Format(LoadResString(TResString::SUpgradeLogJournal),
               LoadResString(J.State == TJournalState::Forward ? TResString::SUpgradeLogForward
                             : J.State == TJournalState::Back  ? TResString::SUpgradeLogBack
                                                               : TResString::SUpgradeLogDone)));
    Step();
    return 0;
  }

  // Whether every new file is built and in place, as its work file or at its name.
  bool NewFilesComplete(const TJournal& J) {
    for (size_t i = 0; i < J.Entries.size(); ++i) {
      const TJournalEntry& e = J.Entries[i];
      if (!e.HasNew()) continue;
      const fs::path work = FRoot / NewWorkName(i);
      const fs::path file = Exists(work) ? work : At(e.Name);
      try {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != e.NewSize) return false;
        TUpgradeFileStream in(file, TUpgradeFileStream::ReadOnly);
        if (DigestOfFile(in).Hash != e.NewHash) return false;
      } catch (const Exception&) {
        return false;
      }
    }
    return true;
  }

  // Finishes the switch that J describes, in its direction; a forward step that fails turns it
  // back. Throws EUpgrade (RolledBack after a roll-back) when the new version was not reached.
  void Run(TJournal& J) {
    if (J.State == TJournalState::Forward) {
      if (const std::optional<TStepFailure> failed = Forward(J)) {
        Log(Format(LoadResString(TResString::SUpgradeLogFailed), failed->File + ": " + failed->Reason, failed->Code));
        J.State = TJournalState::Back;
        if (const uint32_t code = WriteJournal(J))
          throw EUpgrade(Format(LoadResString(TResString::SUpgradeSwitchStopped), failed->File, failed->Reason),
                         TUpgradeFailure::Failed, code);
        if (const std::optional<TStepFailure> back = Back(J))
          throw EUpgrade(Format(LoadResString(TResString::SUpgradeRollBackStopped), failed->File, failed->Reason,
                                back->File, back->Reason),
                         TUpgradeFailure::Failed, back->Code);
        throw EUpgrade(Format(LoadResString(TResString::SUpgradeRolledBack), failed->File, failed->Reason),
                       TUpgradeFailure::RolledBack, failed->Code);
      }
      J.State = TJournalState::Done;
      if (const uint32_t code = WriteJournal(J))
        throw EUpgrade(
            Format(LoadResString(TResString::SUpgradeSwitchStopped), std::string(UpgradeJournalName), ReasonOf(code)),
            TUpgradeFailure::Failed, code);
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

  // Deletes what earlier runs could not: old files no longer needed (QMXUPGRD.<n>.del). Those
  // still held stay for the next run.
  void DeleteLeftOvers() const {
    for (const std::string& name : WorkFiles())
      if (WorkNameKind(name) == "del" && OsDelete(FRoot / PathFromUtf8(name)) == 0)
        Log(Format(LoadResString(TResString::SUpgradeLogDeleted), name));
  }

  // The numbered work files at the folder's top.
  std::vector<std::string> WorkFiles() const {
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
    return names;
  }

  int64_t FDone = 0, FTotal = 0;
  void Report(const std::string& File) {
    if (FHooks.OnProgress) FHooks.OnProgress(TUpgradeProgress{FDone, FTotal, File});
  }

 private:
  uint32_t Move(const std::string& From, const std::string& To) {
    const fs::path from = At(From), to = At(To);
    const uint32_t code = Held(From, [&] { return OsRename(from, to, false); });
    if (code == 0) {
      Log(Format(LoadResString(TResString::SUpgradeLogMoved), From, To));
      Step();
    }
    return code;
  }

  // Each entry's state is told by which of its names exist, so every step can be taken again
  // after the process ended anywhere:
  //   changed: new work file, old file in place -> old set aside -> new moved in
  //   added:   new work file -> moved in
  //   removed: file in place -> set aside
  std::optional<TStepFailure> Forward(const TJournal& J) {
    for (size_t i = 0; i < J.Entries.size(); ++i) {
      const TJournalEntry& e = J.Entries[i];
      const std::string newWork = NewWorkName(i), oldWork = OldWorkName(i);
      Report(e.Name);
      if (e.HasOld() && !Exists(At(oldWork)) && (!e.HasNew() || Exists(At(newWork))) && Exists(At(e.Name)))
        if (const uint32_t code = Move(e.Name, oldWork)) return TStepFailure{e.Name, ReasonOf(code), code};
      if (e.HasNew() && Exists(At(newWork))) {
        std::error_code ec;
        fs::create_directories(At(e.Name).parent_path(), ec);
        if (const uint32_t code = Move(newWork, e.Name)) return TStepFailure{e.Name, ReasonOf(code), code};
      }
    }
    SyncFolder(FRoot);
    return std::nullopt;
  }

  // Whether the entry's name holds its new file, moved in by the switch. With the old file set
  // aside nothing else can be there; for an added file the name is checked for the new file
  // itself, since after its work file was deleted in a roll-back anything else found there (a
  // folder or file that another program put in its way) is none of the upgrade's.
  bool IsMovedIn(const TJournalEntry& e, bool OldAside) const {
    const fs::path path = At(e.Name);
    if (e.HasOld()) return OldAside && Exists(path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != e.NewSize || ec) return false;
    try {
      TUpgradeFileStream in(path, TUpgradeFileStream::ReadOnly);
      return DigestOfFile(in).Hash == e.NewHash;
    } catch (const Exception&) {
      return false;
    }
  }

  // The same states walked back: the new file returns to its work name, the old one to its name
  // with its attributes, then the work files and the folders that the upgrade made go.
  std::optional<TStepFailure> Back(const TJournal& J) {
    for (size_t n = J.Entries.size(); n-- > 0;) {
      const TJournalEntry& e = J.Entries[n];
      const std::string newWork = NewWorkName(n), oldWork = OldWorkName(n);
      Report(e.Name);
      if (e.HasNew() && !Exists(At(newWork)) && IsMovedIn(e, Exists(At(oldWork))))
        if (const uint32_t code = Move(e.Name, newWork)) return TStepFailure{e.Name, ReasonOf(code), code};
      if (e.HasOld() && Exists(At(oldWork)) && !Exists(At(e.Name))) {
        if (const uint32_t code = Move(oldWork, e.Name)) return TStepFailure{e.Name, ReasonOf(code), code};
        OsRestoreAttributes(At(e.Name), e.OldAttributes);
      }
    }
    SyncFolder(FRoot);
    for (size_t i = 0; i < J.Entries.size(); ++i) {
      const std::string newWork = NewWorkName(i);
      if (!Exists(At(newWork))) continue;
      if (const uint32_t code = Held(newWork, [&] { return OsDelete(At(newWork)); }))
        return TStepFailure{newWork, ReasonOf(code), code};
      Log(Format(LoadResString(TResString::SUpgradeLogDeleted), newWork));
      Step();
    }
    for (size_t n = J.FoldersMade.size(); n-- > 0;) {
      std::error_code ec;
      const fs::path folder = At(J.FoldersMade[n]);
      if (!fs::is_directory(folder, ec) || !fs::is_empty(folder, ec) || ec) continue;
      if (OsRemoveFolder(folder) == 0) {
        Log(Format(LoadResString(TResString::SUpgradeLogFolderRemoved), J.FoldersMade[n]));
        Step();
      }
    }
    return RemoveJournal();
  }

  // After every new file is in place (the journal says Done): the old files set aside are no
  // longer needed. One that cannot be deleted because it is a running program's image is
  // renamed to QMXUPGRD.<n>.del for a later run; one that is held otherwise stays, and so does
  // the journal, which the next run finishes.
  void Clean(const TJournal& J) {
    bool left = false;
    for (size_t i = 0; i < J.Entries.size(); ++i) {
      const std::string oldWork = OldWorkName(i);
      if (!Exists(At(oldWork))) continue;
      uint32_t code = Held(oldWork, [&] { return OsDelete(At(oldWork)); });
      if (code == 0) {
        Log(Format(LoadResString(TResString::SUpgradeLogDeleted), oldWork));
        Step();
        continue;
      }
      size_t n = 0;
      while (Exists(At(DeleteLaterName(n)))) ++n;
      if (OsRename(At(oldWork), At(DeleteLaterName(n)), false) == 0) {
        Log(Format(LoadResString(TResString::SUpgradeLogSetAside), oldWork, DeleteLaterName(n)));
        Step();
        continue;
      }
      Log(Format(LoadResString(TResString::SUpgradeLogFailed),
                 Format(LoadResString(TResString::SUpgradeLeftOver), oldWork, ReasonOf(code)), code));
      left = true;
    }
    for (const TJournalEntry& e : J.Entries) {
      if (e.HasNew()) continue;
      for (fs::path p = At(e.Name).parent_path(); p != FRoot && p.has_relative_path(); p = p.parent_path()) {
        std::error_code ec;
        if (!fs::is_directory(p, ec) || !fs::is_empty(p, ec) || ec) break;
        if (OsRemoveFolder(p) != 0) break;
        Log(Format(LoadResString(TResString::SUpgradeLogFolderRemoved), Utf8FromPath(p.lexically_relative(FRoot))));
        Step();
      }
    }
    SyncFolder(FRoot);
    if (!left) RemoveJournal();
    FDone = FTotal;
    Report(std::string());
  }

  std::optional<TStepFailure> RemoveJournal() {
    const fs::path journal = FRoot / UpgradeJournalName;
    if (const uint32_t code = Held(UpgradeJournalName, [&] { return OsDelete(journal); }))
      return TStepFailure{UpgradeJournalName, ReasonOf(code), code};
    SyncFolder(FRoot);
    Log(Format(LoadResString(TResString::SUpgradeLogDeleted), std::string(UpgradeJournalName)));
    Step();
    return std::nullopt;
  }

  fs::path FRoot;
  THooks& FHooks;
  int FStep = 0;
};

// Finishes what the folder's journal describes (the lock is held). Package: the package of the
// run that asks, which also finishes an earlier build's journal of that same package. Returns
// whether there was a journal.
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
  Switcher.Run(journal);
  Switcher.DeleteLeftOvers();
  return true;
}

class TApplier {
 public:
  TApplier(const TUpgradePackage& Package, const fs::path& Root, TSwitcher& Switcher, THooks& Hooks)
      : FPackage(Package), FEntries(Package.Header().Entries), FRoot(Root), FSwitcher(Switcher), FHooks(Hooks) {}

  // Whether the installation is the version the package upgrades from; false when it is the
  // version it upgrades to already (a finished run of this package). Any other installation is
  // refused, naming the first file that differs.
  bool CheckInstallation();
  void Build();
  // Proves every final name before the journal is written: makes the new folders, and checks
  // that each changed or removed file can be moved aside and each new file put in its place.
  void Prove();
  // Makes the journal, writes it and switches; a failed step rolls back.
  void Switch();
  // Removes what the run made before its switch (new work files, folders made).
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
          // The delta writes a block of up to 4 MiB at a time.
          writer.OnWritten = [&] {
            FDone = base + static_cast<int64_t>(writer.Position());
            CheckCancel();
            Report(e.Name);
          };
          kx_delta::Apply(old, data, static_cast<int64_t>(e.DataLength), sink);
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
  std::string made;
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const TUpgradeEntry& e = FEntries[i];
    CheckCancel();
    const fs::path path = PathOf(e);
    // The old file's place at the top must be free: a QMXUPGRD.<n>.old without a journal may be
    // the last copy of a file, and is never overwritten.
    if (e.HasOld() && Exists(FRoot / OldWorkName(i)))
      throw EUpgrade(Format(LoadResString(TResString::SUpgradeStaleWorkFile), OldWorkName(i)));
    if (e.HasOld()) {
      WaitHeld(e.Name, [&] { return OsCanMoveAway(path); });
      if (const uint32_t code = OsCanMoveAway(path)) CannotPlace(e.Name, code);
    }
    if (!e.HasNew()) continue;
    // The folders on the way, made from the top down; each one made is recorded for the
    // roll-back.
    std::vector<fs::path> missing;
    for (fs::path p = path.parent_path(); p != FRoot && p.has_relative_path(); p = p.parent_path())
      if (!Exists(p)) missing.push_back(p);
    for (size_t n = missing.size(); n-- > 0;) {
      if (const uint32_t code = OsNameFits(missing[n]))
        CannotPlace(e.Name, code, LoadResString(TResString::SUpgradeNameTooLong));
      if (const uint32_t code = OsMakeFolder(missing[n])) CannotPlace(e.Name, code);
      FFoldersMade.push_back(GenericUtf8FromPath(missing[n].lexically_relative(FRoot)));
      made += (made.empty() ? "" : ", ") + FFoldersMade.back();
    }
    if (const uint32_t code = OsNameFits(path))
      CannotPlace(e.Name, code, LoadResString(TResString::SUpgradeNameTooLong));
    if (const uint32_t code = OsCanWriteFolder(path.parent_path())) CannotPlace(e.Name, code);
  }
  if (const uint32_t code = OsCanWriteFolder(FRoot)) CannotPlace(UpgradeJournalName, code);
  FSwitcher.Log(Format(LoadResString(TResString::SUpgradeLogPlaced), made.empty() ? std::string("-") : made));
}

void TApplier::Undo() {
  for (size_t i = 0; i < FEntries.size(); ++i) OsDelete(FRoot / NewWorkName(i));
  OsDelete(FRoot / JournalWorkName);
  for (size_t n = FFoldersMade.size(); n-- > 0;) OsRemoveFolder(FRoot / PathFromUtf8(FFoldersMade[n]));
  FFoldersMade.clear();
}

void TApplier::Switch() {
  TJournal journal = JournalOf(FPackage, FRoot);
  journal.FoldersMade = FFoldersMade;
  struct TSwitching {
    THooks& H;
    explicit TSwitching(THooks& h) : H(h) {
      if (H.OnSwitch) H.OnSwitch(true);
    }
    ~TSwitching() {
      if (H.OnSwitch) H.OnSwitch(false);
    }
  } switching(FHooks);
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

std::unique_ptr<TKX_FolderLock> LockFolder(const std::string& InstallDirUtf8) {
  std::unique_ptr<TKX_FolderLock> lock;
  try {
    lock = TKX_FolderLock::TryAcquire(InstallDirUtf8);
  } catch (const EFolderLock& x) {
    throw EUpgrade(x.Message(), TUpgradeFailure::Failed, static_cast<uint32_t>(x.ErrorCode));
  } catch (const Exception& x) {
    throw EUpgrade(x.Message());
  }
  if (!lock)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeQmxRunning), InstallDirUtf8), TUpgradeFailure::QmxRunning);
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
    FolderOf(InstallDirUtf8);
    const std::unique_ptr<TKX_FolderLock> lock = LockFolder(InstallDirUtf8);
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
    const std::unique_ptr<TKX_FolderLock> lock = LockFolder(InstallDirUtf8);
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
      applier.CheckCancel();  // the last chance: the switch begins
    } catch (...) {
      applier.Undo();
      throw;
    }
    applier.Switch();
  });
}

}  // namespace qmx
