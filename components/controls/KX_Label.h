// TKX_Label: a text control without a window of its own. It draws its caption with DrawText
// onto its parent's surface, sizes itself to the text, aligns and wraps it, draws a disabled
// caption embossed, can leave its background unpainted and draw a focus rectangle, and hands
// the focus to FocusControl when its accelerator character is typed.
#pragma once

#include <string>

#include "Controls.h"

namespace qmx {

class TKX_Label : public TGraphicControl {
  QMX_DECLARE_CLASS()
public:
  explicit TKX_Label(TComponent* owner);

  void Loaded() override;

  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment value);
  bool AutoSize() const { return FAutoSize; }
  virtual void SetAutoSize(bool value);
  TWinControl* FocusControl() const { return FFocusControl; }
  void SetFocusControl(TWinControl* value);
  bool ShowFocus() const { return FShowFocus; }
  void SetShowFocus(bool value);
  // Transparent exactly when csOpaque is not in ControlStyle.
  bool Transparent() const { return !HasStyle(csOpaque); }
  void SetTransparent(bool value);
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool value);

  // The text that is drawn and measured.
  virtual std::string GetLabelText();

  void Dispatch(TMessage& message) override;

protected:
  void Notification(TComponent* component, TOperation operation) override;
  void Paint() override;
  // Draws the text in rect, or with DT_CALCRECT only measures it into rect.
  void DoDrawText(TRect& rect, UINT flags);
  void AdjustBounds();

  void CMTextChanged(TMessage& m);
  void CMFontChanged(TMessage& m);
  void CMDialogChar(TMessage& m);

private:
  TWinControl* FFocusControl = nullptr;
  TAlignment FAlignment = taLeftJustify;
  bool FAutoSize = true;
  bool FWordWrap = false;
  bool FShowFocus = false;
};

}  // namespace qmx
