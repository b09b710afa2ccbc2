#include "KX_Patch.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "KX_CRC.h"
#include "ResStrings.h"

namespace qmx {

namespace {

using kx_patch::BufferSize;

// The reader trusts nothing in a patch: every count is checked against the stream and every
// length, position and copy against the buffers before a byte moves. A broken structure raises
// EPatchError with a text of its own rather than "A CRC error was detected": the checksum text
// tells the user that the patch or the old file is not the expected one, while these name a patch
// that no writer could have made, which is worth telling apart.
[[noreturn]] void Fail(TResString id) { throw EPatchError(LoadResString(id)); }
[[noreturn]] void CRCError() { throw Exception(LoadResString(TResString::SCRCError)); }

void ReadPatch(TStream& patch, void* buffer, int32_t count) {
  if (count > 0 && patch.Read(buffer, count) != count) Fail(TResString::SPatchTruncated);
}

int32_t ReadInt32(TStream& patch) {
  uint8_t b[4];
  ReadPatch(patch, b, 4);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

uint32_t ReadUInt32(TStream& patch) { return static_cast<uint32_t>(ReadInt32(patch)); }

// A length field of the patch: 0 to BufferSize.
int32_t ReadLength(TStream& patch) {
  const int32_t n = ReadInt32(patch);
  if (n < 0 || n > BufferSize) Fail(TResString::SPatchBadLength);
  return n;
}

int32_t Int32At(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

std::unique_ptr<uint8_t[]> AllocateBuffer() {
  // Not cleared: every byte that is read from a buffer has been written in the same block.
  uint8_t* p = new (std::nothrow) uint8_t[BufferSize];
  if (p == nullptr) throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  return std::unique_ptr<uint8_t[]>(p);
}

// Builds the rebuilt chunk from the copy records in stored order and returns its length.
// Positions are 1-based; the literal bytes that a record's gap needs come first, then its copy
// out of the old chunk. Nothing is copied after the last record, so trailing literal bytes that
// no gap takes are dropped.
int32_t Rebuild(const uint8_t* oldChunk, int32_t oldLength, const uint8_t* literals, int32_t literalLength,
                const uint8_t* records, int32_t tableLength, uint8_t* rebuilt) {
  int64_t position = 1;
  int64_t literal = 1;
  const int32_t count = tableLength / 12;  // a remainder is ignored
  for (int32_t r = 0; r < count; ++r) {
    const uint8_t* rec = records + static_cast<size_t>(r) * 12;
    const int64_t copyLength = static_cast<int64_t>(rec[0]) | static_cast<int64_t>(rec[1]) << 8;
    const int64_t source = Int32At(rec + 4);
    const int64_t target = Int32At(rec + 8);
    if (target < position) Fail(TResString::SPatchBadTarget);
    const int64_t gap = target - position;
    if (gap > 0) {
      if (gap > literalLength - (literal - 1)) Fail(TResString::SPatchNoLiterals);
      if (position - 1 + gap > BufferSize) Fail(TResString::SPatchChunkTooLong);
      std::memcpy(rebuilt + (position - 1), literals + (literal - 1), static_cast<size_t>(gap));
      position += gap;
      literal += gap;
    }
    if (copyLength > 0) {
      if (source < 1 || source - 1 + copyLength > oldLength) Fail(TResString::SPatchBadSource);
      if (position - 1 + copyLength > BufferSize) Fail(TResString::SPatchChunkTooLong);
      std::memcpy(rebuilt + (position - 1), oldChunk + (source - 1), static_cast<size_t>(copyLength));
      position += copyLength;
    }
  }
  return static_cast<int32_t>(position - 1);
}

}  // namespace

const TClassInfo& TKX_PatchUpgrade::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TKX_PatchUpgrade", &TComponent::StaticClassInfo()};
    i.Create = [](TComponent* owner) -> TComponent* { return new TKX_PatchUpgrade(owner); };
    i.Props.push_back(props::Event<TKX_PatchUpgrade>("OnProgress", &TKX_PatchUpgrade::OnProgress));
    return i;
  }();
  return info;
}

namespace {
// Form definitions create the component by its class name.
const bool registered = (RegisterClass(TKX_PatchUpgrade::StaticClassInfo()), true);
}  // namespace

TKX_PatchUpgrade::TKX_PatchUpgrade(TComponent* AOwner) : TComponent(AOwner) {}

void TKX_PatchUpgrade::Upgrade(const std::string& OldFileName, const std::string& PatchFileName,
                               const std::string& NewFileName) {
  (void)registered;
  FRunningTotal = 0;
  // Both inputs are open before the new file is created, and the new file is created only when
  // it is neither of them: creating it empties it, which would destroy an input before a byte of
  // it had been read. "The same" means the same file on the same volume, so another spelling,
  // a link or a second drive letter for the folder cannot pass for another file.
  TFileStream patch(PatchFileName, fmOpenRead | fmShareDenyNone);
  TFileStream old(OldFileName, fmOpenRead | fmShareDenyNone);
  TFileIdentity target, input;
  if (GetFileIdentity(NewFileName, target)) {
    for (const TFileStream* in : {&patch, &old}) {
      if (GetFileIdentity(in->Handle(), input) && input == target)
        throw EFCreateError(Format(LoadResString(TResString::SFCreateError), NewFileName));
    }
  }
  TFileStream newFile(NewFileName, fmCreate);
  UpgradeStreams(patch, old, newFile);
  // The streams close in reverse order: new, old, patch.
}

void TKX_PatchUpgrade::UpgradeStreams(TStream& Patch, TStream& Old, TStream& New) {
  const auto literals = AllocateBuffer();
  const auto oldChunk = AllocateBuffer();
  const auto rebuilt = AllocateBuffer();
  const auto records = AllocateBuffer();

  FLastReportedTotal = 0;
  const int64_t size = Patch.Size();
  FPatchSize = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size < 0 ? 0 : size);

