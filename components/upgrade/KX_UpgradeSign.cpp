/*
 * Reads an EC private key from a PEM file and derives from it the two raw 64-byte forms that
 * packages use: the public point and a digest's signature. Both public functions load the key anew
 * through the same check, so a key off P-256 is refused before it is used. Failures at OpenSSL
 * calls end as EUpgrade.
 */
#include "KX_UpgradeSign.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

namespace qmx {

namespace {

struct TKeyDeleter {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyDeleter>;

// The private key of the file, checked to be one of P-256. Messages name the file, never the key.
TKey LoadPrivateKey(const std::string& PemFile) {
  BIO* bio = BIO_new_file(PemFile.c_str(), "r");
  if (bio == nullptr) throw EUpgrade(Format("Cannot open the private key file %s", PemFile));
  TKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  char group[64] = {};
  size_t groupLength = 0;
  // The order matters: a null key stops the test before the calls that would use it.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
      std::strcmp(group, "prime256v1") != 0)
    throw EUpgrade(Format("The file %s holds no ECDSA P-256 private key", PemFile));
  return key;
}

}  // namespace

kx_upgrade::TPublicKey PublicKeyOfPrivateKey(const std::string& PemFile) {
  const TKey key = LoadPrivateKey(PemFile);
  uint8_t point[65];
  size_t length = 0;
  // An uncompressed point is 65 bytes: the marker 4, then X and Y of 32 bytes each. A compressed
  // one (33 bytes) is refused.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) !=
          1 ||
      length != sizeof point || point[0] != 4)
    throw EUpgrade(Format("The file %s holds no ECDSA P-256 private key", PemFile));
  kx_upgrade::TPublicKey out;
  std::memcpy(out.data(), point + 1, out.size());
  return out;
}

kx_upgrade::TSignature SignDigest(const std::string& PemFile, const TSha256Digest& Digest) {
  const TKey key = LoadPrivateKey(PemFile);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // A P-256 signature takes at most 72 bytes in DER: 2 + 2 * (2 + 33).
  unsigned char der[80];
  size_t derLength = sizeof der;
  const bool signedOk = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_sign(ctx, der, &derLength, Digest.data(), Digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  ECDSA_SIG* sig = signedOk ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)) : nullptr;
  kx_upgrade::TSignature out{};
  // DER drops leading zeros; padding restores them, so a 31-byte r still fills bytes 0 to 31 and s
  // starts at 32.
  const bool ok = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) throw EUpgrade("Signing the package failed");
  return out;
}

}  // namespace qmx
