// KX_Sha256: the SHA-256 digest, portable, for upgrade packages (the files they record and the
// digest they sign). One implementation on every target, so that Windows programs link no
// crypto library for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qmx {

using TSha256Digest = std::array<uint8_t, 32>;

class TKX_Sha256 {
 public:
  TKX_Sha256() { Reset(); }
  void Reset();
  void Update(const void* Data, size_t Length);
  // The digest of everything added since the last Reset; the object is reset afterwards.
  TSha256Digest Final();

  static TSha256Digest Hash(const void* Data, size_t Length);

 private:
  void Compress(const uint8_t* Block);

  uint32_t FState[8];
  uint64_t FLength;  // bytes added so far
  uint8_t FBuffer[64];
  size_t FBuffered;
};

}  // namespace qmx
