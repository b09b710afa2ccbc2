// KX_UpgradeFile: files of an installation named in full (UTF-8), for the upgrade package and
// engine. On Windows the names reach the wide-character calls, so that names outside the ANSI
// code page work; writes that fail carry the system's reason (a full disk, for one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "FileNames.h"
#include "Streams.h"

namespace qmx {

class TUpgradeFileStream : public THandleStream {
 public:
  enum TMode { ReadOnly, CreateNew };
  // ReadOnly opens an existing file and lets others read it, but not write it. CreateNew creates
  // the file or empties it, for reading and writing, shared with no one. Failures raise
  // EFOpenError / EFCreateError with the name and the system's reason.
  TUpgradeFileStream(const std::filesystem::path& Path, TMode Mode);
  ~TUpgradeFileStream() override;
  TUpgradeFileStream(const TUpgradeFileStream&) = delete;
  TUpgradeFileStream& operator=(const TUpgradeFileStream&) = delete;

  // The whole count or EReadError / EWriteError naming the file and the system's reason; a read
  // that meets the end of the file first returns fewer bytes.
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Commits the file's data to the disk.
  void Flush();

 private:
  std::string FName;  // UTF-8, for messages
};

}  // namespace qmx
