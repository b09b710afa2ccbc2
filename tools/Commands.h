// Subcommands of qmxtool, one group per file. Each Add* function registers its subcommands
// on the application; the callbacks throw qmx::Exception (or derived) on failure.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace qmxtool {

// encipher / decipher: stored copies under the configured stored-copy key.
void AddCipherCommands(CLI::App& app);
// checksum / apply / diff: block checksums, applying and making upgrade patches.
void AddPatchCommands(CLI::App& app);
// publish: the signed update feed of a folder of packages (FeedCommands.cpp).
void AddFeedCommands(CLI::App& app);

// The exit codes of upgrade --feed, the same as QMX Upgrade's for a feed: no update, the feed
// cannot be read, the feed is refused (signature, rolled back, expired, not a feed), a download
// failed (cut, too long, not the package the feed lists, a server's status). Every other failure
// ends the tool with 1.
inline constexpr int ExitNoUpdate = 13;
inline constexpr int ExitFeedUnreachable = 14;
inline constexpr int ExitFeedRefused = 15;
inline constexpr int ExitDownloadFailed = 16;

// upgrade DIR --feed URL: checks DIR against the feed and, unless CheckOnly, downloads and
// applies the cheapest path; returns the exit code (0: upgraded, or with CheckOnly an update is
// available). The state and the downloads lie in StateFolder (this user's when empty).
int UpgradeFromFeed(const std::string& Dir, std::string Feed, const std::string& StateFolder, bool CheckOnly);

// Ends the tool with Code once the command's callback returns (the message is already written).
struct TToolExit {
  int Code;
};

}  // namespace qmxtool
