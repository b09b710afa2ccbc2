// package / upgrade: making a signed upgrade package from two installation folders (the Linux
// tool, which signs with OpenSSL), and upgrading an installation with one. Names arrive as UTF-8
// (qmxtool.cpp reads the command line in full).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Console.h"
#include "FileNames.h"
#include "KX_Update.h"
#include "KX_Upgrade.h"
#include "SysUtils.h"
#include "ToolFiles.h"

#ifndef _WIN32
#include "KX_UpgradeSign.h"
#include "KX_UpgradeWriter.h"
#include "QmxUpgradeKey.h"
#endif

namespace qmxtool {

#ifndef _WIN32
namespace {

// A package's version text: what the option gives, or the first line of the folder's
// VERSION.TXT, which every version of the installation carries; an option that disagrees with
// the file is refused, since the package would carry a version that its installation does not
// name. A folder without the file and without the option gives no version.
std::string PackageVersion(const std::string& Folder, const std::string& Option, const char* OptionName) {
  const bool hasFile = std::filesystem::exists(qmx::PathFromUtf8(Folder) / qmx::kx_update::VersionFileName);
  if (!hasFile) return Option;
  const std::string version = qmx::InstalledVersion(Folder);
  if (!Option.empty() && Option != version)
    throw qmx::Exception(qmx::Format("%s %s disagrees with %s/%s, which names version %s", std::string(OptionName),
                                     Option, Folder, std::string(qmx::kx_update::VersionFileName), version));
  return version;
}

}  // namespace
#endif

void AddUpgradeCommands(CLI::App& app) {
  struct Options {
    std::string OldDir, NewDir, Package, Key, From, To, Dir, Feed, State;
    bool Check = false;
  };
  auto options = std::make_shared<Options>();

  auto* package = app.add_subcommand("package", "Make a signed upgrade package from OLD_DIR to NEW_DIR");
  package->add_option("OLD_DIR", options->OldDir, "The installation as it is")->required();
  package->add_option("NEW_DIR", options->NewDir, "The installation as it shall be")->required();
  package->add_option("PACKAGE", options->Package, "The package to write")->required();
  package->add_option("--key", options->Key, "PEM file with the publisher's ECDSA P-256 private key")->required();
  package->add_option("--from-version", options->From,
                      "Text of the version upgraded from (default: the first line of OLD_DIR/VERSION.TXT)");
  package->add_option("--to-version", options->To,
                      "Text of the version upgraded to (default: the first line of NEW_DIR/VERSION.TXT)");
  package->callback([options] {
#ifdef _WIN32
    throw qmx::Exception("Upgrade packages are made with the Linux tool (qmxtool package); this one only applies them");
#else
    qmx::TUpgradePackageMaker maker;
    maker.FromVersion = PackageVersion(options->OldDir, options->From, "--from-version");
    maker.ToVersion = PackageVersion(options->NewDir, options->To, "--to-version");
    const qmx::kx_upgrade::TPublicKey publicKey = qmx::PublicKeyOfPrivateKey(options->Key);
    maker.KeyId = qmx::kx_upgrade::KeyIdOf(publicKey);
    const std::string keyFile = options->Key;
    maker.Signer = [keyFile](const qmx::TSha256Digest& digest) { return qmx::SignDigest(keyFile, digest); };
    // Written beside its name and renamed onto it when complete: a failure or Ctrl+C leaves an
    // earlier package of that name as it was. It must not lie inside the folders it is made from.
    std::unique_ptr<TOutputFile> out;
    const qmx::TUpgradeHeader header = maker.Make(options->OldDir, options->NewDir, [&]() -> qmx::TStream& {
      out = std::make_unique<TOutputFile>(options->Package, std::initializer_list<const qmx::TFileStream*>{},
                                          std::vector<std::string>{options->OldDir, options->NewDir});
      return *out;
    });
    out->Commit();
    int changed = 0, added = 0, removed = 0, patched = 0, deltas = 0, whole = 0;
    for (const auto& e : header.Entries) {
      switch (e.Kind) {
        case qmx::TUpgradeEntryKind::Added:
          ++added;
          break;
        case qmx::TUpgradeEntryKind::Removed:
          ++removed;
          break;
        case qmx::TUpgradeEntryKind::Patched:
          ++changed, ++patched;
          break;
        case qmx::TUpgradeEntryKind::Delta:
          ++changed, ++deltas;
          break;
        case qmx::TUpgradeEntryKind::Whole:
          ++changed, ++whole;
          break;
      }
    }
    std::printf("%s: %d changed, %d added, %d removed\n", options->Package.c_str(), changed, added, removed);
    // How the changed files travel: the smallest of the patch, the delta and the whole file.
    if (changed > 0) std::printf("changed files: %d as deltas, %d as patches, %d whole\n", deltas, patched, whole);
    if (!std::equal(publicKey.begin(), publicKey.end(), std::begin(qmx::keys::UpgradePublicKey)))
      std::fprintf(stderr,
                   "qmxtool: note: this key is not the one this build was configured with "
                   "(QMX_UPGRADE_PUBLIC_KEY); an upgrade program built with that key refuses the package\n");
#endif
  });

  auto* upgrade = app.add_subcommand(
      "upgrade",
      "Upgrade the installation in DIR with a signed PACKAGE; without one, finish an upgrade that stopped in DIR");
  upgrade->add_option("DIR", options->Dir, "The installation folder")->required();
  upgrade->add_option("PACKAGE", options->Package, "The upgrade package");
  upgrade->add_option("--feed", options->Feed,
                      "Find the update in this feed (http://, https://, file:// or a path to feed.txt) and apply it");
  upgrade->add_option("--state", options->State,
                      "Folder of the installation's update state and downloads (default: this user's)");
  upgrade->add_flag("--check", options->Check,
                    "Only say whether the feed (--feed, or the build's) has an update: exit code 0 if so, 13 if not");
  upgrade->callback([options] {
    if (!options->Feed.empty() || options->Check) {
      if (!options->Package.empty())
        throw qmx::Exception("Give either a PACKAGE or a feed (--feed, --check), not both");
      const int code = UpgradeFromFeed(options->Dir, options->Feed, options->State, options->Check);
      if (code != 0) throw TToolExit{code};
      return;
    }
    if (!options->State.empty()) throw qmx::Exception("--state goes with a feed (--feed or --check)");
    if (options->Package.empty()) {
      // The folder's journal alone finishes a stopped switch, forward or back; what it did is
      // the command's output.
      const bool finished = qmx::TKX_Upgrade::FinishPending(
          options->Dir, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
      if (!finished) std::printf("%s: no unfinished upgrade\n", options->Dir.c_str());
      return;
    }
    qmx::TKX_Upgrade engine(options->Package);
    ProgressView view("upgrade");
    engine.Apply(options->Dir, [&view](const qmx::TUpgradeProgress& p) { view.Show(p.Done, p.Total, p.File); });
    std::printf("%s upgraded%s%s%s%s\n", options->Dir.c_str(), engine.FromVersion().empty() ? "" : " from ",
                engine.FromVersion().c_str(), engine.ToVersion().empty() ? "" : " to ", engine.ToVersion().c_str());
  });
}

}  // namespace qmxtool
