// Bitmap files written byte by byte for the tests of the bitmap file reader and the picture
// loader: a valid file of each kind the loader reads, with the picture it must show, and files
// broken in one way each, with the text of the error they must raise. Portable: no Windows types.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qmxtest {

struct Rgb {
  uint8_t R, G, B;
  bool operator==(const Rgb&) const = default;
};

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0},
    kYellow{255, 255, 0};

// What a test file says about itself; MakeBitmapFile writes it.
struct BitmapLayout {
  uint32_t HeaderSize = 40;
  int32_t Width = 3;
  int32_t Height = 2;  // negative: top-down rows
  uint16_t Planes = 1;
  uint16_t Bits = 24;
  uint32_t Compression = 0;  // 0 none, 3 bit masks
  uint32_t ClrUsed = 0;
  std::vector<uint32_t> Masks;          // red, green, blue; in the header from 52 bytes on, else after it
  std::vector<Rgb> Table;               // the colour table (written for 8 bits or fewer, and when given)
  std::vector<Rgb> Picture;             // Width x |Height| pixels, top row first
  std::optional<uint32_t> PixelOffset;  // default: right after the table
  std::optional<size_t> CutTo;          // the file cut to this many bytes
  const char* Signature = "BM";
};

namespace bitmap_detail {

inline void Put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, size_t at, uint32_t v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}
inline void Append32(std::string& s, uint32_t v) {
  s.append(4, '\0');
  Put32(s, s.size() - 4, v);
}

// A colour channel of 0 to 255 scaled into the bits of mask.
inline uint32_t Field(uint8_t value, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0, width = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  while (shift + width < 32 && ((mask >> (shift + width)) & 1) != 0) ++width;
  const uint32_t v = width >= 8 ? static_cast<uint32_t>(value) << (width - 8) : value >> (8 - width);
  return (v << shift) & mask;
}

// The pixel value of c in the file's format.
inline uint32_t Encode(const BitmapLayout& s, const Rgb& c) {
  if (s.Bits <= 8) {
    for (size_t i = 0; i < s.Table.size(); ++i)
      if (s.Table[i] == c) return static_cast<uint32_t>(i);
    return 0;
  }
  std::vector<uint32_t> masks = s.Masks;
  if (s.Compression != 3) {
    masks = s.Bits == 16 ? std::vector<uint32_t>{0x7C00, 0x03E0, 0x001F}
                         : std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF};
  }
  return Field(c.R, masks[0]) | Field(c.G, masks[1]) | Field(c.B, masks[2]);
}

}  // namespace bitmap_detail

// The bytes of the file that the layout describes.
inline std::string MakeBitmapFile(const BitmapLayout& s) {
  using namespace bitmap_detail;
  std::string f(14, '\0');
  f[0] = s.Signature[0];
  f[1] = s.Signature[1];
  // A header too small to read is written at 40 bytes, a huge one at 1024 (such files are cut).
  std::string header(s.HeaderSize < 40 ? 40 : s.HeaderSize > 1024 ? 1024 : s.HeaderSize, '\0');
  Put32(header, 0, s.HeaderSize);
  Put32(header, 4, static_cast<uint32_t>(s.Width));
  Put32(header, 8, static_cast<uint32_t>(s.Height));
  Put16(header, 12, s.Planes);
  Put16(header, 14, s.Bits);
  Put32(header, 16, s.Compression);
  Put32(header, 32, s.ClrUsed);
  std::string after;
  if (s.HeaderSize >= 52) {
    for (size_t i = 0; i < s.Masks.size() && i < 3; ++i) Put32(header, 40 + 4 * i, s.Masks[i]);
  } else {
    for (uint32_t m : s.Masks) Append32(after, m);
  }
  f += header;
  f += after;
  for (const Rgb& c : s.Table) {
    f += static_cast<char>(c.B);
    f += static_cast<char>(c.G);
    f += static_cast<char>(c.R);
    f += '\0';
  }
  const uint32_t offset = s.PixelOffset.value_or(static_cast<uint32_t>(f.size()));
  Put32(f, 10, offset);
  if (f.size() < offset) f.append(offset - f.size(), '\0');

  // Rows in file order: bottom row first unless the height is negative.
  const int width = s.Width > 0 ? s.Width : 0;
  const int64_t rows = s.Height < 0 ? -static_cast<int64_t>(s.Height) : s.Height;
  const size_t stride = ((static_cast<size_t>(width) * s.Bits + 31) / 32) * 4;
  std::string pixels;
  for (int64_t i = 0; i < rows && !s.Picture.empty(); ++i) {
    const int64_t y = s.Height < 0 ? i : rows - 1 - i;
    std::string row(stride, '\0');
    for (int x = 0; x < width; ++x) {
      const uint32_t v = Encode(s, s.Picture[static_cast<size_t>(y * width + x)]);
      if (s.Bits < 8) {
        const size_t bit = static_cast<size_t>(x) * s.Bits;
        row[bit / 8] = static_cast<char>(row[bit / 8] | (v << (8 - s.Bits - bit % 8)));
      } else {
        for (int b = 0; b < s.Bits / 8; ++b)
          row[static_cast<size_t>(x * (s.Bits / 8) + b)] = static_cast<char>(b < 4 ? (v >> (8 * b)) & 0xFF : 0);
      }
    }
    pixels += row;
  }
  f += pixels;  // after the headers also when the offset points into them
  Put32(f, 2, static_cast<uint32_t>(f.size()));
  if (s.CutTo) f.resize(*s.CutTo);
  return f;
}

