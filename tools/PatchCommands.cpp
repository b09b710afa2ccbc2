// checksum / apply: block checksums and upgrade patches. No subcommands yet.
#include "Commands.h"

namespace qmxtool {

void AddPatchCommands(CLI::App&) {}

}  // namespace qmxtool
