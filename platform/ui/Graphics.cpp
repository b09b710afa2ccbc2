/*
 * Wraps Windows fonts, brushes and pens in objects that build their GDI handle on first request,
 * and a canvas that keeps one of each selected into a device context. A setter stores the new
 * value and Reset drops the cached handle and fires OnChange; the canvas listens to that event and
 * selects again, which makes Handle() build the replacement. The canvas remembers what the device
 * context held at first and puts it back before letting go, so GDI objects are deleted only once
 * nothing has them selected. Color helpers translate between color values, their names and RGB.
 */
#include "Graphics.h"

#include <cstring>
#include <utility>
#include <vector>

#include "ScopeGuard.h"

namespace qmx {

namespace {

// Falls back to 96 when the device reports nothing usable, because TFont divides by this value to
// turn a height into points.
int ScreenLogPixels() {
  HDC dc = GetDC(nullptr);
  int ppi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return ppi > 0 ? ppi : 96;
}

const std::vector<std::pair<const char*, TColor>>& ColorIdents() {
  static const std::vector<std::pair<const char*, TColor>> idents{
      {"clBlack", clBlack},         {"clMaroon", clMaroon},         {"clGreen", clGreen},
      {"clNavy", clNavy},           {"clGray", clGray},             {"clSilver", clSilver},
      {"clRed", clRed},             {"clLime", clLime},             {"clBlue", clBlue},
      {"clYellow", clYellow},       {"clWhite", clWhite},           {"clNone", clNone},
      {"clScrollBar", clScrollBar}, {"clBackground", clBackground}, {"clWindow", clWindow},
      {"clWindowText", clWindowText}, {"clBtnFace", clBtnFace},     {"clBtnShadow", clBtnShadow},
      {"clBtnText", clBtnText},     {"clBtnHighlight", clBtnHighlight}, {"clGrayText", clGrayText},
      {"clHighlight", clHighlight}};
  return idents;
}

}  // namespace

// A negative value stands for a system color whose index is in the low byte: 0x8000000F is
// negative as a signed number and gives GetSysColor(15). Other values pass through as RGB.
COLORREF ColorToRGB(TColor color) {
  if (color < 0) return GetSysColor(color & 0xFF);
  return static_cast<COLORREF>(color);
}

// Needs an exact match of the value; when there is none, it returns false and leaves ident
// untouched.
bool ColorToIdent(TColor color, std::string& ident) {
  for (const auto& [name, value] : ColorIdents())
    if (value == color) {
      ident = name;
      return true;
    }
  return false;
}

bool IdentToColor(const std::string& ident, TColor& color) {
  for (const auto& [name, value] : ColorIdents())
    if (SameText(name, ident)) {
      color = value;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------------------------

const TClassInfo& TGraphicsObject::StaticClassInfo() {
  static const TClassInfo info{"TGraphicsObject", &TPersistent::StaticClassInfo()};
  return info;
}

void TGraphicsObject::Changed() { OnChange(this); }

// ---------------------------------------------------------------------------------------------

const TClassInfo& TFont::StaticClassInfo() {
  // Built once, on the first call. Asking the parent through its own function makes sure that its
  // class info exists before this one points to it.
  static const TClassInfo info = [] {
    TClassInfo i{"TFont", &TGraphicsObject::StaticClassInfo()};
    i.Props.push_back(props::Integer<TFont>("Charset", &TFont::Charset, &TFont::SetCharset, std::nullopt));
    i.Props.push_back(props::Integer<TFont>("Color", &TFont::Color, &TFont::SetColor, std::nullopt));
    i.Props.push_back(props::Integer<TFont>("Height", &TFont::Height, &TFont::SetHeight, std::nullopt));
    i.Props.push_back(props::String<TFont>("Name", &TFont::Name, &TFont::SetName));
    i.Props.push_back(props::Enum<TFont>("Pitch", {"fpDefault", "fpVariable", "fpFixed"}, &TFont::Pitch,
                                         &TFont::SetPitch, fpDefault));
    i.Props.push_back(props::Set<TFont>("Style", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"},
                                        &TFont::Style, &TFont::SetStyle, std::nullopt));
    return i;
  }();
  return info;
}

// The platform's default font: MS Sans Serif at 8 points on the screen's resolution.
TFont::TFont() : FName("MS Sans Serif"), FPixelsPerInch(ScreenLogPixels()) {
  // The negative sign asks Windows for a character height rather than a cell height. At 96 pixels
  // per inch, 8 * 96 / 72 is 10.67, rounded to 11, so the height is -11.
  FHeight = -MulDiv(8, FPixelsPerInch, 72);
}

TFont::~TFont() {
  if (FHandle != nullptr) DeleteObject(FHandle);
}

// The font object goes only after the change has been announced: a canvas that has it selected
// selects the new one first, and Windows refuses to delete an object that a device context
// still holds (it would stay behind, one lost object per change).
void TFont::Reset() {
  HFONT old = FHandle;
  // Cleared before the announcement, so that a listener calling Handle() gets a font built from
  // the new values and not the old one.
  FHandle = nullptr;
  Finally drop{[old] {
    if (old != nullptr) DeleteObject(old);
  }};
  Changed();
}

void TFont::SetName(const std::string& name) {
  // An empty name is ignored and the font keeps the one it has.
  if (name.empty() || name == FName) return;
  FName = name;
  Reset();
}

void TFont::SetHeight(int height) {
  if (height == FHeight) return;
  FHeight = height;
  Reset();
}

// Inverse of SetSize, with rounding: at 96 pixels per inch a height of -13 gives 9.75, so 10
// points, and 10 points give -13 again. A positive height reads as a negative size.
int TFont::Size() const { return -MulDiv(FHeight, 72, FPixelsPerInch); }
void TFont::SetSize(int points) { SetHeight(-MulDiv(points, FPixelsPerInch, 72)); }

void TFont::SetStyle(TFontStyles style) {
  if (style == FStyle) return;
  FStyle = style;
  Reset();
}

void TFont::SetColor(TColor color) {
  if (color == FColor) return;
  // Color is not part of the GDI font, so the handle stays; the announcement alone makes the
  // canvas set its text color again.
  FColor = color;
  Changed();
}

void TFont::SetCharset(TFontCharset charset) {
  if (charset == FCharset) return;
  FCharset = charset;
  Reset();
}

void TFont::SetPitch(TFontPitch pitch) {
  if (pitch == FPitch) return;
  FPitch = pitch;
  Reset();
}

// The font keeps ownership of the handle, which is valid only until the next change that calls
// Reset. If creation fails, the handle stays null and the next call tries again.
HFONT TFont::Handle() {
  if (FHandle == nullptr) {
    LOGFONTA lf{};
    lf.lfHeight = FHeight;
    lf.lfWeight = (FStyle & FontStyle(fsBold)) ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = (FStyle & FontStyle(fsItalic)) ? 1 : 0;
    lf.lfUnderline = (FStyle & FontStyle(fsUnderline)) ? 1 : 0;
    lf.lfStrikeOut = (FStyle & FontStyle(fsStrikeOut)) ? 1 : 0;
    lf.lfCharSet = FCharset;
    lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = DEFAULT_QUALITY;
    lf.lfPitchAndFamily = FPitch == fpVariable ? VARIABLE_PITCH : FPitch == fpFixed ? FIXED_PITCH : DEFAULT_PITCH;
    // Copies at most 31 characters; the zeroed structure supplies the terminator when a longer
    // name is cut.
    strncpy(lf.lfFaceName, FName.c_str(), LF_FACESIZE - 1);
    FHandle = CreateFontIndirectA(&lf);
  }
  return FHandle;
}

// Copies the attributes of the given font and does not keep the handle, so the caller still owns
// it. A null or unreadable handle changes nothing, and Color is left alone because a GDI font has
// none.
void TFont::SetHandle(HFONT font) {
  LOGFONTA lf{};
  if (font == nullptr || GetObjectA(font, sizeof lf, &lf) == 0) return;
  FName = lf.lfFaceName;
  FHeight = lf.lfHeight;
  FStyle = 0;
  // Weight is reduced to bold or not: 600 reads as normal, while 900 reads as bold and is built
  // again as 700.
  if (lf.lfWeight >= FW_BOLD) FStyle |= FontStyle(fsBold);
  if (lf.lfItalic) FStyle |= FontStyle(fsItalic);
  if (lf.lfUnderline) FStyle |= FontStyle(fsUnderline);
  if (lf.lfStrikeOut) FStyle |= FontStyle(fsStrikeOut);
  FCharset = lf.lfCharSet;
  // The low two bits hold the pitch; the family in the upper bits is dropped.
  FPitch = (lf.lfPitchAndFamily & 3) == VARIABLE_PITCH ? fpVariable
           : (lf.lfPitchAndFamily & 3) == FIXED_PITCH  ? fpFixed
                                                        : fpDefault;
  Reset();
}

bool TFont::SameAs(const TFont& o) const {
  return FName == o.FName && FHeight == o.FHeight && FStyle == o.FStyle && FColor == o.FColor &&
         FCharset == o.FCharset && FPitch == o.FPitch;
}

void TFont::Assign(const TPersistent* source) {
  if (auto* f = dynamic_cast<const TFont*>(source)) {
    // Equal fonts, including the font itself, keep their handle and fire no event. FPixelsPerInch
    // is not copied, so Size() goes on using this object's own resolution.
    if (SameAs(*f)) return;
    FName = f->FName;
    FHeight = f->FHeight;
    FStyle = f->FStyle;
    FColor = f->FColor;
    FCharset = f->FCharset;
    FPitch = f->FPitch;
    Reset();
    return;
  }
  TGraphicsObject::Assign(source);
}

// ---------------------------------------------------------------------------------------------

const TClassInfo& TBrush::StaticClassInfo() {
  static const TClassInfo info{"TBrush", &TGraphicsObject::StaticClassInfo()};
  return info;
}

TBrush::~TBrush() {
  if (FHandle != nullptr) DeleteObject(FHandle);
}

// As for the font: the old brush object goes after a canvas has selected the new one.
void TBrush::Reset() {
  HBRUSH old = FHandle;
  FHandle = nullptr;
  Finally drop{[old] {
    if (old != nullptr) DeleteObject(old);
  }};
  Changed();
}

void TBrush::SetColor(TColor color) {
  if (color == FColor) return;
  FColor = color;
  // Setting a different color on a clear brush makes it solid, since a clear one would not show
  // it. Setting the color it already has returns earlier and leaves it clear.
  if (FStyle == bsClear) FStyle = bsSolid;
  Reset();
}

void TBrush::SetStyle(TBrushStyle style) {
  if (style == FStyle) return;
  FStyle = style;
  Reset();
}

HBRUSH TBrush::Handle() {
  if (FHandle == nullptr) {
    // Indexed by TBrushStyle, so the entries must follow the order of that enum. The first two are
    // placeholders for styles without a hatch.
    static const int hatch[] = {0, 0, HS_HORIZONTAL, HS_VERTICAL, HS_FDIAGONAL, HS_BDIAGONAL, HS_CROSS, HS_DIAGCROSS};
    LOGBRUSH lb{};
    // A system color is resolved here and stays fixed in the handle until the next Reset.
    lb.lbColor = ColorToRGB(FColor);
    lb.lbStyle = FStyle == bsSolid ? BS_SOLID : FStyle == bsClear ? BS_HOLLOW : BS_HATCHED;
    lb.lbHatch = static_cast<ULONG_PTR>(hatch[FStyle]);
    FHandle = CreateBrushIndirect(&lb);
  }
  return FHandle;
}

void TBrush::Assign(const TPersistent* source) {
  if (auto* b = dynamic_cast<const TBrush*>(source)) {
    FColor = b->FColor;
    FStyle = b->FStyle;
    Reset();
    return;
  }
  TGraphicsObject::Assign(source);
}

// ---------------------------------------------------------------------------------------------

const TClassInfo& TPen::StaticClassInfo() {
  static const TClassInfo info{"TPen", &TGraphicsObject::StaticClassInfo()};
  return info;
}

TPen::~TPen() {
  if (FHandle != nullptr) DeleteObject(FHandle);
}

// As for the font: the old pen object goes after a canvas has selected the new one.
void TPen::Reset() {
  HPEN old = FHandle;
  FHandle = nullptr;
  Finally drop{[old] {
    if (old != nullptr) DeleteObject(old);
  }};
  Changed();
}

void TPen::SetColor(TColor color) {
  if (color == FColor) return;
  FColor = color;
  Reset();
}

void TPen::SetStyle(TPenStyle style) {
  if (style == FStyle) return;
  FStyle = style;
  Reset();
}

void TPen::SetWidth(int width) {
  // Width 0 is accepted and GDI draws it one pixel wide; negative widths are ignored.
  if (width == FWidth || width < 0) return;
  FWidth = width;
  Reset();
}

HPEN TPen::Handle() {
  if (FHandle == nullptr) {
    // Indexed by TPenStyle, so the order must match that enum. With a width above 1, CreatePen
    // draws the dashed and dotted styles as solid lines.
    static const int styles[] = {PS_SOLID, PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT, PS_NULL, PS_INSIDEFRAME};
    FHandle = CreatePen(styles[FStyle], FWidth, ColorToRGB(FColor));
  }
  return FHandle;
}

void TPen::Assign(const TPersistent* source) {
  if (auto* p = dynamic_cast<const TPen*>(source)) {
    FColor = p->FColor;
    FStyle = p->FStyle;
    FWidth = p->FWidth;
    Reset();
    return;
  }
  TGraphicsObject::Assign(source);
}

// ---------------------------------------------------------------------------------------------

const TClassInfo& TCanvas::StaticClassInfo() {
  static const TClassInfo info{"TCanvas", &TPersistent::StaticClassInfo()};
  return info;
}

TCanvas::TCanvas() {
  // The handlers capture this, so the canvas has to stay at its address while they are installed.
  // Until a device context is set they do nothing, and the tools can be changed freely beforehand.
  FFont.OnChange = TNotifyEvent([this](TObject*) { SelectFont(); });
  FBrush.OnChange = TNotifyEvent([this](TObject*) { SelectBrush(); });
  FPen.OnChange = TNotifyEvent([this](TObject*) { SelectPen(); });
}

// Has to run before the members are destroyed, as their destructors delete the GDI objects that
// are still selected.
TCanvas::~TCanvas() { Deselect(); }

// Borrows the device context and never releases it. Pass null while the context is still valid, so
// that its former objects can be put back.
void TCanvas::SetHandle(HDC dc) {
  if (dc == FHandle) return;
  Deselect();
  FHandle = dc;
  if (FHandle != nullptr) {
    SelectFont();
    SelectBrush();
    SelectPen();
  }
}

// Puts back the font, brush and pen only; text color, background color and background mode stay as
// last set.
void TCanvas::Deselect() {
  if (FHandle == nullptr) return;
  if (FOldFont) SelectObject(FHandle, FOldFont);
  if (FOldBrush) SelectObject(FHandle, FOldBrush);
  if (FOldPen) SelectObject(FHandle, FOldPen);
  FOldFont = FOldBrush = FOldPen = nullptr;
  FHandle = nullptr;
}

void TCanvas::SelectFont() {
  if (FHandle == nullptr) return;
  HGDIOBJ old = SelectObject(FHandle, FFont.Handle());
  // Only the first selection returns the context's own font. If it held S and the canvas selects
  // A, then B, the second call returns A; saving that would make Deselect restore a deleted font
  // instead of S.
  if (FOldFont == nullptr) FOldFont = old;
  SetTextColor(FHandle, ColorToRGB(FFont.Color()));
}

void TCanvas::SelectBrush() {
  if (FHandle == nullptr) return;
  HGDIOBJ old = SelectObject(FHandle, FBrush.Handle());
  if (FOldBrush == nullptr) FOldBrush = old;
  SetBkColor(FHandle, ColorToRGB(FBrush.Color()));
  // With a solid brush, text is drawn on a background of the brush color; with a clear or hatched
  // one, what lies beneath shows through.
  SetBkMode(FHandle, FBrush.Style() == bsSolid ? OPAQUE : TRANSPARENT);
}

void TCanvas::SelectPen() {
  if (FHandle == nullptr) return;
  HGDIOBJ old = SelectObject(FHandle, FPen.Handle());
  if (FOldPen == nullptr) FOldPen = old;
}

void TCanvas::FillRect(const TRect& rect) {
  RECT r = rect.ToRECT();
  ::FillRect(FHandle, &r, FBrush.Handle());
}

// Outlines with the selected pen and fills with the selected brush, unlike FillRect and FrameRect,
// which use the brush alone.
void TCanvas::Rectangle(int left, int top, int right, int bottom) {
  ::Rectangle(FHandle, left, top, right, bottom);
}

void TCanvas::FrameRect(const TRect& rect) {
  RECT r = rect.ToRECT();
  ::FrameRect(FHandle, &r, FBrush.Handle());
}

// Drawn by XOR, so a second call with the same rectangle removes it.
void TCanvas::DrawFocusRect(const TRect& rect) {
  RECT r = rect.ToRECT();
  ::DrawFocusRect(FHandle, &r);
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  ::TextOutA(FHandle, x, y, text.data(), static_cast<int>(text.size()));
}

// Measures a single line in the selected font; line breaks do not start a new one. The result is
// zero by zero if the call fails, as it does without a device context.
TSize TCanvas::TextExtent(const std::string& text) {
  SIZE s{};
  GetTextExtentPoint32A(FHandle, text.data(), static_cast<int>(text.size()), &s);
  return s;
}

}  // namespace qmx