  for (bool done = false; !done;) {
    const int32_t oldLength = ReadLength(Patch);
    if (oldLength > 0 && Old.Read(oldChunk.get(), oldLength) != oldLength) Fail(TResString::SPatchOldTruncated);
    uint8_t type = 0;
    ReadPatch(Patch, &type, 1);
    if (type == 0) {
      const int32_t rawLength = ReadLength(Patch);
      if (rawLength == 0) {
        done = true;
      } else {
        const uint32_t rawCRC = ReadUInt32(Patch);
        ReadPatch(Patch, literals.get(), rawLength);
        const uint32_t actual = FSequentialChecks ? ~kx_crc::UpdateCRC32Plain(0xFFFFFFFF, literals.get(), rawLength)
                                                  : CalcCRC32(literals.get(), rawLength);
        if (actual != rawCRC) CRCError();
        New.WriteBuffer(literals.get(), rawLength);
        FRunningTotal = static_cast<int32_t>(static_cast<uint32_t>(FRunningTotal) + static_cast<uint32_t>(rawLength));
      }
    } else if (type == 1) {
      HandleDiffBlock(Patch, oldChunk.get(), oldLength, literals.get(), rebuilt.get(), records.get(), New);
    } else {
      CRCError();
    }
    // Progress is throttled to blocks that took the total more than 1,024 bytes past the last
    // report. The difference wraps like the 32-bit counters do.
    if (static_cast<int32_t>(static_cast<uint32_t>(FRunningTotal) - static_cast<uint32_t>(FLastReportedTotal)) > 1024) {
      FLastReportedTotal = FRunningTotal;
      if (OnProgress) OnProgress(this, FRunningTotal, FPatchSize);
    }
  }
  if (OnProgress) OnProgress(this, FRunningTotal, FPatchSize);
}

void TKX_PatchUpgrade::HandleDiffBlock(TStream& Patch, const uint8_t* OldChunk, int32_t OldLength, uint8_t* Literals,
                                       uint8_t* Rebuilt, uint8_t* Records, TStream& New) {
  const uint32_t newCRC = ReadUInt32(Patch);
  const uint32_t oldCRC = ReadUInt32(Patch);

  if (FSequentialChecks) {
    if (~kx_crc::UpdateCRC32Plain(0xFFFFFFFF, OldChunk, OldLength) != oldCRC) CRCError();
  }

  // The rest of the block is read and rebuilt before the old chunk is verified, so that both
  // checksums can run in one loop afterwards. An old chunk that does not match still wins over
  // anything wrong later in the block: a failure on the way checks it first.
  int32_t length = 0;
  try {
    const int32_t literalLength = ReadLength(Patch);
    const int32_t tableLength = ReadLength(Patch);
    ReadPatch(Patch, Literals, literalLength);
    ReadPatch(Patch, Records, tableLength);
    length = Rebuild(OldChunk, OldLength, Literals, literalLength, Records, tableLength, Rebuilt);
  } catch (...) {
    if (!FSequentialChecks && CalcCRC32(OldChunk, OldLength) != oldCRC) CRCError();
    throw;
  }

  if (FSequentialChecks) {
    if (~kx_crc::UpdateCRC32Plain(0xFFFFFFFF, Rebuilt, length) != newCRC) CRCError();
  } else {
    const kx_crc::TCRCPair sums = kx_crc::CalcCRC32Pair(OldChunk, OldLength, Rebuilt, length);
    if (sums.A != oldCRC || sums.B != newCRC) CRCError();
  }
  New.WriteBuffer(Rebuilt, length);
  FRunningTotal = static_cast<int32_t>(static_cast<uint32_t>(FRunningTotal) + static_cast<uint32_t>(length));
}

}  // namespace qmx
