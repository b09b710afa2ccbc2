// TKX_Image: a picture control without a window of its own. It draws the graphic of its picture
// onto its parent's surface, at the graphic's own size in the top left corner, centred, or
// stretched to the control; it can size itself to the picture, hand its Transparent setting to
// the graphic, redraw while the graphic is still loading, and ask its form to realise the
// graphic's palette.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Controls.h"
#include "Pictures.h"

namespace qmx {

class TKX_CustomImage : public TGraphicControl {
  QMX_DECLARE_CLASS()
 public:
  explicit TKX_CustomImage(TComponent* owner);
  ~TKX_CustomImage() override;

  TPicture* Picture() const { return FPicture.get(); }
  // Copies value into the owned picture.
  void SetPicture(TPicture* value);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool value);
  bool Center() const { return FCenter; }
  void SetCenter(bool value);
  bool IncrementalDisplay() const { return FIncrementalDisplay; }
  void SetIncrementalDisplay(bool value) { FIncrementalDisplay = value; }
  bool Stretch() const { return FStretch; }
  void SetStretch(bool value);
  bool Transparent() const { return FTransparent; }
  void SetTransparent(bool value);

  // The palette of the picture's graphic, or 0 when the picture holds none.
  HPALETTE GetPalette() override;
  // Where the picture is drawn, in the control's coordinates.
  TRect DestRect() const;

  TProgressEvent OnProgress;

 protected:
  void Paint() override;
  // Asks the form to realise the graphic's palette; true when it has asked.
  bool RequestPaletteRealization();
  void PictureChanged(TObject* sender);
  virtual void PictureProgress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow,
                               const TRect& r, const std::string& msg);

 private:
  // Paints the control straight onto its parent's window, outside a paint message.
  void PaintNow();

  std::unique_ptr<TPicture> FPicture;
  bool FAutoSize = false;
  bool FStretch = false;
  bool FCenter = false;
  bool FIncrementalDisplay = false;
  bool FTransparent = false;
  bool FDrawing = false;
};

class TKX_Image : public TKX_CustomImage {
  QMX_DECLARE_CLASS()
 public:
  using TKX_CustomImage::TKX_CustomImage;
};

}  // namespace qmx
