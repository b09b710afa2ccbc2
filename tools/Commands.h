// Subcommands of qmxtool, one group per file. Each Add* function registers its subcommands
// on the application; the callbacks throw qmx::Exception (or derived) on failure.
#pragma once

#include <CLI/CLI.hpp>

namespace qmxtool {

// encipher / decipher: stored copies under the configured stored-copy key.
void AddCipherCommands(CLI::App& app);
// checksum / apply / diff: block checksums, applying and making upgrade patches.
void AddPatchCommands(CLI::App& app);

}  // namespace qmxtool
