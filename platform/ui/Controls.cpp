/*
 * Implements the control tree: graphic controls that draw on their parent's window, and windowed
 * controls that own a system window. A system message enters through QmxWndProc, which finds the
 * control in the window's user data and calls WndProc; Dispatch picks a handler, and what is left
 * goes to DefaultHandler and the window class's former procedure. Perform sends a message down the
 * same path without the system. Parents pass painting, mouse input, notifications and font or
 * colour changes on to their children. Windows are made on demand, parent first, while FControls,
 * FTabList and FParent are kept in step by InsertControl and RemoveControl.
 */
#include "Controls.h"

#include <algorithm>

#include "Forms.h"
#include "ResStrings.h"
#include "ScopeGuard.h"
#include "SysUtils.h"

namespace qmx {

namespace {

// The control whose window CreateWindowEx is making right now: the window procedure binds the
// first message of the new window to it.
thread_local TWinControl* gCreationControl = nullptr;
// An exception must not unwind through the system's frames between a window procedure and its
// caller, so it waits here, one slot for each thread, until RaisePendingWindowProcException is
// called.
thread_local std::exception_ptr gPendingException;

bool IsMouseMessage(UINT msg) {
  return msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP || msg == WM_LBUTTONDBLCLK ||
         msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP || msg == WM_RBUTTONDBLCLK;
}

}  // namespace

void KeepWindowProcException(std::exception_ptr e) {
  // The first exception wins: one that arrives while another is still waiting is dropped, as it is
  // often just a consequence of the first.
  if (!gPendingException) gPendingException = std::move(e);
}

void RaisePendingWindowProcException() {
  if (gPendingException) {
    // The slot is emptied before the rethrow; otherwise the same exception would be raised again
    // at the next call, and new ones would be refused.
    std::exception_ptr e = std::move(gPendingException);
    gPendingException = nullptr;
    std::rethrow_exception(e);
  }
}

TShiftState KeyDataToShiftState(LPARAM keyData) {
  TShiftState s = 0;
  // GetKeyState sets the high bit of its 16-bit result while the key is down, which makes the
  // value negative. Alt is read from bit 29 of the message data instead, the context code of a key
  // message.
  if (GetKeyState(VK_SHIFT) < 0) s |= ssShift;
  if (GetKeyState(VK_CONTROL) < 0) s |= ssCtrl;
  if (keyData & 0x20000000) s |= ssAlt;
  return s;
}

namespace {
char UpperChar(char c) {
  // CharUpperA converts a single character when the pointer's upper bits are zero. The step
  // through unsigned char ensures that: 0xE9 in a signed char would otherwise be extended to
  // 0xFFFFFFE9 or wider and be taken for the address of a string.
  return static_cast<char>(reinterpret_cast<uintptr_t>(CharUpperA(reinterpret_cast<LPSTR>(
      static_cast<uintptr_t>(static_cast<unsigned char>(c))))));
}
}  // namespace

// The accelerator is the character that DrawText underlines: the one after the first '&' that
// is not half of a doubled "&&" (which shows one '&').
bool IsAccel(WORD key, const std::string& caption) {
  if (key > 0xFF) return false;
  // The bound i + 1 leaves out a lone '&' at the end and copes with an empty caption. In "A&&B&x"
  // the '&' at index 1 is doubled, so index 2 is skipped; the '&' at index 4 then decides the
  // result by comparing 'x' with the key, whatever their case.
  for (size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return UpperChar(caption[i + 1]) == UpperChar(static_cast<char>(key));
  }
  return false;
}

TCustomForm* GetParentForm(const TControl* control) {
  if (control == nullptr) return nullptr;
  // Climbs to the topmost control, which may be the argument itself. The result is null when that
  // control is not a form, as for a control tree not yet placed on one.
  const TControl* top = control;
  while (top->Parent() != nullptr) top = top->Parent();
  return dynamic_cast<TCustomForm*>(const_cast<TControl*>(top));
}

// =============================================================================================
// TControl

const TClassInfo& TControl::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TControl", &TComponent::StaticClassInfo()};
    // What every control publishes.
    i.Props.push_back(props::Integer<TControl>("Left", &TControl::Left, &TControl::SetLeft, std::nullopt));
    i.Props.push_back(props::Integer<TControl>("Top", &TControl::Top, &TControl::SetTop, std::nullopt));
    i.Props.push_back(props::Integer<TControl>("Width", &TControl::Width, &TControl::SetWidth, std::nullopt));
    i.Props.push_back(props::Integer<TControl>("Height", &TControl::Height, &TControl::SetHeight, std::nullopt));
    i.Props.push_back(props::Integer<TControl>("Cursor", &TControl::Cursor, &TControl::SetCursor, crDefault));
    i.Props.push_back(props::String<TControl>("Hint", &TControl::Hint, &TControl::SetHint));
    return i;
  }();
  return info;
}

TControl::TControl(TComponent* owner) : TComponent(owner), FFont(std::make_unique<TFont>()) {
  // Changes made directly to the font object arrive here too, so FontChanged sees them without
  // going through a setter of the control.
  FFont->OnChange = TNotifyEvent([this](TObject*) { FontChanged(); });
}

TControl::~TControl() {
  SetComponentState(csDestroying, true);
  // For a windowed control this finds no parent any more, since ~TWinControl has already left it.
  // Graphic controls leave their parent here.
  if (FParent != nullptr) FParent->RemoveControl(this);
}

LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Runs the handlers at once in the caller's stack, without a queue or a window handle. It
  // therefore works for graphic controls and before a window exists, and an exception goes
  // straight to the caller instead of into the pending slot.
  TMessage m{msg, wParam, lParam, 0};
  WndProc(m);
  return m.Result;
}

void TControl::WndProc(TMessage& message) { Dispatch(message); }

void TControl::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case CM_FONTCHANGED: CMFontChanged(m); return;
    case CM_COLORCHANGED: CMColorChanged(m); return;
    case CM_PARENTFONTCHANGED: CMParentFontChanged(m); return;
    case CM_PARENTCOLORCHANGED: CMParentColorChanged(m); return;
    case CM_ENABLEDCHANGED: CMEnabledChanged(m); return;
    case CM_VISIBLECHANGED: CMVisibleChanged(m); return;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: WMLButtonDown(m); return;
    case WM_LBUTTONUP: WMLButtonUp(m); return;
    default: DefaultHandler(m);
  }
}