// A valid file of one kind and the picture it shows.
struct ValidBitmap {
  const char* Name;
  BitmapLayout Layout;
};

inline std::vector<Rgb> SixColours() { return {kRed, kGreen, kBlue, kWhite, kBlack, kYellow}; }

inline std::vector<ValidBitmap> ValidBitmaps() {
  std::vector<ValidBitmap> v;
  auto add = [&](const char* name, BitmapLayout s) {
    if (s.Picture.empty()) s.Picture = SixColours();
    v.push_back({name, s});
  };
  BitmapLayout s;
  // 1 bit: two colours, the pixels of a row packed into one byte.
  s.Bits = 1;
  s.Table = {kBlue, kYellow};
  s.Picture = {kBlue, kYellow, kYellow, kYellow, kBlue, kBlue};
  add("1-bit, full table", s);
  s = {};
  s.Bits = 4;
  s.ClrUsed = 6;
  s.Table = SixColours();
  add("4-bit, six colours", s);
  s = {};
  s.Bits = 8;
  s.Table = SixColours();
  s.Table.resize(256, kBlack);
  add("8-bit, full table of 256", s);
  s = {};
  s.Bits = 8;
  s.ClrUsed = 6;
  s.Table = SixColours();
  s.Width = 5;
  s.Height = 1;
  s.Picture = {kYellow, kBlack, kWhite, kBlue, kGreen};
  add("8-bit, short table, row padded", s);
  s = {};
  add("24-bit", s);
  s.Height = -2;
  add("24-bit, top-down", s);
  s = {};
  s.Bits = 16;
  add("16-bit 5-5-5", s);
  s.Bits = 32;
  add("32-bit", s);
  s = {};
  s.Bits = 16;
  s.Compression = 3;
  s.Masks = {0xF800, 0x07E0, 0x001F};
  add("16-bit 5-6-5 masks after a 40-byte header", s);
  s.HeaderSize = 108;
  add("16-bit 5-6-5 masks in a 108-byte header", s);
  s.HeaderSize = 124;
  s.Bits = 32;
  s.Masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
  add("32-bit reversed masks in a 124-byte header", s);
  s.Height = -2;
  add("32-bit reversed masks, top-down", s);
  s = {};
  s.HeaderSize = 41;
  add("24-bit, odd 41-byte header", s);
  s = {};
  s.PixelOffset = 200;
  add("24-bit, gap before the pixels", s);
  return v;
}

// A file broken in one way and the error text it must raise.
struct BrokenBitmap {
  const char* Name;
  BitmapLayout Layout;
  std::string Text;
};

