#include "KX_RangeCoder.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "KX_Varint.h"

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

// The coded form is short: the encoder ends on the value of the final interval with the most
// zero bytes at its end, drops up to three of them (the decoder reads zeros past the end) and
// the carry slot at the start (always zero). The decoder accepts only that form of what it
// decodes (TDecoder::Exact).
class TEncoder {
 public:
  explicit TEncoder(std::vector<uint8_t>& out) : FOut(&out), FStart(out.size()) {}

  uint32_t Bit(TProb& prob, uint32_t bit) {
    Code(prob.Zero(), bit);
    prob.Update(bit);
    return bit;
  }

  // A bit with the given probability of a zero (15 bits, 0 < zero < ProbOne).
  uint32_t Code(uint32_t zero, uint32_t bit) {
    const uint32_t bound = (FRange >> ProbBits) * zero;
    if (bit == 0) {
      FRange = bound;
    } else {
      FLow += bound;
      FRange -= bound;
    }
    while (FRange < TopValue) {
      FRange <<= 8;
      ShiftLow();
    }
    return bit;
  }

  void Flush() {
    FLow = Shortest(FLow, FRange);
    for (int i = 0; i < 5; ++i) ShiftLow();
    FOut->erase(FOut->begin() + static_cast<ptrdiff_t>(FStart));
    // The last four bytes are the value's: at least one of them stays.
    for (int i = 0; i < 3 && FOut->back() == 0; ++i) FOut->pop_back();
  }

  // The value in [low, low + range) with the most zero bytes at its end: low rounded up to a
  // multiple of 2^32, 2^24, 2^16, 2^8 or 1, the first that stays in the interval.
  static uint64_t Shortest(uint64_t low, uint32_t range) {
    for (int k = 0; k < 4; ++k) {
      const uint64_t mask = 0xFFFFFFFFull >> (8 * k);
      const uint64_t v = (low + mask) & ~mask;
      if (v < low + range) return v;
    }
    return low;
  }

