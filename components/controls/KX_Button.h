// The system's push button: a windowed control whose window is a Win32 "BUTTON" window.
// TKX_ButtonControl keeps a mouse press from clicking a button that did not get the focus;
// TKX_CustomButton adds the default and the cancel button, the modal result, the keyboard
// handling and the default push-button frame; TKX_Button publishes the rest for stored forms.
#pragma once

#include "Controls.h"
#include "Forms.h"

namespace qmx {

class TKX_ButtonControl : public TWinControl {
  QMX_DECLARE_CLASS()
 public:
  explicit TKX_ButtonControl(TComponent* owner);

  void WndProc(TMessage& message) override;

 private:
  // True while the control gives itself the focus in answer to a mouse press.
  bool FFocusing = false;
};

class TKX_CustomButton : public TKX_ButtonControl {
  QMX_DECLARE_CLASS()
 public:
  explicit TKX_CustomButton(TComponent* owner);

  bool Default() const { return FDefault; }
  void SetDefault(bool value);
  bool Cancel() const { return FCancel; }
  void SetCancel(bool value) { FCancel = value; }
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult value) { FModalResult = value; }

  void Click() override;
  void Dispatch(TMessage& message) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  // Switches the window between the default and the plain push-button style.
  virtual void ApplyButtonStyle(bool aDefault);

  void CMDialogKey(TMessage& m);
  void CMDialogChar(TMessage& m);
  void CMFocusChanged(TMessage& m);
  void CNCommand(TMessage& m);
  void WMEraseBkgnd(TMessage& m);

 private:
  bool FDefault = false;
  bool FCancel = false;
  // True while Enter presses this button; it then shows the default push-button style.
  bool FActiveDefault = false;
  TModalResult FModalResult = mrNone;
};

class TKX_Button : public TKX_CustomButton {
  QMX_DECLARE_CLASS()
 public:
  using TKX_CustomButton::TKX_CustomButton;
};

}  // namespace qmx
