// Signs upgrade packages in the tests with the demo private key, through the system's own
// cryptography (BCrypt, which Wine implements too), so that a Windows test can make the packages
// it applies with the engine's own writer.
#pragma once

#include <string>

#include "KX_UpgradeFormat.h"

namespace qmxtest {

class DemoSigner {
 public:
  // Pem: a PEM file holding an ECDSA P-256 private key (PKCS#8 or SEC1).
  explicit DemoSigner(const std::string& Pem);
  ~DemoSigner();
  DemoSigner(const DemoSigner&) = delete;
  DemoSigner& operator=(const DemoSigner&) = delete;

  const qmx::kx_upgrade::TPublicKey& PublicKey() const { return FPublic; }
  qmx::kx_upgrade::TSignature Sign(const qmx::TSha256Digest& Digest) const;

 private:
  qmx::kx_upgrade::TPublicKey FPublic{};
  void* FAlgorithm = nullptr;
  void* FKey = nullptr;
};

}  // namespace qmxtest
