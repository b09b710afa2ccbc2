// Colours, fonts, brushes, pens and the canvas that draws with them on a device context.
#pragma once

#include "Win.h"

#include <cstdint>
#include <string>

#include "Classes.h"
#include "Types.h"

namespace qmx {

// A colour: an RGB value (0x00BBGGRR), or a system colour (clSystemColor | COLOR_* index).
using TColor = int32_t;
constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000u);
constexpr TColor clScrollBar = clSystemColor | COLOR_SCROLLBAR;
constexpr TColor clBackground = clSystemColor | COLOR_BACKGROUND;
constexpr TColor clWindow = clSystemColor | COLOR_WINDOW;
constexpr TColor clWindowText = clSystemColor | COLOR_WINDOWTEXT;
constexpr TColor clBtnFace = clSystemColor | COLOR_BTNFACE;
constexpr TColor clBtnShadow = clSystemColor | COLOR_BTNSHADOW;
constexpr TColor clBtnText = clSystemColor | COLOR_BTNTEXT;
constexpr TColor clBtnHighlight = clSystemColor | COLOR_BTNHIGHLIGHT;
constexpr TColor clGrayText = clSystemColor | COLOR_GRAYTEXT;
constexpr TColor clHighlight = clSystemColor | COLOR_HIGHLIGHT;
constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x800000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;

// The RGB value of a colour (system colours as currently set).
COLORREF ColorToRGB(TColor color);
// Identifier names of colours and charsets, for form definitions ("clWindowText", "DEFAULT_CHARSET").
bool ColorToIdent(TColor color, std::string& ident);
bool IdentToColor(const std::string& ident, TColor& color);

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = uint8_t;  // bit n for TFontStyle n
constexpr TFontStyles FontStyle(TFontStyle s) { return static_cast<TFontStyles>(1u << s); }
enum TFontPitch { fpDefault, fpVariable, fpFixed };
using TFontCharset = uint8_t;

class TGraphicsObject : public TPersistent {
  QMX_DECLARE_CLASS()
public:
  TNotifyEvent OnChange;

protected:
  void Changed();
};

// A logical font. Its height is in pixels (negative: character height without internal
// leading); Size is the same in points at PixelsPerInch.
class TFont : public TGraphicsObject {
  QMX_DECLARE_CLASS()
public:
  TFont();
  ~TFont() override;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& name);
  int Height() const { return FHeight; }
  void SetHeight(int height);
  int Size() const;
  void SetSize(int points);
  TFontStyles Style() const { return FStyle; }
  void SetStyle(TFontStyles style);
  TColor Color() const { return FColor; }
  void SetColor(TColor color);
  TFontCharset Charset() const { return FCharset; }
  void SetCharset(TFontCharset charset);
  TFontPitch Pitch() const { return FPitch; }
  void SetPitch(TFontPitch pitch);
  int PixelsPerInch() const { return FPixelsPerInch; }
  void SetPixelsPerInch(int ppi) { FPixelsPerInch = ppi; }

  // The font object made from the current attributes; owned by this TFont.
  HFONT Handle();
  // Takes the attributes of an existing font object (which stays the caller's).
  void SetHandle(HFONT font);

  void Assign(const TPersistent* source) override;
  bool SameAs(const TFont& other) const;

private:
  // Drops the object made from the old attributes once the change has been announced.
  void Reset();
  std::string FName;
  int FHeight;
  TFontStyles FStyle = 0;
  TColor FColor = clWindowText;
  TFontCharset FCharset = DEFAULT_CHARSET;
  TFontPitch FPitch = fpDefault;
  int FPixelsPerInch;
  HFONT FHandle = nullptr;
};

enum TBrushStyle { bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross };

class TBrush : public TGraphicsObject {
  QMX_DECLARE_CLASS()
public:
  ~TBrush() override;
  TColor Color() const { return FColor; }
  void SetColor(TColor color);
  TBrushStyle Style() const { return FStyle; }
  void SetStyle(TBrushStyle style);
  HBRUSH Handle();
  void Assign(const TPersistent* source) override;

private:
  // Drops the object made from the old attributes once the change has been announced.
  void Reset();
  TColor FColor = clWhite;
  TBrushStyle FStyle = bsSolid;
  HBRUSH FHandle = nullptr;
};

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };

class TPen : public TGraphicsObject {
  QMX_DECLARE_CLASS()
public:
  ~TPen() override;
  TColor Color() const { return FColor; }
  void SetColor(TColor color);
  TPenStyle Style() const { return FStyle; }
  void SetStyle(TPenStyle style);
  int Width() const { return FWidth; }
  void SetWidth(int width);
  HPEN Handle();
  void Assign(const TPersistent* source) override;

private:
  // Drops the object made from the old attributes once the change has been announced.
  void Reset();
  TColor FColor = clBlack;
  TPenStyle FStyle = psSolid;
  int FWidth = 1;
  HPEN FHandle = nullptr;
};

class TGraphic;  // the picture classes live beside this unit

// Draws on a device context that someone else owns (a paint DC, the screen's DC). While it has a
// handle, its font, brush and pen are selected into it; setting the handle to 0 puts the DC's
// own objects back.
class TCanvas : public TPersistent {
  QMX_DECLARE_CLASS()
public:
  TCanvas();
  ~TCanvas() override;

  HDC Handle() const { return FHandle; }
  void SetHandle(HDC dc);
  bool HandleAllocated() const { return FHandle != nullptr; }

  TFont* Font() { return &FFont; }
  TBrush* Brush() { return &FBrush; }
  TPen* Pen() { return &FPen; }
  void SetFont(const TFont* font) { FFont.Assign(font); }

  void FillRect(const TRect& rect);
  void Rectangle(int left, int top, int right, int bottom);
  void Rectangle(const TRect& rect) { Rectangle(rect.Left, rect.Top, rect.Right, rect.Bottom); }
  void FrameRect(const TRect& rect);
  void DrawFocusRect(const TRect& rect);
  void TextOut(int x, int y, const std::string& text);
  TSize TextExtent(const std::string& text);
  int TextWidth(const std::string& text) { return TextExtent(text).cx; }
  int TextHeight(const std::string& text) { return TextExtent(text).cy; }
  // Draws graphic stretched into rect; defined with the picture classes.
  void StretchDraw(const TRect& rect, TGraphic* graphic);
  void Draw(int x, int y, TGraphic* graphic);

private:
  void SelectFont();
  void SelectBrush();
  void SelectPen();
  void Deselect();

  HDC FHandle = nullptr;
  TFont FFont;
  TBrush FBrush;
  TPen FPen;
  HGDIOBJ FOldFont = nullptr;
  HGDIOBJ FOldBrush = nullptr;
  HGDIOBJ FOldPen = nullptr;
};

}  // namespace qmx
