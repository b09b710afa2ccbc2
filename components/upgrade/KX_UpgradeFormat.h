// KX_UpgradeFormat: the upgrade package file, which carries an installation from one version to
// the next, and its signature. The one rule that the package writer (KX_UpgradeWriter) and the
// package reader (KX_UpgradeReader) both keep, so that the writer never makes a package that a
// reader refuses: the magic, the format version and every bound, the kinds of entries and their
// data lengths, the header and its entries as both sides hold them, the key and signature, and
// the failures of an upgrade.
//
// A package lists every file that the upgrade changes, adds or removes, with the size and SHA-256
// of each file before and after; its payload (zlib) holds, for each changed file, an upgrade patch
// of KX_Patch, a delta of KX_Delta or the whole new file, whichever is smallest, and each added
// file whole. A stored copy (QMXMAIN.MTQ, QMXMAIN.MTZ) is packed as its plain data: the patch or
// delta goes from the deciphered old file to the deciphered new one, and the applier enciphers
// what it rebuilds. The compressed payload is enciphered under a key of its own package, derived
// from the stored-copy key and a random salt that the header carries (PayloadCipher), so that no
// record of a stored copy can be read from a package. It is signed with ECDSA P-256 over the
// SHA-256 of everything before the signature, the enciphered payload as it lies in the file.
// docs/upgrade-package.md describes the format.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KX_Crypto.h"
#include "KX_Sha256.h"
// The names that a package may carry, and their bound (MaxNameLength), are the format's too.
#include "KX_UpgradeNames.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

// Why an upgrade was refused or failed, told apart for the programs' exit codes and logs.
enum class TUpgradeFailure : uint8_t {
  Failed,               // a step failed before the switch; the installation is unchanged
  NotPackage,           // not a package, incomplete, damaged, or of a format this build cannot read
  Signature,            // unsigned, signed with another key, or changed after it was signed
  InstallationDiffers,  // a file that the package changes or removes is not the one it was made from
  QmxRunning,           // the folder's lock is held: QMX (or another upgrade) runs from it
  FileHeld,             // a file the upgrade must read, replace or remove is held by another program
  Cancelled,            // the user stopped it before the switch began; nothing changed
  RolledBack,           // a step of the switch failed, and the installation is back at the old version
};

// A refusal or failure of an upgrade; Message() is the text shown to the user, Reason() what kind
// of refusal it is, SystemError() the system's error code behind it (0 when none).
class EUpgrade : public Exception {
 public:
  explicit EUpgrade(std::string Message, TUpgradeFailure Reason = TUpgradeFailure::Failed, uint32_t SystemError = 0)
      : Exception(std::move(Message)), FReason(Reason), FSystemError(SystemError) {}
  TUpgradeFailure Reason() const noexcept { return FReason; }
  uint32_t SystemError() const noexcept { return FSystemError; }

 private:
  TUpgradeFailure FReason;
  uint32_t FSystemError;
};

