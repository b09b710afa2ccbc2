// checksum / apply / diff: the block checksum of files, and applying and making upgrade patches
// with progress.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

#include "Commands.h"
#include "KX_CRC.h"
#include "KX_Patch.h"
#include "KX_PatchMaker.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmxtool {

namespace {

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// Up to count bytes of the file, 0 at its end. The stream's Read cannot tell a failed read from
// the end of the file; a checksum of the part before a failure would pass for the file's, so the
// system's read is called here and its failure raised with the system's text.
int64_t ReadChunk(qmx::TFileStream& file, uint8_t* buffer, int64_t count) {
#ifdef _WIN32
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file.Handle()), buffer, static_cast<DWORD>(count), &got, nullptr)) {
    const auto error = static_cast<int32_t>(GetLastError());
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    throw qmx::EReadError(qmx::Format("Cannot read file %s: %s", file.FileName(), qmx::SysErrorMessage(error)));
  }
  return got;
#else
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(file.Handle()), buffer, static_cast<size_t>(count));
    if (got >= 0) return got;
    if (errno != EINTR)
      throw qmx::EReadError(qmx::Format("Cannot read file %s: %s", file.FileName(), qmx::SysErrorMessage(errno)));
  }
#endif
}

// The checksum of a whole file, read in pieces and chained, so that files of any size work.
uint32_t FileChecksum(const std::string& name) {
  qmx::TFileStream file(name, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  std::vector<uint8_t> buffer(1 << 20);
  uint32_t crc = 0xFFFFFFFF;
  for (;;) {
    const int64_t n = ReadChunk(file, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n == 0) break;
    crc = qmx::UpdateCRC32(crc, buffer.data(), static_cast<int32_t>(n));
  }
  return ~crc;
}

// Shows how far a command has come. On a terminal one bar line is redrawn in place; otherwise a
// plain line is written whenever the whole percentage moves on.
class ProgressView {
 public:
  explicit ProgressView(const char* command) : FCommand(command), FTerminal(StderrIsTerminal()) {}
  // Ends the bar's line on a terminal, also when the command fails: its message then starts on a
  // line of its own.
  ~ProgressView() {
    if (FOpenLine) std::fputc('\n', stderr);
  }
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;

  // done of total is the measure of the bar; detail says what the bytes are.
  void Show(int64_t done, int64_t total, const std::string& detail) {
    const int percent = total <= 0 ? 100 : static_cast<int>(std::min<int64_t>(100, done * 100 / total));
    if (!FTerminal && percent == FLastPercent) return;
    FLastPercent = percent;
    FOpenLine = FTerminal;
    if (FTerminal) {
      constexpr int width = 40;
      const int filled = percent * width / 100;
      std::fprintf(stderr, "\r[%s%s] %3d%%  %s", std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(width - filled), '.').c_str(), percent, detail.c_str());
    } else {
      std::fprintf(stderr, "%s: %d%% %s\n", FCommand, percent, detail.c_str());
    }
    std::fflush(stderr);
  }

 private:
  const char* FCommand;
  bool FTerminal;
  bool FOpenLine = false;
  int FLastPercent = -1;
};

void Apply(const std::string& oldName, const std::string& patchName, const std::string& newName) {
  // The new file is created afresh before anything is read; it must not be one of the inputs.
  for (const std::string* input : {&oldName, &patchName}) {
    if (qmx::SameFile(*input, newName))
      throw qmx::Exception(qmx::Format("New file %s is the input file %s; choose another name", newName, *input));
  }
  qmx::TKX_PatchUpgrade upgrade(nullptr);
  // The same files and modes as TKX_PatchUpgrade::Upgrade; the tool opens them itself so that
  // its progress bar can see how much of the patch has been read.
  qmx::TFileStream patch(patchName, qmx::fmOpenRead | qmx::fmShareDenyNone);
  qmx::TFileStream newFile(newName, qmx::fmCreate);
  qmx::TFileStream old(oldName, qmx::fmOpenRead | qmx::fmShareDenyNone);
  // The share of the patch read so far is the measure, since the bytes written (the event's
  // Progress) may outgrow the patch size (its Max).
  ProgressView view("apply");
  upgrade.OnProgress = [&view, &patch](qmx::TObject*, int32_t progress, int32_t max) {
    view.Show(patch.Position(), max, "of the patch read, " + std::to_string(progress) + " bytes written");
  };
  upgrade.UpgradeStreams(patch, old, newFile);
}

void Diff(const std::string& oldName, const std::string& newName, const std::string& patchName) {
  // The patch is created afresh after both inputs are open; it must not be one of them.
  for (const std::string* input : {&oldName, &newName}) {
    if (qmx::SameFile(*input, patchName))
      throw qmx::Exception(qmx::Format("Patch file %s is the input file %s; choose another name", patchName, *input));
  }
  qmx::TFileStream old(oldName, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  qmx::TFileStream neu(newName, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  qmx::TFileStream patch(patchName, qmx::fmCreate);
  qmx::TKX_PatchMaker maker;
  ProgressView view("diff");
  maker.OnProgress = [&view, &patch](qmx::TObject*, int64_t done, int64_t total) {
    view.Show(done, total, "of the new file read, " + std::to_string(patch.Position()) + " bytes of patch");
  };
  maker.MakePatchStreams(old, neu, patch);
}

}  // namespace

void AddPatchCommands(CLI::App& app) {
  CLI::App* checksum = app.add_subcommand("checksum", "Print the block checksum of each file (8 hex digits)");
  auto files = std::make_shared<std::vector<std::string>>();
  checksum->add_option("files", *files, "Files to checksum")->required();
  checksum->callback([files] {
    for (const std::string& name : *files) std::printf("%08X  %s\n", FileChecksum(name), name.c_str());
  });

  CLI::App* apply = app.add_subcommand("apply", "Rebuild a new file from an old file and an upgrade patch");
  auto oldName = std::make_shared<std::string>();
  auto patchName = std::make_shared<std::string>();
  auto newName = std::make_shared<std::string>();
  apply->add_option("old", *oldName, "The old version of the file")->required();
  apply->add_option("patch", *patchName, "The upgrade patch")->required();
  apply->add_option("new", *newName, "The new file to write (created or replaced; never old or patch)")->required();
  apply->callback([oldName, patchName, newName] { Apply(*oldName, *patchName, *newName); });

  CLI::App* diff = app.add_subcommand("diff", "Make an upgrade patch that rebuilds a new file from an old file");
  auto diffOld = std::make_shared<std::string>();
  auto diffNew = std::make_shared<std::string>();
  auto diffPatch = std::make_shared<std::string>();
  diff->add_option("old", *diffOld, "The old version of the file")->required();
  diff->add_option("new", *diffNew, "The new version of the file")->required();
  diff->add_option("patch", *diffPatch, "The patch to write (created or replaced; never old or new)")->required();
  diff->callback([diffOld, diffNew, diffPatch] { Diff(*diffOld, *diffNew, *diffPatch); });
}

}  // namespace qmxtool
