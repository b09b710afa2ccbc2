// KX_UpgradeFile: files of an installation named in full (UTF-8), for the upgrade package and
// engine. On Windows the names reach the wide-character calls, so that names outside the ANSI
// code page work; writes that fail carry the system's reason (a full disk, for one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whether a system error code says that another program holds a file for now: on Windows a
// sharing or lock violation. Never elsewhere, where files are shared through advisory locks only.
bool IsFileHeldError(uint32_t Code);

// Calls Attempt (which returns 0 or the system's error code) again every 200 ms while it fails
// with a code that Held accepts, for at most RetryMs; returns its last result. The loader's opens
// and the upgrade's steps wait this way for a virus scanner, an indexer or a backup.
uint32_t RetryWhileHeld(const std::function<uint32_t()>& Attempt, unsigned RetryMs,
                        const std::function<bool(uint32_t)>& Held = IsFileHeldError);

}  // namespace qmx
