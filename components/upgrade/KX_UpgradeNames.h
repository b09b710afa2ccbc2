// KX_UpgradeNames: the names that an upgrade package may carry. One rule, which the package maker
// applies before it writes anything and the package reader applies to every package it opens, so
// that the maker never signs a package that a reader refuses. docs/upgrade-package.md ("Names")
// describes it.
//
// A name is refused when Windows would read it as another name of the package (NTFS compares
// names after mapping each UTF-16 code unit to its simple uppercase; a trailing dot or blank is
// dropped), as a device, as one of the loader's or the upgrade's own files at the installation's
// top (8.3 short forms included), or when no path that Windows programs without long path support
// accept could reach it below an installation folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qmx::kx_upgrade {

// The longest name that a package's entry may carry, in bytes of UTF-8: the bound of the name's
// field in the package format (KX_UpgradeFormat), kept here where the rule for names reads it.
inline constexpr uint32_t MaxNameLength = 1024;

// A relative name, in UTF-16 code units, that fits below an installation folder of up to 59
// characters ("C:\Program Files (x86)\Publisher\QMX\" is 37) within the 259 that a Windows path
// holds without the long path prefix; deeper folders are proved when the package is applied.
inline constexpr uint32_t MaxReachableName = 200;

// Why a name alone is refused.
enum class TNameFault : uint8_t {
  None,
  NotUtf8,      // not UTF-8, or a NUL inside
  TooLong,      // over MaxNameLength, or over MaxReachableName UTF-16 units (which also
                // keeps every part within the 255 units that NTFS holds)
  BadPart,      // absolute, a drive, an empty, "." or ".." part
  Character,    // a control character or one of \ : * ? " < > |
  TrailingDot,  // a part that ends in a dot or a blank, which Windows drops
  Device,       // a part that Windows opens as a device (CON, COM1, LPT², NUL.txt...)
  WorkName,     // at the top: the lock, the journal, an upgrade work file, a working copy, or a short form
};

// Whether Text is UTF-8 (no overlong forms, no surrogates): the rule of every text in a package.
bool IsValidUtf8(const std::string& Text);

// The fault of a name alone: relative, UTF-8, "/" between its parts.
TNameFault CheckEntryName(const std::string& Name);
inline bool IsValidEntryName(const std::string& Name) { return CheckEntryName(Name) == TNameFault::None; }

// The text that says why a name is refused, for messages ("%s cannot ...: <text>").
std::string NameFaultText(TNameFault Fault);

// Name as NTFS compares it: each UTF-16 code unit through the simple uppercase mapping (a
// character beyond U+FFFF is left as it is). Name must be valid UTF-8.
std::string FoldName(const std::string& Name);

// The Unicode version of the folding table.
const char* FoldingUnicodeVersion();

// Whether a name at an installation's top is one of the files that the loader and the upgrade
// keep there while they run: the working copies QMXMN.MTQ and QMXMN.MTZ, the lock QMXSTART.LCK,
// the journal QMXUPGRD.JNL and every other QMXUPGRD.* work file, in any case. The package maker
// leaves them out of the folders it compares.
bool IsRunTimeFile(const std::string& TopName);

// The names of one package, checked against each other: no two that NTFS takes for the same
// name, and none that is a file and also the folder of another.
class TEntryNameSet {
 public:
  // Adds Name (already valid alone). Returns the text of the clash with an earlier name, or an
  // empty text when there is none.
  std::string Add(const std::string& Name);

 private:
  std::map<std::string, std::string> FFiles;    // folded name -> name
  std::map<std::string, std::string> FFolders;  // folded folder -> a name below it
};

}  // namespace qmx::kx_upgrade