 private:
  // Emits the top byte of low, holding back runs of FF that a carry may still turn into 00.
  void ShiftLow() {
    if (static_cast<uint32_t>(FLow) < 0xFF000000u || (FLow >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(FLow >> 32);
      uint8_t pending = FCache;
      do {
        FOut->push_back(static_cast<uint8_t>(pending + carry));
        pending = 0xFF;
      } while (--FCacheSize != 0);
      FCache = static_cast<uint8_t>(FLow >> 24);
    }
    ++FCacheSize;
    FLow = (FLow & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>* FOut;  // a pointer, so that a coder can be copied into a loop's registers and back
  size_t FStart;
  uint64_t FLow = 0;
  uint32_t FRange = 0xFFFFFFFFu;
  uint8_t FCache = 0;
  uint64_t FCacheSize = 1;
};

class TDecoder {
 public:
  TDecoder(const uint8_t* data, size_t size) : FData(data), FSize(size) {
    for (; FRead < 4; ++FRead) FCode = FCode << 8 | (FRead < FSize ? FData[FRead] : 0);
  }

  // The decoder's bit; the second argument (the encoder's) is ignored, so that one model
  // function serves both.
  uint32_t Bit(TProb& prob, uint32_t = 0) {
    const uint32_t bit = Code(prob.Zero());
    prob.Update(bit);
    return bit;
  }

  uint32_t Code(uint32_t zero, uint32_t = 0) {
    const uint32_t bound = (FRange >> ProbBits) * zero;
    uint32_t bit;
    if (FCode < bound) {
      FRange = bound;
      bit = 0;
    } else {
      FCode -= bound;
      FRange -= bound;
      bit = 1;
    }
    if (FRange < TopValue) [[unlikely]] {
      const TRefilled s = Refill(FData, FSize, FRead, FRange, FCode);
      FRange = s.Range;
      FCode = s.Code;
      FRead = s.Read;
    }
    return bit;
  }

  // After the last decision: the input is the encoder's form of what was decoded, exactly. The
  // last four bytes read are the value the encoder ends on, which the interval's low end (those
  // bytes less the code) and its range determine; the zeros read past the end are the ones the
  // encoder drops from that value (as many as end it, up to three), and every byte was read.
  bool Exact() const {
    uint32_t value = 0;
    for (uint64_t i = FRead - 4; i < FRead; ++i) value = value << 8 | (i < FSize ? FData[i] : 0);
    const uint32_t low = value - FCode;
    if (static_cast<uint32_t>(TEncoder::Shortest(low, FRange)) != value) return false;
    uint64_t dropped = 0;
    while (dropped < 3 && (value >> (8 * dropped) & 0xFF) == 0) ++dropped;
    return FRead >= FSize && FRead - FSize == dropped;
  }

  // Whether data can be a coded form at all: the encoder writes at least one byte.
  static bool CanBe(const uint8_t*, size_t size) { return size >= 1; }

 private:
  struct TRefilled {
    uint32_t Range, Code;
    uint64_t Read;
  };
  // Out of line, so that a loop of decisions keeps only the range and the code in registers.
  // Past the end the decoder sees zeros; the count of reads is bounded by the caller's plain
  // size (the count of bits), so the work stays bounded.
  [[gnu::noinline]] static TRefilled Refill(const uint8_t* data, uint64_t size, uint64_t read, uint32_t range,
                                            uint32_t code) {
    do {
      range <<= 8;
      code = code << 8 | (read < size ? data[read] : 0);
      ++read;
    } while (range < TopValue);
    return {range, code, read};
  }

  const uint8_t* FData;
  uint64_t FSize;
  uint64_t FRead = 0;
  uint32_t FCode = 0;
  uint32_t FRange = 0xFFFFFFFFu;
};

// Logistic mixing in integers only (the maker and the 32-bit applier must agree to the bit):
// Squash maps a stretched probability (-2047..2047) to 12 bits; Stretch is its inverse.
int Squash(int d) {
  static constexpr int t[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
  if (d > 2047) return 4095;
  if (d < -2047) return 1;
  const int w = d & 127;
  const int i = (d >> 7) + 16;
  return (t[i] * (128 - w) + t[i + 1] * w + 64) >> 7;
}

struct TStretch {
  int16_t Table[4096];
  TStretch() {
    int pi = 0;
    for (int x = -2047; x <= 2047; ++x) {
      const int v = Squash(x);
      for (int i = pi; i <= v; ++i) Table[i] = static_cast<int16_t>(x);
      pi = v + 1;
    }
    for (int i = pi; i < 4096; ++i) Table[i] = 2047;
  }
};

// Two adaptive probabilities of a one (16 bits each), a fast and a slow one, with a count of
// updates that slows their rates from 1/2 down to 1/(FastLimit + 2) and 1/(SlowLimit + 2).
constexpr int FastLimit = 2, SlowLimit = 250;
struct TRate {
  int32_t Fast, Slow;
};
struct TRates {
  TRate Table[SlowLimit + 1];
  constexpr TRates() : Table() {
    for (int n = 0; n <= SlowLimit; ++n) Table[n] = {65536 / (std::min(n, FastLimit) + 2), 65536 / (n + 2)};
  }
};
constexpr TRates Rates;

struct TCounter {
  uint16_t Fast = 0x8000;
  uint16_t Slow = 0x8000;
  uint16_t N = 0;
  // Both estimates, stretched, as two inputs of a mixer.
  void Put(const TStretch& s, int* in) const {
    in[0] = s.Table[Fast >> 4];
    in[1] = s.Table[Slow >> 4];
  }
  uint32_t P12() const { return (static_cast<uint32_t>(Fast) + Slow) >> 5; }
  // Their mean, stretched, as one input.
  int Stretched(const TStretch& s) const { return s.Table[P12()]; }
  // Seen at least count times, and both estimates within margin (of 4096) of a zero, or, where
  // both is set, of a one too.
  bool Sure(uint32_t count, uint32_t margin, bool both) const {
    const uint32_t f = Fast >> 4, s = Slow >> 4;
    return N >= count && ((f < margin && s < margin) || (both && f >= 4096 - margin && s >= 4096 - margin));
  }
  // Seen at least count times, the fast estimate within fast and the slow one within slow (of
  // 4096) of a zero: a context whose fast estimate has learned decides before its slow one,
  // which takes some 4096 / slow decisions to get there, has caught up.
  bool SureOfZero(uint32_t count, uint32_t fast, uint32_t slow) const {
    return SureOfZero(N, Fast, Slow, count, fast, slow);
  }
  // The same test on a counter's fields held elsewhere (in registers, by a loop).
  static bool SureOfZero(uint32_t n, uint32_t fast16, uint32_t slow16, uint32_t count, uint32_t fast, uint32_t slow) {
    return n >= count && (fast16 >> 4) < fast && (slow16 >> 4) < slow;
  }
  void Update(uint32_t bit) {
    // The error (under 2^16) times the rate (at most 2^15) stays within 31 bits.
    const int target = bit != 0 ? 0xFFFF : 0;
    const TRate r = Rates.Table[N];
    Fast = static_cast<uint16_t>(Fast + (((target - Fast) * r.Fast) >> 16));
    Slow = static_cast<uint16_t>(Slow + (((target - Slow) * r.Slow) >> 16));
    N = static_cast<uint16_t>(N + (N < SlowLimit ? 1 : 0));
  }
};

// A mixer of Inputs stretched predictions (the last a constant bias), with a set of weights per
// selector. Where Still is set, an error (scaled by the rate) below it leaves the weights as they
// are: the differences' mixers see long runs of decisions they already predict well, for which
// learning costs more time than it gains (their output even comes out a little smaller so).
template <int Sets, int Inputs = 9, int Still = 0>
struct TMixer {
  int32_t Weights[Sets][Inputs];
  uint32_t Count[Sets] = {};
  TMixer() {
    for (auto& set : Weights)
      for (auto& w : set) w = (1 << 16) / (Inputs - 1);
  }
  int Mix(const int* in, int set) const {
    const int32_t* w = Weights[set];
    int64_t dot = 0;
    for (int i = 0; i < Inputs; ++i) dot += static_cast<int64_t>(in[i]) * w[i];
    return Squash(static_cast<int>(dot >> 16));
  }
  void Update(const int* in, int set, int pr, uint32_t bit) {
    // The rate starts 16 times higher and decays as the set learns: 16 + 30720 / (128 + n),
    // which is 16 once n passes 30592.
    uint32_t& n = Count[set];
    const int rate = n <= 30592u ? 16 + static_cast<int>((240u * 128u) / (128u + n)) : 16;
    if (n < (1u << 20)) ++n;
    // |err| <= 4095 * 256 / 16 and |input| <= 2047: their product stays within 28 bits.
    const int err = (((static_cast<int>(bit) << 12) - pr) * rate) >> 4;
    if (err > -Still && err < Still) return;
    int32_t* w = Weights[set];
    // Bounded, so that no input (a broken coded form decodes to any bits) can overflow them.
    for (int i = 0; i < Inputs; ++i) w[i] = std::clamp(w[i] + ((in[i] * err + 0x200) >> 10), -(1 << 24), 1 << 24);
  }
};

// A secondary estimate: a probability refined by a context, interpolated between 33 buckets of
// the stretched input probability, each learning at the rate 2^-Rate. A refinement is a slot of
// the table and the weight of the slot after it.
struct TApmAt {
  int Index;
  int W;
};
template <int Contexts, int Rate = 6>
struct TApm {
  uint16_t T[Contexts * 33];
  TApm() {
    for (int c = 0; c < Contexts; ++c)
      for (int j = 0; j < 33; ++j) T[c * 33 + j] = static_cast<uint16_t>(Squash((j - 16) * 128) * 16);
  }
  // st: the input probability stretched, plus 2048 (0..4095).
  static TApmAt At(int st, int context) { return {(st >> 7) + context * 33, st & 127}; }
  int Refine(TApmAt at) const { return (T[at.Index] * (128 - at.W) + T[at.Index + 1] * at.W) >> 11; }
  void Update(TApmAt at, uint32_t bit) {
    const int g = bit != 0 ? 0xFFFF : 0;
    T[at.Index] = static_cast<uint16_t>(T[at.Index] + ((g - T[at.Index]) >> Rate));
    T[at.Index + 1] = static_cast<uint16_t>(T[at.Index + 1] + ((g - T[at.Index + 1]) >> Rate));
  }
};

constexpr uint32_t Hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du ^ d * 0x27D4EB2Fu;
  return h ^ h >> 15;
}

// The differences of approximate copies, coded in the order of the new file. Where code or data
// moved, most differences are zero and the others sit in the operands and pointers that moved
// with it, whose bytes the old file shows: so each byte is first coded as zero or not, then (if
// not) down a bit tree, each decision mixed from predictions in contexts of the old bytes at and
// after the byte (its operand), the new bytes before it (the instruction that holds it), the
// differences before it and the position modulo 8 (pointers are aligned).
struct TDiffModel {
  static constexpr int ZeroBits = 17, ValueBits = 16;
  // Where the first context has seen a decision often enough and is all but certain of it, its
  // estimate alone codes the decision, and only it learns: mixing takes most of the time, and
  // in such contexts the mix only hedged. The margins trade size for time: on the emulator's
  // executable the zero flag's (seen 12 times, its fast estimate of a difference below 128/4096
  // and its slow one below 256/4096) cost 5% of the differences' size against seen 20 times
  // and below 64 and 128, for a tenth less time. Where the mix itself puts a difference below
  // MixSure/4096, it codes the zero flag without the secondary estimate (which then does not
  // learn).
  static constexpr uint32_t SureCount = 30, SureValue = 64;
  static constexpr uint32_t ZeroCount = 12, ZeroFast = 128, ZeroSlow = 256, MixSure = 16;
  TStretch S;
  // The first context of the zero flag, the old byte and the one after with whether the
  // difference before is zero, indexes its table directly.
  static constexpr int FirstBits = 17;
  static uint32_t First(uint32_t b0, uint32_t a1, uint32_t d1) { return b0 << 9 | a1 << 1 | (d1 != 0 ? 1u : 0u); }
  TCounter Zero1[1 << FirstBits], Zero2[1 << ZeroBits], Zero3[1 << ZeroBits], Zero4[1 << ZeroBits];
  TCounter Value1[1 << 16], Value2[1 << ValueBits], Value3[1 << ValueBits];
  static constexpr int MixerStill = 128;
  TMixer<64, 5, MixerStill> ZeroMixer;
  // The zero flag's secondary estimate, in the context of the new byte before: it learns fast
  // (the mix follows the file more slowly), and codes the flag alone, not averaged with the mix.
  // On the emulator's executable that makes the differences 7% smaller than two estimates (this
  // one and one in the context of the old byte) learning at 1/64 and averaged with the mix.
  TApm<1024, 4> ZeroApm;
  TMixer<4, 7, MixerStill> ValueMixer;
  // The last nonzero difference after each pair of old byte and difference before, and how often
  // in a row it came again: where code or data moved by one amount, its pointers' bytes differ
  // alike, so a nonzero byte is first coded as that value or not, and only then down the tree.
  struct TMatch {
    uint8_t Value = 0;
    uint8_t Hits = 0;
  };
  static constexpr uint32_t MatchHits = 15;
  TMatch Match[1 << 16];
  TCounter Match1[(MatchHits + 1) << 5], Match2[1 << 15], Match3[1 << 15];
  TMixer<16, 7, MixerStill> MatchMixer;
  uint8_t Diff1 = 0, Diff2 = 0;  // the differences before, in coding order
  uint8_t Base1 = 0;             // the base byte before (old, where copied)
  bool Foreign = false;          // a value decoded down a path the coder never takes

  // block[0, length): new bytes before k, base bytes (old bytes where copied, else new) from k.
  TCounter Group64[8];
  uint32_t Flags64 = 0;  // the last group flags, newest in bit 0

  // Adds the differences of block[start, start + count): from diff where it is given (the
  // encoder), else as decoded. Zeros are coded as groups first: for each aligned 64-byte group
  // (or the part of it in the range), whether it holds any difference; then the bytes of each
  // group that does, the last one's flag implied where all before it were zero.
  template <class TCoder>
  void CodeRange(TCoder& coder, uint8_t* block, size_t length, size_t start, size_t count, const uint8_t* diff) {
    const size_t end = start + count;
    size_t k = start;
    auto any = [&](size_t from, size_t to) {
      if (diff == nullptr) return 0u;
      for (size_t i = from; i < to; ++i)
        if (diff[i - start] != 0) return 1u;
      return 0u;
    };
    while (k < end) {
      const size_t end64 = std::min(end, (k | 63) + 1);
      TCounter& c64 = Group64[Flags64 & 7];
      const uint32_t f64 = coder.Code(Clamp(static_cast<int>(c64.P12() | 1)), any(k, end64));
      c64.Update(f64);
      Flags64 = Flags64 << 1 | f64;
      if (f64 == 0) {
        Diff1 = Diff2 = 0;
        Base1 = block[end64 - 1];
      } else {
        const uint8_t* const groupDiff = diff != nullptr ? diff + (k - start) : nullptr;
        if (k >= 2 && end64 + 4 <= length)
          CodeGroup<true>(coder, block, length, k, end64, groupDiff);
        else
          CodeGroup<false>(coder, block, length, k, end64, groupDiff);
      }
      k = end64;
    }
  }

  // What every decision about the byte at k sees: the new bytes before it, the base bytes at and
  // after it (zero outside the block), its position modulo 8, whether the new byte before is
  // below the base byte before (a carry into this byte), the difference before, and whether the
  // two before are zero.
  struct TByte {
    uint32_t N1, N2, B0, A1, A2, A3, Pos, Carry, D1, State;
  };
  static constexpr uint32_t ZeroMask = (1u << ZeroBits) - 1, ValueMask = (1u << ValueBits) - 1;

  // A run of zero differences after a zero, block[k, stop) with diff[0, stop - k) the
  // encoder's differences (null for the decoder), each in a first context sure of it: most bytes
  // of the groups that differ. Only the coder, the position and one counter are in play, in a
  // function of its own so that they stay in registers; the update is TCounter::Update(0)'s,
  // written out with what is known here (the count is at least ZeroCount, so the fast estimate's
  // rate is 1/4). Returns where the run stopped: at stop, at a byte whose first context is not
  // sure, or at a byte that differs (which sets differs: its zero flag is coded and its first
  // counter updated).
  template <bool Inside, class TCoder>
  [[gnu::noinline]] size_t ZeroRun(TCoder& shared, const uint8_t* block, size_t length, size_t k, size_t stop,
                                   const uint8_t* diff, bool& differs) {
    static_assert(FastLimit == 2 && ZeroCount >= FastLimit, "the fast estimate's rate is 1/4 in a run");
    if (k >= stop) return k;
    TCoder coder = shared;
    const size_t first = k;
    auto at = [&](size_t i) -> uint32_t { return Inside || i < length ? block[i] : 0; };
    uint32_t a1 = at(k + 1);
    uint32_t index = First(block[k], a1, 0);
    uint32_t fast = Zero1[index].Fast, slow = Zero1[index].Slow, n = Zero1[index].N;
    for (;;) {
      if (!TCounter::SureOfZero(n, fast, slow, ZeroCount, ZeroFast, ZeroSlow)) break;
      const uint32_t a2 = at(k + 2);
      const uint32_t next = First(a1, a2, 0);
      const uint8_t d = diff != nullptr ? diff[k - first] : 0;
      const uint32_t zero = Clamp(static_cast<int>(((fast + slow) >> 5) | 1));
      // The counter after a zero, found while the coder decides.
      const uint32_t fast0 = fast - ((fast + 3) >> 2);
      const uint32_t slow0 = slow - ((slow * static_cast<uint32_t>(Rates.Table[n].Slow) + 0xFFFF) >> 16);
      const uint32_t n0 = n + (n < SlowLimit ? 1 : 0);
      const uint32_t bit = coder.Code(zero, d != 0 ? 1u : 0u);
      TCounter& z1 = Zero1[index];
      if (bit != 0) [[unlikely]] {
        z1.Update(1);
        differs = true;
        break;
      }
      z1.Fast = static_cast<uint16_t>(fast0);
      z1.Slow = static_cast<uint16_t>(slow0);
      z1.N = static_cast<uint16_t>(n0);
      if (++k == stop) break;
      a1 = a2;
      // The same context again (a run of one byte value) goes on from the registers, not through
      // the store.
      if (next == index) {
        fast = fast0, slow = slow0, n = n0;
      } else {
        index = next;
        fast = Zero1[index].Fast, slow = Zero1[index].Slow, n = Zero1[index].N;
      }
    }
    shared = coder;
    return k;
  }

  // The bytes of one group that holds a difference, block[k, end) with diff[0, end - k) the
  // encoder's differences (null for the decoder). After a zero difference, a run of sure zeros
  // (ZeroRun); every other byte here: its first context alone where that is sure, else the mix
  // (CodeZero), and where it differs the value's coding (CodeValue). The coder and the
  // differences before are kept in locals (the stores into the block could change anything
  // behind a pointer).
  template <bool Inside, class TCoder>
  void CodeGroup(TCoder& shared, uint8_t* block, size_t length, size_t k, size_t end, const uint8_t* diff) {
    TCoder coder = shared;
    uint32_t d1 = Diff1, d2 = Diff2, base1 = Base1;
    auto at = [&](size_t i) -> uint32_t { return Inside || i < length ? block[i] : 0; };
    const size_t first = k;
    // The last byte of a group whose bytes before were all zero differs: its flag is implied.
    // Until a byte has differed, runs stop before it.
    size_t stop = end - 1;
    while (k < end) {
      uint32_t nonzero = 1;
      bool coded = false;  // the zero flag of the byte at k is coded, and says it differs
      if (d1 == 0) {
        const size_t from = k;
        k = ZeroRun<Inside>(coder, block, length, k, stop, diff != nullptr ? diff + (k - first) : nullptr, coded);
        if (k != from) {
          d2 = 0;
          base1 = block[k - 1];
        }
        if (k == end) break;
      }
      const uint8_t d = diff != nullptr ? diff[k - first] : 0;
      const bool implied = stop != end && k + 1 == end;
      const uint32_t n1 = Inside || k >= 1 ? block[k - 1] : 0;
      const uint32_t b0 = block[k], a1 = at(k + 1), a2 = at(k + 2), a3 = at(k + 3);
      TCounter& z1 = Zero1[First(b0, a1, d1)];
      // After a zero the run above has tried this byte's first context already; after a byte that
      // differed, that context alone codes the flag where it is sure.
      if (!coded && d1 != 0 && !implied && z1.SureOfZero(ZeroCount, ZeroFast, ZeroSlow)) {
        nonzero = coder.Code(Clamp(static_cast<int>(z1.P12() | 1)), d != 0 ? 1u : 0u);
        z1.Update(nonzero);
        if (nonzero == 0) {
          d2 = d1;
          d1 = 0;
          base1 = b0;
          ++k;
          continue;
        }
        coded = true;
      }
      const uint32_t n2 = Inside || k >= 2 ? block[k - 2] : 0;
      const uint32_t state = (d1 != 0 ? 2u : 0u) | (d2 != 0 ? 1u : 0u);
      const TByte c{n1, n2, b0, a1, a2, a3, static_cast<uint32_t>(k & 7), n1 < base1 ? 1u : 0u, d1, state};
      shared = coder;
      if (!coded && !implied) nonzero = CodeZero(shared, c, z1, d);
      uint32_t value = 0;
      if (nonzero != 0) {
        value = CodeValue(shared, c, d);
        stop = end;
        block[k] = static_cast<uint8_t>(block[k] + value);
      }
      coder = shared;
      d2 = d1;
      d1 = value;
      base1 = b0;
      ++k;
    }
    shared = coder;
    Diff1 = static_cast<uint8_t>(d1);
    Diff2 = static_cast<uint8_t>(d2);
    Base1 = static_cast<uint8_t>(base1);
  }

  // Whether the byte differs, where its first context is not sure: the mix of four contexts,
  // refined by a secondary estimate.
  template <class TCoder>
  [[gnu::noinline]] uint32_t CodeZero(TCoder& coder, const TByte& c, TCounter& z1, uint8_t diff) {
    TCounter& z2 = Zero2[Hash(0x100, c.D1, c.B0, c.Carry << 2 | c.State) & ZeroMask];
    TCounter& z3 = Zero3[Hash(c.N1, c.N2, c.A1, 0x10000 | c.State) & ZeroMask];
    TCounter& z4 = Zero4[Hash(c.A3, c.A1, c.A2, 0x20000 | c.State) & ZeroMask];
    int in[5];
    in[0] = z1.Stretched(S);
    in[1] = z2.Stretched(S);
    in[2] = z3.Stretched(S);
    in[3] = z4.Stretched(S);
    in[4] = 256;
    const int zset = static_cast<int>(c.Pos << 3 | c.State << 1 | c.Carry);
    const int pm = ZeroMixer.Mix(in, zset);
    const bool refine = pm >= static_cast<int>(MixSure);
    const int st = S.Table[pm] + 2048;
    const TApmAt ta = ZeroApm.At(st, static_cast<int>(c.N1 << 2 | c.State));
    const int pz = refine ? std::clamp(ZeroApm.Refine(ta), 1, 4095) : pm;
    const uint32_t nonzero = coder.Code(Clamp(pz), diff != 0 ? 1u : 0u);
    z1.Update(nonzero);
    z2.Update(nonzero);
    z3.Update(nonzero);
    z4.Update(nonzero);
    ZeroMixer.Update(in, zset, pm, nonzero);
    if (refine) ZeroApm.Update(ta, nonzero);
    return nonzero;
  }

  // The value of a byte that differs: the last value after the same old byte and difference
  // before, or not, and otherwise down the tree.
  template <class TCoder>
  [[gnu::noinline]] uint8_t CodeValue(TCoder& coder, const TByte& c, uint8_t diff) {
    const uint32_t b0 = c.B0, a1 = c.A1, a2 = c.A2, n1 = c.N1, n2 = c.N2, pos = c.Pos, carry = c.Carry;
    const uint32_t d1 = c.D1;
    int in[7];
    TMatch& m = Match[b0 << 8 | d1];
    if (m.Value != 0) {
      const uint32_t hits = m.Hits;
      TCounter& m1 = Match1[hits << 5 | pos << 2 | carry << 1 | (d1 != 0 ? 1u : 0u)];
      TCounter& m2 = Match2[(m.Value << 7 ^ a1 ^ carry << 14) & 0x7FFF];
      TCounter& m3 = Match3[(n1 << 7 ^ m.Value) & 0x7FFF];
      uint32_t same;
      if (m1.Sure(SureCount, SureValue, true)) {
        same = CodeAlone(coder, m1, diff == m.Value ? 1u : 0u);
      } else {
        m1.Put(S, in);
        m2.Put(S, in + 2);
        m3.Put(S, in + 4);
        in[6] = 256;
        const int mset = static_cast<int>(std::min(hits, 7u) << 1 | carry);
        const int pm = MatchMixer.Mix(in, mset);
        same = coder.Code(Clamp(pm), diff == m.Value ? 1u : 0u);
        m1.Update(same);
        m2.Update(same);
        m3.Update(same);
        MatchMixer.Update(in, mset, pm, same);
      }
      if (same != 0) {
        if (hits < MatchHits) m.Hits = static_cast<uint8_t>(hits + 1);
        return m.Value;
      }
      m.Hits = 0;
    }
    const uint32_t h2 = Hash(0, a1, a2, carry), h3 = Hash(n1, n2, d1, 0x20000 | carry);
    const uint32_t h1 = d1 << 8;
    const int vset = static_cast<int>(carry << 1 | (d1 != 0 ? 1 : 0));
    // A nonzero byte: the tree codes ValueCode(value).
    const uint32_t coded = ValueCode(diff);
    uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
      TCounter& v1 = Value1[h1 | node];
      TCounter& v2 = Value2[(h2 + node * 0x9E3779B1u) & ValueMask];
      TCounter& v3 = Value3[(h3 + node * 0x85EBCA77u) & ValueMask];
      uint32_t bit;
      if (v1.Sure(SureCount, SureValue, true)) {
        bit = CodeAlone(coder, v1, (coded >> b) & 1u);
      } else {
        v1.Put(S, in);
        v2.Put(S, in + 2);
        v3.Put(S, in + 4);
        in[6] = 256;
        const int pm = ValueMixer.Mix(in, vset);
        bit = coder.Code(Clamp(pm), (coded >> b) & 1u);
        v1.Update(bit);
        v2.Update(bit);
        v3.Update(bit);
        ValueMixer.Update(in, vset, pm, bit);
      }
      node = node << 1 | bit;
    }
    const uint8_t value = ValueOf(node & 0xFF);
    if ((node & 0xFF) == NoValue) Foreign = true;
    m.Value = value;
    return value;
  }

  // A nonzero difference as the tree codes it: by its size as a signed byte (+1, -1, +2, -2 ...
  // as 0, 1, 2, 3 ...), so that the small changes of numbers and letters share the tree's upper
  // bits and a model that has seen few of them learns those bits at once.
  static uint32_t ValueCode(uint8_t diff) {
    const int s = static_cast<int8_t>(diff);
    return static_cast<uint32_t>(s > 0 ? 2 * s - 2 : -2 * s - 1);
  }
  // The one code ValueCode never gives (+128 is no signed byte).
  static constexpr uint32_t NoValue = 254;
  static uint8_t ValueOf(uint32_t code) {
    return static_cast<uint8_t>((code & 1) == 0 ? static_cast<int>(code / 2 + 1) : -static_cast<int>((code + 1) / 2));
  }

  // A 12-bit probability of a one as the coder's 15-bit probability of a zero, never certain.
  static uint32_t Clamp(int p1) { return static_cast<uint32_t>(4096 - p1) << 3; }

  // A decision coded by a context that is sure of it alone, which alone learns from it.
  template <class TCoder>
  static uint32_t CodeAlone(TCoder& coder, TCounter& c, uint32_t bit) {
    bit = coder.Code(Clamp(static_cast<int>(std::clamp<uint32_t>(c.P12(), 1, 4095))), bit);
    c.Update(bit);
    return bit;
  }
};

}  // namespace

std::vector<uint8_t> Compress(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size / 2 + 16);
  const auto model = std::make_unique<TModel>();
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
  if (!TDecoder::CanBe(packed, packedSize)) return false;
  const auto model = std::make_unique<TModel>();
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

namespace qmx::kx_rc {

std::vector<uint8_t> CompressDiff(uint8_t* block, size_t length, const std::vector<TRange>& copies,
                                  const uint8_t* diff) {
  std::vector<uint8_t> out;
  const auto model = std::make_unique<TDiffModel>();
  TEncoder encoder(out);
  for (const TRange& r : copies) {
    model->CodeRange(encoder, block, length, r.Start, r.Count, diff);
    diff += r.Count;
  }
  encoder.Flush();
  return out;
}

TModelSpace::TModelSpace() = default;
TModelSpace::~TModelSpace() = default;

void* TModelSpace::Take(size_t size) {
  if (size > FSize) {
    FData.reset();
    FSize = 0;
    FData.reset(new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]);
    FSize = size;
  }
  return FData.get();
}

// A model made in a space is never destroyed, only made anew over it.
static_assert(std::is_trivially_destructible_v<TDiffModel>);

struct TDiffDecoder::TState {
  TState(const uint8_t* packed, size_t packedSize, TModelSpace& space)
      : Decoder(packed, packedSize), Model(new (space.Take(sizeof(TDiffModel))) TDiffModel()) {}
  TDecoder Decoder;
  TDiffModel* Model;
};
static_assert(sizeof(TDecoder) + sizeof(TDiffModel) <= DiffModelMemory);

TDiffDecoder::TDiffDecoder(const uint8_t* packed, size_t packedSize, TModelSpace* space) {
  if (TDecoder::CanBe(packed, packedSize))
    FState = std::make_unique<TState>(packed, packedSize, space != nullptr ? *space : FOwnSpace);
}

TDiffDecoder::~TDiffDecoder() = default;

void TDiffDecoder::Add(uint8_t* block, size_t length, size_t start, size_t count) {
  FState->Model->CodeRange(FState->Decoder, block, length, start, count, nullptr);
}

bool TDiffDecoder::Exact() const { return FState->Decoder.Exact() && !FState->Model->Foreign; }

}  // namespace qmx::kx_rc

