// Our RC4 against OpenSSL's on the same buffers: key schedule and one pass, as the loader does
// per file, at 1 KiB, 64 KiB and 16 MiB. Each benchmark reports bytes per second;
// BM_CryptVsOpenSSL runs both side by side and reports the ratio ours/OpenSSL per size, for each
// keystream loop (the second argument: 0 the one chosen at start-up, 1 bytes, 2 words).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 API is the yardstick, deprecated or not
#include <openssl/rc4.h>

#include "KX_Crypto.h"

namespace {

const std::string kKey = "Zr4mK9pQ2vLw8sNc6tYb3hJd5fGx1aEu";

// This thread's CPU time in seconds.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void OursOnce(std::vector<uint8_t>& buffer) {
  qmx::TKX_Crypto().Crypt(buffer.data(), static_cast<int32_t>(buffer.size()), kKey);
  benchmark::DoNotOptimize(buffer.data());
  benchmark::ClobberMemory();
}

void OpenSSLOnce(std::vector<uint8_t>& buffer) {
  RC4_KEY key;
  RC4_set_key(&key, static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(kKey.data()));
  RC4(&key, buffer.size(), buffer.data(), buffer.data());
  benchmark::DoNotOptimize(buffer.data());
  benchmark::ClobberMemory();
}

void BM_Crypt(benchmark::State& state) {
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) OursOnce(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_RC4(benchmark::State& state) {
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) OpenSSLOnce(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both ciphers in turn in every iteration, each timed in CPU time, so that both meet the same
// conditions on a busy machine; the counter ours/OpenSSL is OpenSSL's time over ours, the
// throughput of ours relative to OpenSSL's (above 1: ours is faster).
void BM_CryptVsOpenSSL(benchmark::State& state) {
  qmx::SetCryptLoop(static_cast<qmx::TCryptLoop>(state.range(1)));
  state.SetLabel(qmx::CryptLoop() == qmx::TCryptLoop::Words ? "words" : "bytes");
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  const int repeat = state.range(0) < 65536 ? 64 : 1;  // small buffers: time a batch
  double ours = 0, theirs = 0;
  bool oursFirst = true;  // the order alternates, so that neither always finds the caches warm
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool runOurs = (turn == 0) == oursFirst;
      const double start = ThreadSeconds();
      for (int n = 0; n < repeat; ++n) runOurs ? OursOnce(buffer) : OpenSSLOnce(buffer);
      (runOurs ? ours : theirs) += ThreadSeconds() - start;
    }
    oursFirst = !oursFirst;
  }
  qmx::SetCryptLoop(qmx::TCryptLoop::Auto);
  if (ours > 0) state.counters["ours/OpenSSL"] = theirs / ours;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * repeat * state.range(0));
}

BENCHMARK(BM_Crypt)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_OpenSSL_RC4)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_CryptVsOpenSSL)->ArgsProduct({{1 << 10, 64 << 10, 16 << 20}, {0, 1, 2}});

}  // namespace
