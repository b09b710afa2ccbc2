// The stored copy as a stream of its plain data: random seeks and reads against one decipher of
// the whole file, and pieces written against one encipher of the whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "KX_CipherStream.h"
#include "TestFiles.h"

namespace {

const std::string Key = "Qx7";

qmxtest::Bytes Whole(qmxtest::Bytes Data) {
  qmx::TKX_Crypto().CryptBlock(Data.data(), static_cast<int64_t>(Data.size()), Key);
  return Data;
}

qmx::TMemoryStream* StreamOf(const qmxtest::Bytes& Data) {
  auto* s = new qmx::TMemoryStream;
  s->WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  return s;
}

TEST(DecipherStream, RandomSeeksReadWhatOneWholeDecipherGives) {
  // Over many checkpoint intervals, so that seeks cross them both ways.
  const qmxtest::Bytes plain = qmxtest::Pattern((3 << 20) + 12345, 7);
  const qmxtest::Bytes stored = Whole(plain);
  std::unique_ptr<qmx::TMemoryStream> source(StreamOf(stored));
  qmx::TKX_DecipherStream stream(*source, Key);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(plain.size()));
  EXPECT_EQ(stream.CheckpointInterval(), uint64_t(1) << 16);

  std::mt19937 random(42);
  std::vector<uint8_t> buffer(300000);
  // Forward from the start first: a position far ahead before any checkpoint there exists.
  std::vector<uint64_t> positions = {0, plain.size() - 5, 1 << 16, (1 << 16) - 1, 5, (2 << 20) + 17};
  for (int i = 0; i < 60; ++i) positions.push_back(random() % (plain.size() + 10));
  for (const uint64_t at : positions) {
    const size_t count = random() % buffer.size();
    stream.SetPosition(static_cast<int64_t>(at));
    const int64_t got = stream.Read(buffer.data(), static_cast<int64_t>(count));
    const size_t expected = at >= plain.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(count, plain.size() - at));
    ASSERT_EQ(got, static_cast<int64_t>(expected)) << at;
    ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got,
                           plain.begin() + static_cast<long>(std::min<uint64_t>(at, plain.size()))))
        << "at " << at << ", " << count << " bytes";
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(at + expected));
  }
  // One checkpoint per interval, whatever the order of the seeks.
  EXPECT_EQ(stream.Checkpoints(), 49u);

  // Relative seeks and a read that carries on where the last one ended.
  stream.SetPosition(100);
  stream.ReadBuffer(buffer.data(), 10);
  stream.Seek(-20, qmx::TSeekOrigin::soCurrent);
  stream.ReadBuffer(buffer.data(), 30);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 30, plain.begin() + 90));
  stream.Seek(-7, qmx::TSeekOrigin::soEnd);
  EXPECT_EQ(stream.Read(buffer.data(), 100), 7);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 7, plain.end() - 7));
  EXPECT_THROW(stream.Seek(-1, qmx::TSeekOrigin::soBeginning), qmx::EStreamError);
  EXPECT_THROW(stream.Write(buffer.data(), 1), qmx::EStreamError);
}

TEST(DecipherStream, CheckpointsStayFewForHugeFiles) {
  // Files that are never read: only their size counts for the checkpoints' spacing.
  class TSized : public qmx::TStream {
   public:
    explicit TSized(int64_t Size) : FSize(Size) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, qmx::TSeekOrigin) override { return 0; }
    int64_t Size() override { return FSize; }

   private:
    int64_t FSize;
  };
  for (const auto& [size, interval] : {std::pair<int64_t, uint64_t>(0, 1 << 16),
                                       {int64_t(256) << 20, 1 << 16},
                                       {(int64_t(256) << 20) + (1 << 16), 2 << 16},
                                       {int64_t(1) << 30, 1 << 18},
                                       {int64_t(4) << 30, 1 << 20},
                                       {(int64_t(4) << 30) + (1 << 20), 2 << 20},
                                       {int64_t(20) << 30, 8 << 20}}) {
    TSized file(size);
    EXPECT_EQ(qmx::TKX_DecipherStream(file, Key).CheckpointInterval(), interval) << size;
  }
}

TEST(EncipherStream, PiecesGiveWhatOneWholeEncipherGives) {
  const qmxtest::Bytes plain = qmxtest::Pattern(500000, 3);
  qmx::TMemoryStream target;
  qmx::TKX_EncipherStream stream(target, Key);
  std::mt19937 random(5);
  for (size_t at = 0; at < plain.size();) {
    const size_t count = std::min<size_t>(random() % 150000, plain.size() - at);
    EXPECT_EQ(stream.Write(plain.data() + at, static_cast<int64_t>(count)), static_cast<int64_t>(count));
    at += count;
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(at));
  }
  const qmxtest::Bytes stored = Whole(plain);
  ASSERT_EQ(target.Size(), static_cast<int64_t>(stored.size()));
  EXPECT_EQ(0, std::memcmp(target.Memory(), stored.data(), stored.size()));
  EXPECT_THROW(stream.SetPosition(0), qmx::EStreamError);
}

}  // namespace
