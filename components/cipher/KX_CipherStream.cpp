/*
 * Layers RC4 over another stream: one class deciphers with random access, the other enciphers
 * strictly in order. A seek in the reader only records the wanted position; the next read moves
 * the source and the keystream there, then deciphers in the caller's buffer. The keystream moves
 * only forward, so going back means restoring a saved state and skipping ahead from it. Both
 * classes hold their underlying stream by reference, so it must outlive them.
 */
#include "KX_CipherStream.h"

#include <algorithm>
#include <cstring>

namespace qmx {

namespace {

constexpr uint64_t MinInterval = uint64_t(1) << 16;
constexpr uint64_t MaxCheckpoints = 4096;

// 64 KiB, doubled until at most MaxCheckpoints intervals cover Size.
uint64_t IntervalFor(uint64_t Size) {
  // A 256 MiB file gives exactly 4096 intervals and keeps 64 KiB; 300 MiB would give 4800, so the
  // interval doubles to 128 KiB and 2400 remain.
  uint64_t interval = MinInterval;
  while (Size / interval > MaxCheckpoints) interval <<= 1;
  return interval;
}

}  // namespace

TKX_DecipherStream::TKX_DecipherStream(TStream& Source, const std::string& Key)
    : FSource(Source), FCipher(Key), FSize(static_cast<uint64_t>(std::max<int64_t>(Source.Size(), 0))) {
  FInterval = IntervalFor(FSize);
  FSourcePosition = static_cast<uint64_t>(FSource.Position());
  FCheckpoints.reserve(static_cast<size_t>(FSize / FInterval + 1));
  // The state at position 0 is recorded at once, so the list is never empty and PlaceKeystream can
  // subtract 1 from its size.
  FCheckpoints.push_back(FCipher.State());
}

int64_t TKX_DecipherStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= FSize) return 0;
  const uint64_t wanted = std::min(static_cast<uint64_t>(Count), FSize - FPosition);
  // Sequential reads skip this seek. It relies on nobody else moving Source between reads.
  if (FSourcePosition != FPosition) {
    FSource.SetPosition(static_cast<int64_t>(FPosition));
    FSourcePosition = FPosition;
  }
  auto* data = static_cast<uint8_t*>(Buffer);
  uint64_t got = 0;
  while (got < wanted) {
    const int64_t n = FSource.Read(data + got, static_cast<int64_t>(wanted - got));
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  FSourcePosition += got;
  // Only the bytes that arrived advance the keystream and the position, so after a short read the
  // next one continues correctly.
  PlaceKeystream(FPosition);
  Advance(data, got);
  FPosition += got;
  return static_cast<int64_t>(got);
}

int64_t TKX_DecipherStream::Write(const void*, int64_t) {
  throw EStreamError("The deciphered data of a stored copy are read only");
}

int64_t TKX_DecipherStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == TSeekOrigin::soCurrent) base = static_cast<int64_t>(FPosition);
  if (Origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(FSize);
  const int64_t target = base + Offset;
  if (target < 0) throw EStreamError("A stream position before its start");
  // A target beyond the end is accepted; Read then returns 0.
  FPosition = static_cast<uint64_t>(target);
  return target;
}

void TKX_DecipherStream::PlaceKeystream(uint64_t Position) {
  if (Position == FKeyPosition) return;
  // With 64 KiB intervals, a first jump to 200000 starts at checkpoint 0 and records 1 to 3 on the
  // way. Going back to 140000 then restores checkpoint 2 (131072) and skips 8928 bytes.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(Position / FInterval, FCheckpoints.size() - 1));
  const uint64_t at = k * FInterval;
  // Going on from where the keystream stands is the shorter way when it stands between the
  // checkpoint and the position.
  if (FKeyPosition > Position || FKeyPosition < at) {
    FCipher.SetState(FCheckpoints[k]);
    FKeyPosition = at;
  }
  Advance(nullptr, Position - FKeyPosition);
}

void TKX_DecipherStream::Advance(uint8_t* Data, uint64_t Count) {
  while (Count > 0) {
    const uint64_t within = FKeyPosition % FInterval;
    // Checkpoints are recorded in order: the keystream never passes a boundary beyond the last
    // one recorded without passing all before it.
    if (within == 0 && FKeyPosition / FInterval == FCheckpoints.size()) FCheckpoints.push_back(FCipher.State());
    // Steps stop at interval boundaries, so that the loop can record the state exactly there.
    const uint64_t step = std::min(Count, FInterval - within);
    if (Data != nullptr) {
      FCipher.Crypt(Data, static_cast<size_t>(step));
      Data += step;
    } else {
      FCipher.Skip(step);
    }
    FKeyPosition += step;
    Count -= step;
  }
}

int64_t TKX_EncipherStream::Read(void*, int64_t) { throw EStreamError("A stored copy being written is not read"); }

int64_t TKX_EncipherStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const auto* data = static_cast<const uint8_t*>(Buffer);
  for (uint64_t left = static_cast<uint64_t>(Count); left > 0;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(left, sizeof FBuffer));
    // The caller's data are const, so they are enciphered in a copy, up to 64 KiB at a time.
    std::memcpy(FBuffer, data, step);
    FCipher.Crypt(FBuffer, step);
    FTarget.WriteBuffer(FBuffer, static_cast<int64_t>(step));
    data += step;
    left -= step;
  }
  FPosition += static_cast<uint64_t>(Count);
  return Count;
}

int64_t TKX_EncipherStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Asking for the position, or seeking to where the stream already stands, is allowed; soEnd is
  // refused whatever the offset.
  const bool stays = (Origin == TSeekOrigin::soCurrent && Offset == 0) ||
                     (Origin == TSeekOrigin::soBeginning && static_cast<uint64_t>(Offset) == FPosition);
  if (!stays) throw EStreamError("A stored copy is written in order only");
  return static_cast<int64_t>(FPosition);
}

}  // namespace qmx
