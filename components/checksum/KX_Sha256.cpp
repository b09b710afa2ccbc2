// SHA-256 as published (FIPS 180-4), one 64-byte block at a time.
#include "KX_Sha256.h"

#include <cstring>

namespace qmx {

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, as in every call here: 0 would shift by 32, which is undefined for
// a 32-bit value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void TKX_Sha256::Reset() {
  static constexpr uint32_t Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(FState, Initial, sizeof FState);
  // FBuffer keeps its old bytes; with FBuffered at 0 none of them is read before being
  // overwritten.
  FLength = 0;
  FBuffered = 0;
}

// Folds exactly 64 bytes into FState and leaves FLength and FBuffered to Update. Sums wrap modulo
// 2^32, as the algorithm requires.
void TKX_Sha256::Compress(const uint8_t* Block) {
  uint32_t w[64];
  // Shifts make the words big-endian on any host: bytes 61 62 63 80 give 0x61626380.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(Block[4 * i]) << 24 | uint32_t(Block[4 * i + 1]) << 16 | uint32_t(Block[4 * i + 2]) << 8 |
           uint32_t(Block[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down to a, so that each variable is copied before it is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
  FState[4] += e;
  FState[5] += f;
  FState[6] += g;
  FState[7] += h;
}

// On return FBuffered is below 64. With 10 bytes held, 100 more are split into 54 that complete
// the block and 46 that stay buffered.
void TKX_Sha256::Update(const void* Data, size_t Length) {
  auto* p = static_cast<const uint8_t*>(Data);
  FLength += Length;
  if (FBuffered > 0) {
    const size_t take = Length < 64 - FBuffered ? Length : 64 - FBuffered;
    std::memcpy(FBuffer + FBuffered, p, take);
    FBuffered += take;
    p += take;
    Length -= take;
    // The input is used up but the block is still partial, so it waits for the next call.
    if (FBuffered < 64) return;
    Compress(FBuffer);
    FBuffered = 0;
  }
  for (; Length >= 64; p += 64, Length -= 64) Compress(p);
  if (Length > 0) {
    std::memcpy(FBuffer, p, Length);
    FBuffered = Length;
  }
}

TSha256Digest TKX_Sha256::Final() {
  // Taken before the padding, because Update adds the padding to FLength too.
  const uint64_t bits = FLength * 8;
  static constexpr uint8_t Padding[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving room for the length: 3 buffered bytes take 53, 60 take 60
  // and run into a second block. The count ranges from 1 to 64, so the 0x80 marker always goes in
  // and Padding is never overrun.
  Update(Padding, FBuffered < 56 ? 56 - FBuffered : 120 - FBuffered);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // These 8 bytes complete the block, so Update compresses it and FState is final.
  Update(length, 8);
  TSha256Digest digest;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(FState[i] >> (24 - 8 * j));
  Reset();
  return digest;
}

TSha256Digest TKX_Sha256::Hash(const void* Data, size_t Length) {
  TKX_Sha256 sha;
  sha.Update(Data, Length);
  return sha.Final();
}

}  // namespace qmx
