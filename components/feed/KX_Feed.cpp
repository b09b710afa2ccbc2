/*
 * Writes, reads and checks the signed feed text and picks the packages to download. WriteFeed
 * builds the lines, runs them through ParseBody, the same parser ReadFeed uses, and only then asks
 * the signer for a signature over their hash. ReadFeed works from the outside in: length, format
 * line, signature line, body, key id, and last the signature itself, and it returns a feed only
 * when all of them hold. Refusals are thrown as EFeed with a reason. CheapestPath works on a feed
 * already read and throws no refusal of its own.
 */
#include "KX_Feed.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "KX_UpgradeNames.h"
#include "KX_UpgradeReader.h"
#include "ResStrings.h"

namespace qmx {

namespace {

constexpr const char* MagicLine = "QMX-FEED 1";
constexpr const char* MagicPrefix = "QMX-FEED ";
constexpr const char* SignaturePrefix = "signature ";

[[noreturn]] void Refuse(std::string Message, TFeedRefusal Refusal) { throw EFeed(std::move(Message), Refusal); }

// Line counts from 1, as an editor shows it, so callers add 1 to their index.
[[noreturn]] void Damaged(size_t Line, const std::string& Reason) {
  Refuse(Format(LoadResString(TResString::SFeedDamaged), static_cast<unsigned>(Line), Reason), TFeedRefusal::NotFeed);
}

// A decimal number as the writer writes it: no sign, no leading zero, 1 to 19 digits, at most Max.
bool ParseNumber(const std::string& Text, uint64_t Max, uint64_t& Value) {
  // Refusing leading zeros gives each number a single spelling. Value is written only on success.
  if (Text.empty() || Text.size() > 19 || (Text.size() > 1 && Text[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits cannot overflow 64 bits
  }
  if (v > Max) return false;
  Value = v;
  return true;
}

constexpr char HexDigits[] = "0123456789abcdef";

// Lower-case hexadecimal of exactly Length bytes.
bool ParseHex(const std::string& Text, uint8_t* Data, size_t Length) {
  if (Text.size() != Length * 2) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    // The search covers the 16 digits and not the terminating zero, so a zero byte in the text is
    // refused, as are capital letters.
    const char* p = std::char_traits<char>::find(HexDigits, 16, Text[i]);
    if (p == nullptr) return false;
    const auto nibble = static_cast<uint8_t>(p - HexDigits);
    // The even digit is the high half and overwrites the byte; the odd one is added to it. "a3"
    // gives 0xA0, then 0xA3. On failure, Data may be partly written.
    if (i % 2 == 0)
      Data[i / 2] = static_cast<uint8_t>(nibble << 4);
    else
      Data[i / 2] |= nibble;
  }
  return true;
}

// The words of a line split at single spaces; an empty word (two spaces, a space at either end)
// makes the line malformed.
bool SplitWords(const std::string& Line, std::vector<std::string>& Words) {
  Words.clear();
  size_t start = 0;
  for (;;) {
    const size_t space = Line.find(' ', start);
    Words.push_back(Line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    // An empty line also ends here, as its one word is empty. After false, Words holds only the
    // words up to that point.
    if (Words.back().empty()) return false;
    if (space == std::string::npos) return true;
    start = space + 1;
  }
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year and month lengths
  // follow one formula. 1970-01-01 is taken as month 10 of 1969: era 4, year 369 of the era, day
  // 306, day 135080 of the era; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Undoes the shift first, then splits off 400-year eras of 146097 days, the year and the
  // March-based month. Day 0 becomes 719468, which is era 4 and day 135080, so year 369, day 306,
  // month index 10: January 1, and the last line moves 1969 on to 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The lines that the signature covers, each checked as the reader reads it; what the writer
// runs over its own text before it signs, so that it never signs what the reader refuses.
struct TFeedBody {
  TFeed Feed;
  kx_upgrade::TKeyId KeyId{};
};

// Lines[0 .. Count) without their line ends; Line numbers in messages count from 1.
TFeedBody ParseBody(const std::vector<std::string>& Lines) {
  TFeedBody body;
  TFeed& feed = body.Feed;
  std::vector<std::string> words;
  // Index counts from 0 and is also the line's fixed place, so the header lines cannot change
  // order. The value is returned as a copy, since the next call refills words.
  auto header = [&](size_t Index, const char* Key) -> std::string {
    if (Index >= Lines.size()) Damaged(Index + 1, Format("the line '%s ...' is missing", Key));
    const std::string& line = Lines[Index];
    if (!SplitWords(line, words) || words.size() != 2 || words[0] != Key)
      Damaged(Index + 1, Format("expected '%s' and one value", Key));
    return words[1];
  };
  // Line 1, the magic, is the caller's.
  if (!ParseNumber(header(1, "serial"), UINT64_MAX, feed.Serial) || feed.Serial == 0)
    Damaged(2, "the serial number is not a number from 1 on");
  if (!kx_feed::ParseTimeText(header(2, "signed"), feed.SignedAt)) Damaged(3, "the time of signing is not a UTC time");
  if (!kx_feed::ParseTimeText(header(3, "expires"), feed.ExpiresAt)) Damaged(4, "the expiry is not a UTC time");
  if (feed.ExpiresAt <= feed.SignedAt) Damaged(4, "the feed expires before it was signed");
  feed.Newest = header(4, "newest");
  if (!kx_feed::IsVersionText(feed.Newest)) Damaged(5, "the newest version is not a version");
  if (!ParseHex(header(5, "key"), body.KeyId.data(), body.KeyId.size())) Damaged(6, "the key id is not 16 hex digits");

  // File names are compared in folded form, so two names that FoldName makes equal count as one
  // file. A pair of versions may occur once, which leaves a single package for each step.
  std::set<std::string> names;
  std::set<std::pair<std::string, std::string>> steps;
  for (size_t i = 6; i < Lines.size(); ++i) {
    if (!SplitWords(Lines[i], words) || words.size() != 6 || words[0] != "package")
      Damaged(i + 1, "expected 'package FROM TO SIZE SHA256 FILE'");
    // Tested before the line is added, so MaxPackages lines pass and the next one is refused.
    if (feed.Packages.size() == kx_feed::MaxPackages)
      Damaged(i + 1, Format("more than %u packages", static_cast<unsigned>(kx_feed::MaxPackages)));
    TFeedPackage p;
    p.FromVersion = words[1];
    p.ToVersion = words[2];
    if (!kx_feed::IsVersionText(p.FromVersion) || !kx_feed::IsVersionText(p.ToVersion))
      Damaged(i + 1, "a version is not a version");
    if (p.FromVersion == p.ToVersion) Damaged(i + 1, "the package upgrades a version to itself");
    if (!ParseNumber(words[3], kx_feed::MaxPackageSize, p.Size) || p.Size == 0)
      Damaged(i + 1, "the size is not a number from 1 on");
    if (!ParseHex(words[4], p.Hash.data(), p.Hash.size())) Damaged(i + 1, "the SHA-256 is not 64 hex digits");
    p.FileName = words[5];
    if (!kx_feed::IsPackageFileName(p.FileName)) Damaged(i + 1, "the file name is not a package's name");
    if (!names.insert(kx_upgrade::FoldName(p.FileName)).second) Damaged(i + 1, "the file is listed twice");
    if (!steps.insert({p.FromVersion, p.ToVersion}).second) Damaged(i + 1, "a second package for the same versions");
    feed.Packages.push_back(std::move(p));
  }
  if (feed.Packages.empty()) Damaged(Lines.size() + 1, "the feed lists no package");
  if (std::none_of(feed.Packages.begin(), feed.Packages.end(),
                   [&](const TFeedPackage& p) { return p.ToVersion == feed.Newest; }))
    Damaged(5, "no package upgrades to the newest version");
  return body;
}

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < Text.size()) {
    // Text must end with a line end or be empty. Otherwise find returns npos, end + 1 wraps to 0
    // and the loop starts over without end. BodyText ends each line that way, and ReadFeed checks
    // for it before calling.
    const size_t end = Text.find('\n', start);
    lines.push_back(Text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// These exact bytes are hashed and signed, so spacing, order and line ends are part of the format.
// Nothing is validated here; WriteFeed does that by parsing the result.
std::string BodyText(const TFeed& Feed, const kx_upgrade::TKeyId& KeyId) {
  std::string text = std::string(MagicLine) + "\n";
  text += "serial " + std::to_string(Feed.Serial) + "\n";
  text += "signed " + kx_feed::TimeText(Feed.SignedAt) + "\n";
  text += "expires " + kx_feed::TimeText(Feed.ExpiresAt) + "\n";
  text += "newest " + Feed.Newest + "\n";
  text += "key " + HexOf(KeyId.data(), KeyId.size()) + "\n";
  for (const TFeedPackage& p : Feed.Packages)
    text += "package " + p.FromVersion + " " + p.ToVersion + " " + std::to_string(p.Size) + " " +
            HexOf(p.Hash.data(), p.Hash.size()) + " " + p.FileName + "\n";
  return text;
}

}  // namespace

namespace kx_feed {

bool IsPackageFileName(const std::string& Name) {
  if (Name.empty() || Name.size() > 128 || Name[0] == '.') return false;
  for (char c : Name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  // A file of the folder that a share or an installation's system holds under this name: no
  // device (CON.qup opens the console on Windows), no trailing dot, no name of the upgrade's own.
  if (!kx_upgrade::IsValidEntryName(Name)) return false;
  return kx_upgrade::FoldName(Name) != kx_upgrade::FoldName(FeedFileName);
}

bool IsVersionText(const std::string& Version) {
  if (Version.empty() || Version.size() > kx_upgrade::MaxVersionLength) return false;
  return std::all_of(Version.begin(), Version.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
  });
}

std::string TimeText(int64_t SecondsSince1970) {
  // A time outside the range takes the nearest end, which keeps the year at four digits and the
  // text at the fixed length that ParseTimeText demands.
  const int64_t t = std::clamp<int64_t>(SecondsSince1970, 0, MaxFeedTime);
  int64_t y;
  unsigned m, d;
  CivilFromDays(t / 86400, y, m, d);
  const int64_t s = t % 86400;
  return Format("%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d, static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
}

bool ParseTimeText(const std::string& Text, int64_t& SecondsSince1970) {
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr char Form[] = "0000-00-00T00:00:00Z";
  if (Text.size() != sizeof(Form) - 1) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    // A 0 in Form stands for any digit; every other character must match exactly. The field
    // arithmetic below relies on this, as it subtracts '0' without looking.
    if (Form[i] == '0' ? Text[i] < '0' || Text[i] > '9' : Text[i] != Form[i]) return false;
  }
  auto field = [&](size_t At, size_t Digits) {
    unsigned v = 0;
    for (size_t i = 0; i < Digits; ++i) v = v * 10 + static_cast<unsigned>(Text[At + i] - '0');
    return v;
  };
  const unsigned y = field(0, 4), m = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
                 s = field(17, 2);
  // The month is checked before it indexes MonthDays. A second of 60 is refused, so leap seconds
  // have no form here.
  if (y < 1970 || m < 1 || m > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  static constexpr unsigned MonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its extra day only in leap years: 2024-02-29 passes, 2023-02-29 and 2100-02-29
  // do not.
  if (d > MonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  SecondsSince1970 = DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

int CompareVersions(const std::string& A, const std::string& B) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < A.size() && j < B.size()) {
    if (digit(A[i]) && digit(B[j])) {
      // Numbers compare by value: without leading zeros, the longer is the larger.
      size_t ei = i, ej = j;
      while (ei < A.size() && digit(A[ei])) ++ei;
      while (ej < B.size() && digit(B[ej])) ++ej;
      // Skipping stops before the last digit, so "0" and "00" both keep one digit and compare
      // equal here.
      size_t si = i, sj = j;
      while (si + 1 < ei && A[si] == '0') ++si;
      while (sj + 1 < ej && B[sj] == '0') ++sj;
      // For 1.9 and 1.10 the runs are 1 and 2 digits long, so 1.9 comes first. Runs of equal
      // length compare by value when compared as text.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      const int c = A.compare(si, ei - si, B, sj, ej - sj);
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (A[i] != B[j]) return static_cast<unsigned char>(A[i]) < static_cast<unsigned char>(B[j]) ? -1 : 1;
      ++i, ++j;
    }
  }
  // When one text runs out first, it is the lower: 1.0 comes before 1.0.1.
  if (i < A.size()) return 1;
  if (j < B.size()) return -1;
  return A.compare(B) < 0 ? -1 : A.compare(B) > 0 ? 1 : 0;  // 1.01 and 1.1: by their bytes
}

}  // namespace kx_feed

std::string WriteFeed(const TFeed& Feed, const kx_upgrade::TKeyId& KeyId,
                      const std::function<kx_upgrade::TSignature(const TSha256Digest&)>& Signer) {
  const std::string body = BodyText(Feed, KeyId);
  // The reader's own rule decides what may be signed; a text that it would read differently
  // (a version with a space in it, for one) is refused here.
  const TFeedBody parsed = ParseBody(SplitLines(body));
  // A line end inside a field could split one entry into several lines that each parse. The
  // changed package count gives that away.
  if (parsed.Feed.Packages.size() != Feed.Packages.size())
    Refuse(Format(LoadResString(TResString::SFeedDamaged), 0u, "a field holds a line end"), TFeedRefusal::NotFeed);
  // Counts the signature line before it exists: the prefix, two hex digits for each byte and the
  // line end.
  if (body.size() + std::string(SignaturePrefix).size() + 2 * kx_upgrade::SignatureLength + 1 > kx_feed::MaxFeedLength)
    Refuse(Format(LoadResString(TResString::SFeedTooLong), std::to_string(kx_feed::MaxFeedLength)),
           TFeedRefusal::NotFeed);
  // The signer gets the digest, not the text, and is called only after every check has passed.
  const kx_upgrade::TSignature signature = Signer(TKX_Sha256::Hash(body.data(), body.size()));
  return body + SignaturePrefix + HexOf(signature.data(), signature.size()) + "\n";
}

TFeed ReadFeed(const std::string& Text, const kx_upgrade::TPublicKey& Key) {
  if (Text.size() > kx_feed::MaxFeedLength)
    Refuse(Format(LoadResString(TResString::SFeedTooLong), std::to_string(kx_feed::MaxFeedLength)),
           TFeedRefusal::NotFeed);
  const std::string first = Text.substr(0, Text.find('\n'));
  if (first != MagicLine) {
    // A later format says which it is; its number is shown only when it is one.
    const std::string format = first.rfind(MagicPrefix, 0) == 0 ? first.substr(std::string(MagicPrefix).size()) : "";
    uint64_t number = 0;
    // "QMX-FEED 2" is reported as format 2, while "QMX-FEED 02" or a first line ending in a
    // carriage return is reported as no feed at all.
    if (ParseNumber(format, 999999, number))
      Refuse(Format(LoadResString(TResString::SFeedFormatVersion), format), TFeedRefusal::NotFeed);
    Refuse(LoadResString(TResString::SFeedNotFeed), TFeedRefusal::NotFeed);
  }
  // Text is not empty here, as its first line has matched. SplitLines depends on this check.
  if (Text.back() != '\n') Damaged(std::count(Text.begin(), Text.end(), '\n') + 1, "the last line has no line end");
  std::vector<std::string> lines = SplitLines(Text);
  // The signature line is the last; a feed without one is unsigned.
  if (lines.back().rfind(SignaturePrefix, 0) != 0) {
    // Tells a feed with something added after its signature from one that was never signed.
    for (const std::string& line : lines)
      if (line.rfind(SignaturePrefix, 0) == 0) Damaged(lines.size(), "lines follow the signature");
    Refuse(LoadResString(TResString::SFeedUnsigned), TFeedRefusal::Signature);
  }
  kx_upgrade::TSignature signature{};
  if (!ParseHex(lines.back().substr(std::string(SignaturePrefix).size()), signature.data(), signature.size()))
    Damaged(lines.size(), "the signature is not 128 hex digits");
  // The signed part ends with the line end before the signature line; the 1 is the signature
  // line's own line end.
  const size_t signedLength = Text.size() - lines.back().size() - 1;
  lines.pop_back();
  // The body is parsed before the signature is verified, so a malformed feed is reported by its
  // line. Nothing parsed leaves this function until both checks below have passed.
  const TFeedBody body = ParseBody(lines);
  // Compared first, so that a feed made with another key gets its own message instead of that of a
  // bad signature.
  if (body.KeyId != kx_upgrade::KeyIdOf(Key)) Refuse(LoadResString(TResString::SFeedWrongKey), TFeedRefusal::Signature);
  if (!kx_upgrade::VerifySignature(TKX_Sha256::Hash(Text.data(), signedLength), signature, Key))
    Refuse(LoadResString(TResString::SFeedBadSignature), TFeedRefusal::Signature);
  return body.Feed;
}

std::vector<TFeedPackage> CheapestPath(const TFeed& Feed, const std::string& Installed) {
  if (Installed == Feed.Newest) return {};
  // Dijkstra over the versions: a path's cost is its bytes, then its number of packages.
  using TCost = std::pair<uint64_t, size_t>;
  auto add = [](const TCost& c, uint64_t Size) {
    // Sizes go up to 2^63 - 1, so two still fit in 64 bits but three may not; the sum then stays
    // at the maximum. The package count still grows with each step.
    return TCost{c.first > UINT64_MAX - Size ? UINT64_MAX : c.first + Size, c.second + 1};
  };
  std::map<std::string, TCost> best;
  std::map<std::string, size_t> via;  // the package that reaches a version on its best path
  std::set<std::pair<TCost, std::string>> open;
  best[Installed] = {0, 0};
  open.insert({{0, 0}, Installed});
  std::set<std::string> done;
  while (!open.empty()) {
    // A copy, because the next line destroys the element it is read from.
    const auto [cost, version] = *open.begin();
    open.erase(open.begin());
    if (!done.insert(version).second) continue;
    // The cheapest open version comes out first, so the newest one's path is final once it is
    // taken.
    if (version == Feed.Newest) break;
    for (size_t i = 0; i < Feed.Packages.size(); ++i) {
      const TFeedPackage& p = Feed.Packages[i];
      if (p.FromVersion != version || done.count(p.ToVersion)) continue;
      const TCost next = add(cost, p.Size);
      const auto it = best.find(p.ToVersion);
      // Say 1.0 to 1.2 costs 50 bytes, and 1.0 to 1.1 and 1.1 to 1.2 cost 20 each. 1.2 enters at
      // 50; 1.1 is taken next and offers 40, which replaces it. The old entry is erased before
      // best changes, since its cost is needed to find it. On equal cost the package listed first
      // stays.
      if (it == best.end() || next < it->second) {
        if (it != best.end()) open.erase({it->second, p.ToVersion});
        best[p.ToVersion] = next;
        via[p.ToVersion] = i;
        open.insert({next, p.ToVersion});
      }
    }
  }
  if (!via.count(Feed.Newest)) return {};
  std::vector<TFeedPackage> path;
  // Walks back from the newest version, so the packages come out last first and are reversed
  // below. The walk ends at Installed, which is done before any package is looked at and so never
  // gets an entry in via.
  for (std::string v = Feed.Newest; v != Installed; v = Feed.Packages[via[v]].FromVersion)
    path.push_back(Feed.Packages[via[v]]);
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace qmx
