// qmxtool: the publisher's command-line tool for QMX data files.
#include <cstdio>
#include <exception>

#include "Commands.h"
#include "SysUtils.h"

namespace qmxtool {
// package / upgrade: signed upgrade packages (UpgradeCommands.cpp).
void AddUpgradeCommands(CLI::App& app);
}  // namespace qmxtool

int main(int argc, char** argv) {
  CLI::App app{"qmxtool: prepare and maintain the data files of QMX.EXE"};
  app.require_subcommand(1);
  qmxtool::AddCipherCommands(app);
  qmxtool::AddPatchCommands(app);
  qmxtool::AddUpgradeCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const qmx::Exception& e) {
    std::fprintf(stderr, "qmxtool: %s\n", e.Message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmxtool: %s\n", e.what());
    return 1;
  }
  return 0;
}
