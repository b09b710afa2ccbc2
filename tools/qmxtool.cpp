// qmxtool: the publisher's command-line tool for QMX data files.
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FileNames.h"
#include "SysUtils.h"
#include "ToolFiles.h"

namespace qmxtool {
// package / upgrade: signed upgrade packages (UpgradeCommands.cpp).
void AddUpgradeCommands(CLI::App& app);
}  // namespace qmxtool

int main(int argc, char** argv) {
  qmxtool::InstallInterruptCleanup();
  CLI::App app{"qmxtool: prepare and maintain the data files of QMX.EXE"};
  app.require_subcommand(1);
  qmxtool::AddCipherCommands(app);
  qmxtool::AddPatchCommands(app);
  qmxtool::AddUpgradeCommands(app);
  try {
    // File names in full: on Windows the arguments come from the UTF-16 command line, not from
    // the ANSI argv, whose best-fit mapping could name another file.
    const std::vector<std::string> args = qmx::Utf8CommandLine(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const qmx::Exception& e) {
    qmxtool::WriteText(stderr, "qmxtool: " + e.Message() + "\n");
    return 1;
  } catch (const std::exception& e) {
    qmxtool::WriteText(stderr, std::string("qmxtool: ") + e.what() + "\n");
    return 1;
  }
  return 0;
}
