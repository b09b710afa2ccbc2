#include "Pictures.h"

#include "ScopeGuard.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qmx {

namespace {

// Bitmap files larger than this in either direction are refused rather than allocated.
constexpr LONG kMaxBitmapSide = 32767;

}  // namespace

// =============================================================================================
// TCanvas: drawing graphics

void TCanvas::StretchDraw(const TRect& rect, TGraphic* graphic) {
  if (graphic == nullptr || graphic->Empty() || FHandle == nullptr) return;
  graphic->Draw(this, rect);
}

void TCanvas::Draw(int x, int y, TGraphic* graphic) {
  if (graphic == nullptr || graphic->Empty() || FHandle == nullptr) return;
  graphic->Draw(this, Bounds(x, y, graphic->Width(), graphic->Height()));
}

// =============================================================================================
// TGraphic

const TClassInfo& TGraphic::StaticClassInfo() {
  static const TClassInfo info{"TGraphic", &TPersistent::StaticClassInfo()};
  return info;
}

TGraphic::~TGraphic() = default;

void TGraphic::SetTransparent(bool value) {
  if (value == FTransparent) return;
  FTransparent = value;
  Changed();
}

void TGraphic::Changed() { OnChange(this); }

void TGraphic::Progress(TProgressStage stage, uint8_t percentDone, bool redrawNow, const TRect& r,
                        const std::string& msg) {
  OnProgress(this, stage, percentDone, redrawNow, r, msg);
}

// =============================================================================================
// TBitmap

const TClassInfo& TBitmap::StaticClassInfo() {
  static const TClassInfo info{"TBitmap", &TGraphic::StaticClassInfo()};
  return info;
}

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() { FreeImage(); }

// Releases the memory device context first: a bitmap or palette cannot be deleted while it is
// selected into one.
void TBitmap::FreeImage() {
  if (FCanvas) FCanvas->SetHandle(nullptr);
  if (FDC != nullptr) {
    if (FOldBitmap != nullptr) SelectObject(FDC, FOldBitmap);
    if (FOldPalette != nullptr) SelectPalette(FDC, static_cast<HPALETTE>(FOldPalette), FALSE);
    DeleteDC(FDC);
    FDC = nullptr;
    FOldBitmap = FOldPalette = nullptr;
  }
  if (FHandle != nullptr) DeleteObject(FHandle);
  if (FPalette != nullptr) DeleteObject(FPalette);
  FHandle = nullptr;
  FPalette = nullptr;
  FWidth = FHeight = 0;
}

HDC TBitmap::MemoryDC() {
  if (FDC == nullptr && FHandle != nullptr) {
    FDC = CreateCompatibleDC(nullptr);
    if (FDC == nullptr) throw EOutOfMemory("Out of system resources");
    FOldBitmap = SelectObject(FDC, FHandle);
    if (FPalette != nullptr) {
      FOldPalette = SelectPalette(FDC, FPalette, FALSE);
      RealizePalette(FDC);
    }
  }
  return FDC;
}

void TBitmap::SetHandle(HBITMAP bitmap) {
  if (bitmap == FHandle) return;
  HPALETTE palette = FPalette;
  FPalette = nullptr;  // the palette stays with the new image
  FreeImage();
  FPalette = palette;
  FHandle = bitmap;
  if (bitmap != nullptr) {
    BITMAP bm{};
    GetObjectA(bitmap, sizeof bm, &bm);
    FWidth = bm.bmWidth;
    FHeight = bm.bmHeight;
  }
  Changed();
}

void TBitmap::SetSize(int width, int height) {
  HBITMAP bitmap = nullptr;
  if (width > 0 && height > 0) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) throw EOutOfMemory("Out of system resources");
  }
  SetHandle(bitmap);
}

void TBitmap::SetPalette(HPALETTE palette) {
  if (palette == FPalette) return;
  if (FDC != nullptr && FOldPalette != nullptr) {
    SelectPalette(FDC, static_cast<HPALETTE>(FOldPalette), FALSE);
    FOldPalette = nullptr;
  }
  if (FPalette != nullptr) DeleteObject(FPalette);
  FPalette = palette;
  if (FDC != nullptr && FPalette != nullptr) {
    FOldPalette = SelectPalette(FDC, FPalette, FALSE);
    RealizePalette(FDC);
  }
  FPaletteModified = true;
  Changed();
}

TCanvas* TBitmap::Canvas() {
  if (!FCanvas) FCanvas = std::make_unique<TCanvas>();
  FCanvas->SetHandle(MemoryDC());
  return FCanvas.get();
}

