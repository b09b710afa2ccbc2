// qmxtool: the publisher's command-line tool for QMX data files.
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FileNames.h"
#include "QmxVersion.h"
#include "SysUtils.h"
#include "ToolFiles.h"

namespace qmxtool {
// package / upgrade: signed upgrade packages (UpgradeCommands.cpp).
void AddUpgradeCommands(CLI::App& app);
}  // namespace qmxtool

namespace {

// The program's name as the usage line shows it: without the folder it was started from, and on
// Windows without ".exe".
std::string ProgramName(const char* argv0) {
  std::string name = argv0 != nullptr && *argv0 ? argv0 : "qmxtool";
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (ext == ".exe") name.resize(name.size() - 4);
  }
  return name.empty() ? "qmxtool" : name;
}

#define QMX_STR2(x) #x
#define QMX_STR(x) QMX_STR2(x)

}  // namespace

int main(int argc, char** argv) {
  qmxtool::InstallInterruptCleanup();
  CLI::App app{"Prepare and maintain the data files of QMX.EXE", ProgramName(argc > 0 ? argv[0] : nullptr)};
  app.set_version_flag(
      "--version", "qmxtool " QMX_STR(QMX_VERSION_MAJOR) "." QMX_STR(QMX_VERSION_MINOR) "." QMX_STR(QMX_VERSION_PATCH),
      "Print the version of qmxtool and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.require_subcommand(1);
  qmxtool::AddCipherCommands(app);
  qmxtool::AddPatchCommands(app);
  qmxtool::AddUpgradeCommands(app);
  qmxtool::AddFeedCommands(app);
  try {
    // File names in full: on Windows the arguments come from the UTF-16 command line, not from
    // the ANSI argv, whose best-fit mapping could name another file.
    const std::vector<std::string> args = qmx::Utf8CommandLine(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const qmxtool::TToolExit& e) {
    return e.Code;
  } catch (const qmx::Exception& e) {
    qmxtool::WriteText(stderr, "qmxtool: " + e.Message() + "\n");
    return 1;
  } catch (const std::exception& e) {
    qmxtool::WriteText(stderr, std::string("qmxtool: ") + e.what() + "\n");
    return 1;
  }
  return 0;
}
