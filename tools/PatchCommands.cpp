// checksum / apply / diff: the block checksum of files, and applying and making upgrade patches
// with progress.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FileNames.h"
#include "KX_CRC.h"
#include "KX_Patch.h"
#include "KX_PatchMaker.h"
#include "SysUtils.h"
#include "ToolFiles.h"

namespace qmxtool {

namespace {

// The checksum of a whole file, read in pieces and chained, so that files of any size work.
uint32_t FileChecksum(const std::string& name) {
  qmx::TUtf8FileStream file(name, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  std::vector<uint8_t> buffer(1 << 20);
  uint32_t crc = 0xFFFFFFFF;
  for (;;) {
    const int64_t n = ReadChunk(file, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n == 0) break;
    crc = qmx::UpdateCRC32(crc, buffer.data(), static_cast<int32_t>(n));
  }
  return ~crc;
}

void Apply(const std::string& oldName, const std::string& patchName, const std::string& newName) {
  // The same modes as TKX_PatchUpgrade::Upgrade; the tool opens the files itself so that the new
  // file is written beside its name and takes it only when complete, and so that its progress
  // bar can see how much of the patch has been read.
  qmx::TUtf8FileStream patch(patchName, qmx::fmOpenRead | qmx::fmShareDenyNone);
  qmx::TUtf8FileStream old(oldName, qmx::fmOpenRead | qmx::fmShareDenyNone);
  TOutputFile newFile(newName, {&old, &patch});
  qmx::TKX_PatchUpgrade upgrade(nullptr);
  // The share of the patch read so far is the measure, since the bytes written may outgrow the
  // patch size. Both are counted here in 64 bits: the event's own counts are 32-bit.
  const int64_t patchSize = patch.Size();
  ProgressView view("apply");
  upgrade.OnProgress = [&view, &patch, &newFile, patchSize](qmx::TObject*, int32_t, int32_t) {
    view.Show(patch.Position(), patchSize,
              "of the patch read, " + std::to_string(newFile.Position()) + " bytes written");
  };
  upgrade.UpgradeStreams(patch, old, newFile);
  newFile.Commit();
}

void Diff(const std::string& oldName, const std::string& newName, const std::string& patchName) {
  qmx::TUtf8FileStream old(oldName, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  qmx::TUtf8FileStream neu(newName, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  TOutputFile patch(patchName, {&old, &neu});
  qmx::TKX_PatchMaker maker;
  ProgressView view("diff");
  maker.OnProgress = [&view, &patch](qmx::TObject*, int64_t done, int64_t total) {
    view.Show(done, total, "of the new file read, " + std::to_string(patch.Position()) + " bytes of patch");
  };
  maker.MakePatchStreams(old, neu, patch);
  patch.Commit();
}

}  // namespace

void AddPatchCommands(CLI::App& app) {
  CLI::App* checksum = app.add_subcommand("checksum", "Print the block checksum of each file (8 hex digits)");
  auto files = std::make_shared<std::vector<std::string>>();
  checksum->add_option("files", *files, "Files to checksum")->required();
  checksum->callback([files] {
    for (const std::string& name : ExpandFileArguments(*files))
      WriteText(stdout, qmx::Format("%08X  %s\n", FileChecksum(name), name));
  });

  CLI::App* apply = app.add_subcommand("apply", "Rebuild a new file from an old file and an upgrade patch");
  auto oldName = std::make_shared<std::string>();
  auto patchName = std::make_shared<std::string>();
  auto newName = std::make_shared<std::string>();
  apply->add_option("old", *oldName, "The old version of the file")->required();
  apply->add_option("patch", *patchName, "The upgrade patch")->required();
  apply->add_option("new", *newName, "The new file to write (replaced only when complete; never old or patch)")
      ->required();
  apply->callback([oldName, patchName, newName] { Apply(*oldName, *patchName, *newName); });

  CLI::App* diff = app.add_subcommand("diff", "Make an upgrade patch that rebuilds a new file from an old file");
  auto diffOld = std::make_shared<std::string>();
  auto diffNew = std::make_shared<std::string>();
  auto diffPatch = std::make_shared<std::string>();
  diff->add_option("old", *diffOld, "The old version of the file")->required();
  diff->add_option("new", *diffNew, "The new version of the file")->required();
  diff->add_option("patch", *diffPatch, "The patch to write (replaced only when complete; never old or new)")
      ->required();
  diff->callback([diffOld, diffNew, diffPatch] { Diff(*diffOld, *diffNew, *diffPatch); });
}

}  // namespace qmxtool
