#include "KX_RangeCoder.h"

#include <memory>

namespace qmx::kx_rc {

namespace {

constexpr int ProbBits = 15;
constexpr uint32_t ProbOne = 1u << ProbBits;
constexpr uint32_t TopValue = 1u << 24;

// The probability of a zero at one node: the mean of a fast and a slow estimate, so that it
// follows changes quickly and still gets close to certainty in long runs.
struct TProb {
  uint16_t Fast = ProbOne / 2;
  uint16_t Slow = ProbOne / 2;
  uint32_t Zero() const { return (static_cast<uint32_t>(Fast) + Slow) >> 1; }
  void Update(uint32_t bit) {
    if (bit == 0) {
      Fast = static_cast<uint16_t>(Fast + ((ProbOne - Fast) >> 4));
      Slow = static_cast<uint16_t>(Slow + ((ProbOne - Slow) >> 7));
    } else {
      Fast = static_cast<uint16_t>(Fast - (Fast >> 4));
      Slow = static_cast<uint16_t>(Slow - (Slow >> 7));
    }
  }
};

// A bit tree per context: the byte before, and whether the one before that was zero.
struct TModel {
  TProb Probs[2 * 256 * 256];
  TProb& At(uint32_t context, uint32_t node) { return Probs[context << 8 | node]; }
  static uint32_t Context(uint8_t previous, uint8_t beforePrevious) {
    return static_cast<uint32_t>(previous) | (beforePrevious == 0 ? 0x100u : 0u);
  }
};

class TEncoder {
 public:
  explicit TEncoder(std::vector<uint8_t>& out) : FOut(out) {}

  void Bit(TProb& prob, uint32_t bit) {
    const uint32_t bound = (FRange >> ProbBits) * prob.Zero();
    if (bit == 0) {
      FRange = bound;
    } else {
      FLow += bound;
      FRange -= bound;
    }
    prob.Update(bit);
    while (FRange < TopValue) {
      FRange <<= 8;
      ShiftLow();
    }
  }

  void Flush() {
    for (int i = 0; i < 5; ++i) ShiftLow();
  }

 private:
  // Emits the top byte of low, holding back runs of FF that a carry may still turn into 00.
  void ShiftLow() {
    if (static_cast<uint32_t>(FLow) < 0xFF000000u || (FLow >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(FLow >> 32);
      uint8_t pending = FCache;
      do {
        FOut.push_back(static_cast<uint8_t>(pending + carry));
        pending = 0xFF;
      } while (--FCacheSize != 0);
      FCache = static_cast<uint8_t>(FLow >> 24);
    }
    ++FCacheSize;
    FLow = (FLow & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>& FOut;
  uint64_t FLow = 0;
  uint32_t FRange = 0xFFFFFFFFu;
  uint8_t FCache = 0;
  uint64_t FCacheSize = 1;
};

class TDecoder {
 public:
  TDecoder(const uint8_t* data, size_t size) : FData(data), FSize(size) {
    for (int i = 0; i < 5; ++i) FCode = FCode << 8 | Next();
  }

  uint32_t Bit(TProb& prob) {
    const uint32_t bound = (FRange >> ProbBits) * prob.Zero();
    uint32_t bit;
    if (FCode < bound) {
      FRange = bound;
      bit = 0;
    } else {
      FCode -= bound;
      FRange -= bound;
      bit = 1;
    }
    prob.Update(bit);
    while (FRange < TopValue) {
      FRange <<= 8;
      FCode = FCode << 8 | Next();
    }
    return bit;
  }

  // The whole input read, and not a byte more.
  bool Exact() const { return FPosition == FSize; }

 private:
  uint8_t Next() {
    // Past the end the decoder sees zeros and remembers it: the count of bits is the caller's
    // plain size, so the work stays bounded, and Exact then says no.
    if (FPosition >= FSize) {
      FPosition = FSize + 1;
      return 0;
    }
    return FData[FPosition++];
  }

  const uint8_t* FData;
  size_t FSize;
  size_t FPosition = 0;
  uint32_t FCode = 0;
  uint32_t FRange = 0xFFFFFFFFu;
};

}  // namespace

std::vector<uint8_t> Compress(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size / 2 + 16);
  auto model = std::make_unique<TModel>();
  TEncoder encoder(out);
  uint8_t previous = 0, beforePrevious = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint32_t context = TModel::Context(previous, beforePrevious);
    uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
      const uint32_t bit = (data[i] >> b) & 1;
      encoder.Bit(model->At(context, node), bit);
      node = node << 1 | bit;
    }
    beforePrevious = previous;
    previous = data[i];
  }
  encoder.Flush();
  return out;
}

bool Decompress(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize) {
  // The coder's first byte is always zero (the carry slot before any output).
  if (packedSize < 5 || packed[0] != 0) return false;
  auto model = std::make_unique<TModel>();
  TDecoder decoder(packed, packedSize);
  uint8_t previous = 0, beforePrevious = 0;
  for (size_t i = 0; i < plainSize; ++i) {
    const uint32_t context = TModel::Context(previous, beforePrevious);
    uint32_t node = 1;
    while (node < 256) node = node << 1 | decoder.Bit(model->At(context, node));
    out[i] = static_cast<uint8_t>(node);
    beforePrevious = previous;
    previous = out[i];
  }
  return decoder.Exact();
}

}  // namespace qmx::kx_rc