namespace qmx::kx_rc {

namespace {

// A probability that learns fast from its first bits: the rate falls from 1/2 to 1/(Limit + 2)
// as its count grows, so that the few steps of a small block still shape it.
struct TQuickProb {
  static constexpr int Limit = 120;
  uint16_t Zero = 0x8000;  // 16 bits
  uint8_t N = 0;
  template <class TCoder>
  uint32_t Code(TCoder& coder, uint32_t bit) {
    const uint32_t zero = std::clamp<uint32_t>(Zero >> 1, 1, ProbOne - 1);
    bit = coder.Code(zero, bit);
    Update(bit);
    return bit;
  }
  void Update(uint32_t bit) {
    const int32_t target = bit == 0 ? 0xFFFF : 0;
    Zero = static_cast<uint16_t>(Zero + (target - Zero) / (N + 2));
    if (N < Limit) ++N;
  }
  // A bit coded with the mean of two probabilities, both of which learn it.
  template <class TCoder>
  static uint32_t Code(TCoder& coder, TQuickProb& a, TQuickProb& b, uint32_t bit) {
    const uint32_t zero = std::clamp<uint32_t>((static_cast<uint32_t>(a.Zero) + b.Zero) >> 2, 1, ProbOne - 1);
    bit = coder.Code(zero, bit);
    a.Update(bit);
    b.Update(bit);
    return bit;
  }
};

// The step coder's model: a bit tree of lengths per field and bucket of the length before, the
// first two bits below the top one per field and length, and one probability per field, length
// and position for the rest.
struct TStepModel {
  static constexpr int Fields = 3, Buckets = 5, MaxLength = 64;
  TQuickProb Length[Fields][Buckets][128];
  TQuickProb Shared[Fields][128];
  int Before = 0;  // the bit length of the number before
  TQuickProb High[Fields][MaxLength + 1][4];
  TQuickProb Low[Fields][MaxLength + 1][MaxLength];

