// The dialog placement unit: puts a form in the middle of a rectangle, or of the form's owner,
// and keeps it on the screen. PlacementRect is the one rectangle that the next placed dialog is
// centred over; every placement empties it again.
#pragma once

#include "Forms.h"
#include "Types.h"

namespace qmx {

// Screen coordinates. Empty (a Bottom of 0) when the unit starts and after every PlaceForm.
extern TRect PlacementRect;

// Centres Form over Rect, or over the form's owner when Rect's Bottom is 0, then moves it back
// onto the screen (right and bottom edges first, then left and top) and empties PlacementRect.
// Form.Position becomes poDesigned, so that showing the form does not move it again.
void PlaceForm(const TRect& Rect, TCustomForm* Form);
// PlaceForm over PlacementRect.
void PlaceDialog(TCustomForm* Form);
// Empties PlacementRect.
void ClearPlacement();

}  // namespace qmx
