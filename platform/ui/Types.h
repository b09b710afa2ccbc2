// Points and rectangles of the platform layer, laid out like the Win32 POINT and RECT.
#pragma once

#include "Win.h"

namespace qmx {

struct TPoint {
  LONG X = 0;
  LONG Y = 0;
};

using TSize = SIZE;

struct TRect {
  LONG Left = 0;
  LONG Top = 0;
  LONG Right = 0;
  LONG Bottom = 0;

  LONG Width() const { return Right - Left; }
  LONG Height() const { return Bottom - Top; }
  RECT ToRECT() const { return RECT{Left, Top, Right, Bottom}; }
  static TRect FromRECT(const RECT& r) { return TRect{r.left, r.top, r.right, r.bottom}; }
  bool operator==(const TRect&) const = default;
};

inline TRect Rect(LONG left, LONG top, LONG right, LONG bottom) { return TRect{left, top, right, bottom}; }
inline TRect Bounds(LONG left, LONG top, LONG width, LONG height) {
  return TRect{left, top, left + width, top + height};
}
inline TPoint Point(LONG x, LONG y) { return TPoint{x, y}; }

}  // namespace qmx
