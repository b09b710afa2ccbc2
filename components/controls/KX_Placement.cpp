#include "KX_Placement.h"

namespace qmx {

TRect PlacementRect{0, 0, 0, 0};

namespace {

TRect ScreenRect() { return Rect(0, 0, Screen->Width(), Screen->Height()); }

// What a form is centred over when no rectangle was given: its owner's bounds, which for a form
// are screen coordinates. An MDI child's bounds lie inside its frame's client area, so for an
// MDI child owner the bounds of that child's own owner count instead. A form without such an
// owner (none, the application, a control that is no form, an MDI child owned by no control)
// is centred on the screen.
TRect OwnerRect(const TCustomForm* form) {
  const auto* ownerForm = dynamic_cast<const TCustomForm*>(form->Owner());
  if (ownerForm == nullptr) return ScreenRect();
  if (ownerForm->FormStyle() != fsMDIChild) return ownerForm->BoundsRect();
  if (const auto* frame = dynamic_cast<const TControl*>(ownerForm->Owner())) return frame->BoundsRect();
  return ScreenRect();
}

}  // namespace

void ClearPlacement() { PlacementRect = TRect{0, 0, 0, 0}; }

void PlaceDialog(TCustomForm* Form) { PlaceForm(PlacementRect, Form); }

void PlaceForm(const TRect& Rect, TCustomForm* Form) {
  Form->SetPosition(poDesigned);
  PlacementRect = Rect;
  // Only Bottom tells an empty rectangle.
  if (PlacementRect.Bottom == 0) PlacementRect = OwnerRect(Form);
  const TRect& R = PlacementRect;
  // Integer division toward zero: an odd remainder, gap or overhang, goes to the right (bottom).
  Form->SetLeft(R.Left + (R.Right - R.Left - Form->Width()) / 2);
  Form->SetTop(R.Top + (R.Bottom - R.Top - Form->Height()) / 2);
  const int screenWidth = Screen->Width();
  const int screenHeight = Screen->Height();
  if (Form->Left() + Form->Width() > screenWidth) Form->SetLeft(screenWidth - Form->Width());
  if (Form->Top() + Form->Height() > screenHeight) Form->SetTop(screenHeight - Form->Height());
  // Last, so that a form larger than the screen keeps its top-left corner on it.
  if (Form->Left() < 0) Form->SetLeft(0);
  if (Form->Top() < 0) Form->SetTop(0);
  ClearPlacement();
}

}  // namespace qmx
