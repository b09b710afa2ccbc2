#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "KX_CRC.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

using namespace qmx;

namespace {

struct Vector {
  std::string Input;
  uint32_t Expected;
};

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace

TEST(CalcCRC32, KnownValues) {
  const Vector vectors[] = {
      {std::string(), 0x00000000}, {std::string(1, '\0'), 0x234190B6}, {"a", 0x57FAA50A},
      {"abc", 0x932BC606},         {"123456789", 0x1B948A57},
  };
  for (const Vector& v : vectors)
    EXPECT_EQ(CalcCRC32(v.Input.data(), static_cast<int32_t>(v.Input.size())), v.Expected) << '"' << v.Input << '"';
  // Not the standard CRC-32 (0xCBF43926), and no inversion inside UpdateCRC32.
  EXPECT_EQ(UpdateCRC32(0, "123456789", 9), 0xD59D19BEu);
}

TEST(CRC32Table, ConstantEntriesAndLookupRows) {
  EXPECT_EQ(kx_crc::CRC32Table[0], 0x00000000u);
  EXPECT_EQ(kx_crc::CRC32Table[1], 0x77073096u);
  EXPECT_EQ(kx_crc::CRC32Table[255], 0x2D02EF8Du);
  const std::pair<int, uint32_t> rows[] = {{0, 0x00000000}, {1, 0x96000000}, {2, 0x30960000},  {3, 0x07309600},
                                           {4, 0x77073096}, {8, 0xEE0E612C}, {64, 0x1DB71064}, {255, 0xDC4190B6}};
  for (const auto& [i, value] : rows) EXPECT_EQ(kx_crc::Lookup(static_cast<uint8_t>(i)), value) << "index " << i;
  for (int k = 0; k < 64; ++k) EXPECT_EQ(kx_crc::Lookup(static_cast<uint8_t>(4 * k)), kx_crc::CRC32Table[k]) << k;
  // Every other index mixes two neighbouring entries: the high bytes of entry i/4 and the low
  // bytes of the next one.
  for (int i = 0; i < 256; ++i) {
    const int k = i / 4;
    const int r = i % 4;
    const uint64_t pair = kx_crc::CRC32Table[k] | static_cast<uint64_t>(kx_crc::CRC32Table[k + 1]) << 32;
    EXPECT_EQ(kx_crc::Lookup(static_cast<uint8_t>(i)), static_cast<uint32_t>(pair >> (8 * r))) << i;
  }
}

TEST(UpdateCRC32, EmptyNullAndNegativeLengthsFoldNothing) {
  const char bytes[] = "xyz";
  for (const uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    EXPECT_EQ(UpdateCRC32(start, nullptr, 5), start);
    EXPECT_EQ(UpdateCRC32(start, bytes, 0), start);
    EXPECT_EQ(UpdateCRC32(start, bytes, -1), start);
    EXPECT_EQ(UpdateCRC32(start, bytes, INT32_MIN), start);
    EXPECT_EQ(kx_crc::UpdateCRC32Plain(start, bytes, -7), start);
  }
  EXPECT_EQ(CalcCRC32(nullptr, 100), 0u);
  EXPECT_EQ(CalcCRC32(bytes, -3), 0u);
}

TEST(UpdateCRC32, ChainedUpdatesEqualOneUpdate) {
  EXPECT_EQ(~UpdateCRC32(UpdateCRC32(0xFFFFFFFF, "1234", 4), "56789", 5), 0x1B948A57u);
  const auto data = RandomBytes(10007, 1);
  const uint32_t whole = UpdateCRC32(0xFFFFFFFF, data.data(), static_cast<int32_t>(data.size()));
  std::mt19937 rng(2);
  for (int trial = 0; trial < 20; ++trial) {
    uint32_t crc = 0xFFFFFFFF;
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t n = std::min<size_t>(rng() % 37, data.size() - pos);
      crc = UpdateCRC32(crc, data.data() + pos, static_cast<int32_t>(n));
      pos += n;
    }
    EXPECT_EQ(crc, whole);
  }
}

// The unrolled loop and the two-chain loop must compute exactly the plain byte-per-step function.
TEST(UpdateCRC32, FastLoopsMatchPlainLoop) {
  const auto a = RandomBytes(4099, 3);
  const auto b = RandomBytes(4099, 4);
  for (int32_t n = 0; n < 40; ++n) {
    EXPECT_EQ(UpdateCRC32(0x89ABCDEF, a.data(), n), kx_crc::UpdateCRC32Plain(0x89ABCDEF, a.data(), n)) << n;
  }
  EXPECT_EQ(UpdateCRC32(0, a.data(), 4099), kx_crc::UpdateCRC32Plain(0, a.data(), 4099));
  const int32_t lengths[] = {0, 1, 3, 4, 5, 17, 1000, 4099};
  for (const int32_t la : lengths) {
    for (const int32_t lb : lengths) {
      const kx_crc::TCRCPair p = kx_crc::CalcCRC32Pair(a.data(), la, b.data(), lb);
      EXPECT_EQ(p.A, ~kx_crc::UpdateCRC32Plain(0xFFFFFFFF, a.data(), la)) << la << " " << lb;
      EXPECT_EQ(p.B, ~kx_crc::UpdateCRC32Plain(0xFFFFFFFF, b.data(), lb)) << la << " " << lb;
    }
  }
  const kx_crc::TCRCPair empty = kx_crc::CalcCRC32Pair(nullptr, 10, a.data(), -1);
  EXPECT_EQ(empty.A, 0u);
  EXPECT_EQ(empty.B, 0u);
}

// The longest buffer a length can name: 2^31 - 1 bytes, mapped without being stored, zeros but
// for the last seven (77 66 55 44 33 22 11). The unrolled loops must stop at its end instead of
// stepping their index past 2^31 - 1 (which clang's UndefinedBehaviorSanitizer reports; GCC
// happens to fold that bound into a safe one). The expected value is the plain loop's over the
// same bytes. Native only: the loop is portable, and 2 GiB of address space is cheap here.
#ifndef _WIN32
TEST(UpdateCRC32, LongestLengthStopsAtTheEnd) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "no room for a 2 GiB buffer in a 32-bit process";
  const size_t size = INT32_MAX;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<uint8_t*>(m);
  for (size_t k = 1; k <= 7; ++k) p[size - k] = static_cast<uint8_t>(0x11 * k);
  const uint32_t expected = 0x20170917;
  EXPECT_EQ(UpdateCRC32(0xFFFFFFFF, p, INT32_MAX), expected);
  const kx_crc::TCRCPair pair = kx_crc::CalcCRC32Pair(p, INT32_MAX, p, INT32_MAX);
  EXPECT_EQ(pair.A, ~expected);
  EXPECT_EQ(pair.B, ~expected);
  munmap(m, size);
}
#endif
