/*
 * Implements loading, copying, drawing and releasing of bitmaps, icons and metafiles, and the
 * picture that holds one of them. A canvas checks that there is something to draw and somewhere to
 * draw it, then hands over to the graphic's own Draw. Each graphic owns its GDI handle and reports
 * changes through OnChange; a picture hooks the events of the graphic it takes and raises its own
 * in turn. Bitmap loading runs event handlers between bands of rows, and those handlers may
 * replace or destroy the bitmap, so loads in progress are kept in a linked list that FreeImage and
 * the destructor mark.
 */
#include "Pictures.h"

#include "ResStrings.h"
#include "ScopeGuard.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qmx {

// =============================================================================================
// TCanvas: drawing graphics

void TCanvas::StretchDraw(const TRect& rect, TGraphic* graphic) {
  // The Draw methods of the graphics do not test for an empty image or a missing device context
  // themselves; they rely on this check.
  if (graphic == nullptr || graphic->Empty() || FHandle == nullptr) return;
  graphic->Draw(this, rect);
}

void TCanvas::Draw(int x, int y, TGraphic* graphic) {
  if (graphic == nullptr || graphic->Empty() || FHandle == nullptr) return;
  // Drawn at the graphic's own size, so the rectangle passed on causes no scaling.
  graphic->Draw(this, Bounds(x, y, graphic->Width(), graphic->Height()));
}

// =============================================================================================
// TGraphic

const TClassInfo& TGraphic::StaticClassInfo() {
  // One record per class, linked to its base class. TPicture::AssignTo compares the addresses of
  // such records to tell whether two graphics are of exactly the same class.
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

// The handler is called through a copy: it may free this graphic, and its own event with it.
void TGraphic::Progress(TProgressStage stage, uint8_t percentDone, bool redrawNow, const TRect& r,
                        const std::string& msg) {
  const TProgressEvent handler = OnProgress;
  handler(this, stage, percentDone, redrawNow, r, msg);
}

// =============================================================================================
// TBitmap

const TClassInfo& TBitmap::StaticClassInfo() {
  static const TClassInfo info{"TBitmap", &TGraphic::StaticClassInfo()};
  return info;
}

// One load in progress. The bitmap marks it when the image being filled is freed (replaced,
// resized, emptied) or the bitmap itself is destroyed, both of which an OnProgress handler can
// do; the load then stops without touching the freed pixels, or the freed bitmap.
struct TBitmap::TLoad {
  // The load that was already running when this one began, which happens when a progress handler
  // starts another load on the same bitmap.
  TLoad* Outer = nullptr;
  bool ImageFreed = false;
  bool BitmapFreed = false;
};

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
  // The records live in the stack frames of the running LoadFromStream calls, so they can still be
  // read there after this object is gone.
  for (TLoad* load = FLoad; load != nullptr; load = load->Outer) load->BitmapFreed = true;
  FreeImage();
}

