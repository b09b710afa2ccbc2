// KX_UpgradeSign: signs upgrade packages with the publisher's private key (OpenSSL; the Linux
// tool's side). The key is read from its PEM file for each use and never kept, shown or written.
#pragma once

#include <string>

#include "KX_UpgradeFormat.h"

namespace qmx {

// The public key (X || Y) that belongs to the private key in PemFile; throws EUpgrade when the
// file holds no ECDSA P-256 private key.
kx_upgrade::TPublicKey PublicKeyOfPrivateKey(const std::string& PemFile);

// The signature (r || s) of Digest with the private key in PemFile.
kx_upgrade::TSignature SignDigest(const std::string& PemFile, const TSha256Digest& Digest);

}  // namespace qmx
