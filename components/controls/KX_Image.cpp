/*
 * Shows a picture in a control without a window of its own and keeps the control's size, opacity
 * and palette in step with it. Property setters and the picture's change notice meet in
 * PictureChanged, which settles the bounds and the opaque style; Paint then draws into the
 * rectangle that DestRect works out. Progress notices take PictureProgress instead, which can draw
 * at once through PaintNow. FDrawing is set while Paint draws, so that a change raised by the
 * drawing does not invalidate the control again.
 */
#include "KX_Image.h"

#include "Forms.h"
#include "ScopeGuard.h"

namespace qmx {

namespace {

// The comma operator runs RegisterClass and then yields true, so initialising this constant
// registers the class.
const bool registered = (RegisterClass(TKX_Image::StaticClassInfo()), true);

}  // namespace

const TClassInfo& TKX_CustomImage::StaticClassInfo() {
  static const TClassInfo info{"TKX_CustomImage", &TGraphicControl::StaticClassInfo()};
  return info;
}

const TClassInfo& TKX_Image::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TKX_Image", &TKX_CustomImage::StaticClassInfo()};
    using I = TKX_CustomImage;
    i.Create = [](TComponent* owner) -> TComponent* { return new TKX_Image(owner); };
    i.Props.push_back(props::Boolean<I>("AutoSize", &I::AutoSize, &I::SetAutoSize, false));
    i.Props.push_back(props::Boolean<I>("Center", &I::Center, &I::SetCenter, false));
    i.Props.push_back(
        props::Boolean<I>("IncrementalDisplay", &I::IncrementalDisplay, &I::SetIncrementalDisplay, false));
    i.Props.push_back(
        props::Boolean<TControl>("ParentShowHint", &TControl::ParentShowHint, &TControl::SetParentShowHint, true));
    i.Props.push_back(props::Object<I>(
        "Picture", [](I& image) -> TPersistent* { return image.Picture(); },
        [](I& image, TPersistent* source) { image.Picture()->Assign(source); }));
    i.Props.push_back(props::Boolean<I>("Stretch", &I::Stretch, &I::SetStretch, false));
    i.Props.push_back(props::Boolean<I>("Transparent", &I::Transparent, &I::SetTransparent, false));
    i.Props.push_back(props::Event<I>("OnProgress", &I::OnProgress));
    return i;
  }();
  return info;
}

// A new image is 105 x 105 with an empty picture, and not opaque: its parent paints behind it.
TKX_CustomImage::TKX_CustomImage(TComponent* owner) : TGraphicControl(owner) {
  SetControlStyle(ControlStyle() | csReplicatable);
  FPicture = std::make_unique<TPicture>();
  FPicture->OnChange = TNotifyEvent([this](TObject* sender) { PictureChanged(sender); });
  // Virtual call: a derived class's PictureProgress receives the progress.
  FPicture->OnProgress =
      TProgressEvent([this](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r,
                            const std::string& msg) { PictureProgress(sender, stage, percent, redraw, r, msg); });
  SetHeight(105);
  SetWidth(105);
}

// The picture goes while the control's other members still exist, because its handlers call back
// into this object.
TKX_CustomImage::~TKX_CustomImage() { FPicture.reset(); }

// Assigns into the picture the control already owns, so the handlers set in the constructor stay
// on the same object and value remains the caller's.
void TKX_CustomImage::SetPicture(TPicture* value) { FPicture->Assign(value); }

// Every write re-runs the size and opacity decision, even one that does not change the value.
void TKX_CustomImage::SetAutoSize(bool value) {
  FAutoSize = value;
  PictureChanged(this);
}

void TKX_CustomImage::SetCenter(bool value) {
  if (value == FCenter) return;
  FCenter = value;
  PictureChanged(this);
}

void TKX_CustomImage::SetStretch(bool value) {
  if (value == FStretch) return;
  FStretch = value;
  PictureChanged(this);
}

void TKX_CustomImage::SetTransparent(bool value) {
  if (value == FTransparent) return;
  FTransparent = value;
  PictureChanged(this);
}

HPALETTE TKX_CustomImage::GetPalette() {
  TGraphic* g = FPicture->Graphic();
  return g != nullptr ? g->Palette() : nullptr;
}