  static int Bucket(int length) { return length == 0 ? 0 : length <= 3 ? 1 : length <= 7 ? 2 : length <= 11 ? 3 : 4; }
  static int LengthOf(uint64_t v) {
    int n = 0;
    for (; v != 0; v >>= 1) ++n;
    return n;
  }

  // Codes value (the encoder's; the decoder's is returned) as the number of field; false where
  // a decoded length is beyond 64 bits.
  template <class TCoder>
  bool Code(TCoder& coder, int field, uint64_t& value) {
    const int given = LengthOf(value);
    uint32_t node = 1;
    TQuickProb(&tree)[128] = Length[field][Bucket(Before)];
    TQuickProb(&shared)[128] = Shared[field];
    for (int b = 6; b >= 0; --b)
      node = node << 1 | TQuickProb::Code(coder, tree[node], shared[node], static_cast<uint32_t>(given >> b) & 1u);
    const int n = static_cast<int>(node - 128);
    if (n > MaxLength) return false;
    Before = n;
    if (n == 0) {
      value = 0;
      return true;
    }
    uint64_t v = 1;
    uint32_t high = 1;
    for (int b = n - 2; b >= 0; --b) {
      const uint32_t want = static_cast<uint32_t>(value >> b) & 1u;
      uint32_t bit;
      if (n - 2 - b < 2) {
        bit = High[field][n][high].Code(coder, want);
        high = high << 1 | bit;
      } else {
        bit = Low[field][n][b].Code(coder, want);
      }
      v = v << 1 | bit;
    }
    value = v;
    return true;
  }
};

}  // namespace

std::vector<uint8_t> CompressSteps(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  const auto model = std::make_unique<TStepModel>();
  TEncoder encoder(out);
  size_t position = 0;
  int field = 0;
  while (position < size) {
    uint64_t v = 0;
    if (!kx_varint::Get(data, size, position, v)) return {};
    model->Code(encoder, field, v);
    field = (field + 1) % TStepModel::Fields;
  }
  encoder.Flush();
  return out;
}

bool DecompressSteps(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize) {
  if (!TDecoder::CanBe(packed, packedSize)) return false;
  const auto model = std::make_unique<TStepModel>();
  TDecoder decoder(packed, packedSize);
  size_t o = 0;
  int field = 0;
  while (o < plainSize) {
    uint64_t v = 0;
    if (!model->Code(decoder, field, v)) return false;
    field = (field + 1) % TStepModel::Fields;
    // The number in its shortest form, which must fit what is left.
    if (kx_varint::Size(v) > plainSize - o) return false;
    o = static_cast<size_t>(kx_varint::Store(out + o, v) - out);
  }
  return decoder.Exact();
}

}  // namespace qmx::kx_rc

