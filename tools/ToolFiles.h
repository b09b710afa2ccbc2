// The tool's files: inputs named in full and read with the system's errors, and outputs that
// appear only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "FileNames.h"
#include "Streams.h"

namespace qmxtool {

// Up to count bytes of the file, 0 at its end. The stream's Read cannot tell a failed read from
// the end of the file, and a result made of the part before a failure would pass for the whole
// file's; the system's read is called here and its failure raised with the system's text.
int64_t ReadChunk(qmx::TFileStream& file, uint8_t* buffer, int64_t count);

// An output of the tool. It is written to a new temporary file beside the target and moved onto
// the target's name only by Commit, so a failure, a full disk or an interruption leaves no new
// file and an existing file of that name as it was. The target must not be one of the inputs,
// which are opened before it: "the same" is the same file on the same volume, however named.
//
// While a temporary file exists, Ctrl+C (SIGINT, SIGTERM or SIGHUP elsewhere) removes it before
// the tool ends; on Windows the system removes it whenever the process ends before Commit. One
// output at a time.
//
// An output made from whole folders (a package from OLD_DIR and NEW_DIR) must not lie inside any
// of them (sourceFolders): its folder, or any folder above it, must not be one of them, by
// identity, however named. Every input is inside them, so this refuses every input too (a hard
// link elsewhere is only renamed over, and its file stays).
class TOutputFile : public qmx::THandleStream {
 public:
  TOutputFile(const std::string& target, std::initializer_list<const qmx::TFileStream*> inputs,
              const std::vector<std::string>& sourceFolders = {});
  // Without Commit the temporary file is removed.
  ~TOutputFile() override;
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Writes the whole count or raises EWriteError with the system's reason (a full disk).
  int64_t Write(const void* buffer, int64_t count) override;

  // Flushes the data to the disk, closes the file and moves it onto the target, replacing what
  // was there.
  void Commit();

  const std::string& Target() const { return FTarget; }

 private:
  void Discard() noexcept;

  std::string FTarget;
  std::filesystem::path FTargetPath;
  std::filesystem::path FTempPath;
};

// Sets up what an interruption does: the output being written is removed. Called once, first.
void InstallInterruptCleanup();

// The files that command-line arguments name. On Windows, where the shell leaves wildcards to the
// program, an argument whose last part holds * or ? stands for the files it matches (in name
// order; no match is an error that names the pattern); elsewhere the shell has expanded them.
std::vector<std::string> ExpandFileArguments(const std::vector<std::string>& arguments);

}  // namespace qmxtool
