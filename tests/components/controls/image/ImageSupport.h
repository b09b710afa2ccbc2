// Graphics made for the image tests: bitmaps of one colour, a bitmap file written to disk, an
// icon with a transparent corner, a metafile and a palette.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Pictures.h"

namespace qmxtest {

// A bitmap of the given size filled with one colour.
inline void FillBitmap(qmx::TBitmap& bitmap, int width, int height, COLORREF colour) {
  bitmap.SetSize(width, height);
  if (bitmap.Empty()) return;
  HBRUSH brush = CreateSolidBrush(colour);
  RECT r{0, 0, width, height};
  FillRect(bitmap.Canvas()->Handle(), &r, brush);
  DeleteObject(brush);
  GdiFlush();
}

// A 24-bit bottom-up Windows bitmap file of one colour.
inline void WriteBitmapFile(const std::string& path, int width, int height, COLORREF colour) {
  const int stride = ((width * 3 + 3) / 4) * 4;
  BITMAPFILEHEADER fh{};
  BITMAPINFOHEADER ih{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(stride * height);
  ih.biSize = sizeof ih;
  ih.biWidth = width;
  ih.biHeight = height;
  ih.biPlanes = 1;
  ih.biBitCount = 24;
  ih.biCompression = BI_RGB;
  std::vector<uint8_t> row(static_cast<size_t>(stride), 0);
  for (int x = 0; x < width; ++x) {
    row[static_cast<size_t>(x * 3)] = GetBValue(colour);
    row[static_cast<size_t>(x * 3 + 1)] = GetGValue(colour);
    row[static_cast<size_t>(x * 3 + 2)] = GetRValue(colour);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&ih), sizeof ih);
  for (int y = 0; y < height; ++y) out.write(reinterpret_cast<const char*>(row.data()), stride);
}

// A size x size icon of one colour whose top left 8 x 8 pixels are transparent. The caller
// destroys it.
inline HICON MakeIcon(int size, COLORREF colour) {
  HDC screen = GetDC(nullptr);
  HBITMAP colourBitmap = CreateCompatibleBitmap(screen, size, size);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(dc, colourBitmap);
  HBRUSH brush = CreateSolidBrush(colour);
  RECT all{0, 0, size, size}, corner{0, 0, 8, 8};
  FillRect(dc, &all, brush);
  FillRect(dc, &corner, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  SelectObject(dc, mask);
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));  // 0: opaque
  FillRect(dc, &corner, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(brush);
  ReleaseDC(nullptr, screen);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = colourBitmap;
  ii.hbmMask = mask;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(colourBitmap);
  DeleteObject(mask);
  return icon;
}

// An enhanced metafile that fills a width x height rectangle.
inline HENHMETAFILE MakeMetafile(int width, int height) {
  HDC dc = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr);
  RECT r{0, 0, width, height};
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
  return CloseEnhMetaFile(dc);
}

inline HPALETTE MakePalette() {
  struct {
    LOGPALETTE lp;
    PALETTEENTRY more[1];
  } p{};
  p.lp.palVersion = 0x300;
  p.lp.palNumEntries = 2;
  p.lp.palPalEntry[0] = PALETTEENTRY{255, 0, 0, 0};
  p.more[0] = PALETTEENTRY{0, 0, 255, 0};
  return CreatePalette(&p.lp);
}

// A fresh directory under the temporary directory, removed with its files afterwards.
class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH]{};
    GetTempPathA(MAX_PATH, base);
    Path =
        std::string(base) + "qmx-image-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    CreateDirectoryA(Path.c_str(), nullptr);
  }
  ~TempDir() {
    for (const std::string& f : Files) DeleteFileA(f.c_str());
    RemoveDirectoryA(Path.c_str());
  }
  std::string File(const std::string& name) {
    Files.push_back(Path + "\\" + name);
    return Files.back();
  }
  std::string Path;
  std::vector<std::string> Files;
};

}  // namespace qmxtest
