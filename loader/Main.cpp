// Unit Main: the working copies of the application's data files.
#include "Main.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "KX_Crypto.h"
#include "QmxKeys.h"
#include "ResStrings.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

namespace {

// Reads Source whole into a memory stream, runs the cipher under Key over a copy of its bytes
// in one call, writes them back over the stream and saves the stream to Target. Everything
// acquired is released in reverse order, also when a step raises.
void TransformFile(const std::string& Source, const std::string& Target, const std::string& Key) {
  const auto crypto = std::make_unique<TKX_Crypto>();
  const auto stream = std::make_unique<TMemoryStream>();
  // Opened read-only with no sharing, read to its end and closed before anything is written.
  stream->LoadFromFile(Source);

  const int64_t size = stream->Size();
  std::unique_ptr<uint8_t[]> block;
  if (size > 0) {
    if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max())
      throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
    try {
      block.reset(new uint8_t[static_cast<size_t>(size)]);
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
    }
  }

  stream->SetPosition(0);
  stream->ReadBuffer(block.get(), size);
  // One call over the whole file: the keystream starts afresh with every call. Files of 2 GiB
  // or more take the cipher's 64-bit count, which a signed 32-bit count would cut short.
  crypto->CryptBlock(block.get(), size, Key);
  stream->SetPosition(0);
  stream->WriteBuffer(block.get(), size);

  // Created afresh with no sharing; an existing file is replaced and truncated.
  stream->SaveToFile(Target);
}

}  // namespace

void MakeWorkingCopy(const std::string& Source, const std::string& Target) {
  TransformFile(Source, Target, keys::StoredCopyKey);
}

void ScrambleWorkingCopy(const std::string& FileName) { TransformFile(FileName, FileName, keys::ScrambleKey); }

}  // namespace qmx
