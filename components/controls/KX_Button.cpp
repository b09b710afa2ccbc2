#include "KX_Button.h"

#include "ScopeGuard.h"

namespace qmx {

namespace {

const bool registered = (RegisterClass(TKX_Button::StaticClassInfo()), true);

TPersistent* GetFont(TControl& c) { return c.Font(); }
void SetFontFrom(TControl& c, TPersistent* source) { c.Font()->Assign(source); }

}  // namespace

// =============================================================================================
// TKX_ButtonControl

const TClassInfo& TKX_ButtonControl::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TKX_ButtonControl", &TWinControl::StaticClassInfo()};
    i.Props.push_back(props::Integer<TControl>("HelpContext", &TControl::HelpContext, &TControl::SetHelpContext, 0));
    auto color = props::Integer<TControl>("Color", &TControl::Color, &TControl::SetColor, clWindow);
    color.Stored = [](TPersistent& o) { return !static_cast<TControl&>(o).ParentColor(); };
    i.Props.push_back(color);
    i.Props.push_back(props::String<TControl>("Caption", &TControl::Caption, &TControl::SetCaption));
    i.Props.push_back(props::Boolean<TControl>("Enabled", &TControl::Enabled, &TControl::SetEnabled, true));
    auto font = props::Object<TControl>("Font", &GetFont, &SetFontFrom);
    font.Stored = [](TPersistent& o) { return !static_cast<TControl&>(o).ParentFont(); };
    i.Props.push_back(font);
    i.Props.push_back(props::Boolean<TControl>("ParentColor", &TControl::ParentColor, &TControl::SetParentColor, true));
    i.Props.push_back(props::Boolean<TControl>("ParentFont", &TControl::ParentFont, &TControl::SetParentFont, true));
    i.Props.push_back(
        props::Boolean<TControl>("ParentShowHint", &TControl::ParentShowHint, &TControl::SetParentShowHint, true));
    i.Props.push_back(props::Boolean<TControl>("ShowHint", &TControl::ShowHint, &TControl::SetShowHint, std::nullopt));
    i.Props.push_back(props::Integer<TWinControl>("TabOrder", &TWinControl::TabOrder, &TWinControl::SetTabOrder, -1));
    i.Props.push_back(props::Boolean<TWinControl>("TabStop", &TWinControl::TabStop, &TWinControl::SetTabStop, true));
    i.Props.push_back(props::Boolean<TControl>("Visible", &TControl::Visible, &TControl::SetVisible, true));
    i.Props.push_back(props::Event<TWinControl>("OnEnter", &TWinControl::OnEnter));
    i.Props.push_back(props::Event<TWinControl>("OnExit", &TWinControl::OnExit));
    return i;
  }();
  return info;
}

TKX_ButtonControl::TKX_ButtonControl(TComponent* owner) : TWinControl(owner) {}

// A press of the left button first moves the focus to the button. When the control that has the
// focus keeps it, the press is dropped: neither the platform nor the BUTTON window sees it, so
// the button neither shows as pressed nor clicks.
void TKX_ButtonControl::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (!HasState(csDesigning) && !Focused()) {
        {
          FFocusing = true;
          Finally done{[&] { FFocusing = false; }};
          ::SetFocus(Handle());
        }
        if (!Focused()) return;
      }
      break;
    case CN_COMMAND:
      // A click notification that arrives while the button is taking the focus does not click.
      if (FFocusing) return;
      break;
    default:
      break;
  }
  TWinControl::WndProc(m);
}

// =============================================================================================
// TKX_CustomButton

const TClassInfo& TKX_CustomButton::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TKX_CustomButton", &TKX_ButtonControl::StaticClassInfo()};
    using B = TKX_CustomButton;
    i.Props.push_back(props::Boolean<B>("Default", &B::Default, &B::SetDefault, false));
    return i;
  }();
  return info;
}