void TControl::DefaultHandler(TMessage&) {}

void TControl::SetParent(TWinControl* parent) {
  if (parent == FParent) return;
  if (parent == this) throw EInvalidOperation("A control cannot be its own parent");
  // The old parent must let go first: removal destroys a windowed control's window and clears
  // FParent, after which InsertControl can set the new parent and make a window under it.
  if (FParent != nullptr) FParent->RemoveControl(this);
  if (parent != nullptr) parent->InsertControl(this);
}

TComponent* TControl::GetParentComponent() const { return FParent; }

void TControl::SetParentComponent(TComponent* parent) {
  // A component that is not a windowed control cannot hold controls, and null fails the cast as
  // well, so both leave the present parent unchanged.
  if (auto* w = dynamic_cast<TWinControl*>(parent)) SetParent(w);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  // The old rectangle is invalidated with the old bounds still in place, and with its background
  // erased even for an opaque control, because the parent must now show through there. Invalidate
  // then covers the new rectangle.
  InvalidateControl(FVisible, false);
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  Invalidate();
}

TPoint TControl::ClientOrigin() const {
  if (FParent == nullptr) return Point(FLeft, FTop);
  // Offsets add up along the parents: a control at (5, 5) in a parent whose origin is (100, 200)
  // has its origin at (105, 205).
  TPoint p = FParent->ClientOrigin();
  return Point(p.X + FLeft, p.Y + FTop);
}

TPoint TControl::ClientToScreen(TPoint p) const {
  TPoint o = ClientOrigin();
  return Point(o.X + p.X, o.Y + p.Y);
}

void TControl::SetText(const std::string& text) {
  if (text == FText) return;
  FText = text;
  if (auto* w = dynamic_cast<TWinControl*>(this); w != nullptr && w->HandleAllocated())
    SetWindowTextA(w->Handle(), FText.c_str());
  // Sent after both the field and the window hold the new text, so a handler that reads either one
  // finds the same value.
  Perform(CM_TEXTCHANGED, 0, 0);
}

// A control whose caption still shows its name takes its new name as caption, except while it
// is read from a form definition.
void TControl::SetName(const std::string& name) {
  // Must be decided before the base class stores the new name, because the caption is compared
  // with the old one.
  bool follow = HasStyle(csSetCaption) && !HasState(csLoading) && Name() == FText &&
                (Owner() == nullptr || dynamic_cast<TControl*>(Owner()) == nullptr || !Owner()->HasState(csLoading));
  TComponent::SetName(name);
  if (follow) SetText(name);
}

void TControl::FontChanged() {
  // A change of its own ends the link to the parent's font. While CMParentFontChanged copies that
  // font the flag is set, and the link survives.
  if (!FTakingParentFont) FParentFont = false;
  Perform(CM_FONTCHANGED, 0, 0);
}

void TControl::SetParentFont(bool value) {
  if (value == FParentFont) return;
  FParentFont = value;
  // Switching the link on fetches the parent's font at once; switching it off keeps the current
  // font. During reading the fetch is left to Loaded, since the parent's own font may not have
  // been read yet.
  if (value && FParent != nullptr && !HasState(csReading)) Perform(CM_PARENTFONTCHANGED, 0, 0);
}

void TControl::SetColor(TColor color) {
  if (color == FColor) return;
  FColor = color;
  // An explicit colour ends the link to the parent's. CMParentColorChanged also comes through here
  // and therefore sets the flag again afterwards.
  FParentColor = false;
  Perform(CM_COLORCHANGED, 0, 0);
}

void TControl::SetParentColor(bool value) {
  if (value == FParentColor) return;
  FParentColor = value;
  if (value && FParent != nullptr && !HasState(csReading)) Perform(CM_PARENTCOLORCHANGED, 0, 0);
}

void TControl::SetEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  Perform(CM_ENABLEDCHANGED, 0, 0);
}

void TControl::SetVisible(bool value) {
  if (value == FVisible) return;
  FVisible = value;
  Perform(CM_VISIBLECHANGED, value ? 1 : 0, 0);
}

bool TControl::Showing() const { return FVisible && FParent != nullptr && FParent->Showing(); }

void TControl::InvalidateControl(bool isVisible, bool isOpaque) {
  // A graphic control has no window, so its rectangle is marked in the parent's window, whose
  // client coordinates Left and Top already use. Without a parent window there is nothing to mark.
  if (!isVisible || FParent == nullptr || !FParent->HandleAllocated()) return;
  RECT r = BoundsRect().ToRECT();
  // The last argument asks for the background to be erased. An opaque control covers its whole
  // area, so leaving that out avoids flicker.
  InvalidateRect(FParent->Handle(), &r, isOpaque ? FALSE : TRUE);
}

void TControl::Invalidate() { InvalidateControl(FVisible, HasStyle(csOpaque)); }

void TControl::Update() {
  if (FParent != nullptr) FParent->Update();
}

// Paints the control at once: an opaque control straight onto its parent's surface, any other
// after its parent has repainted the area behind it.
void TControl::Repaint() {
  if (!FVisible || FParent == nullptr || !FParent->HandleAllocated()) return;
  if (HasStyle(csOpaque)) {
    HWND wnd = FParent->Handle();
    HDC dc = GetDC(wnd);
    Finally release{[&] { ReleaseDC(wnd, dc); }};
    // Limits drawing to this control's rectangle. PaintControls starts with this control and goes
    // on through the later siblings, so those that overlap it are drawn over it again, but just
    // inside the clip.
    IntersectClipRect(dc, FLeft, FTop, FLeft + FWidth, FTop + FHeight);
    FParent->PaintControls(dc, this);
  } else {
    Invalidate();
    Update();
  }
}

void TControl::ChangeScale(int M, int D) {
  if (M == D) return;
  // MulDiv multiplies in 64 bits and rounds to the nearest: a width of 75 scaled by 120/96 is
  // 93.75 and becomes 94. Results are rounded, so scaling back need not restore the old bounds.
  SetBounds(MulDiv(FLeft, M, D), MulDiv(FTop, M, D), MulDiv(FWidth, M, D), MulDiv(FHeight, M, D));
  // A font taken from the parent is left alone. It follows when the parent's font changes, and
  // scaling it here as well would apply the factor twice.
  if (!FParentFont) FFont->SetHeight(MulDiv(FFont->Height(), M, D));
}

void TControl::Click() { OnClick(this); }

void TControl::Loaded() {
  TComponent::Loaded();
  if (FParent != nullptr) {
    // Makes up for the parent colour and font messages that the setters and InsertControl hold
    // back while a control is being read.
    if (FParentColor) Perform(CM_PARENTCOLORCHANGED, 0, 0);
    if (FParentFont) Perform(CM_PARENTFONTCHANGED, 0, 0);
  }
}

void TControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
}

void TControl::CMFontChanged(TMessage&) { Invalidate(); }
void TControl::CMColorChanged(TMessage&) { Invalidate(); }

void TControl::CMParentFontChanged(TMessage&) {
  if (!FParentFont || FParent == nullptr) return;
  FTakingParentFont = true;
  // The flag is reset even if Assign throws; left set, it would make later changes of the
  // control's own look inherited.
  Finally done{[&] { FTakingParentFont = false; }};
  FFont->Assign(FParent->Font());
}

void TControl::CMParentColorChanged(TMessage&) {
  if (!FParentColor || FParent == nullptr) return;
  SetColor(FParent->Color());
  FParentColor = true;
}

void TControl::CMEnabledChanged(TMessage&) { Invalidate(); }
// Passes true instead of the current visibility: a control just hidden must still have its old
// area repainted by the parent.
void TControl::CMVisibleChanged(TMessage&) { InvalidateControl(true, false); }

void TControl::WMLButtonDown(TMessage& m) {
  // Remembers that the press began on this control, so that a release can count as a click.
  // WMLButtonUp clears the flag, and so does the parent when it loses the mouse capture.
  if (HasStyle(csCaptureMouse)) FControlState |= csClicked;
  DefaultHandler(m);
}

void TControl::WMLButtonUp(TMessage& m) {
  bool clicked = (FControlState & csClicked) != 0;
  FControlState &= ~static_cast<TControlState>(csClicked);
  DefaultHandler(m);
  if (!clicked || !HasStyle(csClickEvents)) return;
  // The coordinates are signed 16-bit values. With the mouse captured, a release can lie left of
  // or above the control: a low word of 0xFFFB is -5, which falls outside the client rectangle and
  // gives no click.
  POINT p{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
  RECT r = ClientRect().ToRECT();
  // Click is the last step, so nothing here touches the control after its handler has run.
  if (PtInRect(&r, p)) Click();
}

// =============================================================================================
// TGraphicControl

const TClassInfo& TGraphicControl::StaticClassInfo() {
  static const TClassInfo info{"TGraphicControl", &TControl::StaticClassInfo()};
  return info;
}

TGraphicControl::TGraphicControl(TComponent* owner) : TControl(owner), FCanvas(std::make_unique<TCanvas>()) {}

TGraphicControl::~TGraphicControl() = default;

void TGraphicControl::Dispatch(TMessage& m) {
  if (m.Msg == WM_PAINT) {
    WMPaint(m);
    return;
  }
  TControl::Dispatch(m);
}

// The parent sends WM_PAINT with its device context, already moved to this control's origin
// and clipped to it.
void TGraphicControl::WMPaint(TMessage& m) {
  if (m.WParam == 0) return;
  FCanvas->SetHandle(reinterpret_cast<HDC>(m.WParam));
  // The device context is the parent's and is valid just for this call, so the canvas lets go of
  // it even when Paint throws.
  Finally done{[&] { FCanvas->SetHandle(nullptr); }};
  Paint();
}

// =============================================================================================
// TWinControl

LRESULT CALLBACK QmxWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* control = reinterpret_cast<TWinControl*>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
  // The first messages arrive while CreateWindowEx is still running, before it has returned a
  // handle. The first one binds window and control both ways; the creation pointer is then cleared
  // so that no other window can be bound to the same control.
  if (control == nullptr && gCreationControl != nullptr) {
    control = gCreationControl;
    gCreationControl = nullptr;
    control->FHandle = wnd;
    SetWindowLongPtrA(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(control));
  }
  // Reached for a window without a control, for instance once WMNCDestroy has cut the link.
  if (control == nullptr) return DefWindowProcA(wnd, msg, wParam, lParam);
  TMessage m{msg, wParam, lParam, 0};
  try {
    control->WndProc(m);
  } catch (...) {
    KeepWindowProcException(std::current_exception());
  }
  return m.Result;
}

const TClassInfo& TWinControl::StaticClassInfo() {
  static const TClassInfo info{"TWinControl", &TControl::StaticClassInfo()};
  return info;
}

TWinControl::TWinControl(TComponent* owner) : TControl(owner) { FBrush.SetColor(Color()); }

TWinControl::~TWinControl() {
  // Set before any window goes, so that focus messages during the teardown no longer make
  // WMSetFocus report this control to its form.
  SetComponentState(csDestroying, true);
  // A parent frees its child controls.
  while (!FControls.empty()) {
    TControl* c = FControls.back();
    // Taking the child off the list first leaves it without a parent, so its destructor does not
    // search this list again and the loop comes to an end.
    RemoveControl(c);
    delete c;
  }
  DestroyHandle();
  // Leave the parent while this is still a windowed control, so that it leaves the tab order too.
  if (FParent != nullptr) FParent->RemoveControl(this);
}

TWinControl* TWinControl::FindControl(HWND wnd) {
  if (wnd == nullptr) return nullptr;
  // User data is trusted as a control pointer only if the window's class uses QmxWndProc; a
  // foreign window may keep anything there. The result can still be null for a window whose
  // control is already unbound.
  if (reinterpret_cast<WNDPROC>(GetClassLongPtrA(wnd, GCLP_WNDPROC)) != &QmxWndProc) return nullptr;
  return reinterpret_cast<TWinControl*>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
}

HWND TWinControl::Handle() {
  HandleNeeded();
  return FHandle;
}

void TWinControl::HandleNeeded() {
  if (FHandle != nullptr) return;
  // A child window can't be made before its parent's. If the parent had none, its CreateHandle
  // also makes the windows of its children, this one included, and the call below then returns at
  // once.
  if (FParent != nullptr) FParent->HandleNeeded();
  CreateHandle();
}

void TWinControl::CreateHandle() {
  if (FHandle != nullptr) return;
  CreateWnd();
  // Goes down the tree after this window exists, because each child's CreateParams asks for it as
  // parent window.
  for (TControl* c : FControls)
    if (auto* w = dynamic_cast<TWinControl*>(c)) w->CreateHandle();
}

void TWinControl::CreateParams(TCreateParams& p) {
  p = TCreateParams{};
  p.Caption = Text();
  // Starting point that derived classes adjust after calling this. WS_CLIPSIBLINGS keeps
  // overlapping sibling windows from drawing over each other, and WS_CLIPCHILDREN below keeps a
  // container from painting over its child windows.
  p.Style = WS_CHILD | WS_CLIPSIBLINGS;
  if (HasStyle(csAcceptsControls)) p.Style |= WS_CLIPCHILDREN;
  if (Visible()) p.Style |= WS_VISIBLE;
  if (!Enabled()) p.Style |= WS_DISABLED;
  if (FTabStop) p.Style |= WS_TABSTOP;
  p.X = FLeft;
  p.Y = FTop;
  p.Width = FWidth;
  p.Height = FHeight;
  p.WndParent = FParent != nullptr ? FParent->Handle() : nullptr;
  p.WindowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  // Names the procedure that DefaultHandler will call, not the one that gets registered.
  // CreateSubClass replaces it with that of a system class.
  p.WindowClass.lpfnWndProc = DefWindowProcA;
  p.WindowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  // Gives each control class a window class of its own: TProgressBar, for example, gets
  // "QmxTProgressBar".
  p.WinClassName = "Qmx" + ClassName();
}

void TWinControl::CreateSubClass(TCreateParams& p, const char* className) {
  if (className == nullptr) return;
  // Copies the system class's description, window procedure included, so the control keeps that
  // class's behaviour under a new class name. CS_GLOBALCLASS is then removed because the copy is
  // registered for this module alone.
  if (!GetClassInfoA(nullptr, className, &p.WindowClass))
    throw EInvalidOperation(Format("Window class %s is not registered", std::string(className)));
  p.WindowClass.style &= ~static_cast<UINT>(CS_GLOBALCLASS);
}

void TWinControl::CreateWnd() {
  TCreateParams p;
  CreateParams(p);
  if ((p.Style & WS_CHILD) && p.WndParent == nullptr)
    throw EInvalidOperation(Format("Control '%s' has no parent window", Name()));
  // Saved before QmxWndProc takes its place in the registered class, and saved for each control,
  // since the registration below is skipped once the class name is known.
  FDefWndProc = p.WindowClass.lpfnWndProc;
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA existing{};
  if (!GetClassInfoA(instance, p.WinClassName.c_str(), &existing)) {
    WNDCLASSA wc = p.WindowClass;
    wc.lpfnWndProc = QmxWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = p.WinClassName.c_str();
    if (!RegisterClassA(&wc)) throw EInvalidOperation(Format("Cannot register window class %s", p.WinClassName));
  }
  CreateWindowHandle(p);
  if (FHandle == nullptr) throw EInvalidOperation(Format("Cannot create window for %s", Name()));
  // A window of a system class draws its text itself and must be told the font. A window that has
  // just DefWindowProcA gets its font from the control's own painting code.
  if (FDefWndProc != DefWindowProcA) SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(Font()->Handle()), 0);
}

void TWinControl::CreateWindowHandle(const TCreateParams& p) {
  gCreationControl = this;
  HWND wnd = CreateWindowExA(p.ExStyle, p.WinClassName.c_str(), p.Caption.c_str(), p.Style, p.X, p.Y, p.Width,
                             p.Height, p.WndParent, nullptr, GetModuleHandleA(nullptr), p.Param);
  // Cleared here too, in case creation failed before a first message could reach QmxWndProc and
  // clear it.
  gCreationControl = nullptr;
  if (wnd == nullptr) {
    FHandle = nullptr;
    return;
  }
  FHandle = wnd;
}

void TWinControl::DestroyWnd() {
  // DestroyWindow also destroys the child windows. Each of them gets WM_NCDESTROY, whose handler
  // clears that control's FHandle, so the whole subtree can make new windows later.
  if (FHandle != nullptr) DestroyWindow(FHandle);
  FHandle = nullptr;
}

void TWinControl::DestroyHandle() {
  if (FHandle == nullptr) return;
  DestroyWnd();
}

void TWinControl::WndProc(TMessage& m) { TControl::WndProc(m); }

void TWinControl::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case WM_PAINT: WMPaint(m); return;
    case WM_ERASEBKGND: WMEraseBkgnd(m); return;
    case WM_COMMAND: WMCommand(m); return;
    case WM_NOTIFY: WMNotify(m); return;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: WMCtlColor(m); return;
    case CN_CTLCOLORBTN:
    case CN_CTLCOLORSTATIC:
    case CN_CTLCOLOREDIT: {
      // The parent has passed on a colour request about this control. The system paints the
      // background with the returned brush, which stays the property of FBrush; the two colours
      // set here apply to the text.
      HDC dc = reinterpret_cast<HDC>(m.WParam);
      SetTextColor(dc, ColorToRGB(Font()->Color()));
      SetBkColor(dc, ColorToRGB(FBrush.Color()));
      m.Result = reinterpret_cast<LRESULT>(FBrush.Handle());
      return;
    }
    case WM_SETFOCUS: WMSetFocus(m); return;
    case WM_KILLFOCUS: WMKillFocus(m); return;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: WMKeyDown(m); return;
    case WM_KEYUP:
    case WM_SYSKEYUP: WMKeyUp(m); return;
    case WM_CHAR: WMChar(m); return;
    case WM_WINDOWPOSCHANGED: WMWindowPosChanged(m); return;
    case WM_NCDESTROY: WMNCDestroy(m); return;
    case WM_CAPTURECHANGED: WMCaptureChanged(m); return;
    case CN_KEYDOWN:
    case CN_SYSKEYDOWN: CNKeyDown(m); return;
    case CN_CHAR:
    case CN_SYSCHAR: CNChar(m); return;
    case CM_DIALOGKEY: CMDialogKey(m); return;
    case CM_DIALOGCHAR: CMDialogChar(m); return;
    case CM_FOCUSCHANGED: CMFocusChanged(m); return;
    case CM_FONTCHANGED: CMWinFontChanged(m); return;
    case CM_COLORCHANGED: CMWinColorChanged(m); return;
    case CM_ENABLEDCHANGED: CMWinEnabledChanged(m); return;
    case CM_VISIBLECHANGED: CMWinVisibleChanged(m); return;
    default:
      if (IsMouseMessage(m.Msg)) {
        WMMouse(m);
        return;
      }
      TControl::Dispatch(m);
  }
}

void TWinControl::DefaultHandler(TMessage& m) {
  // Without a window there is no procedure to call, so messages performed early end here with
  // Result unchanged. Otherwise the current WParam is passed, including a key or character that a
  // handler has replaced.
  if (FHandle == nullptr) return;
  m.Result = CallWindowProcA(FDefWndProc != nullptr ? FDefWndProc : DefWindowProcA, FHandle, m.Msg, m.WParam,
                             m.LParam);
}

void TWinControl::InsertControl(TControl* control) {
  // ContainsControl looks at all levels, so a control already somewhere below this one is not
  // inserted again.
  if (control == nullptr || ContainsControl(control)) return;
  FControls.push_back(control);
  control->FParent = this;
  auto* w = dynamic_cast<TWinControl*>(control);
  if (w != nullptr) FTabList.push_back(w);
  // A control being read takes the parent's colour and font later, in Loaded.
  if (!control->HasState(csReading)) {
    if (control->ParentColor()) control->Perform(CM_PARENTCOLORCHANGED, 0, 0);
    if (control->ParentFont()) control->Perform(CM_PARENTFONTCHANGED, 0, 0);
  }
  if (w != nullptr) {
    // A parent that already has a window gives the new child one at once. Otherwise the child
    // waits until this control's CreateHandle goes through the list.
    if (FHandle != nullptr) w->CreateHandle();
  } else {
    control->Invalidate();
  }
}

void TWinControl::RemoveControl(TControl* control) {
  auto it = std::find(FControls.begin(), FControls.end(), control);
  if (it == FControls.end()) return;
  // Focus is given up and the area invalidated while the control still has its parent, because
  // both steps may need the way up the tree. FParent is cleared last.
  if (TCustomForm* form = GetParentForm(this)) form->DefocusControl(control);
  control->InvalidateControl(control->Visible(), false);
  // Otherwise WMMouse would go on sending captured mouse messages to a control that has left or
  // been freed.
  if (FMouseControl == control) FMouseControl = nullptr;
  FControls.erase(std::find(FControls.begin(), FControls.end(), control));
  if (auto* w = dynamic_cast<TWinControl*>(control)) {
    FTabList.erase(std::remove(FTabList.begin(), FTabList.end(), w), FTabList.end());
    w->DestroyHandle();
  }
  control->FParent = nullptr;
}

bool TWinControl::ContainsControl(const TControl* control) const {
  for (const TControl* c = control; c != nullptr; c = c->Parent())
    if (c->Parent() == this) return true;
  return false;
}

TControl* TWinControl::ControlAtPos(TPoint p) const {
  // Searches from the end because later controls are painted on top, so the uppermost one gets the
  // point. Child windows are passed over: the system sends them their mouse messages directly.
  for (auto it = FControls.rbegin(); it != FControls.rend(); ++it) {
    TControl* c = *it;
    if (dynamic_cast<TWinControl*>(c) != nullptr || !c->Visible() || !c->Enabled()) continue;
    RECT r = c->BoundsRect().ToRECT();
    if (PtInRect(&r, POINT{p.X, p.Y})) return c;
  }
  return nullptr;
}

// A handler may free or remove a child while the message goes round: the loops run over a copy
// of the list and skip a child that is no longer in the live list, looking only at the pointer
// (a freed child must not be touched).
bool TWinControl::IsChild(const TControl* control) const {
  return std::find(FControls.begin(), FControls.end(), control) != FControls.end();
}

TControl* TWinControl::Broadcast(TMessage& m) {
  std::vector<TControl*> controls = FControls;
  for (TControl* c : controls) {
    if (!IsChild(c)) continue;
    c->WndProc(m);
    // The first child that sets Result ends the round. Children share one message record, so a
    // change that one makes to it is seen by the next.
    if (m.Result != 0) return c;
  }
  return nullptr;
}

void TWinControl::NotifyControls(UINT msg) {
  std::vector<TControl*> controls = FControls;
  for (TControl* c : controls)
    if (IsChild(c)) c->Perform(msg, 0, 0);
}

void TWinControl::PaintControls(HDC dc, TControl* first) {
  size_t start = 0;
  if (first != nullptr) {
    auto it = std::find(FControls.begin(), FControls.end(), first);
    // A control that is not in the list leaves start at 0, and all graphic children are painted.
    if (it != FControls.end()) start = static_cast<size_t>(it - FControls.begin());
  }
  for (size_t i = start; i < FControls.size(); ++i) {
    TControl* c = FControls[i];
    if (dynamic_cast<TWinControl*>(c) != nullptr || !c->Visible()) continue;
    RECT r = c->BoundsRect().ToRECT();
    if (!RectVisible(dc, &r)) continue;
    int saved = SaveDC(dc);
    // Origin and clip are put back after each child, even if its painting throws, so one child's
    // settings do not shift or cut the next.
    Finally restore{[&] { RestoreDC(dc, saved); }};
    POINT org{};
    GetViewportOrgEx(dc, &org);
    // Adds to the present origin, which may already be moved: an origin of (10, 5) and a child at
    // (20, 30) give (30, 35). The clip that follows is therefore stated in the child's own
    // coordinates.
    SetViewportOrgEx(dc, org.x + c->Left(), org.y + c->Top(), nullptr);
    IntersectClipRect(dc, 0, 0, c->Width(), c->Height());
    c->Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
  }
}

bool TWinControl::CanFocus() const {
  // One hidden or disabled control on the way up is enough to rule out focus, this control
  // included.
  for (const TControl* c = this; c != nullptr; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return GetParentForm(this) != nullptr || FParent == nullptr;
}

bool TWinControl::Focused() const { return FHandle != nullptr && GetFocus() == FHandle; }

void TWinControl::SetFocus() {
  if (!CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
  // Inside a form the form does the focusing, so it can keep track of its active control. The form
  // itself, or a control without one, asks the system directly.
  if (TCustomForm* form = GetParentForm(this); form != nullptr && form != this) {
    form->FocusControl(this);
  } else {
    ::SetFocus(Handle());
  }
}

void TWinControl::SetTabStop(bool value) {
  if (value == FTabStop) return;
  FTabStop = value;
  if (FHandle != nullptr) {
    // Changes the live window's style, so the window need not be made again. Without a window,
    // CreateParams reads FTabStop later.
    LONG_PTR style = GetWindowLongPtrA(FHandle, GWL_STYLE);
    SetWindowLongPtrA(FHandle, GWL_STYLE, value ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP)));
  }
  Perform(CM_TABSTOPCHANGED, 0, 0);
}

int TWinControl::TabOrder() const {
  if (FParent == nullptr) return -1;
  const auto& list = FParent->FTabList;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TWinControl::SetTabOrder(int value) {
  if (FParent == nullptr) return;
  auto& list = FParent->FTabList;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // The value counts places in the list without this control. With A, B, C and A moved to 1, the
  // list is first B, C and then B, A, C. A negative or too large value means the end.
  if (value < 0 || value > static_cast<int>(list.size())) value = static_cast<int>(list.size());
  list.insert(list.begin() + value, this);
}

void TWinControl::GetTabOrderList(std::vector<TWinControl*>& list) const {
  for (TWinControl* c : FTabList) {
    // Each control comes before its own children, which gives the order in which Tab walks through
    // nested containers.
    list.push_back(c);
    c->GetTabOrderList(list);
  }
}

TWinControl* TWinControl::FindNextControl(TWinControl* current, bool goForward, bool checkTabStop,
                                          bool checkParent) {
  std::vector<TWinControl*> list;
  GetTabOrderList(list);
  if (list.empty()) return nullptr;
  if (!goForward) std::reverse(list.begin(), list.end());
  auto it = std::find(list.begin(), list.end(), current);
  // An unknown or null current counts as the last place, so the search below begins with the first
  // control in the chosen direction.
  size_t start = it == list.end() ? list.size() - 1 : static_cast<size_t>(it - list.begin());
  for (size_t n = 1; n <= list.size(); ++n) {
    // Wraps round the end. With A, B, C and current C at index 2, n = 1 gives index 0, which is A,
    // and n = 2 gives B; n = 3 is C itself and is skipped. If no control qualifies the result is
    // null.
    TWinControl* c = list[(start + n) % list.size()];
    if (c == current) continue;
    if (!c->CanFocus()) continue;
    if (checkTabStop && !c->TabStop()) continue;
    if (checkParent && c->Parent() != this) continue;
    return c;
  }
  return nullptr;
}

void TWinControl::SelectNext(TWinControl* current, bool goForward, bool checkTabStop) {
  if (TWinControl* next = FindNextControl(current, goForward, checkTabStop, false)) next->SetFocus();
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  // The fields are set first, and the system then answers with WM_WINDOWPOSCHANGED, from which the
  // bounds the window really got are read back.
  if (FHandle != nullptr) SetWindowPos(FHandle, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

TRect TWinControl::ClientRect() const {
  if (FHandle == nullptr) return TControl::ClientRect();
  RECT r{};
  GetClientRect(FHandle, &r);
  return TRect::FromRECT(r);
}

void TWinControl::Invalidate() {
  if (FHandle != nullptr) InvalidateRect(FHandle, nullptr, HasStyle(csOpaque) ? FALSE : TRUE);
}

void TWinControl::Update() {
  if (FHandle != nullptr) UpdateWindow(FHandle);
}

void TWinControl::Repaint() {
  Invalidate();
  Update();
}

void TWinControl::ChangeScale(int M, int D) {
  if (M == D) return;
  // The own font is scaled first. Children that share it are told through CM_PARENTFONTCHANGED, so
  // the loop below need not scale theirs.
  TControl::ChangeScale(M, D);
  std::vector<TControl*> controls = FControls;
  for (TControl* c : controls) c->ChangeScale(M, D);
}

void TWinControl::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  for (TControl* c : FControls)
    if (c->Owner() == root) proc(c);
}

bool TWinControl::Showing() const {
  if (!Visible() || FHandle == nullptr) return false;
  // Only the topmost window asks the system. A child needs its own Visible and a window, then
  // relies on its parent's answer.
  return FParent == nullptr ? IsWindowVisible(FHandle) != 0 : FParent->Showing();
}

void TWinControl::PaintWindow(HDC dc) {
  // Hands the device context over in WParam, the way the system's control classes accept one to
  // draw on instead of calling BeginPaint.
  TMessage m{WM_PAINT, reinterpret_cast<WPARAM>(dc), 0, 0};
  DefaultHandler(m);
}

void TWinControl::PaintHandler(TMessage& m) {
  HDC dc = reinterpret_cast<HDC>(m.WParam);
  PaintWindow(dc);
  PaintControls(dc, nullptr);
}

void TWinControl::WMPaint(TMessage& m) {
  bool graphicChildren = std::any_of(FControls.begin(), FControls.end(),
                                     [](TControl* c) { return dynamic_cast<TWinControl*>(c) == nullptr; });
  // With nothing of its own to draw, the window class can handle the message alone, BeginPaint and
  // EndPaint included.
  if (!IsCustomPaint() && !graphicChildren) {
    DefaultHandler(m);
    return;
  }
  // The sender supplied a device context, so this is not the window's own paint cycle and
  // BeginPaint must not be called.
  if (m.WParam != 0) {
    PaintHandler(m);
    return;
  }
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(FHandle, &ps);
  // BeginPaint has to be matched by EndPaint even when a child's painting throws.
  Finally end{[&] { EndPaint(FHandle, &ps); }};
  TMessage inner{WM_PAINT, reinterpret_cast<WPARAM>(dc), 0, 0};
  PaintHandler(inner);
}

void TWinControl::WMEraseBkgnd(TMessage& m) {
  RECT r{};
  GetClientRect(FHandle, &r);
  ::FillRect(reinterpret_cast<HDC>(m.WParam), &r, FBrush.Handle());
  // A nonzero result tells the system that the background is done; otherwise it would be erased
  // again.
  m.Result = 1;
}

// Notifications from child windows go back to the control they concern.
void TWinControl::WMCommand(TMessage& m) {
  // For a menu or accelerator command LParam is zero, so no child is found and the default
  // handling applies.
  if (TWinControl* child = FindControl(reinterpret_cast<HWND>(m.LParam)); child != nullptr && child != this) {
    m.Result = child->Perform(CN_COMMAND, m.WParam, m.LParam);
    return;
  }
  DefaultHandler(m);
}

void TWinControl::WMNotify(TMessage& m) {
  auto* hdr = reinterpret_cast<NMHDR*>(m.LParam);
  if (hdr != nullptr) {
    if (TWinControl* child = FindControl(hdr->hwndFrom); child != nullptr && child != this) {
      m.Result = child->Perform(CN_NOTIFY, m.WParam, m.LParam);
      return;
    }
  }
  DefaultHandler(m);
}

void TWinControl::WMCtlColor(TMessage& m) {
  if (TWinControl* child = FindControl(reinterpret_cast<HWND>(m.LParam)); child != nullptr && child != this) {
    // Adding CN_BASE lets the child tell a request about itself, sent back by its parent, from one
    // that comes from a child window of its own.
    m.Result = child->Perform(CN_BASE + m.Msg, m.WParam, m.LParam);
    return;
  }
  DefaultHandler(m);
}

void TWinControl::WMSetFocus(TMessage& m) {
  // Tells the form about focus that arrives by any route, such as a mouse click on a system
  // control, and not just through SetFocus.
  if (TCustomForm* form = GetParentForm(this); form != nullptr && form != this && !HasState(csDestroying))
    form->SetFocusedControl(this);
  DefaultHandler(m);
}

void TWinControl::WMKillFocus(TMessage& m) { DefaultHandler(m); }

bool TWinControl::DoKeyDown(TMessage& m) {
  // A form with KeyPreview sees the key first and can end the matter. The test form != this stops
  // the form from calling itself without end.
  if (TCustomForm* form = GetParentForm(this); form != nullptr && form != this && form->KeyPreview() &&
                                                form->DoKeyDown(m))
    return true;
  WORD key = static_cast<WORD>(m.WParam);
  TShiftState shift = KeyDataToShiftState(m.LParam);
  OnKeyDown(this, key, shift);
  // A handler swallows the key by setting it to 0; KeyDown is then not called and the caller
  // leaves out the default handling. A changed key is written back to WParam, so the window sees
  // the replacement.
  if (key != 0) KeyDown(key, shift);
  m.WParam = key;
  return key == 0;
}

bool TWinControl::DoKeyUp(TMessage& m) {
  if (TCustomForm* form = GetParentForm(this); form != nullptr && form != this && form->KeyPreview() &&
                                                form->DoKeyUp(m))
    return true;
  WORD key = static_cast<WORD>(m.WParam);
  TShiftState shift = KeyDataToShiftState(m.LParam);
  OnKeyUp(this, key, shift);
  // Follows the same rule as DoKeyDown: a zero key ends the processing, and any other value goes
  // on to the window.
  if (key != 0) KeyUp(key, shift);
  m.WParam = key;
  return key == 0;
}

bool TWinControl::DoKeyPress(TMessage& m) {
  if (TCustomForm* form = GetParentForm(this); form != nullptr && form != this && form->KeyPreview() &&
                                                form->DoKeyPress(m))
    return true;
  char ch = static_cast<char>(m.WParam);
  OnKeyPress(this, ch);
  // Passing through unsigned char keeps a code from 0x80 up positive: 0xE9 goes back as 0xE9 and
  // not as a sign-extended value. Setting the character to 0 swallows it.
  m.WParam = static_cast<unsigned char>(ch);
  return ch == 0;
}

void TWinControl::WMKeyDown(TMessage& m) {
  if (!DoKeyDown(m)) DefaultHandler(m);
}

void TWinControl::WMKeyUp(TMessage& m) {
  if (!DoKeyUp(m)) DefaultHandler(m);
}

void TWinControl::WMChar(TMessage& m) {
  if (!DoKeyPress(m)) DefaultHandler(m);
}

// A key press, before it reaches the window: Tab, the arrows, Enter and Escape are offered to
// the form as dialog keys unless the control wants them itself.
void TWinControl::CNKeyDown(TMessage& m) {
  m.Result = 1;
  UINT mask = 0;
  switch (m.WParam) {
    case VK_TAB: mask = DLGC_WANTTAB; break;
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN: mask = DLGC_WANTARROWS; break;
    case VK_RETURN:
    case VK_EXECUTE:
    case VK_ESCAPE:
    case VK_CANCEL: mask = DLGC_WANTALLKEYS; break;
    default: break;
  }
  // The form is asked only if the control declines twice: CM_WANTSPECIALKEY returns 0 and the
  // dialog code lacks the key's bit. Tab in a control that reports just DLGC_WANTCHARS thus goes
  // to the form, while one reporting DLGC_WANTTAB keeps it. Keys pressed with Alt arrive as
  // CN_SYSKEYDOWN and are left out.
  if (mask != 0 && m.Msg == CN_KEYDOWN && Perform(CM_WANTSPECIALKEY, m.WParam, m.LParam) == 0 &&
      (static_cast<UINT>(Perform(WM_GETDLGCODE, 0, 0)) & mask) == 0) {
    if (TCustomForm* form = GetParentForm(this); form != nullptr && form->Perform(CM_DIALOGKEY, m.WParam, m.LParam) != 0)
      return;
  }
  m.Result = 0;
}

// A typed character, before it reaches the window: offered to the form's controls as a possible
// accelerator. Alt+character always is; a plain character only when the focused control does not
// take characters itself.
void TWinControl::CNChar(TMessage& m) {
  m.Result = 1;
  bool offer = m.Msg == CN_SYSCHAR || (static_cast<UINT>(Perform(WM_GETDLGCODE, 0, 0)) & DLGC_WANTCHARS) == 0;
  if (offer) {
    if (TCustomForm* form = GetParentForm(this); form != nullptr && form->Perform(CM_DIALOGCHAR, m.WParam, m.LParam) != 0)
      return;
  }
  m.Result = 0;
}

// Each windowed child broadcasts to its own children in turn, so the key travels through the whole
// tree until a control sets Result.
void TWinControl::CMDialogKey(TMessage& m) { Broadcast(m); }
void TWinControl::CMDialogChar(TMessage& m) { Broadcast(m); }

void TWinControl::CMFocusChanged(TMessage& m) {
  // Passes WParam and LParam on, which NotifyControls would replace with zeros, and goes to all
  // children still present whatever the result.
  std::vector<TControl*> controls = FControls;
  for (TControl* c : controls)
    if (IsChild(c)) c->Perform(CM_FOCUSCHANGED, m.WParam, m.LParam);
}

void TWinControl::CMWinFontChanged(TMessage& m) {
  if (FHandle != nullptr && FDefWndProc != DefWindowProcA)
    SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(Font()->Handle()), 0);
  // Children that use the parent's font copy it now and notify their own children in the same way,
  // so the change runs down the tree and stops at controls with a font of their own.
  NotifyControls(CM_PARENTFONTCHANGED);
  TControl::CMFontChanged(m);
}

void TWinControl::CMWinColorChanged(TMessage& m) {
  // The brush must have the new colour before the repaint, as WMEraseBkgnd and the colour requests
  // both use it.
  FBrush.SetColor(Color());
  NotifyControls(CM_PARENTCOLORCHANGED);
  TControl::CMColorChanged(m);
}

void TWinControl::CMWinEnabledChanged(TMessage&) {
  if (FHandle != nullptr) EnableWindow(FHandle, Enabled() ? TRUE : FALSE);
}

void TWinControl::CMWinVisibleChanged(TMessage&) {
  // SW_SHOWNA shows the window without activating it, so making a control visible does not take
  // the focus.
  if (FHandle != nullptr) ShowWindow(FHandle, Visible() ? SW_SHOWNA : SW_HIDE);
}

void TWinControl::CMWinTextChanged(TMessage&) {}

void TWinControl::UpdateBoundsFromWindow() {
  RECT r{};
  GetWindowRect(FHandle, &r);
  // GetWindowRect answers in screen coordinates, whereas Left and Top of a child count from its
  // parent's client area. Both corners are mapped together; a top-level window keeps its screen
  // position.
  if ((GetWindowLongPtrA(FHandle, GWL_STYLE) & WS_CHILD) != 0)
    MapWindowPoints(HWND_DESKTOP, GetParent(FHandle), reinterpret_cast<POINT*>(&r), 2);
  FLeft = r.left;
  FTop = r.top;
  FWidth = r.right - r.left;
  FHeight = r.bottom - r.top;
}

void TWinControl::WMWindowPosChanged(TMessage& m) {
  // Done before the default handling, because DefWindowProc sends WM_MOVE and WM_SIZE from there
  // and their handlers should find the new bounds.
  UpdateBoundsFromWindow();
  DefaultHandler(m);
}

// Mouse messages over a graphic child go to that child, in its own coordinates.
void TWinControl::WMMouse(TMessage& m) {
  POINT p{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
  // A graphic control that holds a press keeps getting the mouse, even outside its rectangle;
  // otherwise the one under the pointer does.
  TControl* target = FMouseControl != nullptr ? FMouseControl : ControlAtPos(Point(p.x, p.y));
  if (target != nullptr) {
    if (m.Msg == WM_LBUTTONDOWN || m.Msg == WM_LBUTTONDBLCLK) {
      // The capture keeps messages coming when the pointer leaves the window, so the release is
      // not missed.
      SetCapture(FHandle);
      FMouseControl = target;
    }
    // At (50, 40) a child placed at (30, 25) gets (20, 15). A negative difference wraps in the
    // 16-bit word and becomes negative again when the receiver reads it as a short.
    LPARAM lp = MAKELPARAM(static_cast<WORD>(p.x - target->Left()), static_cast<WORD>(p.y - target->Top()));
    target->Perform(m.Msg, m.WParam, lp);
    if (m.Msg == WM_LBUTTONUP && FMouseControl != nullptr) {
      // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; WMCaptureChanged
      // then finds no press to cancel.
      FMouseControl = nullptr;
      ReleaseCapture();
    }
    return;
  }
  TControl::Dispatch(m);
}

// The capture went elsewhere before the button came up (another window took it, a dialog
// opened): the graphic control that had the press loses it, and the mouse goes back to the
// control under it.
void TWinControl::WMCaptureChanged(TMessage& m) {
  // LParam names the window that gains the capture. When it is this window itself, the press goes
  // on.
  if (TControl* c = FMouseControl; c != nullptr && reinterpret_cast<HWND>(m.LParam) != FHandle) {
    FMouseControl = nullptr;
    c->FControlState &= ~static_cast<TControlState>(csClicked);
  }
  DefaultHandler(m);
}

void TWinControl::WMNCDestroy(TMessage& m) {
  // The default handling needs FHandle, so it runs first. This is the window's last message: the
  // link is cut both ways afterwards, and the control can be given a new window.
  DefaultHandler(m);
  if (FHandle != nullptr) SetWindowLongPtrA(FHandle, GWLP_USERDATA, 0);
  FHandle = nullptr;
}

}  // namespace qmx