namespace qmx::kx_rc {

namespace {

// A coder for bytes that the text model only reads.
struct TReadOnly {
  static uint32_t Code(uint32_t, uint32_t bit) { return bit; }
};

struct TTextModel {
  static constexpr int HashBits = 19;  // counters of the three hashed contexts, 16 to a bucket
  TStretch S;
  TCounter Order1[256 * 256];
  TCounter Hashed[1 << HashBits];
  TMixer<64> Mixer;     // chosen by the bit's place and the kind of the byte before
  TApm<256> Apm;        // in the context of the tree's node
  uint32_t Before = 0;  // the four bytes before, the last lowest
  uint32_t Word = 0;    // the letters of the word being written, hashed
  uint32_t Field = 0;   // field separators since the line's start

  static uint32_t Kind(uint32_t c) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return 0;
    if (c >= '0' && c <= '9') return 1;
    if (c == ' ') return 2;
    if (c == ';' || c == ',' || c == '|' || c == '\t') return 3;
    if (c == '\n' || c == '\r') return 4;
    if (c == '.' || c == '-' || c == ':' || c == '/') return 5;
    return c < 0x80 ? 6 : 7;
  }

  template <class TCoder>
  uint8_t Code(TCoder& coder, uint8_t byte) {
    const uint32_t c1 = Before & 0xFF;
    const uint32_t contexts[3] = {Hash(Before & 0xFFFF, 1, 0, 0), Hash(Before & 0xFFFFFF, 2, 0, 0),
                                  Hash(Word, Field, c1, 3)};
    constexpr uint32_t mask = (1u << HashBits) - 1;
    uint32_t bucket[3] = {};
    const int kind = static_cast<int>(Kind(c1));
    uint32_t node = 1, nibble = 1;
    for (int b = 7; b >= 0; --b) {
      if (b == 7 || b == 3) {
        for (int i = 0; i < 3; ++i) bucket[i] = Hash(contexts[i], node, 0, 0) & mask & ~15u;
        nibble = 1;
      }
      TCounter& o1 = Order1[c1 << 8 | node];
      TCounter& o2 = Hashed[bucket[0] | nibble];
      TCounter& o3 = Hashed[bucket[1] | nibble];
      TCounter& w = Hashed[bucket[2] | nibble];
      int in[9];
      o1.Put(S, in);
      o2.Put(S, in + 2);
      o3.Put(S, in + 4);
      w.Put(S, in + 6);
      in[8] = 256;
      const int set = (7 - b) << 3 | kind;
      const int pm = Mixer.Mix(in, set);
      const TApmAt at = Apm.At(S.Table[pm] + 2048, static_cast<int>(node));
      const int p = std::clamp((pm + 3 * Apm.Refine(at)) >> 2, 1, 4095);
      const uint32_t bit = coder.Code(TDiffModel::Clamp(p), static_cast<uint32_t>(byte >> b) & 1u);
      o1.Update(bit);
      o2.Update(bit);
      o3.Update(bit);
      w.Update(bit);
      Mixer.Update(in, set, pm, bit);
      Apm.Update(at, bit);
      node = node << 1 | bit;
      nibble = nibble << 1 | bit;
    }
    const uint8_t c = static_cast<uint8_t>(node);
    Before = Before << 8 | c;
    const uint32_t k = Kind(c);
    Word = k == 0 ? (Word + (c | 0x20u) + 1) * 0x2F0F3C95u : 0;
    if (k == 4)
      Field = 0;
    else if (k == 3 && Field < 255)
      ++Field;
    return c;
  }
};
static_assert(sizeof(TTextModel) <= TextModelMemory);

// What the model reads of the block before a run of new bytes: the bytes since the last run, at
// most TextPrimeWindow of them, while the block's TextPrimeBudget lasts. The coder and the
// decoder both take the run's start from here.
size_t PrimeFrom(size_t seen, size_t start, size_t& budget) {
  const size_t reach = std::min({TextPrimeWindow, budget, start - std::min(seen, start)});
  budget -= reach;
  return start - reach;
}

// Reads the block before a run and codes the run: the coder's block is const, the decoder's
// takes the decoded bytes.
template <class TCoder, class TByte>
void CodeTextRun(TTextModel& model, TCoder& coder, TByte* block, size_t start, size_t count, size_t& seen,
                 size_t& budget) {
  TReadOnly reader;
  for (size_t i = PrimeFrom(seen, start, budget); i < start; ++i) model.Code(reader, block[i]);
  for (size_t i = start; i < start + count; ++i) {
    const uint8_t c = model.Code(coder, block[i]);
    if constexpr (!std::is_const_v<TByte>) block[i] = c;
  }
  seen = start + count;
}

}  // namespace