void TBitmap::Draw(TCanvas* canvas, const TRect& rect) {
  HDC src = MemoryDC();
  HDC dest = canvas->Handle();
  HPALETTE oldPalette = nullptr;
  if (FPalette != nullptr) {
    oldPalette = SelectPalette(dest, FPalette, TRUE);
    RealizePalette(dest);
  }
  Finally restore{[&] {
    if (oldPalette != nullptr) SelectPalette(dest, oldPalette, TRUE);
  }};
  if (FTransparent) {
    COLORREF key = GetPixel(src, 0, FHeight - 1);
    GdiTransparentBlt(dest, rect.Left, rect.Top, rect.Width(), rect.Height(), src, 0, 0, FWidth, FHeight, key);
  } else {
    int oldMode = SetStretchBltMode(dest, COLORONCOLOR);
    StretchBlt(dest, rect.Left, rect.Top, rect.Width(), rect.Height(), src, 0, 0, FWidth, FHeight, SRCCOPY);
    SetStretchBltMode(dest, oldMode);
  }
}

std::unique_ptr<TGraphic> TBitmap::Clone() const {
  auto copy = std::make_unique<TBitmap>();
  copy->Assign(this);
  return copy;
}

void TBitmap::Assign(const TPersistent* source) {
  auto* other = dynamic_cast<const TBitmap*>(source);
  if (other == nullptr) {
    TGraphic::Assign(source);
    return;
  }
  if (other == this) return;
  HBITMAP bitmap = nullptr;
  if (other->FHandle != nullptr) {
    bitmap = static_cast<HBITMAP>(CopyImage(other->FHandle, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (bitmap == nullptr) throw EOutOfMemory("Out of system resources");
  }
  HPALETTE palette = nullptr;
  if (other->FPalette != nullptr) {
    UINT count = GetPaletteEntries(other->FPalette, 0, 0, nullptr);
    std::vector<BYTE> buffer(sizeof(LOGPALETTE) + count * sizeof(PALETTEENTRY));
    auto* lp = reinterpret_cast<LOGPALETTE*>(buffer.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = static_cast<WORD>(count);
    GetPaletteEntries(other->FPalette, 0, count, lp->palPalEntry);
    palette = CreatePalette(lp);
  }
  FreeImage();
  FHandle = bitmap;
  FPalette = palette;
  FWidth = other->FWidth;
  FHeight = other->FHeight;
  FTransparent = other->FTransparent;
  FPaletteModified = palette != nullptr;
  Changed();
}

void TBitmap::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TBitmap::LoadFromStream(TStream& stream) {
  auto invalid = [] { return EInvalidGraphic("Bitmap image is not valid"); };
  int64_t start = stream.Position();
  int64_t size = stream.Size() - start;
  BITMAPFILEHEADER fh{};
  if (size < static_cast<int64_t>(sizeof fh + sizeof(BITMAPINFOHEADER))) throw invalid();
  stream.ReadBuffer(&fh, sizeof fh);
  if (fh.bfType != 0x4D42) throw invalid();
  DWORD headerSize = 0;
  stream.ReadBuffer(&headerSize, sizeof headerSize);
  if (headerSize < sizeof(BITMAPINFOHEADER) || headerSize > 1024) throw invalid();
  std::vector<BYTE> header(headerSize);
  std::memcpy(header.data(), &headerSize, sizeof headerSize);
  stream.ReadBuffer(header.data() + sizeof headerSize, headerSize - sizeof headerSize);
  BITMAPINFOHEADER ih{};
  std::memcpy(&ih, header.data(), sizeof ih);

  const WORD bits = ih.biBitCount;
  const bool knownDepth = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  const bool bitfields = ih.biCompression == BI_BITFIELDS && (bits == 16 || bits == 32);
  if (!knownDepth || ih.biPlanes != 1 || (ih.biCompression != BI_RGB && !bitfields)) throw invalid();
  if (ih.biWidth <= 0 || ih.biWidth > kMaxBitmapSide || ih.biHeight == 0 || ih.biHeight > kMaxBitmapSide ||
      ih.biHeight < -kMaxBitmapSide)
    throw invalid();
  const LONG width = ih.biWidth;
  const LONG height = ih.biHeight < 0 ? -ih.biHeight : ih.biHeight;
  const bool bottomUp = ih.biHeight > 0;

  // Colour masks (after a plain info header) and the colour table.
  DWORD masks[3]{};
  if (bitfields) {
    if (headerSize == sizeof(BITMAPINFOHEADER))
      stream.ReadBuffer(masks, sizeof masks);
    else
      std::memcpy(masks, header.data() + sizeof(BITMAPINFOHEADER), sizeof masks);
  }
  DWORD colours = 0;
  if (bits <= 8) {
    colours = ih.biClrUsed != 0 ? ih.biClrUsed : (1u << bits);
    if (colours > (1u << bits)) throw invalid();
  }
  std::vector<RGBQUAD> table(colours);
  if (colours != 0) stream.ReadBuffer(table.data(), static_cast<int64_t>(colours * sizeof(RGBQUAD)));

  const int64_t stride = ((static_cast<int64_t>(width) * bits + 31) / 32) * 4;
  if (fh.bfOffBits < sizeof fh || static_cast<int64_t>(fh.bfOffBits) + stride * height > size) throw invalid();

  std::vector<BYTE> infoBuffer(sizeof(BITMAPINFOHEADER) + sizeof masks + colours * sizeof(RGBQUAD));
  auto* info = reinterpret_cast<BITMAPINFO*>(infoBuffer.data());
  info->bmiHeader = ih;
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biClrUsed = colours;
  BYTE* after = infoBuffer.data() + sizeof(BITMAPINFOHEADER);
  if (bitfields) {
    std::memcpy(after, masks, sizeof masks);
    after += sizeof masks;
  }
  if (colours != 0) std::memcpy(after, table.data(), colours * sizeof(RGBQUAD));

  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (bitmap == nullptr) throw EOutOfMemory("Out of system resources");
  HPALETTE palette = nullptr;
  if (colours != 0) {
    std::vector<BYTE> buffer(sizeof(LOGPALETTE) + colours * sizeof(PALETTEENTRY));
    auto* lp = reinterpret_cast<LOGPALETTE*>(buffer.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = static_cast<WORD>(colours);
    for (DWORD i = 0; i < colours; ++i)
      lp->palPalEntry[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    palette = CreatePalette(lp);
  }

  // The new image replaces the old one at once, black until its rows arrive, so that whoever
  // follows the progress can show the part loaded so far.
  FreeImage();
  FHandle = bitmap;
  FPalette = palette;
  FWidth = width;
  FHeight = height;
  FPaletteModified = palette != nullptr;
  try {
    Progress(psStarting, 0, false, TRect{}, "");
    stream.SetPosition(start + fh.bfOffBits);
    const LONG band = std::max<LONG>(1, height / 4);
    for (LONG done = 0; done < height;) {
      LONG rows = std::min(band, height - done);
      stream.ReadBuffer(static_cast<BYTE*>(pixels) + stride * done, stride * rows);
      // Rows are stored bottom first in a bottom-up bitmap.
      TRect r = bottomUp ? Rect(0, height - done - rows, width, height - done) : Rect(0, done, width, done + rows);
      done += rows;
      Progress(psRunning, static_cast<uint8_t>(static_cast<int64_t>(done) * 100 / height), true, r, "");
    }
    Progress(psEnding, 100, false, TRect{}, "");
  } catch (...) {
    FreeImage();
    Changed();
    throw;
  }
  Changed();
}

// =============================================================================================
// TIcon

const TClassInfo& TIcon::StaticClassInfo() {
  static const TClassInfo info{"TIcon", &TGraphic::StaticClassInfo()};
  return info;
}

TIcon::TIcon() { FTransparent = true; }

TIcon::~TIcon() {
  if (FHandle != nullptr) DestroyIcon(FHandle);
}

void TIcon::SetHandle(HICON icon) {
  HICON copy = nullptr;
  int width = 0, height = 0;
  if (icon != nullptr) {
    copy = CopyIcon(icon);
    if (copy == nullptr) throw EInvalidGraphic("Icon image is not valid");
    ICONINFO ii{};
    if (GetIconInfo(copy, &ii)) {
      BITMAP bm{};
      if (ii.hbmColor != nullptr && GetObjectA(ii.hbmColor, sizeof bm, &bm) != 0) {
        width = bm.bmWidth;
        height = bm.bmHeight;
      } else if (ii.hbmMask != nullptr && GetObjectA(ii.hbmMask, sizeof bm, &bm) != 0) {
        // A monochrome icon's mask holds the AND and the XOR image one above the other.
        width = bm.bmWidth;
        height = bm.bmHeight / 2;
      }
      if (ii.hbmColor != nullptr) DeleteObject(ii.hbmColor);
      if (ii.hbmMask != nullptr) DeleteObject(ii.hbmMask);
    }
  }
  if (FHandle != nullptr) DestroyIcon(FHandle);
  FHandle = copy;
  FWidth = width;
  FHeight = height;
  Changed();
}

void TIcon::Draw(TCanvas* canvas, const TRect& rect) {
  DrawIconEx(canvas->Handle(), rect.Left, rect.Top, FHandle, rect.Width(), rect.Height(), 0, nullptr, DI_NORMAL);
}

std::unique_ptr<TGraphic> TIcon::Clone() const {
  auto copy = std::make_unique<TIcon>();
  copy->Assign(this);
  return copy;
}

void TIcon::Assign(const TPersistent* source) {
  auto* other = dynamic_cast<const TIcon*>(source);
  if (other == nullptr) {
    TGraphic::Assign(source);
    return;
  }
  if (other == this) return;
  FTransparent = other->FTransparent;
  SetHandle(other->FHandle);
}

// =============================================================================================
// TMetafile

const TClassInfo& TMetafile::StaticClassInfo() {
  static const TClassInfo info{"TMetafile", &TGraphic::StaticClassInfo()};
  return info;
}

TMetafile::TMetafile() { FTransparent = true; }

TMetafile::~TMetafile() {
  if (FHandle != nullptr) DeleteEnhMetaFile(FHandle);
}

void TMetafile::SetHandle(HENHMETAFILE metafile) {
  if (metafile == FHandle) return;
  if (FHandle != nullptr) DeleteEnhMetaFile(FHandle);
  FHandle = metafile;
  FWidth = FHeight = 0;
  if (metafile != nullptr) {
    ENHMETAHEADER h{};
    if (GetEnhMetaFileHeader(metafile, sizeof h, &h) != 0) {
      // rclBounds is inclusive on both sides.
      FWidth = h.rclBounds.right - h.rclBounds.left + 1;
      FHeight = h.rclBounds.bottom - h.rclBounds.top + 1;
    }
  }
  Changed();
}

void TMetafile::Draw(TCanvas* canvas, const TRect& rect) {
  RECT r = rect.ToRECT();
  PlayEnhMetaFile(canvas->Handle(), FHandle, &r);
}

std::unique_ptr<TGraphic> TMetafile::Clone() const {
  auto copy = std::make_unique<TMetafile>();
  copy->Assign(this);
  return copy;
}

void TMetafile::Assign(const TPersistent* source) {
  auto* other = dynamic_cast<const TMetafile*>(source);
  if (other == nullptr) {
    TGraphic::Assign(source);
    return;
  }
  if (other == this) return;
  HENHMETAFILE copy = other->FHandle != nullptr ? CopyEnhMetaFileA(other->FHandle, nullptr) : nullptr;
  FTransparent = other->FTransparent;
  SetHandle(copy);
}

// =============================================================================================
// TPicture

const TClassInfo& TPicture::StaticClassInfo() {
  static const TClassInfo info{"TPicture", &TPersistent::StaticClassInfo()};
  return info;
}

TPicture::TPicture() = default;

TPicture::~TPicture() = default;

void TPicture::Changed() { OnChange(this); }

// The picture follows its graphic's changes and passes its progress on, the graphic as Sender.
void TPicture::Take(std::unique_ptr<TGraphic> graphic) {
  FGraphic = std::move(graphic);
  if (FGraphic) {
    FGraphic->OnChange = TNotifyEvent([this](TObject*) { Changed(); });
    FGraphic->OnProgress =
        TProgressEvent([this](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r,
                              const std::string& msg) { OnProgress(sender, stage, percent, redraw, r, msg); });
  }
  Changed();
}

void TPicture::SetGraphic(const TGraphic* graphic) {
  if (graphic == FGraphic.get() && graphic != nullptr) return;
  Take(graphic != nullptr ? graphic->Clone() : nullptr);
}

template <class T>
T* TPicture::ForceType() {
  if (auto* g = dynamic_cast<T*>(FGraphic.get())) return g;
  Take(std::make_unique<T>());
  return static_cast<T*>(FGraphic.get());
}

TBitmap* TPicture::Bitmap() { return ForceType<TBitmap>(); }
TIcon* TPicture::Icon() { return ForceType<TIcon>(); }
TMetafile* TPicture::Metafile() { return ForceType<TMetafile>(); }

void TPicture::Assign(const TPersistent* source) {
  if (source == nullptr) {
    SetGraphic(nullptr);
  } else if (auto* picture = dynamic_cast<const TPicture*>(source)) {
    if (picture != this) SetGraphic(picture->Graphic());
  } else if (auto* graphic = dynamic_cast<const TGraphic*>(source)) {
    SetGraphic(graphic);
  } else {
    TPersistent::Assign(source);
  }
}

void TPicture::AssignTo(TPersistent* dest) const {
  if (auto* graphic = dynamic_cast<TGraphic*>(dest);
      graphic != nullptr && FGraphic && &graphic->ClassType() == &FGraphic->ClassType()) {
    graphic->Assign(FGraphic.get());
    return;
  }
  TPersistent::AssignTo(dest);
}

}  // namespace qmx
