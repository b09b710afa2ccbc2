// BitmapFile: reading and checking the headers of a Windows bitmap file (.bmp). A bitmap file is
// outside input; everything the picture loader needs to know before it makes the image and reads
// the pixel rows is read and checked here, without any Windows call, so that the checks build
// natively and run under the sanitizers and the fuzzer.
#pragma once

#include <cstdint>
#include <vector>

#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

// A graphic that cannot be read or made. Every fault of a bitmap file raises this class, with a
// text that names the fault.
QMX_EXCEPTION_CLASS(EInvalidGraphic, Exception);

namespace bitmap_file {

// Sizes of the file header and of the smallest info header this reader accepts.
constexpr uint32_t FileHeaderSize = 14;
constexpr uint32_t InfoHeaderSize = 40;
// Info headers from this size on hold the three colour masks (at byte 40) themselves.
constexpr uint32_t MasksInHeaderSize = 52;
// The compressions the reader accepts: plain rows, and plain rows whose colours are bit masks.
constexpr uint32_t CompressionRGB = 0;
constexpr uint32_t CompressionBitfields = 3;
// Files larger than this in either direction are refused rather than allocated.
constexpr int32_t MaxSide = 32767;

// One entry of the colour table, in the file's byte order (that of the Windows RGBQUAD).
struct TColour {
  uint8_t Blue;
  uint8_t Green;
  uint8_t Red;
  uint8_t Reserved;
};
static_assert(sizeof(TColour) == 4);

}  // namespace bitmap_file

// What the headers of a checked bitmap file say. Stride * Height bytes of pixel rows lie inside
// the file from PixelOffset on.
struct TBitmapFileInfo {
  uint32_t HeaderSize = 0;  // the info header's size as the file gives it
  int32_t Width = 0;        // > 0
  int32_t Height = 0;       // rows, > 0
  bool TopDown = false;     // the file stores the top row first (a negative height in the file)
  uint16_t BitCount = 0;    // 1, 4, 8, 16, 24 or 32
  uint32_t Compression = bitmap_file::CompressionRGB;
  uint32_t Masks[3] = {};                     // red, green and blue masks of a CompressionBitfields file, else 0
  std::vector<bitmap_file::TColour> Colours;  // the colour table; empty above 8 bits per pixel
  int64_t PixelOffset = 0;                    // from the start of the file
  int64_t Stride = 0;                         // bytes per row, a multiple of 4
};

// Reads the headers, colour masks and colour table of the bitmap file that starts at the stream's
// position and checks them against the size of the rest of the stream. Raises EInvalidGraphic,
// naming the fault, for a file this reader does not take: not a bitmap file; cut short anywhere
// before its last pixel row; an info header smaller than 40 bytes; masks its header cannot hold,
// or masks that are empty, overlap, have gaps or reach outside the pixel; a compression other
// than none or bit masks; a bit depth, plane count, size or colour count out of range; pixels
// that start inside the headers or past the end. The stream's position is left anywhere; only a
// stream that fails to deliver bytes it claims to hold raises EReadError.
TBitmapFileInfo ReadBitmapFileHeaders(TStream& stream);

}  // namespace qmx
