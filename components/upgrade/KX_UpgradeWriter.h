// KX_UpgradeWriter: the upgrade package writer, the publisher's side. It writes a package's
// header, and makes a package from two installation folders: every changed file packed as a
// patch, a delta or whole, whichever is smallest, then the package signed by the publisher's
// signer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KX_Sha256.h"
#include "KX_UpgradeFormat.h"
#include "Streams.h"

namespace qmx {

// The header's bytes; sets HeaderLength. PayloadLength must already be known.
std::vector<uint8_t> WriteUpgradeHeader(TUpgradeHeader& Header);

// Makes a package from two installation folders: every regular file below OldDir and NewDir, by
// relative name. Signer signs the digest (the publisher's private key stays with it); KeyId names
// the key in the header. The stored copies are deciphered under the build's stored-copy key as they
// are read, in memory only, and the payload is enciphered under the package's own key (a salt
// from the system's random source) as it is written: plain data never reach a file, the
// publisher's neither, nor the package.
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

}  // namespace qmx
