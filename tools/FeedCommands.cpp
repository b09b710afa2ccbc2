// publish / upgrade --feed: the publisher's update feed. publish copies signed packages into a
// folder and writes the signed feed that lists them (the Linux tool, which signs with OpenSSL);
// upgrade --feed checks an installation against a feed, downloads the cheapest path and applies
// it, as QMX Upgrade does, so that a publisher can try a feed before any user sees it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Console.h"
#include "FileNames.h"
#include "KX_Feed.h"
#include "KX_Update.h"
#include "KX_UpdateState.h"
#include "KX_Upgrade.h"
#include "QmxUpgradeFeed.h"
#include "SysUtils.h"
#include "ToolFiles.h"

#ifndef _WIN32
#include "KX_UpgradeSign.h"
#endif

namespace qmxtool {

namespace {

namespace fs = std::filesystem;

// The tool's clock: the system's, or for tests of a feed's expiry the time in QMX_UPGRADE_NOW
// (seconds since 1970, or the feed's form 2030-01-31T12:00:00Z).
int64_t ToolNow() {
  // An empty variable counts as unset. A value that fits neither form throws instead of falling
  // back to the system clock, so a mistyped test time cannot pass for the real one.
  const char* now = std::getenv("QMX_UPGRADE_NOW");
  if (now != nullptr && *now != 0) {
    int64_t t = 0;
    if (qmx::kx_feed::ParseTimeText(now, t)) return t;
    char* end = nullptr;
    const long long seconds = std::strtoll(now, &end, 10);
    // The whole value must be digits that strtoll consumes: for "12x" end stops at the x, and for
    // "abc" end stays at now, so both are refused, as is a negative number.
    if (end != now && *end == 0 && seconds >= 0) return seconds;
    throw qmx::Exception(qmx::Format("QMX_UPGRADE_NOW is '%s', neither seconds since 1970 nor a UTC time", now));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

#ifndef _WIN32
// Reads at most Max + 1 bytes. A file over the limit therefore gives a string longer than Max,
// which can be told from one that just fits, and a huge file is never loaded whole.
std::string ReadSmallFile(const std::string& Name, uint64_t Max) {
  qmx::TUtf8FileStream in(Name, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  std::string text(static_cast<size_t>(std::min<uint64_t>(Max + 1, static_cast<uint64_t>(in.Size()))), '\0');
  // Cut to the count ReadChunk returns, so that no zero bytes stay at the end if the file has
  // shrunk since its size was taken.
  text.resize(
      static_cast<size_t>(ReadChunk(in, reinterpret_cast<uint8_t*>(text.data()), static_cast<int64_t>(text.size()))));
  return text;
}

// What the feed says of a package: its versions, from its signed header (checked against the
// publisher's key), and its size and SHA-256 as a whole file.
qmx::TFeedPackage DescribePackage(const std::string& File, const qmx::kx_upgrade::TPublicKey& Key) {
  const std::string name = qmx::GenericUtf8FromPath(qmx::PathFromUtf8(File).filename());
  // Declared outside the try block because the header and the hash are still read from it below.
  std::unique_ptr<qmx::TUpgradePackage> package;
  try {
    package = std::make_unique<qmx::TUpgradePackage>(File, Key);
  } catch (const qmx::EUpgrade& e) {
    // Thrown again with the file's name in front: one run may describe many packages.
    throw qmx::Exception(qmx::Format("%s: %s", File, e.Message()));
  }
  qmx::TFeedPackage p;
  p.FromVersion = package->Header().FromVersion;
  p.ToVersion = package->Header().ToVersion;
  if (!qmx::kx_feed::IsVersionText(p.FromVersion) || !qmx::kx_feed::IsVersionText(p.ToVersion))
    throw qmx::Exception(qmx::Format(
        "%s names no from-version and to-version (both are needed in a feed, and neither may hold a blank); "
        "make it again with qmxtool package from folders that carry VERSION.TXT, or with --from-version and "
        "--to-version",
        File));
  if (p.FromVersion == p.ToVersion)
    throw qmx::Exception(qmx::Format("%s upgrades version %s to itself", File, p.FromVersion));
  // This name becomes both the entry in the feed and the file name joined to the feed's folder, so
  // it is checked before either use.
  if (!qmx::kx_feed::IsPackageFileName(name))
    throw qmx::Exception(qmx::Format(
        "%s: a package in a feed is named with 1 to 128 of A-Z a-z 0-9 . _ - (not starting with a dot, not %s, "
        "and no name that Windows keeps for a device)",
        File, std::string(qmx::kx_feed::FeedFileName)));
  p.FileName = name;
  p.Hash = package->PackageHash();
  // The size comes from the file system, apart from the hash; publish compares both with the bytes
  // it really copies.
  p.Size = static_cast<uint64_t>(fs::file_size(qmx::PathFromUtf8(File)));
  return p;
}
#endif

}  // namespace

void AddFeedCommands(CLI::App& app) {
  struct Options {
    std::string Folder, Key;
    std::vector<std::string> Packages;
    int Days = 30;
  };
  // The callback runs after this function has returned, so the options live in a shared object
  // that the callback holds too.
  auto options = std::make_shared<Options>();
  auto* publish = app.add_subcommand(
      "publish", "Copy signed upgrade packages into FEED_DIR and write its signed update feed (feed.txt)");
  publish->add_option("FEED_DIR", options->Folder, "The folder to upload to a web server or a share")->required();
  publish->add_option("PACKAGE", options->Packages, "Upgrade packages to add (those listed already stay)");
  publish->add_option("--key", options->Key, "PEM file with the publisher's ECDSA P-256 private key")->required();
  publish->add_option("--expires", options->Days, "Days until the feed expires (1 to 3650)")
      ->check(CLI::Range(1, 3650))
      ->default_val(30);
  // The order matters: the old feed is read and the named packages are checked before the first
  // one is copied, and the new feed is written last. A failure on the way leaves the old feed in
  // place.
  publish->callback([options] {
#ifdef _WIN32
    throw qmx::Exception("Feeds are published with the Linux tool (qmxtool publish)");
#else
    // Derived from the private key that will sign the new feed, so the old feed and the packages
    // are checked against that same key.
    const qmx::kx_upgrade::TPublicKey publicKey = qmx::PublicKeyOfPrivateKey(options->Key);
    const fs::path folder = qmx::PathFromUtf8(options->Folder);
    std::error_code ec;
    // A folder that already exists is not an error here; only a real failure sets ec.
    fs::create_directories(folder, ec);
    if (ec) throw qmx::Exception(qmx::Format("Cannot make the folder %s: %s", options->Folder, ec.message()));
    const std::string feedFile = qmx::Utf8FromPath(folder / qmx::kx_feed::FeedFileName);

    // The feed there now, read with this key: its serial only grows, and its packages stay
    // listed while their files are in the folder.
    uint64_t serial = 0;
    // The list the new feed will carry: first what the old feed keeps, in its order, then the
    // packages named on the command line. Without an old feed, serial stays 0 and the first feed
    // gets number 1.
    std::vector<qmx::TFeedPackage> packages;
    if (fs::exists(qmx::PathFromUtf8(feedFile))) {
      qmx::TFeed old;
      try {
        old = qmx::ReadFeed(ReadSmallFile(feedFile, qmx::kx_feed::MaxFeedLength), publicKey);
      } catch (const qmx::EFeed& e) {
        throw qmx::Exception(qmx::Format(
            "%s cannot be renewed: %s. A feed written in its place would start again at number 1, which every "
            "installation that read this one refuses as rolled back; sign with the key of this feed, or move it away "
            "to start a feed for another key",
            feedFile, e.Message()));
      }
      serial = old.Serial;
      // Kept packages are described again from their files, not copied from the old entries, so
      // size and hash match what lies in the folder now. A kept file that no longer passes the
      // checks ends the command.
      for (const qmx::TFeedPackage& p : old.Packages) {
        const std::string file = qmx::Utf8FromPath(folder / qmx::PathFromUtf8(p.FileName));
        if (fs::exists(qmx::PathFromUtf8(file)))
          packages.push_back(DescribePackage(file, publicKey));
        else
          std::printf("%s: no longer in the folder, no longer listed\n", p.FileName.c_str());
      }
    }
    // Without this check, serial + 1 below would wrap round to 0.
    if (serial == UINT64_MAX) throw qmx::Exception(qmx::Format("%s has the highest number a feed can have", feedFile));

    // The new packages replace a listed one of the same name or the same versions.
    std::vector<std::pair<std::string, qmx::TFeedPackage> > added;
    for (const std::string& file : ExpandFileArguments(options->Packages)) {
      qmx::TFeedPackage p = DescribePackage(file, publicKey);
      // Two clashing packages in one run are an error. This has to come before the erase below,
      // which would otherwise silently drop the first: with a and b both upgrading 1.0 to 1.1,
      // only b would be listed.
      for (const auto& [other, q] : added)
        if (q.FileName == p.FileName || (q.FromVersion == p.FromVersion && q.ToVersion == p.ToVersion))
          throw qmx::Exception(qmx::Format("%s and %s are both %s, or both upgrade %s to %s", other, file, p.FileName,
                                           p.FromVersion, p.ToVersion));
      // One new package can displace two entries, one by its name and another by its versions.
      // Only the entry goes: a displaced file of another name stays in the folder, unlisted.
      std::erase_if(packages, [&](const qmx::TFeedPackage& q) {
        return q.FileName == p.FileName || (q.FromVersion == p.FromVersion && q.ToVersion == p.ToVersion);
      });
      packages.push_back(p);
      added.emplace_back(file, p);
    }
    // Naming no package is allowed as long as listed ones remain: the feed is then signed again
    // with the next number and a new expiry time.
    if (packages.empty()) throw qmx::Exception("A feed needs at least one package: name the packages to publish");

    // The packages first, each complete before its name appears; the feed that lists them last.
    for (const auto& [file, p] : added) {
      const std::string target = qmx::Utf8FromPath(folder / qmx::PathFromUtf8(p.FileName));
      // A package that already lies in the folder under its own name needs no copy, and
      // TOutputFile would refuse to write over its own input.
      if (qmx::SameFile(file, target)) continue;
      qmx::TUtf8FileStream in(file, qmx::fmOpenRead | qmx::fmShareDenyWrite);
      // Until Commit the target keeps its old content; if anything below throws, the destructor
      // removes the temporary file.
      TOutputFile out(target, {&in});
      std::vector<uint8_t> buffer(1 << 20);
      qmx::TKX_Sha256 sha;
      uint64_t copied = 0;
      for (int64_t got; (got = ReadChunk(in, buffer.data(), static_cast<int64_t>(buffer.size()))) > 0;) {
        sha.Update(buffer.data(), static_cast<size_t>(got));
        out.Write(buffer.data(), got);
        copied += static_cast<uint64_t>(got);
      }
      // What was copied is what was checked: a package changed meanwhile is not published.
      if (copied != p.Size || sha.Final() != p.Hash)
        throw qmx::Exception(qmx::Format("%s changed while it was copied; publish again", file));
      out.Commit();
    }

    qmx::TFeed feed;
    feed.Serial = serial + 1;
    feed.SignedAt = ToolNow();
    // Days become seconds: the default of 30 gives 30 * 86400 = 2592000.
    feed.ExpiresAt = feed.SignedAt + int64_t(options->Days) * 86400;
    if (feed.ExpiresAt > qmx::kx_feed::MaxFeedTime) throw qmx::Exception("The feed would expire after the year 9999");
    feed.Packages = packages;
    // front() relies on the check above that the list is not empty. Versions are compared with
    // CompareVersions, not as plain strings, and the first of equal ones is kept.
    feed.Newest = packages.front().ToVersion;
    for (const qmx::TFeedPackage& p : packages)
      if (qmx::kx_feed::CompareVersions(p.ToVersion, feed.Newest) > 0) feed.Newest = p.ToVersion;
    const std::string keyFile = options->Key;
    // WriteFeed is handed the signing as a function of a digest; the private key's path stays in
    // the lambda.
    const std::string text = qmx::WriteFeed(feed, qmx::kx_upgrade::KeyIdOf(publicKey),
                                            [&](const qmx::TSha256Digest& d) { return qmx::SignDigest(keyFile, d); });
    // No inputs to guard: ReadSmallFile has already closed the old feed, and replacing it is the
    // purpose. The rename in Commit means a reader of the folder finds either the old feed or the
    // complete new one.
    TOutputFile out(feedFile, {});
    out.Write(text.data(), static_cast<int64_t>(text.size()));
    out.Commit();
    std::printf("%s: number %llu, newest version %s, %u package(s), expires %s\n", feedFile.c_str(),
                static_cast<unsigned long long>(feed.Serial), feed.Newest.c_str(),
                static_cast<unsigned>(packages.size()), qmx::kx_feed::TimeText(feed.ExpiresAt).c_str());
    for (const qmx::TFeedPackage& p : packages)
      std::printf("  %s -> %s  %s (%llu bytes)\n", p.FromVersion.c_str(), p.ToVersion.c_str(), p.FileName.c_str(),
                  static_cast<unsigned long long>(p.Size));
#endif
  });
}

// Runs in stages: finish a pending switch, check, download, apply. Feed and download failures
// caught here become exit codes; other exceptions pass to the caller.
int UpgradeFromFeed(const std::string& Dir, std::string Feed, const std::string& StateFolder, bool CheckOnly) {
  if (Feed.empty()) Feed = qmx::keys::UpgradeFeedAddress;
  if (Feed.empty())
    throw qmx::Exception("This build names no update feed (QMX_UPGRADE_FEED_URL): give one with --feed URL");
  const std::string folder = StateFolder.empty() ? qmx::DefaultUpdateStateFolder() : StateFolder;
  qmx::TKX_Update update(Feed, Dir, qmx::UpdateStateFile(folder, Dir), qmx::UpdateWorkFolder(folder, Dir));
  // The same clock that publish stamps a feed with, so QMX_UPGRADE_NOW can test expiry on both
  // sides.
  update.SetClock(ToolNow);
  update.OnLog = [](const std::string&) {};

  // The feed's failures have exit codes of their own, as QMX Upgrade's.
  auto fail = [](int Code, const std::string& Message) -> int {
    WriteText(stderr, "qmxtool: " + Message + "\n");
    return Code;
  };
  // With CheckOnly a pending switch is left as it is, and the check goes by what it finds.
  if (!CheckOnly) {
    // A switch that a stopped run left is finished first: the installed version is its result.
    qmx::TKX_Upgrade::FinishPending(Dir, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  }
  qmx::TUpdateCheck check;
  try {
    check = update.Check();
  } catch (const qmx::EFeed& e) {
    return fail(ExitFeedRefused, e.Message());
  } catch (const qmx::EFetch& e) {
    // A feed longer than any feed is not a feed.
    if (e.Reason() == qmx::TFetchFailure::TooLong) return fail(ExitFeedRefused, e.Message());
    return fail(ExitFeedUnreachable, e.Message());
  }
  // Tested before CheckOnly, so a plain check also returns ExitNoUpdate when there is nothing
  // newer.
  if (!check.Available()) {
    std::printf("%s is at version %s; the feed offers nothing newer (newest: %s)\n", Dir.c_str(),
                check.Installed.c_str(), check.Feed.Newest.c_str());
    return ExitNoUpdate;
  }
  // From 1.0 with packages to 1.1 and then 1.2, this builds "1.0 -> 1.1 -> 1.2".
  std::string path = check.Installed;
  for (const qmx::TFeedPackage& p : check.Path) path += " -> " + p.ToVersion;
  std::printf("QMX %s is available (%llu bytes to download): %s\n", check.Feed.Newest.c_str(),
              static_cast<unsigned long long>(check.Bytes), path.c_str());
  for (const qmx::TFeedPackage& p : check.Path)
    std::printf("  %s (%llu bytes)\n", p.FileName.c_str(), static_cast<unsigned long long>(p.Size));
  if (CheckOnly) return 0;
  try {
    // Declared inside the try block so that its destructor ends the bar's line before a handler
    // writes its message.
    ProgressView view("download");
    update.Download(check, [&view](const qmx::TDownloadProgress& p) {
      view.Show(static_cast<int64_t>(p.Done), static_cast<int64_t>(p.Total), p.File);
    });
  } catch (const qmx::EFetch& e) {
    return fail(ExitDownloadFailed, e.Message());
  } catch (const qmx::EDownload& e) {
    return fail(ExitDownloadFailed, e.Message());
  }
  {
    // A new view starts the second bar from nothing, and the block ends its line before the
    // closing message. Apply has no handler here: its exceptions reach the caller without a code
    // of their own.
    ProgressView view("upgrade");
    update.Apply(check, [&view](const qmx::TUpgradeProgress& p) { view.Show(p.Done, p.Total, p.File); });
  }
  std::printf("%s upgraded from %s to %s\n", Dir.c_str(), check.Installed.c_str(), check.Feed.Newest.c_str());
  return 0;
}

}  // namespace qmxtool
