#include "KX_Fetch.h"

#include <algorithm>
#include <vector>

#include "FileNames.h"
#include "KX_UpgradeFile.h"
#include "ResStrings.h"

namespace qmx {

namespace {

bool StartsWithNoCase(const std::string& Text, const char* Prefix) {
  size_t i = 0;
  for (; Prefix[i] != 0; ++i) {
    if (i >= Text.size()) return false;
    char c = Text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != Prefix[i]) return false;
  }
  return true;
}

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The path that a file:// address or a plain path names. file:///srv/feed.txt is /srv/feed.txt,
// file://server/share/feed.txt the share's UNC path on Windows; %XX escapes are decoded.
std::string PathOfAddress(const std::string& Address) {
  if (!StartsWithNoCase(Address, "file://")) return Address;
  std::string rest = Address.substr(7);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
#ifdef _WIN32
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') return path.substr(1);  // file:///C:/x
  if (!path.empty() && path[0] != '/') {                                            // file://server/share/feed.txt
    std::replace(path.begin(), path.end(), '/', '\\');
    return "\\\\" + path;
  }
#else
  if (StartsWithNoCase(path, "localhost/")) path.erase(0, 9);
#endif
  return path;
}

// Reads a file named by a path or a file:// address: a local folder, or a share the system has
// mounted (a UNC path on Windows). The same bounds as a web read: the caller's byte limit and its
// cancel, asked between pieces.
class TFileFetcher : public TKX_Fetcher {
 public:
  TFetchResult Get(const TFetchRequest& Request) override {
    const std::string path = PathOfAddress(Request.Address);
    // The file's own failures (missing, a folder in its place, a share that went away while it
    // was read) are the fetch's; what the caller's OnStart and OnData throw passes through.
    auto fileFailure = [&](const std::string& Reason, uint32_t Code) {
      return EFetch(Format(LoadResString(TResString::SFetchUnreachable), path, Reason), TFetchFailure::Unreachable,
                    Code);
    };
    std::unique_ptr<TUpgradeFileStream> file;
    uint64_t size = 0;
    try {
      const std::filesystem::path p = PathFromUtf8(path);
      if (const uint32_t code = kx_upgrade_file::OsCanRead(p))
        throw fileFailure(SysErrorMessage(static_cast<int32_t>(code)), code);
      file = std::make_unique<TUpgradeFileStream>(p, TUpgradeFileStream::ReadOnly);
      size = static_cast<uint64_t>(file->Size());
    } catch (const EFetch&) {
      throw;
    } catch (const Exception& e) {
      throw fileFailure(e.Message(), kx_upgrade_file::LastError());
    }
    if (size > Request.MaxBytes)
      throw EFetch(Format(LoadResString(TResString::SFetchTooLong), path, std::to_string(Request.MaxBytes)),
                   TFetchFailure::TooLong);
    TFetchResult result;
    // A file shorter than what the caller holds is not the one it began: it starts again.
    result.Resumed = Request.From > 0 && Request.From <= size;
    if (result.Resumed) file->Seek(static_cast<int64_t>(Request.From), TSeekOrigin::soBeginning);
    if (Request.OnStart) Request.OnStart(result.Resumed);
    const uint64_t start = result.Resumed ? Request.From : 0;
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
      if (Request.OnCancel && Request.OnCancel())
        throw EFetch(LoadResString(TResString::SFetchCancelled), TFetchFailure::Cancelled);
      int64_t got = 0;
      try {
        got = file->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
      } catch (const Exception& e) {
        throw fileFailure(e.Message(), kx_upgrade_file::LastError());
      }
      if (got <= 0) break;
      // The file may grow while it is read: the limit holds for what arrives.
      if (start + result.Delivered + static_cast<uint64_t>(got) > Request.MaxBytes)
        throw EFetch(Format(LoadResString(TResString::SFetchTooLong), path, std::to_string(Request.MaxBytes)),
                     TFetchFailure::TooLong);
      result.Delivered += static_cast<uint64_t>(got);
      if (Request.OnData) Request.OnData(buffer.data(), static_cast<size_t>(got));
    }
    return result;
  }
};

}  // namespace

bool IsWebAddress(const std::string& Address) {
  return StartsWithNoCase(Address, "http://") || StartsWithNoCase(Address, "https://");
}

std::string AddressBeside(const std::string& FeedAddress, const std::string& Name) {
  if (IsWebAddress(FeedAddress)) {
    // The feed's folder: its path up to the last "/", without a query or a fragment; an address
    // without a path names the server's root.
    std::string base = FeedAddress.substr(0, FeedAddress.find_first_of("?#"));
    const size_t hostStart = base.find("://") + 3;
    const size_t pathStart = base.find('/', hostStart);
    if (pathStart == std::string::npos) return base + "/" + Name;
    return base.substr(0, base.rfind('/') + 1) + Name;
  }
  size_t cut = FeedAddress.size();
  while (cut > 0 && !IsSeparator(FeedAddress[cut - 1])) --cut;
  return FeedAddress.substr(0, cut) + Name;
}

std::unique_ptr<TKX_Fetcher> FetcherFor(const std::string& Address, const TFetchLimits& Limits) {
  if (IsWebAddress(Address)) return MakeWebFetcher(Limits);
  return std::make_unique<TFileFetcher>();
}

}  // namespace qmx