// Stretch wins over Center. Centring divides with truncation toward zero, so a picture wider
// than the control starts left of it.
TRect TKX_CustomImage::DestRect() const {
  const int w = FPicture->Width();
  const int h = FPicture->Height();
  if (FStretch) return Rect(0, 0, Width(), Height());
  // A 200-wide picture in a 105-wide control starts at (105 - 200) / 2 = -47.
  if (FCenter) return Bounds((Width() - w) / 2, (Height() - h) / 2, w, h);
  return Rect(0, 0, w, h);
}

void TKX_CustomImage::Paint() {
  if (HasState(csDesigning)) {
    Canvas()->Pen()->SetStyle(psDash);
    Canvas()->Brush()->SetStyle(bsClear);
    Canvas()->Rectangle(0, 0, Width(), Height());
  }
  // The earlier value is restored rather than false, so a nested Paint leaves the outer one marked
  // as drawing.
  const bool saved = FDrawing;
  FDrawing = true;
  Finally restore{[&] { FDrawing = saved; }};
  Canvas()->StretchDraw(DestRect(), FPicture->Graphic());
}

void TKX_CustomImage::PaintNow() {
  if (Canvas()->HandleAllocated() || Parent() == nullptr || !Parent()->HandleAllocated() || !Visible()) {
    Paint();
    return;
  }
  HWND wnd = Parent()->Handle();
  HDC dc = GetDC(wnd);
  Finally release{[&] { ReleaseDC(wnd, dc); }};
  // Paint counts from the control's own corner, so the origin moves there first; the clip, given
  // in the shifted coordinates, keeps a larger picture from spilling over the parent.
  SetViewportOrgEx(dc, Left(), Top(), nullptr);
  IntersectClipRect(dc, 0, 0, Width(), Height());
  Canvas()->SetHandle(dc);
  // Declared after release and so run before it: the canvas lets go of dc before ReleaseDC hands
  // it back.
  Finally done{[&] { Canvas()->SetHandle(nullptr); }};
  Paint();
}

bool TKX_CustomImage::RequestPaletteRealization() {
  TGraphic* g = FPicture->Graphic();
  if (!Visible() || HasState(csLoading) || g == nullptr || !g->PaletteModified()) return false;
  if (g->Palette() == nullptr) {
    g->SetPaletteModified(false);
    return false;
  }
  TCustomForm* form = GetParentForm(this);
  // The modified flag stays set here, so a later call can still ask once the form is active.
  if (form == nullptr || !form->Active() || !form->HandleAllocated()) return false;
  // While drawing, the form realises the palette at once; otherwise after the current message.
  if (FDrawing)
    form->Perform(WM_QUERYNEWPALETTE, 0, 0);
  else
    PostMessageA(form->Handle(), WM_QUERYNEWPALETTE, 0, 0);
  g->SetPaletteModified(false);
  return true;
}

void TKX_CustomImage::PictureChanged(TObject*) {
  // An empty picture has no size to adopt, so the control keeps its bounds.
  if (FAutoSize && FPicture->Width() > 0 && FPicture->Height() > 0)
    SetBounds(Left(), Top(), FPicture->Width(), FPicture->Height());
  if (TGraphic* g = FPicture->Graphic()) {
    // Metafiles and icons keep their own transparency.
    if (dynamic_cast<TMetafile*>(g) == nullptr && dynamic_cast<TIcon*>(g) == nullptr) g->SetTransparent(FTransparent);
    // Opaque means the picture covers the whole control: unstretched, 200 x 50 in 105 x 105 does
    // not, as 50 is less than 105.
    const bool opaque = !g->Transparent() && (FStretch || (g->Width() >= Width() && g->Height() >= Height()));
    SetControlStyle(opaque ? (ControlStyle() | csOpaque) : (ControlStyle() & ~static_cast<TControlStyle>(csOpaque)));
    if (RequestPaletteRealization() && FDrawing) Update();
  } else {
    SetControlStyle(ControlStyle() & ~static_cast<TControlStyle>(csOpaque));
  }
  if (!FDrawing) Invalidate();
}

void TKX_CustomImage::PictureProgress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow,
                                      const TRect& r, const std::string& msg) {
  if (FIncrementalDisplay && redrawNow) {
    if (RequestPaletteRealization())
      Update();
    else
      PaintNow();
  }
  // The event is passed on whether or not anything was drawn, and after the drawing.
  OnProgress(sender, stage, percentDone, redrawNow, r, msg);
}

}  // namespace qmx
