// Feeds arbitrary bytes to ReadBitmapFileHeaders as a bitmap file.
//
// The reader either raises EInvalidGraphic or returns headers whose promises hold: a size, depth
// and colour table the loader can make an image from, and pixel rows that lie inside the file.
// Anything else (a crash, a read outside a buffer, another exception, a broken promise) is a
// finding.
#include <cstddef>
#include <cstdint>

#include "BitmapFile.h"
#include "Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qmx::TMemoryStream file;
  file.WriteBuffer(data, static_cast<int64_t>(size));
  file.SetPosition(0);
  qmx::TBitmapFileInfo info;
  try {
    info = qmx::ReadBitmapFileHeaders(file);
  } catch (const qmx::EInvalidGraphic&) {
    return 0;
  }
  namespace bf = qmx::bitmap_file;
  const unsigned bits = info.BitCount;
  const bool depthOk = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  const bool compressionOk = info.Compression == bf::CompressionRGB ||
                             (info.Compression == bf::CompressionBitfields && (bits == 16 || bits == 32));
  const bool tableOk =
      bits <= 8 ? !info.Colours.empty() && info.Colours.size() <= (size_t{1} << bits) : info.Colours.empty();
  const bool sizeOk = info.Width > 0 && info.Width <= bf::MaxSide && info.Height > 0 && info.Height <= bf::MaxSide;
  const bool rowsOk = info.Stride % 4 == 0 && info.Stride * 8 >= static_cast<int64_t>(info.Width) * bits &&
                      info.PixelOffset >= bf::FileHeaderSize + bf::InfoHeaderSize &&
                      info.PixelOffset + info.Stride * info.Height <= static_cast<int64_t>(size);
  bool masksOk = true;
  if (info.Compression == bf::CompressionBitfields) {
    const uint64_t all = uint64_t{info.Masks[0]} + info.Masks[1] + info.Masks[2];
    masksOk = info.Masks[0] != 0 && info.Masks[1] != 0 && info.Masks[2] != 0 &&
              (info.Masks[0] | info.Masks[1] | info.Masks[2]) == all && all < (uint64_t{1} << bits);
  }
  if (!depthOk || !compressionOk || !tableOk || !sizeOk || !rowsOk || !masksOk || info.HeaderSize < bf::InfoHeaderSize)
    __builtin_trap();
  return 0;
}
