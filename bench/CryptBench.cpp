// Our RC4 against OpenSSL's on the same buffers: key schedule and one pass, as the loader does
// per file, at 1 KiB, 64 KiB and 16 MiB. Each benchmark reports bytes per second; the OpenSSL
// rows also carry the counter ours/OpenSSL, the throughput of ours divided by OpenSSL's at that
// size (above 1: ours is faster), from the last run of each.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 API is the yardstick, deprecated or not
#include <openssl/rc4.h>

#include "KX_Crypto.h"

namespace {

const std::string kKey = "Zr4mK9pQ2vLw8sNc6tYb3hJd5fGx1aEu";

// Bytes per second of BM_Crypt's last run, by buffer size.
std::map<int64_t, double> gOursRate;

// This thread's CPU time in seconds: like the benchmark's own rates, the ratio counts CPU time,
// so that other work on the machine does not tilt it.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the benchmark loop over body and returns its bytes per second of CPU time.
template <class Body>
double TimedLoop(benchmark::State& state, Body body) {
  const double start = ThreadSeconds();
  for (auto _ : state) body();
  const double elapsed = ThreadSeconds() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  return elapsed > 0 ? static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)) / elapsed : 0;
}

void BM_Crypt(benchmark::State& state) {
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  qmx::TKX_Crypto crypto;
  gOursRate[state.range(0)] = TimedLoop(state, [&] {
    crypto.Crypt(buffer.data(), static_cast<int32_t>(buffer.size()), kKey);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  });
}

void BM_OpenSSL_RC4(benchmark::State& state) {
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  RC4_KEY key;
  const double theirs = TimedLoop(state, [&] {
    RC4_set_key(&key, static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(kKey.data()));
    RC4(&key, buffer.size(), buffer.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  });
  const auto ours = gOursRate.find(state.range(0));
  if (ours != gOursRate.end() && theirs > 0) state.counters["ours/OpenSSL"] = ours->second / theirs;
}

// BM_Crypt is registered first, so each size has its rate when OpenSSL's runs.
BENCHMARK(BM_Crypt)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_OpenSSL_RC4)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace
