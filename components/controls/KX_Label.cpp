/*
 * Sizes a windowless label to its text and draws it. AdjustBounds measures and Paint draws, both
 * through DoDrawText, so the two work from the same text and font. Changes of text, font, wrapping
 * or AutoSize and the end of loading lead to AdjustBounds, which leaves the size alone while the
 * label is being read or AutoSize is off. The focus target is a pointer the label does not own,
 * and Notification clears it when that control goes away.
 */
#include "KX_Label.h"

#include "ScopeGuard.h"

namespace qmx {

namespace {

const bool registered = (RegisterClass(TKX_Label::StaticClassInfo()), true);

// Indexed by TAlignment, so the order must stay that of the names listed for the Alignment
// property: left, right, centre.
constexpr UINT kAlignmentFlags[] = {DT_LEFT, DT_RIGHT, DT_CENTER};

TPersistent* GetFont(TControl& c) { return c.Font(); }
void SetFontFrom(TControl& c, TPersistent* source) { c.Font()->Assign(source); }

}  // namespace

const TClassInfo& TKX_Label::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TKX_Label", &TGraphicControl::StaticClassInfo()};
    using L = TKX_Label;
    i.Create = [](TComponent* owner) -> TComponent* { return new TKX_Label(owner); };
    i.Props.push_back(props::Enum<L>("Alignment", {"taLeftJustify", "taRightJustify", "taCenter"}, &L::Alignment,
                                     &L::SetAlignment, taLeftJustify));
    // The defaults given for AutoSize, Transparent and WordWrap equal the state of a new label;
    // change them together with the constructor and the field initialisers.
    i.Props.push_back(props::Boolean<L>("AutoSize", &L::AutoSize, &L::SetAutoSize, true));
    i.Props.push_back(props::String<TControl>("Caption", &TControl::Caption, &TControl::SetCaption));
    auto color = props::Integer<TControl>("Color", &TControl::Color, &TControl::SetColor, clWindow);
    // False while the colour follows the parent's, so that an inherited colour does not count as
    // the label's own. Font below has the same rule with ParentFont.
    color.Stored = [](TPersistent& o) { return !static_cast<TControl&>(o).ParentColor(); };
    i.Props.push_back(color);
    i.Props.push_back(props::Enum<TControl>("Align", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"},
                                            &TControl::Align, &TControl::SetAlign, alNone));
    i.Props.push_back(props::Boolean<TControl>("Enabled", &TControl::Enabled, &TControl::SetEnabled, true));
    i.Props.push_back(props::Reference<L, TWinControl>("FocusControl", &L::FocusControl, &L::SetFocusControl));
    auto font = props::Object<TControl>("Font", &GetFont, &SetFontFrom);
    font.Stored = [](TPersistent& o) { return !static_cast<TControl&>(o).ParentFont(); };
    i.Props.push_back(font);
    i.Props.push_back(props::Boolean<L>("ShowFocus", &L::ShowFocus, &L::SetShowFocus, std::nullopt));
    i.Props.push_back(props::Boolean<L>("Transparent", &L::Transparent, &L::SetTransparent, false));
    i.Props.push_back(props::Boolean<L>("WordWrap", &L::WordWrap, &L::SetWordWrap, false));
    i.Props.push_back(props::Event<TControl>("OnClick", &TControl::OnClick));
    i.Props.push_back(props::Boolean<TControl>("Visible", &TControl::Visible, &TControl::SetVisible, true));
    return i;
  }();
  return info;
}

// A new label is opaque and 65 x 17; nothing is measured until its text, font or wrapping
// changes, or until it has been read from a form definition.
TKX_Label::TKX_Label(TComponent* owner) : TGraphicControl(owner) {
  SetControlStyle(ControlStyle() | csOpaque | csReplicatable);
  SetWidth(65);
  SetHeight(17);
  FAutoSize = true;
}

// AdjustBounds returns at once while csReading is set, so setters called during reading leave the
// size alone and the label is measured here, with its properties complete.
void TKX_Label::Loaded() {
  TGraphicControl::Loaded();
  AdjustBounds();
}

void TKX_Label::Notification(TComponent* component, TOperation operation) {
  TGraphicControl::Notification(component, operation);
  // Without this, CMDialogChar would call into a destroyed control.
  if (operation == TOperation::opRemove && component == FFocusControl) FFocusControl = nullptr;
}

std::string TKX_Label::GetLabelText() { return Caption(); }

