/*
 * Decides which names a package entry may have, and when two names would mean the same file on
 * Windows. CheckEntryName first proves the whole name to be valid UTF-8, then tests each part
 * between slashes, comparing its folded form with the device and work names. FoldName decodes each
 * code point, maps it through the upcase table and encodes it again. TEntryNameSet keys its files
 * and folders by that folded form, so names that differ only in case collide.
 */
#include "KX_UpgradeNames.h"

#include <algorithm>
#include <cstring>

#include "ResStrings.h"
#include "SysUtils.h"

namespace qmx::kx_upgrade {

namespace {

// One run of the upcase table: from First to Last, each Step-th unit maps to itself plus Delta. A
// run 0x61 to 0x7A with Delta -32 and Step 1 would turn "a" into "A"; Step 2 suits ranges where
// capital and small letters alternate. Step must not be 0, and the runs must be sorted by First
// without overlapping, or the binary search in Upcase misses entries.
struct TUpcaseRun {
  uint16_t First, Last;
  int32_t Delta;
  uint16_t Step;
};

#include "KX_UpcaseTable.inc"

// Maps one unit to one unit, so the result never grows to several letters; code points above
// 0xFFFF stay as they are.
uint32_t Upcase(uint32_t Unit) {
  if (Unit > 0xFFFF) return Unit;
  const TUpcaseRun* end = UpcaseRuns + std::size(UpcaseRuns);
  // Finds the first run that starts after Unit; the run before it is the only one that can hold
  // Unit.
  const TUpcaseRun* r =
      std::upper_bound(UpcaseRuns, end, Unit, [](uint32_t u, const TUpcaseRun& run) { return u < run.First; });
  if (r == UpcaseRuns) return Unit;
  --r;
  if (Unit > r->Last || (Unit - r->First) % r->Step != 0) return Unit;
  return static_cast<uint32_t>(static_cast<int32_t>(Unit) + r->Delta);
}

// The code point at s[i], advancing i; false when the bytes there are no UTF-8 (overlong forms
// and surrogates included).
bool NextCodePoint(const std::string& s, size_t& i, uint32_t& code) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    code = c;
    ++i;
    return true;
  }
  int more;
  uint32_t least;
  if ((c & 0xE0) == 0xC0)
    more = 1, code = c & 0x1F, least = 0x80;
  else if ((c & 0xF0) == 0xE0)
    more = 2, code = c & 0x0F, least = 0x800;
  else if ((c & 0xF8) == 0xF0)
    more = 3, code = c & 0x07, least = 0x10000;
  else
    return false;
  // The lead byte and its followers must all be there: E2 82 at the end leaves 2 bytes where 3 are
  // needed, and is refused before the loop could read past the text.
  if (s.size() - i <= static_cast<size_t>(more)) return false;
  for (int k = 1; k <= more; ++k) {
    const auto t = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
    if ((t & 0xC0) != 0x80) return false;
    code = code << 6 | (t & 0x3F);
  }
  // C1 81 decodes to 0x41, below the least value 0x80 for two bytes, so it is refused as a second
  // spelling of "A". On each failure i stays where it was, and the caller must stop or step on by
  // itself.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  i += static_cast<size_t>(more) + 1;
  return true;
}

// Writes the shortest form, the only one NextCodePoint accepts: U+00E9 becomes C3 A9.
void PutUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 code units of valid UTF-8.
size_t Utf16Length(const std::string& s) {
  // Check the text first: on bad bytes NextCodePoint does not advance i, and this loop would never
  // end.
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t code = 0;
    NextCodePoint(s, i, code);
    units += code > 0xFFFF ? 2 : 1;
  }
  return units;
}

// The part before the first dot, without the blanks before that dot: what Windows compares with
// the device names and what an 8.3 short name's base is.
std::string BaseOf(const std::string& FoldedPart) {
  // "NUL .TXT" gives "NUL"; a part without a dot is taken whole, and ".TXT" gives an empty base.
  std::string base = FoldedPart.substr(0, FoldedPart.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return base;
}

// Takes a folded part, as the list is in capitals. An extension does not help: COM1.TXT is a
// device, while COM and COM10 are not, since exactly one digit must follow.
bool IsDevice(const std::string& FoldedPart) {
  const std::string base = BaseOf(FoldedPart);
  static const char* const Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : Devices)
    if (base == d) return true;
  if (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0) return false;
  const std::string digit = base.substr(3);
  // 0-9, and the superscripts ¹ ² ³ (U+00B9, U+00B2, U+00B3), which Windows reads as 1 2 3 here.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

bool IsDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Small letters are left out because the parts tested here are already folded.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether a top-level part, folded, is or could be the short 8.3 name of one of the work files:
// a short name's base is up to six characters of the long name's base (or two of them and four
// hexadecimal digits of a hash, once many names share a start), "~" and a number.
bool IsWorkName(const std::string& FoldedPart) {
  if (FoldedPart == "QMXSTART.LCK" || FoldedPart == "QMXMN.MTQ" || FoldedPart == "QMXMN.MTZ" ||
      FoldedPart.compare(0, 9, "QMXUPGRD.") == 0)
    return true;
  const std::string base = BaseOf(FoldedPart);
  const size_t tilde = base.rfind('~');
  // The head before "~" has one to six characters, so the comparison below cannot run past the
  // eight letters of a work name.
  if (tilde == std::string::npos || tilde == 0 || tilde > 6 || !IsDigits(base.substr(tilde + 1))) return false;
  const std::string head = base.substr(0, tilde);
  // QMXUPG~1 matches because its whole head starts QMXUPGRD. QM1A2B~1 matches as two shared
  // letters and four hexadecimal digits. QMXDOC~1 shares three letters and then differs, so it
  // stays allowed.
  for (const char* work : {"QMXSTART", "QMXUPGRD"}) {
    size_t same = 0;
    while (same < head.size() && head[same] == work[same]) ++same;
    if (same == head.size()) return true;
    if (same >= 1 && same <= 2 && head.size() - same <= 4 &&
        std::all_of(head.begin() + static_cast<ptrdiff_t>(same), head.end(), IsHex))
      return true;
  }
  return false;
}

}  // namespace

