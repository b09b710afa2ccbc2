#include "KX_Update.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include "FileNames.h"
#include "KX_Upgrade.h"
#include "KX_UpgradeFile.h"
#include "QmxUpgradeKey.h"
#include "ResStrings.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

// Where a package of the feed lies while it downloads, and once it matches the feed: named by
// its SHA-256, so that a part never continues another file.
fs::path PartFile(const std::string& WorkFolder, const TFeedPackage& P) {
  return PathFromUtf8(WorkFolder) / PathFromUtf8(HexOf(P.Hash.data(), P.Hash.size()) + ".part");
}
fs::path DoneFile(const std::string& WorkFolder, const TFeedPackage& P) {
  return PathFromUtf8(WorkFolder) / PathFromUtf8(HexOf(P.Hash.data(), P.Hash.size()) + ".qup");
}

uint64_t FileSize(const fs::path& Path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(Path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Whether the file at Path is the package the feed lists: its size, then its SHA-256.
bool MatchesFeed(const fs::path& Path, const TFeedPackage& P) {
  if (!kx_upgrade_file::Exists(Path) || FileSize(Path) != P.Size) return false;
  try {
    TUpgradeFileStream file(Path, TUpgradeFileStream::ReadOnly);
    const TFileDigest digest = DigestOfFile(file);
    return digest.Size == P.Size && digest.Hash == P.Hash;
  } catch (const Exception&) {
    return false;
  }
}

void Delete(const fs::path& Path) { kx_upgrade_file::OsDelete(Path); }

}  // namespace

std::string InstalledVersion(const std::string& InstallDir) {
  const std::string file = Utf8FromPath(PathFromUtf8(InstallDir) / kx_update::VersionFileName);
  std::string text;
  try {
    TUpgradeFileStream in(PathFromUtf8(file), TUpgradeFileStream::ReadOnly);
    text.resize(1024);
    text.resize(static_cast<size_t>(in.Read(text.data(), static_cast<int64_t>(text.size()))));
  } catch (const Exception& e) {
    throw EUpgrade(Format(LoadResString(TResString::SFeedNoVersion), InstallDir, e.Message()));
  }
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a byte-order mark
  const std::string version = Trim(text.substr(0, text.find_first_of("\r\n")));
  if (!kx_feed::IsVersionText(version))
    throw EUpgrade(Format(LoadResString(TResString::SFeedNoVersion), InstallDir,
                          Format("the first line of %s is not a version", kx_update::VersionFileName)));
  return version;
}

TKX_Update::TKX_Update(std::string FeedAddress, std::string InstallDir, std::string StateFile, std::string WorkFolder)
    : FFeedAddress(std::move(FeedAddress)),
      FInstallDir(std::move(InstallDir)),
      FStateFile(std::move(StateFile)),
      FWorkFolder(std::move(WorkFolder)) {
  std::copy(std::begin(keys::UpgradePublicKey), std::end(keys::UpgradePublicKey), FKey.begin());
  FNow = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
}

void TKX_Update::SetPublicKey(const kx_upgrade::TPublicKey& Key) { FKey = Key; }
void TKX_Update::SetLimits(const TFetchLimits& Limits) { FLimits = Limits; }
void TKX_Update::SetClock(std::function<int64_t()> Now) { FNow = std::move(Now); }

TUpdateCheck TKX_Update::Check() {
  TUpdateCheck check;
  check.Installed = InstalledVersion(FInstallDir);
  const int64_t now = FNow();
  TUpdateState state = ReadUpdateState(FStateFile);
  state.LastCheck = now;
  // The time of the check counts whatever follows, so that an offline computer does not ask
  // again at every start.
  auto record = [&] { WriteUpdateState(FStateFile, state); };

  std::string text;
  try {
    TFetchRequest request;
    request.Address = FFeedAddress;
    request.MaxBytes = kx_feed::MaxFeedLength;
    request.OnStart = [&](bool) { text.clear(); };
    request.OnData = [&](const uint8_t* Data, size_t Length) {
      text.append(reinterpret_cast<const char*>(Data), Length);
    };
    request.OnCancel = OnCancel;
    if (OnLog) OnLog("Reading the update feed " + FFeedAddress);
    FetcherFor(FFeedAddress, FLimits)->Get(request);
    check.Feed = ReadFeed(text, FKey);
  } catch (...) {
    try {
      record();
    } catch (const Exception&) {
      // The check's own failure is the one to report.
    }
    throw;
  }
  // The signature holds: the feed counts as accepted, whatever follows.
  const uint64_t seen = state.AcceptedSerial;
  state.AcceptedSerial = std::max(seen, check.Feed.Serial);
  record();
  if (OnLog)
    OnLog(Format("The update feed has number %s, newest version %s, signed %s, expires %s",
                 std::to_string(check.Feed.Serial), check.Feed.Newest, kx_feed::TimeText(check.Feed.SignedAt),
                 kx_feed::TimeText(check.Feed.ExpiresAt)));
  if (check.Feed.Serial < seen)
    throw EFeed(
        Format(LoadResString(TResString::SFeedRolledBack), std::to_string(check.Feed.Serial), std::to_string(seen)),
        TFeedRefusal::RolledBack);
  if (now >= check.Feed.ExpiresAt)
    throw EFeed(Format(LoadResString(TResString::SFeedExpired), kx_feed::TimeText(check.Feed.ExpiresAt)),
                TFeedRefusal::Expired);

  check.Path = CheapestPath(check.Feed, check.Installed);
  for (const TFeedPackage& p : check.Path) {
    // What earlier runs downloaded already is not downloaded again.
    uint64_t held = 0;
    if (kx_upgrade_file::Exists(DoneFile(FWorkFolder, p)))
      held = p.Size;
    else
      held = std::min(FileSize(PartFile(FWorkFolder, p)), p.Size);
    check.Bytes += p.Size - held;
  }
  state.FoundVersion = check.Available() ? check.Feed.Newest : "";
  state.FoundBytes = check.Available() ? check.Bytes : 0;
  record();
  if (OnLog)
    OnLog(check.Available()
              ? Format("Version %s is installed; %s is available through %u package(s), %s bytes to download",
                       check.Installed, check.Feed.Newest, static_cast<unsigned>(check.Path.size()),
                       std::to_string(check.Bytes))
              : Format("Version %s is installed; no update leads from it", check.Installed));
  return check;
}

void TKX_Update::Download(const TUpdateCheck& Check, const std::function<void(const TDownloadProgress&)>& OnProgress) {
  const fs::path work = PathFromUtf8(FWorkFolder);
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec)
    throw EDownload(Format("Cannot make the folder %s: %s", FWorkFolder, ec.message()),
                    static_cast<uint32_t>(ec.value()));
  TDownloadProgress progress;
  for (const TFeedPackage& p : Check.Path) progress.Total += p.Size;
  const auto fetcher = FetcherFor(FFeedAddress, FLimits);

  for (const TFeedPackage& p : Check.Path) {
    const fs::path done = DoneFile(FWorkFolder, p), part = PartFile(FWorkFolder, p);
    progress.File = p.FileName;
    if (MatchesFeed(done, p)) {
      progress.Done += p.Size;
      if (OnProgress) OnProgress(progress);
      continue;
    }
    Delete(done);
    // A part longer than the package is not this package's start.
    if (FileSize(part) > p.Size) Delete(part);
    const uint64_t before = progress.Done;
    const std::string address = AddressBeside(FFeedAddress, p.FileName);
    std::exception_ptr failure;
    bool dropPart = false;
    {
      TUpgradeFileStream out(part, TUpgradeFileStream::Append);
      uint64_t held = static_cast<uint64_t>(out.Size());
      TFetchRequest request;
      request.Address = address;
      request.From = held;
      request.MaxBytes = p.Size;
      request.OnCancel = OnCancel;
      bool started = false;
      request.OnStart = [&](bool Resumed) {
        started = true;
        if (!Resumed && held > 0) {
          // The server sends the whole file: what the part held goes.
          out.SetSize(0);
          out.Seek(0, TSeekOrigin::soBeginning);
          held = 0;
        }
        if (OnLog)
          OnLog(held > 0 ? Format("Resuming %s at byte %s", address, std::to_string(held))
                         : Format("Downloading %s", address));
      };
      uint64_t written = 0;
      request.OnData = [&](const uint8_t* Data, size_t Length) {
        // A fetcher that did not say where its bytes start is taken to send the whole file: were
        // they a range after all, the finished file's SHA-256 fails and the part goes.
        if (!started) request.OnStart(false);
        if (held + written + Length > p.Size)  // the fetcher stops there too; this file never grows past it
          throw EFetch(Format(LoadResString(TResString::SFetchTooLong), address, std::to_string(p.Size)),
                       TFetchFailure::TooLong);
        out.Write(Data, static_cast<int64_t>(Length));
        written += Length;
        progress.Done = before + held + written;
        if (OnProgress) OnProgress(progress);
      };
      if (held < p.Size) {
        try {
          fetcher->Get(request);
        } catch (const EFetch& e) {
          // Too many bytes, or an answer that a resumed part cannot take (416): the part is not
          // worth keeping, and goes once it is closed. A cut or a stall keeps it for the next run
          // to resume.
          dropPart = e.Reason() == TFetchFailure::TooLong || (e.Reason() == TFetchFailure::Status && request.From > 0);
          failure = std::current_exception();
        }
      }
      out.Flush();
    }
    if (failure) {
      if (dropPart || FileSize(part) == 0) Delete(part);
      std::rethrow_exception(failure);
    }
    const uint64_t size = FileSize(part);
    if (size < p.Size)
      throw EDownload(
          Format(LoadResString(TResString::SDownloadShort), address, std::to_string(size), std::to_string(p.Size)));
    if (!MatchesFeed(part, p)) {
      Delete(part);
      throw EDownload(Format(LoadResString(TResString::SDownloadMismatch), address));
    }
    if (const uint32_t code = kx_upgrade_file::OsRename(part, done, true))
      throw EDownload(Format("Cannot rename %s: %s", Utf8FromPath(part), SysErrorMessage(static_cast<int32_t>(code))),
                      code);
    progress.Done = before + p.Size;
    if (OnLog) OnLog(Format("Downloaded %s (%s bytes, SHA-256 as the feed lists)", p.FileName, std::to_string(p.Size)));
  }
}