void TKX_Label::DoDrawText(TRect& rect, UINT flags) {
  std::string text = GetLabelText();
  // An empty caption still measures one space wide and one line high.
  if ((flags & DT_CALCRECT) != 0 && (text.empty() || text == "&")) text += " ";
  TCanvas* canvas = Canvas();
  // Copied afresh on each call, because the disabled branch below leaves its own colour in the
  // canvas font.
  canvas->Font()->Assign(Font());
  RECT r = rect.ToRECT();
  if (Enabled()) {
    DrawTextA(canvas->Handle(), text.c_str(), static_cast<int>(text.size()), &r, flags);
  } else {
    // The highlight goes down first, one pixel right and below, and the shadow text over it. When
    // measuring, the offsets cancel out: a 40 x 13 text gives (1,1,41,14), then (0,0,40,13), the
    // same size as when enabled.
    OffsetRect(&r, 1, 1);
    canvas->Font()->SetColor(clBtnHighlight);
    DrawTextA(canvas->Handle(), text.c_str(), static_cast<int>(text.size()), &r, flags);
    OffsetRect(&r, -1, -1);
    canvas->Font()->SetColor(clBtnShadow);
    DrawTextA(canvas->Handle(), text.c_str(), static_cast<int>(text.size()), &r, flags);
  }
  rect = TRect::FromRECT(r);
}

void TKX_Label::Paint() {
  TCanvas* canvas = Canvas();
  if (!Transparent()) {
    canvas->Brush()->SetColor(Color());
    canvas->Brush()->SetStyle(bsSolid);
    canvas->FillRect(ClientRect());
  }
  canvas->Brush()->SetStyle(bsClear);
  TRect r = ClientRect();
  // Wrapping and tab expansion must match the flags in AdjustBounds, or the text would not fit the
  // size measured for it.
  UINT flags = (FWordWrap ? DT_WORDBREAK : 0) | DT_EXPANDTABS | kAlignmentFlags[FAlignment];
  DoDrawText(r, flags);
  if (FShowFocus) {
    canvas->Brush()->SetStyle(bsSolid);
    canvas->DrawFocusRect(r);
  }
}

// Measures the text on the screen's device context, so that a label without a parent window
// can be sized too, and takes the measured size; a right-justified label keeps its right edge.
void TKX_Label::AdjustBounds() {
  if (HasState(csReading) || !FAutoSize) return;
  // The current width goes in as the limit at which a wrapped text breaks.
  TRect r = ClientRect();
  HDC dc = GetDC(nullptr);
  {
    // Takes the screen's context off the canvas before releasing it, even when measuring throws,
    // so the canvas never keeps a dead handle.
    Finally release{[&] {
      Canvas()->SetHandle(nullptr);
      ReleaseDC(nullptr, dc);
    }};
    Canvas()->SetHandle(dc);
    DoDrawText(r, DT_EXPANDTABS | DT_CALCRECT | (FWordWrap ? DT_WORDBREAK : 0));
  }
  int x = Left();
  // With Left 100, Width 65 and a text 40 wide, x becomes 125 and the right edge stays at 165.
  if (FAlignment == taRightJustify) x = Left() + Width() - r.Right;
  SetBounds(x, Top(), r.Right, r.Bottom);
}

void TKX_Label::SetAlignment(TAlignment value) {
  if (value == FAlignment) return;
  FAlignment = value;
  Invalidate();
}

void TKX_Label::SetAutoSize(bool value) {
  if (value == FAutoSize) return;
  FAutoSize = value;
  // Switching off keeps the present size, as AdjustBounds then returns at once.
  AdjustBounds();
}

void TKX_Label::SetFocusControl(TWinControl* value) {
  FFocusControl = value;
  // Asks for the removal notice that Notification waits for. A notice from an earlier target
  // matches nothing there and is ignored.
  if (value != nullptr) value->FreeNotification(this);
}

void TKX_Label::SetShowFocus(bool value) {
  if (value == FShowFocus) return;
  FShowFocus = value;
  Invalidate();
}

void TKX_Label::SetTransparent(bool value) {
  if (value == Transparent()) return;
  if (value)
    SetControlStyle(ControlStyle() & ~static_cast<TControlStyle>(csOpaque));
  else
    SetControlStyle(ControlStyle() | csOpaque);
  Invalidate();
}

void TKX_Label::SetWordWrap(bool value) {
  if (value == FWordWrap) return;
  FWordWrap = value;
  AdjustBounds();
  Invalidate();
}

void TKX_Label::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case CM_TEXTCHANGED: CMTextChanged(m); return;
    case CM_FONTCHANGED: CMFontChanged(m); return;
    case CM_DIALOGCHAR: CMDialogChar(m); return;
    default: TGraphicControl::Dispatch(m);
  }
}

void TKX_Label::CMTextChanged(TMessage&) {
  Invalidate();
  AdjustBounds();
}

void TKX_Label::CMFontChanged(TMessage& m) {
  TGraphicControl::Dispatch(m);
  AdjustBounds();
}

void TKX_Label::CMDialogChar(TMessage& m) {
  // The key is consumed only when the target can take the focus; otherwise the message goes on to
  // the inherited handling.
  if (FFocusControl != nullptr && Enabled() && IsAccel(static_cast<WORD>(m.WParam), Caption()) &&
      FFocusControl->CanFocus()) {
    FFocusControl->SetFocus();
    m.Result = 1;
    return;
  }
  TGraphicControl::Dispatch(m);
}

}  // namespace qmx