// Folds case only: a composed letter and the same letter with a combining accent remain different
// names. The result serves for comparison; messages show the original spelling.
std::string FoldName(const std::string& Name) {
  std::string folded;
  folded.reserve(Name.size());
  for (size_t i = 0; i < Name.size();) {
    uint32_t code = 0;
    if (!NextCodePoint(Name, i, code)) {
      // Not UTF-8: kept byte for byte (CheckEntryName refuses such a name before it is compared).
      folded += Name[i++];
      continue;
    }
    PutUtf8(folded, Upcase(code));
  }
  return folded;
}

const char* FoldingUnicodeVersion() { return QMX_UPCASE_UNICODE_VERSION; }

// Compares whole names and the QMXUPGRD. prefix only; unlike IsWorkName, it gives false for a
// short name such as QMXUPG~1.
bool IsRunTimeFile(const std::string& TopName) {
  const std::string folded = FoldName(TopName);
  return folded == "QMXMN.MTQ" || folded == "QMXMN.MTZ" || folded == "QMXSTART.LCK" ||
         folded.compare(0, 9, "QMXUPGRD.") == 0;
}

bool IsValidUtf8(const std::string& Text) {
  uint32_t code;
  for (size_t i = 0; i < Text.size();)
    if (!NextCodePoint(Text, i, code)) return false;
  return true;
}

// Returns the first fault found. The byte limit comes before any decoding, and the UTF-8 check
// before Utf16Length and FoldName, which count on it.
TNameFault CheckEntryName(const std::string& Name) {
  if (Name.empty()) return TNameFault::BadPart;
  if (Name.size() > MaxNameLength) return TNameFault::TooLong;
  for (size_t i = 0; i < Name.size();) {
    uint32_t code = 0;
    if (!NextCodePoint(Name, i, code) || code == 0) return TNameFault::NotUtf8;
  }
  if (Utf16Length(Name) > MaxReachableName) return TNameFault::TooLong;
  size_t start = 0;
  for (;;) {
    // The last part ends at the end of the name. A slash at the start or end, or two in a row,
    // yields an empty part, which is refused below.
    const size_t end = std::min(Name.find('/', start), Name.size());
    const std::string part = Name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return TNameFault::BadPart;
    // A drive ("C:") is refused with the colon.
    for (const char c : part) {
      const auto u = static_cast<uint8_t>(c);
      if (u < 0x20 || u == 0x7F || std::strchr("\\:*?\"<>|", c) != nullptr) return TNameFault::Character;
    }
    // Windows drops dots and blanks at the end of a part, so "a.txt." would reach the same file as
    // "a.txt" while comparing as different.
    if (part.back() == '.' || part.back() == ' ') return TNameFault::TrailingDot;
    const std::string folded = FoldName(part);
    if (IsDevice(folded)) return TNameFault::Device;
    // Work files lie at the folder's top, so only a name of a single part is tested; sub/QMXMN.MTQ
    // passes.
    if (start == 0 && end == Name.size() && IsWorkName(folded)) return TNameFault::WorkName;
    if (end == Name.size()) return TNameFault::None;
    start = end + 1;
  }
}

std::string NameFaultText(TNameFault Fault) {
  switch (Fault) {
    case TNameFault::None:
      return {};
    case TNameFault::NotUtf8:
      return LoadResString(TResString::SNameNotUtf8);
    case TNameFault::TooLong:
      return Format(LoadResString(TResString::SNameTooLong), std::to_string(MaxReachableName));
    case TNameFault::BadPart:
      return LoadResString(TResString::SNameBadPart);
    case TNameFault::Character:
      return LoadResString(TResString::SNameCharacter);
    case TNameFault::TrailingDot:
      return LoadResString(TResString::SNameTrailingDot);
    case TNameFault::Device:
      return LoadResString(TResString::SNameDevice);
    case TNameFault::WorkName:
      return LoadResString(TResString::SNameWorkName);
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

// Returns "" when the name was added, else the text of the clash, which cites the earlier name as
// it was given. After "Data/a.txt", "DATA" clashes as a folder; after a file "data", "Data/b.txt"
// clashes because its folder is a file. Names are not checked here for faults.
std::string TEntryNameSet::Add(const std::string& Name) {
  const std::string folded = FoldName(Name);
  if (const auto f = FFiles.find(folded); f != FFiles.end())
    return Format(LoadResString(TResString::SNameSameAs), f->second);
  if (const auto d = FFolders.find(folded); d != FFolders.end())
    return Format(LoadResString(TResString::SNameIsFolder), d->second);
  for (size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
    const std::string folder = folded.substr(0, slash);
    if (const auto f = FFiles.find(folder); f != FFiles.end())
      return Format(LoadResString(TResString::SNameFolderIsFile), f->second);
  }
  // Recorded only once every test has passed, so a refused name leaves the set unchanged. "A/B/C"
  // records the folders "A" and "A/B".
  for (size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1))
    FFolders.emplace(folded.substr(0, slash), Name);
  FFiles.emplace(folded, Name);
  return {};
}

}  // namespace qmx::kx_upgrade