void TKX_Update::Apply(const TUpdateCheck& Check, const std::function<void(const TUpgradeProgress&)>& OnProgress) {
  for (const TFeedPackage& p : Check.Path) {
    const fs::path done = DoneFile(FWorkFolder, p);
    const std::string installed = InstalledVersion(FInstallDir);
    if (installed == p.ToVersion && !kx_upgrade_file::Exists(done)) continue;  // applied by an earlier run
    // Nothing is opened as a package that does not match the feed.
    if (!MatchesFeed(done, p)) throw EUpgrade(Format(LoadResString(TResString::SDownloadNotReady), p.FileName));
    if (installed != p.FromVersion && installed != p.ToVersion)
      throw EUpgrade(Format(LoadResString(TResString::SDownloadInstalledDiffers), installed, p.FromVersion, p.FileName),
                     TUpgradeFailure::InstallationDiffers);
    {
      TKX_Upgrade engine(Utf8FromPath(done), FKey);
      if (engine.FromVersion() != p.FromVersion || engine.ToVersion() != p.ToVersion)
        throw EUpgrade(Format(LoadResString(TResString::SDownloadWrongPackage), p.FileName, engine.FromVersion(),
                              engine.ToVersion(), p.FromVersion, p.ToVersion),
                       TUpgradeFailure::NotPackage);
      engine.OnLog = OnLog;
      engine.OnCancel = OnCancel;
      engine.OnSwitch = OnSwitch;
      engine.OnFileHeld = OnFileHeld;
      engine.Apply(FInstallDir, OnProgress);
    }
    Delete(done);
    const std::string now = InstalledVersion(FInstallDir);
    if (now != p.ToVersion)
      throw EUpgrade(Format(LoadResString(TResString::SDownloadVersionAfter), p.FileName, now, p.ToVersion));
  }
  // Every package is in: nothing downloaded stays behind, and nothing is on offer any more.
  TUpdateState state = ReadUpdateState(FStateFile);
  if (!state.FoundVersion.empty()) {
    state.FoundVersion.clear();
    state.FoundBytes = 0;
    try {
      WriteUpdateState(FStateFile, state);
    } catch (const Exception& e) {
      if (OnLog) OnLog(e.Message());  // the next check finds nothing to offer anyway
    }
  }
  std::error_code ec;
  fs::remove_all(PathFromUtf8(FWorkFolder), ec);
  if (OnLog && ec) OnLog(Format("The folder %s could not be removed: %s", FWorkFolder, ec.message()));
}

}  // namespace qmx
