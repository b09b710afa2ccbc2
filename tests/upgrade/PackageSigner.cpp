/*
 * Turns a PEM private key into a BCrypt key handle and signs digests with it. The constructor does
 * all the parsing: it decodes the Base64 body, finds the private scalar and the public point by
 * searching for their DER byte patterns, and imports both. Sign then needs only the stored handle,
 * which the destructor releases with its provider. Any failure throws std::runtime_error, so a
 * constructed object holds a usable key.
 */
#include "PackageSigner.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "TestFiles.h"

namespace qmxtest {

namespace {

// Each character adds 6 bits and a byte leaves as soon as 8 are held: "AgEB" gives 02 01 01. Old
// bits stay in the upper part of bits, where the cast to uint8_t drops them; leftover bits at the
// end are discarded.
std::vector<uint8_t> Base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;  // line ends, padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// The position just after the first occurrence of pattern in der.
size_t After(const std::vector<uint8_t>& der, const std::vector<uint8_t>& pattern) {
  const auto at = std::search(der.begin(), der.end(), pattern.begin(), pattern.end());
  if (at == der.end()) throw std::runtime_error("the key file holds no P-256 private key");
  return static_cast<size_t>(at - der.begin()) + pattern.size();
}

}  // namespace

DemoSigner::DemoSigner(const std::string& Pem) {
  std::string text = ReadString(Pem);
  const size_t begin = text.find("KEY-----"), end = text.find("-----END");
  if (begin == std::string::npos || end == std::string::npos) throw std::runtime_error("no PEM key in " + Pem);
  const std::vector<uint8_t> der = Base64(text.substr(begin + 8, end - begin - 8));
  // The EC private key structure: version 1, then the 32-byte scalar; its public point follows
  // as an uncompressed bit string (04 || X || Y).
  const size_t d = After(der, {0x02, 0x01, 0x01, 0x04, 0x20});
  // 0x42 is 66 bytes: the unused-bits count 00, the 04 marker and the 64 of X and Y.
  const size_t xy = After(der, {0x03, 0x42, 0x00, 0x04});
  // After vouches for the pattern only, not for the bytes behind it, which the copies below read.
  if (d + 32 > der.size() || xy + 64 > der.size()) throw std::runtime_error("truncated key in " + Pem);
  std::copy_n(der.begin() + static_cast<ptrdiff_t>(xy), 64, FPublic.begin());

  // BCrypt expects X, Y and the scalar, 32 bytes each, right behind the header.
  std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  header->dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
  header->cbKey = 32;
  std::copy_n(der.begin() + static_cast<ptrdiff_t>(xy), 64, blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
  std::copy_n(der.begin() + static_cast<ptrdiff_t>(d), 32, blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0)
    throw std::runtime_error("no ECDSA P-256 provider");
  FAlgorithm = alg;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, blob.data(), static_cast<ULONG>(blob.size()),
                          0) != 0) {
    // The destructor does not run when the constructor throws, so the provider is closed here.
    BCryptCloseAlgorithmProvider(alg, 0);
    throw std::runtime_error("the system does not take the key in " + Pem);
  }
  FKey = key;
  SecureZeroMemory(blob.data(), blob.size());
}

DemoSigner::~DemoSigner() {
  if (FKey != nullptr) BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(FKey));
  if (FAlgorithm != nullptr) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(FAlgorithm), 0);
}

// Takes the finished digest and does not hash again. BCrypt writes the raw r and s, not a DER
// sequence, and the length must fill TSignature exactly.
qmx::kx_upgrade::TSignature DemoSigner::Sign(const qmx::TSha256Digest& Digest) const {
  qmx::kx_upgrade::TSignature signature{};
  ULONG length = 0;
  if (BCryptSignHash(static_cast<BCRYPT_KEY_HANDLE>(FKey), nullptr, const_cast<PUCHAR>(Digest.data()),
                     static_cast<ULONG>(Digest.size()), signature.data(), static_cast<ULONG>(signature.size()), &length,
                     0) != 0 ||
      length != signature.size())
    throw std::runtime_error("signing failed");
  return signature;
}

}  // namespace qmxtest
