// KX_UpgradeJournal: the upgrade's journal, QMXUPGRD.JNL in the installation folder, which holds
// everything that the switch and its roll-back need, so that no package is: its bytes, written
// and read, and the work names of its entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "KX_UpgradeFile.h"
#include "KX_UpgradeReader.h"

namespace qmx::kx_upgrade {

// The journal is written under this name, flushed, and renamed over QMXUPGRD.JNL: the journal
// itself is always whole. A QMXUPGRD.JNT alone is a journal cut short (the switch never began).
inline constexpr const char JournalWorkName[] = "QMXUPGRD.JNT";

// The work names at the folder's top (the package reader refuses every QMXUPGRD.* there):
//   QMXUPGRD.<entry>.new  the entry's new file, built before the switch
//   QMXUPGRD.<entry>.old  the entry's old file, set aside during the switch
//   QMXUPGRD.<n>.del      an old file no longer needed that could not be deleted (a running
//                         program's image): any later run deletes it
//   QMXUPGRD.JNL / .JNT   the journal and the journal being written
inline std::string NewWorkName(size_t Index) { return "QMXUPGRD." + std::to_string(Index) + ".new"; }
inline std::string OldWorkName(size_t Index) { return "QMXUPGRD." + std::to_string(Index) + ".old"; }
inline std::string DeleteLaterName(size_t Index) { return "QMXUPGRD." + std::to_string(Index) + ".del"; }

// The suffix of a numbered work name ("new", "old", "del"), or "".
std::string WorkNameKind(const std::string& Name);

// ---- The journal: everything that the switch and its roll-back need, so that no package is.

enum class TJournalState : uint8_t {
  Forward = 1,  // switching to the new version
  Back = 2,     // rolling back to the old version
  Done = 3,     // every new file is in place: the old files set aside are no longer needed
};

struct TJournalEntry {
  TUpgradeEntryKind Kind = TUpgradeEntryKind::Added;
  std::string Name;
  uint64_t OldSize = 0, NewSize = 0;
  TSha256Digest OldHash{}, NewHash{};
  uint32_t OldAttributes = kx_upgrade_file::NoAttributes;
  bool HasOld() const { return Kind != TUpgradeEntryKind::Added; }
  bool HasNew() const { return Kind != TUpgradeEntryKind::Removed; }
};

struct TJournal {
  TJournalState State = TJournalState::Forward;
  TSha256Digest PackageHash{};
  std::string FromVersion, ToVersion;
  std::vector<TJournalEntry> Entries;
  std::vector<std::string> FoldersMade;  // parents before their children
};

// Layout (little-endian): magic, version 2, state, reserved 0, the SHA-256 of the package file,
// the version texts, the entries (kind, name, old size and SHA-256, new size and SHA-256, the
// old file's attributes), the folders the upgrade made, and the SHA-256 of all before it.
std::vector<uint8_t> JournalBytes(const TJournal& J);

struct TJournalRead {
  enum { Damaged, Version1, Good } Kind = Damaged;
  TSha256Digest PackageHash{};  // Version1 and Good
  TJournal Journal;             // Good
};

TJournalRead ParseJournal(const std::vector<uint8_t>& Bytes);

// The journal that a package's switch starts with: the new files are built, nothing switched.
TJournal JournalOf(const TUpgradePackage& Package, const std::filesystem::path& Root);

}  // namespace qmx::kx_upgrade
