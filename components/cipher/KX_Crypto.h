// The RC4 stream cipher (ARCFOUR) over a block of memory, in place, under a text key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Classes.h"
#include "SysUtils.h"

namespace qmx {

// Raised by TKX_Crypto::Crypt for an empty key, which RC4 cannot schedule (the key position
// would step modulo zero). Message: "The cipher key is empty".
QMX_EXCEPTION_CLASS(ECryptKeyError, Exception);

// The RC4 permutation. One array for the whole unit, shared by every TKX_Crypto: each Crypt
// overwrites it completely before use and leaves it as the call ended. Crypt is therefore not
// re-entrant; the system calls it from one thread, one call after the other.
extern uint8_t CryptState[256];

class TKX_Crypto : public TObject {
 public:
  TKX_Crypto() = default;

  // Replaces Count bytes at Buffer by their RC4 transformation under Key; the same call
  // enciphers and deciphers. The key schedule always runs in full; a Count of 0 or less then
  // leaves the buffer untouched. Key characters are used as unsigned bytes, only the first 256
  // matter. An empty key raises ECryptKeyError before anything is touched.
  void Crypt(void* Buffer, int32_t Count, const std::string& Key);

  // The same transformation for a block whose size does not fit the signed 32-bit count (a data
  // file of 2 GiB or more in a 64-bit build): one keystream over all of it, exactly as one
  // Crypt call would give if the count could express it.
  void CryptBlock(void* Buffer, int64_t Count, const std::string& Key);

  // Exchanges two bytes of the state: the key schedule and the byte keystream loop exchange
  // through it (the word loop, see TCryptLoop, exchanges words of its own copy).
  static void Swap(uint8_t& A, uint8_t& B) noexcept {
    const uint8_t t = A;
    A = B;
    B = t;
  }
};

// How the keystream is made. Bytes works on the permutation as it is stored (256 bytes); Words
// copies it into 256 32-bit words for the loop and back after it, which avoids the partial-
// register and store-forwarding stalls that byte loads and stores meet on some processors and
// costs a little on others. Both give the same keystream and leave the same state. Auto, the
// default, runs both for a moment on first use (a few hundred microseconds) and keeps the
// quicker. Pieces under 128 bytes always take the byte loop (widening would cost more than it
// gains). Tests and benchmarks force one loop; the system leaves Auto.
enum class TCryptLoop { Auto, Bytes, Words };
void SetCryptLoop(TCryptLoop Loop);
// The loop in use: Bytes or Words (Auto is measured and decided here, once).
TCryptLoop CryptLoop();

// RC4 over a message that arrives in pieces, such as a file read through a fixed buffer: the key
// is scheduled once and the keystream carries on from one Crypt call to the next, so the pieces
// together give exactly what one TKX_Crypto::Crypt over the whole message gives. Each instance
// keeps its own state; CryptState is neither read nor written. An empty key raises
// ECryptKeyError.
class TKX_CryptStream : public TObject {
 public:
  explicit TKX_CryptStream(const std::string& Key);

  // Replaces the next Count bytes of the message, at Buffer, by their transformation.
  void Crypt(void* Buffer, size_t Count);

  // Moves the keystream on by Count bytes, as Crypt over Count bytes would, without data.
  void Skip(uint64_t Count);

  // Where the keystream stands: the permutation and the two indices, 258 bytes. RC4 cannot jump
  // to a position, so a reader that seeks keeps such states at points of the message and goes on
  // from the nearest one.
  struct TState {
    uint8_t S[256];
    uint8_t I, J;
  };
  TState State() const;
  void SetState(const TState& State);

 private:
  alignas(64) uint8_t FState[256];
  uint8_t FI = 0;
  uint8_t FJ = 0;
};

}  // namespace qmx
