// KX_UpgradeReader: the upgrade package reader. It parses a package's header, checking every
// bound, name, kind and size that the format (KX_UpgradeFormat) sets; opens a package and checks
// its signature before it reads the header; and reads the payload in order, each entry's data as
// a stream for the patch and delta components.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KX_Sha256.h"
#include "KX_UpgradeFormat.h"
#include "Streams.h"

namespace qmx {

class TUpgradeFileStream;

namespace kx_upgrade {

// Whether Signature is a valid ECDSA P-256 signature of Digest under Key: OpenSSL natively, the
// system's BCrypt on Windows.
bool VerifySignature(const TSha256Digest& Digest, const TSignature& Signature, const TPublicKey& Key);

}  // namespace kx_upgrade

// The header from Data, which holds at least its first HeaderLength bytes. Checks every bound,
// every name and the kinds and sizes of the entries; throws EUpgrade with the reason.
TUpgradeHeader ParseUpgradeHeader(const uint8_t* Data, size_t Length);

// An opened, verified package. The constructor reads the whole file once: the digest that the
// signature covers, the digest of the whole file (which names the package in the journal) and
// the header. It checks, in this order: a package at all, its format version, its length, the
// signature's presence, the key it names and the signature itself; only then the header.
//
// The package stays open through the one handle that the check read, until the object is
// destroyed, and the payload is read through it again: on Windows no other program may write,
// rename or delete the file meanwhile (it is opened without write or delete sharing); elsewhere a
// file put in its place under the same name is never read.
class TUpgradePackage {
 public:
  TUpgradePackage(const std::string& FileUtf8, const kx_upgrade::TPublicKey& Key);
  ~TUpgradePackage();
  TUpgradePackage(TUpgradePackage&&) noexcept;

  const TUpgradeHeader& Header() const { return FHeader; }
  const TSha256Digest& PackageHash() const { return FPackageHash; }
  const std::string& FileName() const { return FFileName; }

  // Reads the uncompressed payload in order, deciphered as it is read, through the package's handle (one reader at a
  // time). Every byte read is hashed again, and Finish compares with the signed digest.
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
  std::unique_ptr<TUpgradeFileStream> FFile;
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

}  // namespace qmx