const TClassInfo& TKX_Button::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TKX_Button", &TKX_CustomButton::StaticClassInfo()};
    using B = TKX_CustomButton;
    i.Create = [](TComponent* owner) -> TComponent* { return new TKX_Button(owner); };
    i.Props.push_back(props::Boolean<B>("Cancel", &B::Cancel, &B::SetCancel, false));
    i.Props.push_back(props::Integer<B>("ModalResult", &B::ModalResult, &B::SetModalResult, mrNone));
    i.Props.push_back(props::Event<TControl>("OnClick", &TControl::OnClick));
    return i;
  }();
  return info;
}

TKX_CustomButton::TKX_CustomButton(TComponent* owner) : TKX_ButtonControl(owner) {
  SetControlStyle(csSetCaption | csOpaque | csDoubleClicks);
  SetWidth(75);
  SetHeight(25);
  SetTabStop(true);
}

void TKX_CustomButton::CreateParams(TCreateParams& p) {
  TKX_ButtonControl::CreateParams(p);
  CreateSubClass(p, "BUTTON");
  p.Style |= FDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
}

void TKX_CustomButton::CreateWnd() {
  TKX_ButtonControl::CreateWnd();
  FActiveDefault = FDefault;
}

void TKX_CustomButton::ApplyButtonStyle(bool aDefault) {
  if (!HandleAllocated()) return;
  const LONG wanted = aDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
  if ((GetWindowLongA(FHandle, GWL_STYLE) & 0xF) != wanted) SendMessageA(FHandle, BM_SETSTYLE, wanted, 1);
}

// Every write, also of the current value, makes every button on the form re-evaluate which of
// them Enter presses.
void TKX_CustomButton::SetDefault(bool value) {
  FDefault = value;
  if (!HandleAllocated()) return;
  if (TCustomForm* form = GetParentForm(this))
    form->Perform(CM_FOCUSCHANGED, 0, reinterpret_cast<LPARAM>(static_cast<TControl*>(form->ActiveControl())));
}

// The form's modal result is set before OnClick runs, so a handler finds it and may change it.
void TKX_CustomButton::Click() {
  if (TCustomForm* form = GetParentForm(this)) form->SetModalResult(FModalResult);
  TKX_ButtonControl::Click();
}

void TKX_CustomButton::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case CM_DIALOGKEY:
      CMDialogKey(m);
      return;
    case CM_DIALOGCHAR:
      CMDialogChar(m);
      return;
    case CM_FOCUSCHANGED:
      CMFocusChanged(m);
      return;
    case CN_COMMAND:
      CNCommand(m);
      return;
    case WM_ERASEBKGND:
      WMEraseBkgnd(m);
      return;
    default:
      TKX_ButtonControl::Dispatch(m);
  }
}

// Enter presses the active default button, Escape a cancel button; not with Shift, Ctrl or Alt
// held, and not a button that cannot take the focus.
void TKX_CustomButton::CMDialogKey(TMessage& m) {
  const WPARAM key = m.WParam;
  if (((key == VK_RETURN && FActiveDefault) || (key == VK_ESCAPE && FCancel)) && KeyDataToShiftState(m.LParam) == 0 &&
      CanFocus()) {
    Click();
    m.Result = 1;
    return;
  }
  TKX_ButtonControl::Dispatch(m);
}

void TKX_CustomButton::CMDialogChar(TMessage& m) {
  if (IsAccel(static_cast<WORD>(m.WParam), Caption()) && CanFocus()) {
    Click();
    m.Result = 1;
    return;
  }
  TKX_ButtonControl::Dispatch(m);
}

// While a button has the focus it alone is the default; while another kind of control has it,
// every button whose Default is set is.
void TKX_CustomButton::CMFocusChanged(TMessage& m) {
  auto* sender = reinterpret_cast<TControl*>(m.LParam);
  if (dynamic_cast<TKX_CustomButton*>(sender) != nullptr)
    FActiveDefault = sender == this;
  else
    FActiveDefault = FDefault;
  ApplyButtonStyle(FActiveDefault);
  TKX_ButtonControl::Dispatch(m);
}

void TKX_CustomButton::CNCommand(TMessage& m) {
  if (HIWORD(m.WParam) == BN_CLICKED) Click();
}

// The BUTTON window erases its own background.
void TKX_CustomButton::WMEraseBkgnd(TMessage& m) { DefaultHandler(m); }

}  // namespace qmx