std::vector<uint8_t> CompressText(const uint8_t* block, const std::vector<TRange>& runs) {
  std::vector<uint8_t> out;
  const auto model = std::make_unique<TTextModel>();
  TEncoder encoder(out);
  size_t seen = 0, budget = TextPrimeBudget;
  for (const TRange& r : runs) CodeTextRun(*model, encoder, block, r.Start, r.Count, seen, budget);
  encoder.Flush();
  return out;
}

std::vector<uint8_t> CompressText(const uint8_t* data, size_t size) { return CompressText(data, {{0, size}}); }

static_assert(std::is_trivially_destructible_v<TTextModel>);

struct TTextDecoder::TState {
  TState(const uint8_t* packed, size_t packedSize, TModelSpace& space)
      : Decoder(packed, packedSize), Model(new (space.Take(sizeof(TTextModel))) TTextModel()) {}
  TDecoder Decoder;
  TTextModel* Model;
  size_t Seen = 0;
  size_t Budget = TextPrimeBudget;
};

TTextDecoder::TTextDecoder(const uint8_t* packed, size_t packedSize, TModelSpace* space) {
  if (TDecoder::CanBe(packed, packedSize))
    FState = std::make_unique<TState>(packed, packedSize, space != nullptr ? *space : FOwnSpace);
}

TTextDecoder::~TTextDecoder() = default;

void TTextDecoder::Decode(uint8_t* block, size_t start, size_t count) {
  CodeTextRun(*FState->Model, FState->Decoder, block, start, count, FState->Seen, FState->Budget);
}

bool TTextDecoder::Exact() const { return FState->Decoder.Exact(); }

bool DecompressText(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize) {
  TTextDecoder decoder(packed, packedSize);
  if (!decoder.Valid()) return false;
  decoder.Decode(out, 0, plainSize);
  return decoder.Exact();
}

}  // namespace qmx::kx_rc
