// Pictures: the graphic classes (bitmap, icon, metafile) and the picture that holds one of
// them, with the change and loading-progress events that controls showing a picture follow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BitmapFile.h"
#include "Classes.h"
#include "Graphics.h"
#include "Streams.h"
#include "SysUtils.h"
#include "Types.h"

namespace qmx {

enum TProgressStage { psStarting, psRunning, psEnding };

// Reported by a graphic while it loads: Stage, PercentDone, RedrawNow (the part loaded so far
// is worth showing now), R (the part of the graphic that changed) and a message.
using TProgressEvent = TEvent<TObject*, TProgressStage, uint8_t, bool, const TRect&, const std::string&>;

// An image of some kind with its size, transparency and palette. Changes are reported through
// OnChange; loading progress through OnProgress.
class TGraphic : public TPersistent {
  QMX_DECLARE_CLASS()
  friend class TCanvas;
  friend class TPicture;

 public:
  ~TGraphic() override;

  virtual bool Empty() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;

  bool Transparent() const { return FTransparent; }
  virtual void SetTransparent(bool value);

  // The graphic's palette (0 when it has none). PaletteModified is set whenever the palette
  // changes and cleared by whoever has had the palette realised.
  virtual HPALETTE Palette() const { return nullptr; }
  bool PaletteModified() const { return FPaletteModified; }
  void SetPaletteModified(bool value) { FPaletteModified = value; }

  TNotifyEvent OnChange;
  TProgressEvent OnProgress;

 protected:
  // Draws the graphic into rect of the canvas, stretched to it.
  virtual void Draw(TCanvas* canvas, const TRect& rect) = 0;
  // A new graphic of the same class holding a copy of this one's image.
  virtual std::unique_ptr<TGraphic> Clone() const = 0;
  virtual void Changed();
  void Progress(TProgressStage stage, uint8_t percentDone, bool redrawNow, const TRect& r, const std::string& msg);

  bool FTransparent = false;
  bool FPaletteModified = false;
};

// A device-dependent or DIB section bitmap that this object owns, with a canvas on a memory
// device context for drawing onto it. When Transparent, the colour of its bottom-left pixel is
// left out when it is drawn.
class TBitmap : public TGraphic {
  QMX_DECLARE_CLASS()
 public:
  TBitmap();
  ~TBitmap() override;

  bool Empty() const override { return FHandle == nullptr; }
  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }
  // Makes a new 32-bit bitmap of that size (contents black), or none for an empty size.
  void SetSize(int width, int height);

  HBITMAP Handle() const { return FHandle; }
  // Takes ownership of bitmap (which may be 0).
  void SetHandle(HBITMAP bitmap);

  HPALETTE Palette() const override { return FPalette; }
  // Takes ownership of palette; marks the palette modified.
  void SetPalette(HPALETTE palette);

  // Draws onto the bitmap. Call Modified after drawing to report the change.
  TCanvas* Canvas();
  void Modified() { Changed(); }

  // Reads a Windows bitmap file (file header, an info header of 40 bytes or more, colour masks or
  // colour table, uncompressed pixel rows), reporting its pixel rows as they arrive. A file of
  // any other kind, or a malformed one, raises EInvalidGraphic naming the fault (see
  // ReadBitmapFileHeaders). An OnProgress handler that replaces, resizes or frees the bitmap
  // stops the load: the rows still to come have nowhere to go, so EInvalidGraphic is raised
  // and whatever the handler left in the bitmap stays.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);

  void Assign(const TPersistent* source) override;

 protected:
  void Draw(TCanvas* canvas, const TRect& rect) override;
  std::unique_ptr<TGraphic> Clone() const override;

 private:
  void FreeImage();
  HDC MemoryDC();

  HBITMAP FHandle = nullptr;
  HPALETTE FPalette = nullptr;
  int FWidth = 0;
  int FHeight = 0;
  HDC FDC = nullptr;
  HGDIOBJ FOldBitmap = nullptr;
  HGDIOBJ FOldPalette = nullptr;
  std::unique_ptr<TCanvas> FCanvas;
  // The loads running on this bitmap (innermost first), told when the image they fill goes away.
  struct TLoad;
  TLoad* FLoad = nullptr;
};

// An icon. It is transparent: only the icon's own mask decides what it covers.
class TIcon : public TGraphic {
  QMX_DECLARE_CLASS()
 public:
  TIcon();
  ~TIcon() override;

  bool Empty() const override { return FHandle == nullptr; }
  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }

  HICON Handle() const { return FHandle; }
  // Keeps a copy of icon (CopyIcon); the handle given stays the caller's, so that shared system
  // icons (LoadIcon) and the caller's own icons can both be given. 0 empties the icon.
  void SetHandle(HICON icon);

  void Assign(const TPersistent* source) override;

 protected:
  void Draw(TCanvas* canvas, const TRect& rect) override;
  std::unique_ptr<TGraphic> Clone() const override;

 private:
  HICON FHandle = nullptr;
  int FWidth = 0;
  int FHeight = 0;
};

// An enhanced metafile. It is transparent: it draws only what its records draw. Its size is
// that of the metafile's bounds in pixels.
class TMetafile : public TGraphic {
  QMX_DECLARE_CLASS()
 public:
  TMetafile();
  ~TMetafile() override;

  bool Empty() const override { return FHandle == nullptr; }
  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }

  HENHMETAFILE Handle() const { return FHandle; }
  // Takes ownership of metafile (which may be 0).
  void SetHandle(HENHMETAFILE metafile);

  void Assign(const TPersistent* source) override;

 protected:
  void Draw(TCanvas* canvas, const TRect& rect) override;
  std::unique_ptr<TGraphic> Clone() const override;

 private:
  HENHMETAFILE FHandle = nullptr;
  int FWidth = 0;
  int FHeight = 0;
};

// Holds at most one graphic and reports its changes (OnChange) and its loading progress
// (OnProgress, with the graphic as Sender).
class TPicture : public TPersistent {
  QMX_DECLARE_CLASS()
 public:
  TPicture();
  ~TPicture() override;

  TGraphic* Graphic() const { return FGraphic.get(); }
  // Holds a copy of graphic (none for 0).
  void SetGraphic(const TGraphic* graphic);
  // The graphic as a bitmap, icon or metafile; a graphic of another kind is replaced by an
  // empty one of the kind asked for.
  TBitmap* Bitmap();
  TIcon* Icon();
  TMetafile* Metafile();

  int Width() const { return FGraphic ? FGraphic->Width() : 0; }
  int Height() const { return FGraphic ? FGraphic->Height() : 0; }

  // From a picture, a graphic or 0 (which empties the picture).
  void Assign(const TPersistent* source) override;

  TNotifyEvent OnChange;
  TProgressEvent OnProgress;

 protected:
  virtual void Changed();
  void AssignTo(TPersistent* dest) const override;

 private:
  template <class T>
  T* ForceType();
  void Take(std::unique_ptr<TGraphic> graphic);

  std::unique_ptr<TGraphic> FGraphic;
};

}  // namespace qmx
