#include "BitmapFile.h"

#include <cstring>
#include <string>

#include "ResStrings.h"

namespace qmx {

namespace {

using namespace bitmap_file;

[[noreturn]] void Invalid(TResString id) { throw EInvalidGraphic(LoadResString(id)); }

template <class... Args>
[[noreturn]] void Invalid(TResString id, const Args&... args) {
  throw EInvalidGraphic(Format(LoadResString(id), args...));
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

std::string CompressionName(uint32_t compression) {
  switch (compression) {
    case 1:
      return "RLE8";
    case 2:
      return "RLE4";
    case 4:
      return "JPEG";
    case 5:
      return "PNG";
    case 6:
      return "alpha bit masks";
    case 11:
      return "CMYK";
    case 12:
      return "CMYK RLE8";
    case 13:
      return "CMYK RLE4";
    default:
      return Format("method %u", compression);
  }
}

}  // namespace

TBitmapFileInfo ReadBitmapFileHeaders(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size() - start;
  // Every read below is of bytes the stream holds: the checks come first, so that a file cut
  // short is a bitmap fault, not a stream fault.
  auto read = [&](void* buffer, int64_t offset, int64_t count, TResString truncated) {
    if (offset + count > size) Invalid(truncated);
    stream.SetPosition(start + offset);
    stream.ReadBuffer(buffer, count);
  };

  uint8_t fh[FileHeaderSize + 4];  // the file header and the info header's size
  read(fh, 0, 2, TResString::SBitmapNotBitmap);
  if (fh[0] != 'B' || fh[1] != 'M') Invalid(TResString::SBitmapNotBitmap);
  read(fh, 0, sizeof fh, TResString::SBitmapHeaderTruncated);
  const uint32_t offBits = U32(fh + 10);

  TBitmapFileInfo info;
  info.HeaderSize = U32(fh + FileHeaderSize);
  // Smaller headers (the 12-byte core header of old OS/2 files, or garbage) are not read.
  if (info.HeaderSize < InfoHeaderSize) Invalid(TResString::SBitmapHeaderSize, info.HeaderSize);
  if (FileHeaderSize + static_cast<int64_t>(info.HeaderSize) > size) Invalid(TResString::SBitmapHeaderTruncated);
  // The first 40 bytes of every larger header are the info header; the masks follow at 40 in
  // the headers that have room for them.
  uint8_t ih[MasksInHeaderSize]{};
  const uint32_t headerBytes = info.HeaderSize < MasksInHeaderSize ? InfoHeaderSize : MasksInHeaderSize;
  read(ih, FileHeaderSize, headerBytes, TResString::SBitmapHeaderTruncated);

  const int32_t width = I32(ih + 4);
  const int32_t height = I32(ih + 8);
  const uint16_t planes = U16(ih + 12);
  info.BitCount = U16(ih + 14);
  info.Compression = U32(ih + 16);
  const uint32_t clrUsed = U32(ih + 32);

  if (planes != 1) Invalid(TResString::SBitmapPlanes, static_cast<unsigned>(planes));
  if (info.Compression != CompressionRGB && info.Compression != CompressionBitfields)
    Invalid(TResString::SBitmapCompressed, CompressionName(info.Compression));
  const unsigned bits = info.BitCount;
  if (info.Compression == CompressionBitfields) {
    if (bits != 16 && bits != 32) Invalid(TResString::SBitmapMaskDepth, bits);
  } else if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    Invalid(TResString::SBitmapBitDepth, bits);
  }
  if (width <= 0 || width > MaxSide || height == 0 || height > MaxSide || height < -MaxSide)
    Invalid(TResString::SBitmapSize, width, height);
  info.Width = width;
  info.Height = height < 0 ? -height : height;
  info.TopDown = height < 0;

  // Colour masks: inside a header of 52 bytes or more, or in the 12 bytes after a 40-byte one.
  // A header between the two sizes has neither room for them nor the plain layout.
  int64_t tableOffset = FileHeaderSize + static_cast<int64_t>(info.HeaderSize);
  if (info.Compression == CompressionBitfields) {
    if (info.HeaderSize >= MasksInHeaderSize) {
      for (int i = 0; i < 3; ++i) info.Masks[i] = U32(ih + InfoHeaderSize + 4 * i);
    } else if (info.HeaderSize == InfoHeaderSize) {
      uint8_t masks[12];
      read(masks, tableOffset, sizeof masks, TResString::SBitmapMasksTruncated);
      for (int i = 0; i < 3; ++i) info.Masks[i] = U32(masks + 4 * i);
      tableOffset += sizeof masks;
    } else {
      Invalid(TResString::SBitmapMasksOutside, info.HeaderSize);
    }
    // Each mask one run of set bits inside the pixel, and no two sharing a bit.
    const uint32_t inPixel = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    uint32_t seen = 0;
    for (const uint32_t mask : info.Masks) {
      const uint32_t low = mask & (~mask + 1);  // the lowest set bit
      if (mask == 0 || (mask & ~inPixel) != 0 || (mask & seen) != 0 || ((mask + low) & mask) != 0)
        Invalid(TResString::SBitmapMasks, info.Masks[0], info.Masks[1], info.Masks[2]);
      seen |= mask;
    }
  }

  // The colour table: as many entries as the header says, or all the depth allows when it says 0.
  // Deeper files may carry a table for display on palette devices; it is not needed and skipped.
  if (bits <= 8) {
    const uint32_t most = 1u << bits;
    const uint32_t count = clrUsed != 0 ? clrUsed : most;
    if (count > most) Invalid(TResString::SBitmapColours, count, bits);
    info.Colours.resize(count);
    read(info.Colours.data(), tableOffset, static_cast<int64_t>(count * sizeof(TColour)),
         TResString::SBitmapTableTruncated);
    tableOffset += static_cast<int64_t>(count * sizeof(TColour));
  }

  info.Stride = ((static_cast<int64_t>(info.Width) * bits + 31) / 32) * 4;
  info.PixelOffset = offBits;
  if (info.PixelOffset < tableOffset) Invalid(TResString::SBitmapPixelsInHeaders, offBits);
  if (info.PixelOffset > size) Invalid(TResString::SBitmapPixelsPastEnd, offBits);
  if (info.PixelOffset + info.Stride * info.Height > size) Invalid(TResString::SBitmapPixelsTruncated);
  return info;
}

}  // namespace qmx
