#include "KX_Crypto.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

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

// Combines eight bytes of data with eight keystream bytes gathered into one word, the first in
// its lowest byte.
inline void CombineEight(uint8_t* data, uint64_t stream) {
  uint64_t word;
  std::memcpy(&word, data, 8);
  // The gathered word is little-endian; on a big-endian host the bytes are reversed first.
  if constexpr (std::endian::native == std::endian::big) stream = __builtin_bswap64(stream);
  word ^= stream;
  std::memcpy(data, &word, 8);
}

// Combines count bytes with the keystream that continues from the state s, i, j.
void CombineBytes(uint8_t* s, uint8_t& iInOut, uint8_t& jInOut, uint8_t* data, uint64_t count) {
  // The indices live in locals, which stay in registers through the loop.
  uint8_t i = iInOut;
  uint8_t j = jInOut;
  // Eight bytes are gathered into one word and combined with the data at once. The eight steps
  // are unrolled whatever the optimisation level: a rolled loop costs a third of the throughput.
  // The loop over the groups is unrolled too: on AMD Zen 2 that takes both loops from about
  // 300 MB/s to about 400, past OpenSSL's RC4 (measured by bench/CryptBench.cpp).
#pragma GCC unroll 16
  while (count >= 8) {
    uint64_t stream = 0;
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) stream |= static_cast<uint64_t>(NextByte(s, i, j)) << (8 * b);
    CombineEight(data, stream);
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

// The same step on the permutation held as 32-bit words: loads and stores of whole words, the
// indices in full registers masked to 8 bits.
inline uint32_t NextWord(uint32_t* s, uint32_t& i, uint32_t& j) {
  i = (i + 1) & 0xFF;
  const uint32_t a = s[i];
  j = (j + a) & 0xFF;
  const uint32_t b = s[j];
  s[j] = a;
  s[i] = b;
  return s[(a + b) & 0xFF];
}

// CombineBytes with the permutation widened to words for the loop and narrowed back after it.
// Eight steps at a time start where i + 1 is a multiple of 8, so that the eight entries of i lie
// at fixed offsets from one pointer (no wrap within the eight), and the next step's entry is read
// as soon as the exchange's store at j is done: it may be the entry just stored (j = i + 1),
// never the one stored at i after it.
void CombineWords(uint8_t* s8, uint8_t& iInOut, uint8_t& jInOut, uint8_t* data, uint64_t count) {
  alignas(64) uint32_t s[256];
  for (int n = 0; n < 256; ++n) s[n] = s8[n];
  uint32_t i = iInOut;
  uint32_t j = jInOut;
  // Single steps up to the first group.
  while (count > 0 && (i & 7) != 7) {
    *data++ ^= static_cast<uint8_t>(NextWord(s, i, j));
    --count;
  }
#pragma GCC unroll 16  // as in CombineBytes
  while (count >= 8) {
    uint32_t* const p = s + ((i + 1) & 0xFF);
    uint64_t stream = 0;
    uint32_t a = p[0];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      j = (j + a) & 0xFF;
      const uint32_t b = s[j];
      s[j] = a;
      const uint32_t next = k < 7 ? p[k + 1] : 0;
      p[k] = b;
      stream |= static_cast<uint64_t>(s[(a + b) & 0xFF] & 0xFF) << (8 * k);
      a = next;
    }
    i = (i + 8) & 0xFF;
    CombineEight(data, stream);
    data += 8;
    count -= 8;
  }
  while (count > 0) {
    *data++ ^= static_cast<uint8_t>(NextWord(s, i, j));
    --count;
  }
  for (int n = 0; n < 256; ++n) s8[n] = static_cast<uint8_t>(s[n]);
  iInOut = static_cast<uint8_t>(i);
  jInOut = static_cast<uint8_t>(j);
}

std::atomic<TCryptLoop> Forced{TCryptLoop::Auto};

// Auto's choice: each loop over the same 16 KiB, three times in turn, the best time of each.
TCryptLoop Measure() {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> buffer(16384, 0x5A);
  alignas(64) uint8_t s[256];
  Schedule(s, "measure");
  Clock::duration best[2] = {Clock::duration::max(), Clock::duration::max()};
  for (int round = 0; round < 3; ++round)
    for (int loop = 0; loop < 2; ++loop) {
      uint8_t i = 0, j = 0;
      const auto start = Clock::now();
      (loop == 0 ? CombineBytes : CombineWords)(s, i, j, buffer.data(), buffer.size());
      best[loop] = std::min(best[loop], Clock::now() - start);
    }
  return best[1] < best[0] ? TCryptLoop::Words : TCryptLoop::Bytes;
}

void Combine(uint8_t* s, uint8_t& i, uint8_t& j, uint8_t* data, uint64_t count) {
  if (count >= 128 && CryptLoop() == TCryptLoop::Words)
    CombineWords(s, i, j, data, count);
  else
    CombineBytes(s, i, j, data, count);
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

void SetCryptLoop(TCryptLoop Loop) { Forced = Loop; }

TCryptLoop CryptLoop() {
  const TCryptLoop forced = Forced;
  if (forced != TCryptLoop::Auto) return forced;
  static const TCryptLoop measured = Measure();
  return measured;
}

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
