#include "KX_UpgradeFormat.h"

#include <algorithm>
#include <vector>

#include "KX_Delta.h"
#include "QmxKeys.h"

namespace qmx {

namespace kx_upgrade {

TKeyId KeyIdOf(const TPublicKey& Key) {
  const TSha256Digest d = TKX_Sha256::Hash(Key.data(), Key.size());
  TKeyId id;
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

// The stored copies' own key is RC4's too, and their keystream starts afresh in every file: a
// payload under that key would share it with the stored copies and with every other package. The
// salt gives each package a key of its own; hashing it with the stored-copy key gives RC4 a key of
// 32 bytes that are not related from one package to the next (RC4's weak keys come from keys that
// share most bytes, an IV beside a fixed key), and the dropped keystream removes the biases of its
// first bytes.
std::unique_ptr<TKX_CryptStream> PayloadCipher(const TSalt& Salt) {
  static constexpr char Label[] = "QMX upgrade payload";
  TKX_Sha256 sha;
  sha.Update(Label, sizeof Label);  // with its 0
  const std::string storedCopyKey = keys::StoredCopyKey;
  sha.Update(storedCopyKey.data(), storedCopyKey.size());
  sha.Update(Salt.data(), Salt.size());
  const TSha256Digest key = sha.Final();
  auto cipher = std::make_unique<TKX_CryptStream>(std::string(key.begin(), key.end()));
  cipher->Skip(3072);
  return cipher;
}

bool IsEntryKind(uint64_t Kind) { return Kind >= 1 && Kind <= 5; }

bool DataLengthFits(TUpgradeEntryKind Kind, uint64_t DataLength, uint64_t NewSize) {
  switch (Kind) {
    case TUpgradeEntryKind::Patched:
      return DataLength >= MinPatchLength && DataLength <= MaxPatchLength;
    case TUpgradeEntryKind::Delta:
      return DataLength >= kx_delta::MinHeaderSize && DataLength < NewSize;
    case TUpgradeEntryKind::Whole:
    case TUpgradeEntryKind::Added:
      return DataLength == NewSize;
    case TUpgradeEntryKind::Removed:
      return DataLength == 0;
  }
  return false;
}

bool IsStoredCopyName(const std::string& Name) {
  const std::string folded = FoldName(Name);
  return folded == "QMXMAIN.MTQ" || folded == "QMXMAIN.MTZ";
}

bool EntryFlagsFit(TUpgradeEntryKind Kind, uint64_t Flags) {
  if ((Flags & ~uint64_t(kx_upgrade::EntryFlagStoredCopy)) != 0) return false;
  return (Flags & kx_upgrade::EntryFlagStoredCopy) == 0 || Kind != TUpgradeEntryKind::Removed;
}

}  // namespace kx_upgrade

TFileDigest DigestOfFile(TStream& File) {
  TFileDigest d;
  TKX_Sha256 sha;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const int64_t n = File.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n <= 0) break;
    sha.Update(buffer.data(), static_cast<size_t>(n));
    d.Size += static_cast<uint64_t>(n);
  }
  d.Hash = sha.Final();
  return d;
}

}  // namespace qmx
