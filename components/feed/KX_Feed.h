// KX_Feed: the update feed, a small signed text file that a publisher puts beside its upgrade
// packages (qmxtool publish), and from which an installation learns which versions exist and
// which packages lead to them. The one rule that the feed's writer and reader share: its lines,
// its bounds, its names and its signature. docs/upgrade-feed.md describes the format.
//
// A feed lists every package of its folder (from-version, to-version, size, SHA-256, file name
// beside the feed), names the newest version, and carries a serial number that only grows, the
// time it was signed and the time it expires. It is signed with the packages' key (ECDSA P-256
// over the SHA-256 of every byte before the signature line), so a feed, and through the sizes and
// hashes it lists every package, comes from the publisher as a whole: no file of another
// publication can be mixed in, and no package can be swapped for another of the same name.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KX_Sha256.h"
#include "KX_UpgradeFormat.h"

namespace qmx {

namespace kx_feed {

// The feed's file name in the publisher's folder, beside its packages.
inline constexpr const char* FeedFileName = "feed.txt";
// The most bytes a feed file may have; a reader stops a longer one.
inline constexpr uint64_t MaxFeedLength = 1 << 20;
inline constexpr uint32_t MaxPackages = 1000;
// The most bytes a package may have, as its size field allows (19 decimal digits).
inline constexpr uint64_t MaxPackageSize = uint64_t(INT64_MAX);
// The latest time a feed may name: 9999-12-31T23:59:59Z.
inline constexpr int64_t MaxFeedTime = 253402300799;
// A package's file name: 1 to 128 of A-Z a-z 0-9 . _ - and not starting with a dot; besides, a
// name that every installation's system can hold as a file (no device name such as CON.qup, no
// trailing dot) and not the feed's own name in any case.
bool IsPackageFileName(const std::string& Name);
// A version text: 1 to MaxVersionLength bytes, none of them a space or a control character.
bool IsVersionText(const std::string& Version);
// The feed's form of a time: YYYY-MM-DDTHH:MM:SSZ (UTC), for 1970 to 9999.
std::string TimeText(int64_t SecondsSince1970);
// The time that Text gives in that form; false when it is not exactly that form or no such time.
bool ParseTimeText(const std::string& Text, int64_t& SecondsSince1970);
// Orders two version texts as a publisher numbers them: runs of digits compare as numbers
// (1.10 after 1.9), everything else byte by byte. Negative, 0 or positive.
int CompareVersions(const std::string& A, const std::string& B);

}  // namespace kx_feed

struct TFeedPackage {
  std::string FromVersion, ToVersion;
  uint64_t Size = 0;
  TSha256Digest Hash{};
  std::string FileName;  // beside the feed
};

struct TFeed {
  uint64_t Serial = 0;
  int64_t SignedAt = 0;   // seconds since 1970-01-01 UTC
  int64_t ExpiresAt = 0;  // seconds since 1970-01-01 UTC
  std::string Newest;     // the newest version: the to-version of at least one package
  std::vector<TFeedPackage> Packages;
};

// Why a feed was refused.
enum class TFeedRefusal : uint8_t {
  NotFeed,     // not a feed, damaged, too long, or of a format this build cannot read
  Signature,   // unsigned, signed with another key, or changed after signing
  RolledBack,  // its serial is lower than one this installation has accepted
  Expired,     // its expiry has passed
};

class EFeed : public EUpgrade {
 public:
  EFeed(std::string Message, TFeedRefusal Refusal)
      : EUpgrade(std::move(Message), TUpgradeFailure::NotPackage), FRefusal(Refusal) {}
  TFeedRefusal Refusal() const noexcept { return FRefusal; }

 private:
  TFeedRefusal FRefusal;
};

// The feed's text, signed: every line the reader checks, then the signature line. Throws EFeed
// (NotFeed) when Feed breaks a rule of the format (the writer never writes what the reader refuses).
std::string WriteFeed(const TFeed& Feed, const kx_upgrade::TKeyId& KeyId,
                      const std::function<kx_upgrade::TSignature(const TSha256Digest&)>& Signer);

// Parses Text and checks its signature against Key; throws EFeed (NotFeed, Signature). Serial
// and expiry are the caller's to check (they need the installation's state and the clock).
TFeed ReadFeed(const std::string& Text, const kx_upgrade::TPublicKey& Key);

// The packages that lead from Installed to Feed.Newest with the fewest bytes in all (of paths
// with equal bytes, the one with fewer packages), in the order they apply; empty when Installed
// is Feed.Newest or no path leads there.
std::vector<TFeedPackage> CheapestPath(const TFeed& Feed, const std::string& Installed);

}  // namespace qmx