namespace kx_upgrade {

inline constexpr uint8_t Magic[8] = {'Q', 'M', 'X', 'U', 'P', 'K', 'G', 0x1A};
inline constexpr uint16_t FormatVersion = 3;
// The entry's flags byte: bit 0 marks a stored copy, the other bits are 0.
inline constexpr uint8_t EntryFlagStoredCopy = 0x01;
// The fixed part of the header: magic, version, reserved, header length, payload length, key id
// and the payload's salt.
inline constexpr uint32_t FixedHeaderLength = 64;
inline constexpr size_t SaltOffset = 32;
inline constexpr uint32_t MaxHeaderLength = 16 << 20;
inline constexpr uint32_t MaxEntries = 100000;
// The shortest entry in the header: kind, flags, a name of one byte and its length, and the old
// file's size and hash (a removed file's entry).
inline constexpr uint32_t MinEntryLength = 1 + 1 + 2 + 1 + 8 + 32;
inline constexpr uint32_t MaxVersionLength = 256;
inline constexpr uint64_t MaxFileSize = uint64_t(1) << 48;
// A patch is read by the patch component, whose sizes are 32-bit.
inline constexpr uint64_t MaxPatchLength = 0x7FFFFFFF;
// The shortest patch: only its end block.
inline constexpr uint64_t MinPatchLength = 9;
inline constexpr size_t SignatureLength = 64;

using TPublicKey = std::array<uint8_t, 64>;  // X || Y of the P-256 point, big-endian
using TSignature = std::array<uint8_t, 64>;  // r || s, big-endian
using TKeyId = std::array<uint8_t, 8>;       // first 8 bytes of the SHA-256 of the public key
using TSalt = std::array<uint8_t, 32>;       // the payload's salt, random for each package

TKeyId KeyIdOf(const TPublicKey& Key);

// The cipher of a package's compressed payload, ready for its first byte: RC4 under the key
// SHA-256("QMX upgrade payload" || 0 || stored-copy key || Salt), whose first 3,072 bytes of
// keystream are dropped. The writer enciphers with it as it writes, the reader deciphers with it
// as it reads.
std::unique_ptr<TKX_CryptStream> PayloadCipher(const TSalt& Salt);

// Whether Name is one of the stored copies that the loader deciphers, QMXMAIN.MTQ and QMXMAIN.MTZ
// at the top of the folder, compared without case as Windows compares these names.
bool IsStoredCopyName(const std::string& Name);

}  // namespace kx_upgrade

enum class TUpgradeEntryKind : uint8_t {
  Patched = 1,  // changed; the payload holds an upgrade patch from the old file
  Whole = 2,    // changed; the payload holds the whole new file
  Added = 3,    // new; the payload holds the whole file
  Removed = 4,  // removed; nothing in the payload
  Delta = 5,    // changed; the payload holds a delta of KX_Delta from the old file
};

namespace kx_upgrade {

// Whether Kind is one of the kinds above, as a package's entry and the journal store it.
bool IsEntryKind(uint64_t Kind);

// The one rule for an entry's data length, which the reader checks and the writer and the maker
// keep to: kinds 2 and 3 carry the whole new file; a patch (1) is MinPatchLength to MaxPatchLength
// bytes; a delta (5) holds at least a delta's header and is shorter than the new file, which the
// package would carry whole otherwise.
bool DataLengthFits(TUpgradeEntryKind Kind, uint64_t DataLength, uint64_t NewSize);

// The flags byte of an entry: only the stored-copy bit, and that only on an entry with new data;
// the reader checks it and the writer keeps to it.
bool EntryFlagsFit(TUpgradeEntryKind Kind, uint64_t Flags);

}  // namespace kx_upgrade

struct TUpgradeEntry {
  TUpgradeEntryKind Kind = TUpgradeEntryKind::Added;
  std::string Name;  // relative, UTF-8, "/" separators
  uint64_t OldSize = 0;
  TSha256Digest OldHash{};
  uint64_t NewSize = 0;
  TSha256Digest NewHash{};
  uint64_t DataLength = 0;  // bytes of this entry in the uncompressed payload
  // A stored copy (QMXMAIN.MTQ, QMXMAIN.MTZ): the payload's data are made from and rebuild the
  // plain data, which the applier enciphers under the stored-copy key as it writes. The sizes and
  // hashes are those of the enciphered files as they lie in the installation.
  bool StoredCopy = false;

  bool HasOld() const { return Kind != TUpgradeEntryKind::Added; }
  bool HasNew() const { return Kind != TUpgradeEntryKind::Removed; }
};

struct TUpgradeHeader {
  std::string FromVersion, ToVersion;
  kx_upgrade::TKeyId KeyId{};
  kx_upgrade::TSalt Salt{};  // the maker draws it from the system's random source
  std::vector<TUpgradeEntry> Entries;
  uint32_t HeaderLength = 0;   // set by the reader and the writer
  uint64_t PayloadLength = 0;  // compressed (and enciphered) bytes
};

// The size and SHA-256 of a file, read in pieces: what an entry states of a file, which the maker
// records and the applier checks.
struct TFileDigest {
  uint64_t Size = 0;
  TSha256Digest Hash{};
};
TFileDigest DigestOfFile(TStream& File);

}  // namespace qmx
