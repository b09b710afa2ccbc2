// The block checksum and patch application.
//
// BM_CalcCRC32 and BM_CRC32Plain: one buffer through the unrolled loop and through the plain
// one-byte-per-step loop; BM_CRC32Pair: two buffers of the same size in one interleaved loop
// (bytes counted over both). BM_PatchApply: rebuilding a 64 MiB file from its old version and a
// patch with scattered edits, over memory streams; rate = bytes of new data per second.
// Argument 0 verifies diff blocks with the interleaved loop, 1 with the plain loop and the two
// checks one after the other; the second row carries speedup = rate of 0 / rate of 1.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "PatchWriter.h"
#include "KX_CRC.h"
#include "KX_Patch.h"

namespace {

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_CalcCRC32(benchmark::State& state) {
  const auto data = Noise(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(qmx::CalcCRC32(data.data(), static_cast<int32_t>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CRC32Plain(benchmark::State& state) {
  const auto data = Noise(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ~qmx::kx_crc::UpdateCRC32Plain(0xFFFFFFFF, data.data(), static_cast<int32_t>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CRC32Pair(benchmark::State& state) {
  const auto a = Noise(static_cast<size_t>(state.range(0)), 1);
  const auto b = Noise(static_cast<size_t>(state.range(0)), 2);
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qmx::kx_crc::CalcCRC32Pair(a.data(), n, b.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

BENCHMARK(BM_CalcCRC32)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 21);
BENCHMARK(BM_CRC32Plain)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 21);
BENCHMARK(BM_CRC32Pair)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 21);

// A 64 MiB old file of text-like bytes, and a new version with an edit every 32 KiB or so: a
// replaced stretch, an insertion or a deletion, so that most blocks are diff blocks with a few
// hundred literal bytes and the odd block changes completely (a raw block).
struct PatchPair {
  qmx::TMemoryStream Patch;
  qmx::TMemoryStream Old;
  int64_t NewSize = 0;
};

PatchPair& Pair() {
  static PatchPair* pair = [] {
    auto* p = new PatchPair;
    std::mt19937 rng(11);
    const char alphabet[] = "etaoin shrdlu cmfwyp vbgkqj xz ETAOIN 0123456789\r\n";
    std::string old(64u << 20, '\0');
    for (auto& c : old) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string neu;
    neu.reserve(old.size() + (1u << 20));
    size_t pos = 0;
    while (pos < old.size()) {
      const size_t keep = std::min<size_t>(old.size() - pos, 16384 + rng() % 32768);
      neu.append(old, pos, keep);
      pos += keep;
      const size_t n = 1 + rng() % 200;
      switch (rng() % 3) {
        case 0:
          neu.append(n, 'X');
          pos += n;
          break;  // replaced
        case 1:
          neu.append(n, 'Y');
          break;  // inserted
        default:
          pos += n;
          break;  // deleted
      }
    }
    for (int k = 0; k < 3; ++k) {  // a few blocks rewritten whole
      const size_t at = (static_cast<size_t>(rng()) % (neu.size() >> 20)) << 20;
      for (size_t i = 0; i < (1u << 20) && at + i < neu.size(); ++i) neu[at + i] = static_cast<char>(rng());
    }
    const std::string patch = patchwriter::MakePatch(old, neu, 1 << 20);
    p->Patch.WriteBuffer(patch.data(), static_cast<int64_t>(patch.size()));
    p->Old.WriteBuffer(old.data(), static_cast<int64_t>(old.size()));
    p->NewSize = static_cast<int64_t>(neu.size());
    return p;
  }();
  return *pair;
}

double gInterleavedRate = 0;

void BM_PatchApply(benchmark::State& state) {
  PatchPair& pair = Pair();
  const bool sequential = state.range(0) != 0;
  qmx::TKX_PatchUpgrade upgrade(nullptr);
  upgrade.SetSequentialChecks(sequential);
  qmx::TMemoryStream out;
  out.SetSize(pair.NewSize);
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    pair.Patch.SetPosition(0);
    pair.Old.SetPosition(0);
    out.SetPosition(0);
    upgrade.UpgradeStreams(pair.Patch, pair.Old, out);
    benchmark::DoNotOptimize(out.Memory());
  }
  // Processor time, like the rate column, so that other load on the machine does not skew it.
  const double elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pair.NewSize);
  const double rate = static_cast<double>(state.iterations()) * static_cast<double>(pair.NewSize) / elapsed;
  if (!sequential) {
    gInterleavedRate = rate;
  } else if (gInterleavedRate > 0) {
    state.counters["speedup"] = gInterleavedRate / rate;
  }
}

BENCHMARK(BM_PatchApply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
