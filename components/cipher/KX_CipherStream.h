// KX_CipherStream: a file enciphered with RC4, read or written as its plain data through a stream,
// so that the plain data exist only in the caller's buffers, never in a file.
//
// The keystream starts afresh at the first byte of the enciphered file. The reader may seek
// anywhere: RC4 cannot jump to a position, so it keeps the keystream's state (258 bytes) at
// checkpoints, every CheckpointInterval bytes, recorded as the keystream first passes them, and a
// seek goes on from the nearest checkpoint at or before the position. Its memory is bounded
// whatever the file's size (at most about 4,100 checkpoints, about 1 MiB), and a seek costs at
// most one interval of keystream (64 KiB for files up to 256 MiB: the delta reads a stored copy's
// old data in 64 KiB segments from anywhere) beyond what a first pass over the file costs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KX_Crypto.h"
#include "Streams.h"

namespace qmx {

// The plain data of the enciphered stream Source, whose byte 0 is the first byte of the file. Read
// and Seek as any stream; Size is Source's size when the reader was made. Writing is refused.
class TKX_DecipherStream : public TStream {
 public:
  TKX_DecipherStream(TStream& Source, const std::string& Key);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FSize); }

  // The distance between checkpoints: 64 KiB, or more for files over 256 MiB (a power of two, so
  // that there are at most 4,096 of them plus one).
  uint64_t CheckpointInterval() const { return FInterval; }
  size_t Checkpoints() const { return FCheckpoints.size(); }

 private:
  // Moves the keystream to Position, from where it stands or from the nearest checkpoint.
  void PlaceKeystream(uint64_t Position);
  // Carries the keystream on over Count bytes, combining them with Data unless it is null, and
  // records each checkpoint that it passes for the first time.
  void Advance(uint8_t* Data, uint64_t Count);

  TStream& FSource;
  TKX_CryptStream FCipher;
  uint64_t FSize;
  uint64_t FInterval;
  uint64_t FKeyPosition = 0;                          // where the keystream stands
  uint64_t FPosition = 0;                             // where the next Read starts
  uint64_t FSourcePosition = 0;                       // where Source stands
  std::vector<TKX_CryptStream::TState> FCheckpoints;  // [k]: the state at k * FInterval
};

// Enciphers what is written to it on its way to Target, the keystream starting at the first byte
// written. Forward only: reading and seeking elsewhere are refused.
class TKX_EncipherStream : public TStream {
 public:
  TKX_EncipherStream(TStream& Target, const std::string& Key) : FTarget(Target), FCipher(Key) {}

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

 private:
  TStream& FTarget;
  TKX_CryptStream FCipher;
  uint64_t FPosition = 0;
  uint8_t FBuffer[1 << 16];
};

}  // namespace qmx