inline std::vector<BrokenBitmap> BrokenBitmaps() {
  const std::string headerSize = "The bitmap file has a header of ";
  const std::string notRead = ", which this loader does not read";
  const std::string badSize = "The bitmap file has an invalid size of ";
  std::vector<BrokenBitmap> v;
  auto add = [&](const char* name, BitmapLayout s, std::string text) {
    if (s.Picture.empty() && s.Width > 0 && s.Width < 100 && s.Height != 0 && s.Height < 100 && s.Height > -100) {
      for (int i = 0; i < s.Width * (s.Height < 0 ? -s.Height : s.Height); ++i) s.Picture.push_back(kBlack);
    }
    v.push_back({name, s, text});
  };
  auto eight = [] {
    BitmapLayout s;
    s.Bits = 8;
    s.ClrUsed = 6;
    s.Table = SixColours();
    return s;
  };
  auto masks = [](uint32_t headerSize) {
    BitmapLayout s;
    s.HeaderSize = headerSize;
    s.Bits = 16;
    s.Compression = 3;
    s.Masks = {0xF800, 0x07E0, 0x001F};
    return s;
  };
  BitmapLayout s;
  s.Signature = "MB";
  add("wrong signature", s, "The file is not a bitmap file");
  s = {};
  s.CutTo = 0;
  add("empty file", s, "The file is not a bitmap file");
  s.CutTo = 1;
  add("one byte", s, "The file is not a bitmap file");
  s.CutTo = 10;
  add("cut in the file header", s, "The bitmap file ends inside its header");
  s.CutTo = 16;
  add("cut in the header size", s, "The bitmap file ends inside its header");
  s.CutTo = 30;
  add("cut in the info header", s, "The bitmap file ends inside its header");
  s = masks(108);
  s.CutTo = 14 + 60;
  add("cut in a 108-byte header", s, "The bitmap file ends inside its header");
  s = masks(40);
  s.CutTo = 14 + 40 + 6;
  add("cut in the colour masks", s, "The bitmap file ends inside its colour masks");
  s = eight();
  s.CutTo = 14 + 40 + 10;
  add("cut in the colour table", s, "The bitmap file ends inside its colour table");
  s = {};
  s.CutTo = 14 + 40 + 10;
  add("cut in the first pixel row", s, "The bitmap file ends before its last row of pixels");
  s.CutTo = 14 + 40 + 12 + 11;
  add("cut in the last pixel row", s, "The bitmap file ends before its last row of pixels");
  s = {};
  s.HeaderSize = 12;
  add("12-byte core header", s, headerSize + "12 bytes" + notRead);
  s.HeaderSize = 39;
  add("39-byte header", s, headerSize + "39 bytes" + notRead);
  s.HeaderSize = 0;
  add("0-byte header", s, headerSize + "0 bytes" + notRead);
  s = {};
  s.HeaderSize = 0x7FFFFFFF;
  s.CutTo = 200;
  add("header larger than the file", s, "The bitmap file ends inside its header");
  for (uint32_t size : {41u, 44u, 51u}) {
    add("masks with a header of 41 to 51 bytes", masks(size),
        "The bitmap file's header of " + std::to_string(size) + " bytes does not hold its colour masks");
  }
  const std::pair<uint32_t, const char*> compressions[] = {
      {1, "RLE8"}, {2, "RLE4"}, {4, "JPEG"}, {5, "PNG"}, {6, "alpha bit masks"}, {99, "method 99"}};
  for (const auto& [code, name] : compressions) {
    s = eight();
    s.Bits = code == 2 ? 4 : code == 4 || code == 5 ? 0 : 8;
    s.Compression = code;
    add("unsupported compression", s, std::string("The bitmap file is compressed (") + name + ")" + notRead);
  }
  for (uint16_t bits : {0, 2, 64}) {
    s = {};
    s.Bits = bits;
    add("unsupported bit depth", s, "The bitmap file has " + std::to_string(bits) + " bits per pixel" + notRead);
  }
  s = masks(40);
  s.Bits = 24;
  add("masks with 24 bits per pixel", s,
      "The bitmap file gives colour masks for 24 bits per pixel; masks need 16 or 32");
  const std::vector<uint32_t> badMasks[] = {
      {0xF800, 0x07E0, 0},         // empty
      {0xF800, 0x0FE0, 0x001F},    // overlapping
      {0xF800, 0x07E0, 0x0015},    // a gap
      {0x1F0000, 0x07E0, 0x001F},  // outside a 16-bit pixel
  };
  for (const std::vector<uint32_t>& m : badMasks) {
    s = masks(108);
    s.Masks = m;
    char text[120];
    std::snprintf(text, sizeof text,
                  "The bitmap file's colour masks %08X, %08X, %08X are empty, overlap, have gaps or reach outside "
                  "the pixel",
                  m[0], m[1], m[2]);
    add("unusable colour masks", s, text);
  }
  s = {};
  s.Planes = 2;
  add("two planes", s, "The bitmap file has 2 colour planes instead of 1");
  const std::pair<int32_t, int32_t> sizes[] = {{0, 2},     {-3, 2},     {3, 0},        {32768, 1},
                                               {1, 32768}, {1, -32768}, {3, INT32_MIN}};
  for (const auto& [w, h] : sizes) {
    s = {};
    s.Width = w;
    s.Height = h;
    add("size out of range", s, badSize + std::to_string(w) + " x " + std::to_string(h) + " pixels");
  }
  s = {};
  s.Bits = 1;
  s.ClrUsed = 3;
  s.Table = {kBlack, kWhite, kRed};
  add("more colours than 1 bit allows", s,
      "The bitmap file's colour table holds 3 colours, more than 1 bits per pixel allow");
  s = eight();
  s.ClrUsed = 257;
  s.Table.resize(257, kBlack);
  add("more colours than 8 bits allow", s,
      "The bitmap file's colour table holds 257 colours, more than 8 bits per pixel allow");
  s = {};
  s.PixelOffset = 5000;
  s.Picture = {};
  s.CutTo = 200;
  add("pixels past the end", s, "The bitmap file's pixels start at offset 5000, past its end");
  s = eight();
  s.PixelOffset = 14 + 40 + 8;
  add("pixels inside the colour table", s, "The bitmap file's pixels start at offset 62, inside its headers");
  s = masks(40);
  s.PixelOffset = 14 + 40;
  add("pixels over the colour masks", s, "The bitmap file's pixels start at offset 54, inside its headers");
  s = {};
  s.PixelOffset = 0;
  add("pixel offset 0", s, "The bitmap file's pixels start at offset 0, inside its headers");
  return v;
}

}  // namespace qmxtest
