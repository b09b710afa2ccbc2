// KX_UpgradeFile: files of an installation named in full (UTF-8), for the upgrade package and
// engine. On Windows the names reach the wide-character calls, so that names outside the ANSI
// code page work; writes that fail carry the system's reason (a full disk, for one). Also the
// engine's own calls to the system that move, delete and make the installation's files and folders.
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
  enum TMode { ReadOnly, CreateNew, Append };
  // ReadOnly opens an existing file and lets others read it, but not write it. CreateNew creates
  // the file or empties it, for reading and writing, shared with no one. Append opens the file
  // as it is (or creates it) for reading and writing, shared with no one, positioned at its end
  // (a download that resumes). Failures raise EFOpenError / EFCreateError with the name and the
  // system's reason.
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

// The upgrade engine's own calls to the operating system for the files and folders of an
// installation (the journal, the switch and the applier use them).
namespace kx_upgrade_file {

bool Exists(const std::filesystem::path& Path);

// Commits the folder's own entries (names created, renamed or removed) to the disk. Linux (and
// every POSIX system) needs this after a rename; on Windows it does nothing: NTFS commits its
// own journal of names, and a rename asks for that through MOVEFILE_WRITE_THROUGH (OsRename).
void SyncFolder(const std::filesystem::path& Folder);

// Whether a system error code says that a file or one of its folders does not exist.
bool IsNotFoundError(uint32_t Code);

// ---- The file system's calls, each returning 0 or the system's error code.

uint32_t LastError();

// Renames From to To; To must not exist unless Replace. On Windows the file's data are
// flushed first where the file can be opened for it (FlushFileBuffers), and the rename is
// written through (MOVEFILE_WRITE_THROUGH).
uint32_t OsRename(const std::filesystem::path& From, const std::filesystem::path& To, bool Replace);

// Deletes a file; on Windows its read-only mark is cleared first (the file is no longer needed).
uint32_t OsDelete(const std::filesystem::path& Path);

uint32_t OsMakeFolder(const std::filesystem::path& Path);

uint32_t OsRemoveFolder(const std::filesystem::path& Path);

// A file's attributes as the journal keeps them: the Windows attributes, or the mode's
// permission bits elsewhere. NoAttributes when they cannot be read.
inline constexpr uint32_t NoAttributes = 0xFFFFFFFF;
uint32_t OsAttributes(const std::filesystem::path& Path);

void OsRestoreAttributes(const std::filesystem::path& Path, uint32_t Attributes);

// Whether the file Path can be moved out of its folder (a file that the package changes or
// removes): on Windows it is opened for deletion as the rename will, which another program
// that holds it without sharing refuses; elsewhere its folder must be writable and the file not
// immutable.
uint32_t OsCanMoveAway(const std::filesystem::path& Path);

// Whether a file can be opened for reading: 0 or the system's code.
uint32_t OsCanRead(const std::filesystem::path& Path);

// Whether files (and, with Folders, folders) can be added to Folder. On Windows the folder is
// opened for FILE_ADD_FILE (FILE_ADD_SUBDIRECTORY), what a rename into it needs: the Modify
// right that publishers grant on a program's folder includes both, while FILE_DELETE_CHILD,
// part of Full Control only, is never needed (a file leaves its folder through DELETE on the
// file itself, which OsCanMoveAway asks for).
uint32_t OsCanWriteFolder(const std::filesystem::path& Folder, bool Folders = false);

// Whether Folder lies on the same volume as Root (each followed through links and junctions):
// 0, the system's "not same device" code, or the code of a failure to look.
uint32_t OsSameVolume(const std::filesystem::path& Folder, const std::filesystem::path& Root);

// Whether Path's name fits the file system: each name within the folder's limit, the whole path
// within the system's.
uint32_t OsNameFits(const std::filesystem::path& Path);

}  // namespace kx_upgrade_file

}  // namespace qmx
