// KX_UpgradePackage: the upgrade package file, which carries an installation from one version to
// the next, and its signature.
//
// A package lists every file that the upgrade changes, adds or removes, with the size and SHA-256
// of each file before and after; its payload (zlib) holds, for each changed file, an upgrade patch
// of KX_Patch, a delta of KX_Delta or the whole new file, whichever is smallest, and each added
// file whole. A stored copy (QMXMAIN.MTQ, QMXMAIN.MTZ) travels as its plain data: the patch or
// delta goes from the deciphered old file to the deciphered new one, and the applier enciphers
// what it rebuilds. It is signed with ECDSA P-256 over the SHA-256 of everything before the
// signature. docs/upgrade-package.md describes the format.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KX_Sha256.h"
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
inline constexpr uint16_t FormatVersion = 2;
// The entry's flags byte: bit 0 marks a stored copy, the other bits are 0.
inline constexpr uint8_t EntryFlagStoredCopy = 0x01;
inline constexpr uint32_t FixedHeaderLength = 32;
inline constexpr uint32_t MaxHeaderLength = 16 << 20;
inline constexpr uint32_t MaxEntries = 100000;
inline constexpr uint32_t MaxNameLength = 1024;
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

TKeyId KeyIdOf(const TPublicKey& Key);

// Whether Signature is a valid ECDSA P-256 signature of Digest under Key: OpenSSL natively, the
// system's BCrypt on Windows.
bool VerifySignature(const TSha256Digest& Digest, const TSignature& Signature, const TPublicKey& Key);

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
  std::vector<TUpgradeEntry> Entries;
  uint32_t HeaderLength = 0;   // set by the reader and the writer
  uint64_t PayloadLength = 0;  // compressed bytes
};

// The header from Data, which holds at least its first HeaderLength bytes. Checks every bound,
// every name and the kinds and sizes of the entries; throws EUpgrade with the reason.
TUpgradeHeader ParseUpgradeHeader(const uint8_t* Data, size_t Length);

// The header's bytes; sets HeaderLength. PayloadLength must already be known.
std::vector<uint8_t> WriteUpgradeHeader(TUpgradeHeader& Header);

// An opened, verified package. The constructor reads the whole file once: the digest that the
// signature covers, the digest of the whole file (which names the package in the journal) and
// the header. It checks, in this order: a package at all, its format version, its length, the
// signature's presence, the key it names and the signature itself; only then the header.
class TUpgradePackage {
 public:
  TUpgradePackage(const std::string& FileUtf8, const kx_upgrade::TPublicKey& Key);

  const TUpgradeHeader& Header() const { return FHeader; }
  const TSha256Digest& PackageHash() const { return FPackageHash; }
  const std::string& FileName() const { return FFileName; }

  // Reads the uncompressed payload in order. Every byte read from the file is hashed again, so a
  // package replaced after its check cannot pass: Finish compares with the signed digest.
  class TPayloadReader {
   public:
    explicit TPayloadReader(const TUpgradePackage& Package);
    ~TPayloadReader();
    TPayloadReader(const TPayloadReader&) = delete;
    TPayloadReader& operator=(const TPayloadReader&) = delete;
    // Exactly Count bytes, or EUpgrade.
    void Read(void* Buffer, size_t Count);
    // Checks that the compressed stream ends exactly here and that the file still holds the signed bytes.
    void Finish();

   private:
    struct TState;
    std::unique_ptr<TState> F;
  };

 private:
  std::string FFileName;
  TUpgradeHeader FHeader;
  std::vector<uint8_t> FHeaderBytes;
  TSha256Digest FSignedDigest{};
  TSha256Digest FPackageHash{};
};

// A stream over one entry's data in the payload, for the patch and delta components: its size is
// the entry's data length, it reads forward only and never past the entry's end.
class TUpgradeEntryStream : public TStream {
 public:
  TUpgradeEntryStream(TUpgradePackage::TPayloadReader& Reader, uint64_t Length) : FReader(Reader), FLength(Length) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void*, int64_t) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FLength); }
  // Reads what the consumer left unread (a patch's bytes after its end block; a delta that was
  // applied has none).
  void Skip();

 private:
  TUpgradePackage::TPayloadReader& FReader;
  uint64_t FLength;
  uint64_t FPosition = 0;
};

// Makes a package from two installation folders: every regular file below OldDir and NewDir, by
// relative name. Signer signs the digest (the publisher's private key stays with it); KeyId names
// the key in the header. The stored copies are deciphered under the build's stored-copy key as they
// are read, in memory only: their plain data never reach a file, the publisher's neither.
struct TUpgradePackageMaker {
  std::string FromVersion, ToVersion;
  kx_upgrade::TKeyId KeyId{};
  std::function<kx_upgrade::TSignature(const TSha256Digest&)> Signer;
  // Called for every file compared or packed, with its relative name.
  std::function<void(const std::string&)> OnFile;

  // Returns the header it wrote (the entries, in the order of the payload). The loader's run-time
  // files at the folders' top are left out (kx_upgrade::IsRunTimeFile); a name that the package
  // reader would refuse is refused with EUpgrade naming the file and the reason, before anything
  // is written.
  TUpgradeHeader Make(const std::string& OldDirUtf8, const std::string& NewDirUtf8, const std::string& PackageUtf8);
  // The same, writing to the stream that OpenOutput returns, which it calls once every name has
  // passed; the stream must read back what was written (the signature covers it). The caller
  // makes it the package file (qmxtool writes it beside the target and renames it).
  TUpgradeHeader Make(const std::string& OldDirUtf8, const std::string& NewDirUtf8,
                      const std::function<TStream&()>& OpenOutput);
};

// The size and SHA-256 of a file, read in pieces.
struct TFileDigest {
  uint64_t Size = 0;
  TSha256Digest Hash{};
};
TFileDigest DigestOfFile(TStream& File);

}  // namespace qmx
