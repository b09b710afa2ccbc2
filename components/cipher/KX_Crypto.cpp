#include "KX_Crypto.h"

#include <bit>
#include <cstring>

#include "ResStrings.h"

namespace qmx {

uint8_t CryptState[256];

namespace {

// One RC4 step on the local state: advances i and j, exchanges S[i] and S[j] and returns the
// keystream byte S[(S[i] + S[j]) mod 256], the sum taken after the exchange. The two values
// are kept in registers, so the output index needs no reload of what was just stored.
inline uint8_t NextByte(uint8_t* s, uint8_t& i, uint8_t& j) {
  i = static_cast<uint8_t>(i + 1);
  const uint8_t a = s[i];
  j = static_cast<uint8_t>(j + a);
  const uint8_t b = s[j];
  TKX_Crypto::Swap(s[i], s[j]);
  return s[static_cast<uint8_t>(a + b)];
}

// The key schedule: the identity permutation stirred by 256 steps, the key position stepping
// modulo the key length.
void Schedule(uint8_t* s, const std::string& key) {
  if (key.empty()) throw ECryptKeyError(LoadResString(TResString::SCryptEmptyKey));
  for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const size_t length = key.size();
  uint8_t j = 0;
  size_t kpos = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + s[n] + k[kpos]);
    TKX_Crypto::Swap(s[n], s[j]);
    if (++kpos == length) kpos = 0;
  }
}

// Combines count bytes with the keystream that continues from the state s, i, j.
void Combine(uint8_t* s, uint8_t& iInOut, uint8_t& jInOut, uint8_t* data, uint64_t count) {
  // The indices live in locals, which stay in registers through the loop.
  uint8_t i = iInOut;
  uint8_t j = jInOut;
  // Eight bytes are gathered into one word and combined with the data at once. The eight steps
  // are unrolled whatever the optimisation level: a rolled loop costs a third of the throughput.
  while (count >= 8) {
    uint64_t stream = 0;
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) stream |= static_cast<uint64_t>(NextByte(s, i, j)) << (8 * b);
    uint64_t word;
    std::memcpy(&word, data, 8);
    // The gathered word is little-endian; on a big-endian host the bytes are reversed first.
    if constexpr (std::endian::native == std::endian::big) stream = __builtin_bswap64(stream);
    word ^= stream;
    std::memcpy(data, &word, 8);
    data += 8;
    count -= 8;
  }
  while (count > 0) {
    *data++ ^= NextByte(s, i, j);
    --count;
  }
  iInOut = i;
  jInOut = j;
}

void Transform(uint8_t* data, uint64_t count, const std::string& key) {
  // The state is worked on in a local copy, which the compiler may keep apart from the caller's
  // buffer, and stored back into CryptState at the end.
  alignas(64) uint8_t s[256];
  Schedule(s, key);
  uint8_t i = 0;
  uint8_t j = 0;
  Combine(s, i, j, data, count);
  std::memcpy(CryptState, s, sizeof s);
}

}  // namespace

void TKX_Crypto::Crypt(void* Buffer, int32_t Count, const std::string& Key) {
  Transform(static_cast<uint8_t*>(Buffer), Count > 0 ? static_cast<uint64_t>(Count) : 0, Key);
}

void TKX_Crypto::CryptBlock(void* Buffer, int64_t Count, const std::string& Key) {
  Transform(static_cast<uint8_t*>(Buffer), Count > 0 ? static_cast<uint64_t>(Count) : 0, Key);
}

TKX_CryptStream::TKX_CryptStream(const std::string& Key) { Schedule(FState, Key); }

void TKX_CryptStream::Crypt(void* Buffer, size_t Count) {
  // A local copy again, so that the buffer's stores cannot alias the state.
  alignas(64) uint8_t s[256];
  std::memcpy(s, FState, sizeof s);
  Combine(s, FI, FJ, static_cast<uint8_t*>(Buffer), Count);
  std::memcpy(FState, s, sizeof s);
}

void TKX_CryptStream::Skip(uint64_t Count) {
  alignas(64) uint8_t s[256];
  std::memcpy(s, FState, sizeof s);
  uint8_t i = FI, j = FJ;
  for (; Count > 0; --Count) NextByte(s, i, j);
  FI = i;
  FJ = j;
  std::memcpy(FState, s, sizeof s);
}

TKX_CryptStream::TState TKX_CryptStream::State() const {
  TState state;
  std::memcpy(state.S, FState, sizeof FState);
  state.I = FI;
  state.J = FJ;
  return state;
}

void TKX_CryptStream::SetState(const TState& State) {
  std::memcpy(FState, State.S, sizeof FState);
  FI = State.I;
  FJ = State.J;
}

}  // namespace qmx