// Releases the memory device context first: a bitmap or palette cannot be deleted while it is
// selected into one.
void TBitmap::FreeImage() {
  // An inner load passes through here before it registers itself, so it marks the outer loads,
  // whose pixel pointers die with the old image.
  for (TLoad* load = FLoad; load != nullptr; load = load->Outer) load->ImageFreed = true;
  // The canvas has to put the context's own font, brush and pen back while the context still
  // exists.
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

// Creates the context on first use and keeps it until FreeImage. An empty bitmap gives a null
// context. The objects that were in the context are remembered, because they must be selected back
// before ours can be deleted.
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
  // Going on with the same handle would make FreeImage delete the very bitmap about to be kept.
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

// The new bitmap is created before the old one is released, so a failure throws with the old image
// intact. The old pixels are not carried over, but SetHandle keeps the palette. A zero or negative
// width or height leaves the bitmap empty.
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
  // The old palette must leave the memory context before it is deleted. With no context yet,
  // MemoryDC selects the new palette when it creates one.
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

// The canvas is bound to the context again on each call, because FreeImage detaches it. After the
// image has been replaced, call this again before drawing; a canvas pointer kept from earlier has
// no handle until then.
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
    // TRUE realises the palette as a background one, so drawing a bitmap does not take the system
    // palette over from the foreground window. The guard below puts the old palette back on either
    // drawing path.
    oldPalette = SelectPalette(dest, FPalette, TRUE);
    RealizePalette(dest);
  }
  Finally restore{[&] {
    if (oldPalette != nullptr) SelectPalette(dest, oldPalette, TRUE);
  }};
  if (FTransparent) {
    // GetPixel counts rows from the top, so the bottom-left pixel of a bitmap 16 high is at y =
    // 15.
    COLORREF key = GetPixel(src, 0, FHeight - 1);
    GdiTransparentBlt(dest, rect.Left, rect.Top, rect.Width(), rect.Height(), src, 0, 0, FWidth, FHeight, key);
  } else {
    // COLORONCOLOR drops surplus rows and columns when shrinking, instead of combining their
    // colour bits. The previous mode is restored because the context belongs to someone else.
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

// Both copies are made before FreeImage, so failing to copy the bitmap leaves this object as it
// was. Size, transparency and palette come across; OnChange and OnProgress stay those of this
// object.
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
    // LOGPALETTE already contains one entry, so the buffer has room for one more than count.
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
  // The pixel offset in the file header counts from the start of the bitmap, which need not be the
  // start of the stream.
  const int64_t start = stream.Position();
  // If the headers are rejected by an exception, the present image is still untouched.
  const TBitmapFileInfo file = ReadBitmapFileHeaders(stream);

  // Room for the masks is reserved in either case. They are filled in only for bitfields;
  // otherwise the colour table follows the header directly, at byte 40.
  std::vector<BYTE> infoBuffer(sizeof(BITMAPINFOHEADER) + sizeof file.Masks + file.Colours.size() * sizeof(RGBQUAD));
  auto* info = reinterpret_cast<BITMAPINFO*>(infoBuffer.data());
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biWidth = file.Width;
  // A negative height declares a top-down image. Matching the file's row order lets rows be read
  // straight into the pixel memory without flipping.
  info->bmiHeader.biHeight = file.TopDown ? -file.Height : file.Height;
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = file.BitCount;
  info->bmiHeader.biCompression = file.Compression == bitmap_file::CompressionBitfields ? BI_BITFIELDS : BI_RGB;
  info->bmiHeader.biClrUsed = static_cast<DWORD>(file.Colours.size());
  BYTE* after = infoBuffer.data() + sizeof(BITMAPINFOHEADER);
  if (file.Compression == bitmap_file::CompressionBitfields) {
    std::memcpy(after, file.Masks, sizeof file.Masks);
    after += sizeof file.Masks;
  }
  static_assert(sizeof(RGBQUAD) == sizeof(bitmap_file::TColour));
  if (!file.Colours.empty()) std::memcpy(after, file.Colours.data(), file.Colours.size() * sizeof(RGBQUAD));

  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (bitmap == nullptr) throw EOutOfMemory("Out of system resources");
  HPALETTE palette = nullptr;
  if (!file.Colours.empty()) {
    std::vector<BYTE> buffer(sizeof(LOGPALETTE) + file.Colours.size() * sizeof(PALETTEENTRY));
    auto* lp = reinterpret_cast<LOGPALETTE*>(buffer.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = static_cast<WORD>(file.Colours.size());
    // Copied field by field, because a palette entry starts with red while a colour table entry
    // starts with blue.
    for (size_t i = 0; i < file.Colours.size(); ++i) {
      const bitmap_file::TColour& c = file.Colours[i];
      lp->palPalEntry[i] = PALETTEENTRY{c.Red, c.Green, c.Blue, 0};
    }
    palette = CreatePalette(lp);
  }

  // The new image replaces the old one at once, black until its rows arrive, so that whoever
  // follows the progress can show the part loaded so far.
  FreeImage();
  FHandle = bitmap;
  FPalette = palette;
  FWidth = file.Width;
  FHeight = file.Height;
  FPaletteModified = palette != nullptr;

  // Registered only after FreeImage above, which would otherwise mark this load as ended before it
  // began. The record is on the stack, so it must be unlinked on each way out that leaves the
  // bitmap alive.
  TLoad load;
  load.Outer = FLoad;
  FLoad = &load;
  // After each progress report: a handler that freed the image or the bitmap ends the load.
  auto checkAfterProgress = [&load] {
    if (load.ImageFreed || load.BitmapFreed)
      throw EInvalidGraphic(LoadResString(TResString::SBitmapChangedWhileLoading));
  };
  try {
    Progress(psStarting, 0, false, TRect{}, "");
    checkAfterProgress();
    stream.SetPosition(start + file.PixelOffset);
    const LONG height = file.Height;
    // About a quarter of the image per report, and at least one row. With 10 rows the band is 2
    // and the reports say 20, 40, 60, 80 and 100 percent; with 3 rows the band is 1 and they say
    // 33, 66 and 100.
    const LONG band = std::max<LONG>(1, height / 4);
    for (LONG done = 0; done < height;) {
      LONG rows = std::min(band, height - done);
      stream.ReadBuffer(static_cast<BYTE*>(pixels) + file.Stride * done, file.Stride * rows);
      // Rows are stored bottom first in a bottom-up bitmap.
      TRect r = file.TopDown ? Rect(0, done, file.Width, done + rows)
                             : Rect(0, height - done - rows, file.Width, height - done);
      done += rows;
      // The 64-bit product keeps done * 100 from overflowing for very tall images.
      Progress(psRunning, static_cast<uint8_t>(static_cast<int64_t>(done) * 100 / height), true, r, "");
      checkAfterProgress();
    }
    Progress(psEnding, 100, false, TRect{}, "");
    checkAfterProgress();
  } catch (...) {
    // A freed bitmap is not touched again; a replaced image is the handler's and stays.
    if (!load.BitmapFreed) {
      // Unlinked before FreeImage, which walks the list. If the image is still this load's own, as
      // after a read error, the partly filled bitmap is discarded and the bitmap becomes empty.
      FLoad = load.Outer;
      if (!load.ImageFreed) {
        FreeImage();
        Changed();
      }
    }
    throw;
  }
  // Unlinked before Changed, so an OnChange handler finds no finished load in the list.
  FLoad = load.Outer;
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

// The copy is made before the old icon is destroyed, so an invalid icon throws with the old one
// kept, and passing this object's own handle works too. If the icon's details cannot be read, the
// icon is kept with size 0 by 0.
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
        // The mask of a 32 by 32 monochrome icon is 32 wide and 64 high, which gives a height of
        // 32.
        height = bm.bmHeight / 2;
      }
      // GetIconInfo creates these two bitmaps for the caller, so they would leak if not deleted
      // here.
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
  // Set before SetHandle, which reports the change, so that handlers see the new transparency.
  // SetHandle copies the icon itself, so the source's handle can be passed directly.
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
  // The same handle must not be deleted and then kept.
  if (metafile == FHandle) return;
  if (FHandle != nullptr) DeleteEnhMetaFile(FHandle);
  FHandle = metafile;
  FWidth = FHeight = 0;
  if (metafile != nullptr) {
    ENHMETAHEADER h{};
    if (GetEnhMetaFileHeader(metafile, sizeof h, &h) != 0) {
      // rclBounds is inclusive on both sides.
      FWidth = h.rclBounds.right - h.rclBounds.left + 1;
      // Bounds from 0 to 99 give a size of 100.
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
  // Unlike the icon's SetHandle, the metafile's takes ownership, so the copy has to be made here.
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
  // Destroys the previous graphic. If that was a bitmap still loading, its destructor marks the
  // load, which then stops.
  FGraphic = std::move(graphic);
  if (FGraphic) {
    // Replaces any handlers the graphic had. They capture this picture's address, so the graphic
    // must not go on raising events after the picture is gone; owning it ensures that.
    FGraphic->OnChange = TNotifyEvent([this](TObject*) { Changed(); });
    FGraphic->OnProgress = TProgressEvent([this](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw,
                                                 const TRect& r, const std::string& msg) {
      // Through a copy: the handler may free this picture, and its event with it.
      const TProgressEvent handler = OnProgress;
      handler(sender, stage, percent, redraw, r, msg);
    });
  }
  Changed();
}

void TPicture::SetGraphic(const TGraphic* graphic) {
  // The graphic already held needs no copy. Null is let through, so emptying a picture that is
  // already empty still reports a change.
  if (graphic == FGraphic.get() && graphic != nullptr) return;
  Take(graphic != nullptr ? graphic->Clone() : nullptr);
}

template <class T>
T* TPicture::ForceType() {
  // A graphic of another class is destroyed here, image included: asking for Icon() while a bitmap
  // is held loses the bitmap and raises OnChange. The pointer returned belongs to the picture and
  // is valid until the graphic is replaced.
  if (auto* g = dynamic_cast<T*>(FGraphic.get())) return g;
  Take(std::make_unique<T>());
  return static_cast<T*>(FGraphic.get());
}

TBitmap* TPicture::Bitmap() { return ForceType<TBitmap>(); }
TIcon* TPicture::Icon() { return ForceType<TIcon>(); }
TMetafile* TPicture::Metafile() { return ForceType<TMetafile>(); }

void TPicture::Assign(const TPersistent* source) {
  // Null is tested first, since both casts below would give null for it and it would end up in the
  // base class.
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
  // The classes must match exactly. A picture that is empty or holds another kind of graphic falls
  // through to the base class.
  if (auto* graphic = dynamic_cast<TGraphic*>(dest);
      graphic != nullptr && FGraphic && &graphic->ClassType() == &FGraphic->ClassType()) {
    graphic->Assign(FGraphic.get());
    return;
  }
  TPersistent::AssignTo(dest);
}

}  // namespace qmx
