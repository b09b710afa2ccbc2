/*
 * Runs top-level windows and the message loop that drives them. A form reads its definition,
 * scales it to the screen, sets its outer size from the wanted client size and is shown through
 * CM_VISIBLECHANGED, which creates the window on demand. Focus is kept in two fields: the control
 * that should have it when the form is active, and the one last reported as having it.
 * TApplication takes one message at a time from the queue, offers keys to the controls before
 * dispatching, and then raises exceptions kept by window procedures. ShowModal runs the same loop
 * nested inside a call, so closing or releasing a modal form sets a result instead of destroying
 * the form.
 */
#include "Forms.h"

#include <algorithm>
#include <cctype>

#if __has_include("FormStream.h")
#include "FormStream.h"
#define QMX_HAVE_FORM_STREAM 1
#endif
#include "SysUtils.h"
#include "ScopeGuard.h"

namespace qmx {

// Form constructors read Screen, and window creation and closing read Application, so forms may be
// created only after these two globals are initialised.
TApplication* Application = new TApplication(nullptr);
TScreen* Screen = new TScreen(nullptr);

namespace {

// The thread's other visible, enabled windows, which a modal form disables while it runs.
struct ThreadWindows {
  // The modal form's own window, which has to stay enabled.
  HWND self;
  // Exactly the windows that ShowModal disables and later enables again.
  std::vector<HWND> windows;
};

// Windows that are already disabled are left out, which makes nested modal forms work: if form A
// has disabled the main window and then opens B, B collects A but not the main window, so the end
// of B enables A alone. Returning TRUE keeps the enumeration going.
BOOL CALLBACK CollectThreadWindow(HWND wnd, LPARAM lp) {
  auto* c = reinterpret_cast<ThreadWindows*>(lp);
  if (wnd != c->self && IsWindowVisible(wnd) && IsWindowEnabled(wnd)) c->windows.push_back(wnd);
  return TRUE;
}

TPersistent* GetFont(TControl& c) { return c.Font(); }
// Copies the source into the control's existing font object, so pointers obtained from Font()
// remain valid.
void SetFontFrom(TControl& c, TPersistent* source) { c.Font()->Assign(source); }

}  // namespace

// =============================================================================================
// TCustomForm

const TClassInfo& TCustomForm::StaticClassInfo() {
  // Built on the first call and shared by later ones; the lambda lets the property list be filled
  // before the object becomes const.
  static const TClassInfo info = [] {
    TClassInfo i{"TCustomForm", &TWinControl::StaticClassInfo()};
    using F = TCustomForm;
    // A form stores its client size instead of its outer size.
    auto width = props::Integer<TControl>("Width", &TControl::Width, &TControl::SetWidth, std::nullopt);
    width.Stored = [](TPersistent&) { return false; };
    auto height = props::Integer<TControl>("Height", &TControl::Height, &TControl::SetHeight, std::nullopt);
    height.Stored = [](TPersistent&) { return false; };
    i.Props.push_back(width);
    i.Props.push_back(height);
    i.Props.push_back(props::Reference<F, TWinControl>("ActiveControl", &F::ActiveControl, &F::SetActiveControl));
    i.Props.push_back(props::Set<F>("BorderIcons", {"biSystemMenu", "biMinimize", "biMaximize", "biHelp"},
                                    &F::BorderIcons, &F::SetBorderIcons, 7));
    i.Props.push_back(props::Enum<F>("BorderStyle",
                                     {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow", "bsSizeToolWin"},
                                     &F::BorderStyle, &F::SetBorderStyle, bsSizeable));
    i.Props.push_back(props::String<TControl>("Caption", &TControl::Caption, &TControl::SetCaption));
    i.Props.push_back(props::Integer<F>("ClientHeight", &F::GetClientHeight, &F::SetClientHeight, std::nullopt));
    i.Props.push_back(props::Integer<F>("ClientWidth", &F::GetClientWidth, &F::SetClientWidth, std::nullopt));
    auto color = props::Integer<TControl>("Color", &TControl::Color, &TControl::SetColor, clBtnFace);
    // A colour taken from the parent is not the form's own, so it is left out of the stored
    // properties; the font below follows the same rule.
    color.Stored = [](TPersistent& o) { return !static_cast<TControl&>(o).ParentColor(); };
    i.Props.push_back(color);
    i.Props.push_back(props::Boolean<TControl>("Enabled", &TControl::Enabled, &TControl::SetEnabled, true));
    auto font = props::Object<TControl>("Font", &GetFont, &SetFontFrom);
    font.Stored = [](TPersistent& o) { return !static_cast<TControl&>(o).ParentFont(); };
    i.Props.push_back(font);
    i.Props.push_back(props::Enum<F>("FormStyle", {"fsNormal", "fsMDIChild", "fsMDIForm", "fsStayOnTop"},
                                     &F::FormStyle, &F::SetFormStyle, fsNormal));
    i.Props.push_back(props::Boolean<F>("KeyPreview", &F::KeyPreview, &F::SetKeyPreview, false));
    i.Props.push_back(props::Integer<F>("PixelsPerInch", &F::PixelsPerInch, &F::SetPixelsPerInch, std::nullopt));
    i.Props.push_back(props::Enum<F>("Position",
                                     {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly",
                                      "poScreenCenter", "poDesktopCenter"},
                                     &F::Position, &F::SetPosition, poDesigned));
    i.Props.push_back(props::Boolean<F>("Scaled", &F::Scaled, &F::SetScaled, true));
    i.Props.push_back(props::Boolean<TControl>("Visible", &TControl::Visible, &TControl::SetVisible, false));
    i.Props.push_back(props::Event<TControl>("OnClick", &TControl::OnClick));
    i.Props.push_back(props::Event<F>("OnClose", &F::OnClose));
    i.Props.push_back(props::Event<F>("OnCreate", &F::OnCreate));
    i.Props.push_back(props::Event<F>("OnHide", &F::OnHide));
    i.Props.push_back(props::Event<TWinControl>("OnKeyDown", &TWinControl::OnKeyDown));
    i.Props.push_back(props::Event<TWinControl>("OnKeyPress", &TWinControl::OnKeyPress));
    i.Props.push_back(props::Event<TWinControl>("OnKeyUp", &TWinControl::OnKeyUp));
    i.Props.push_back(props::Event<F>("OnPaint", &F::OnPaint));
    i.Props.push_back(props::Event<F>("OnShow", &F::OnShow));
    i.Props.push_back(props::Integer<F>("TextHeight", &F::TextHeight, &F::SetTextHeight, std::nullopt));
    return i;
  }();
  return info;
}

// The form starts hidden, with its own font and colour, and at the screen's resolution. A
// definition may replace that resolution, which is what later triggers scaling.
TCustomForm::TCustomForm(TComponent* owner) : TWinControl(owner), FPixelsPerInch(Screen->PixelsPerInch()) {
  FControlStyle = csAcceptsControls | csCaptureMouse | csClickEvents | csSetCaption | csDoubleClicks;
  TControl::SetVisible(false);
  SetParentFont(false);
  SetColor(clBtnFace);
  // The fields are written directly because there is no window to move yet; 320 by 240 is the
  // outer size until a definition or a caller sets another.
  FLeft = 0;
  FTop = 0;
  FWidth = 320;
  FHeight = 240;
  // Text can be measured only on a device context, so the screen's is borrowed. The canvas lets go
  // of it before it is released, as the handle is invalid afterwards.
  HDC dc = GetDC(nullptr);
  FCanvas.SetHandle(dc);
  FCanvas.Font()->Assign(Font());
  FTextHeight = FCanvas.TextHeight("0");
  FCanvas.SetHandle(nullptr);
  ReleaseDC(nullptr, dc);
}

// The state is set before the base destructors take the children apart, so SetFocusedControl
// refuses focus changes and fires no events on a form that is going away.
TCustomForm::~TCustomForm() { SetComponentState(csDestroying, true); }

void TCustomForm::ReadDefinition() {
  std::string name = ClassName();
  // The resource is looked up under the class name in capitals. The unsigned char parameter
  // matters because toupper is undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC res = FindResourceA(module, name.c_str(), MAKEINTRESOURCEA(10) /* RT_RCDATA */);
  // A failure in one step gives a null that is passed down to the single check below, so a missing
  // resource and a failed load raise the same exception.
  HGLOBAL data = res != nullptr ? LoadResource(module, res) : nullptr;
  const char* text = data != nullptr ? static_cast<const char*>(LockResource(data)) : nullptr;
  if (text == nullptr) throw EInvalidOperation(Format("Resource %s not found", name));
  // Resource data has no terminating zero, so the length has to come from SizeofResource.
  ReadDefinitionText(std::string(text, SizeofResource(module, res)));
}

// The order counts: properties are read first, then scaled, then turned into an outer size;
// OnCreate sees the finished form, and the form is shown last.
void TCustomForm::ReadDefinitionText(const std::string& text) {
#ifdef QMX_HAVE_FORM_STREAM
  ReadComponentText(text, this);
#else
  (void)text;
  throw EInvalidOperation("Form definitions cannot be read in this build");
#endif
  // A form designed at another resolution is scaled to the screen's: fonts, client area and
  // controls grow or shrink in proportion.
  int screenPPI = Screen->PixelsPerInch();
  // For a form designed at 96 on a screen at 120, the call is ScaleBy(120, 96) and a client width
  // of 400 becomes 500. Recording the new resolution keeps the form from being taken for an
  // unscaled one.
  if (FScaled && FPixelsPerInch > 0 && FPixelsPerInch != screenPPI) {
    ScaleBy(screenPPI, FPixelsPerInch);
    FPixelsPerInch = screenPPI;
  }
  // The client size setters only store their values while the form is loading, so the size takes
  // effect here, also when no scaling was needed.
  ApplyClientSize();
  OnCreate(this);
  // Dispatch ignores this message during loading, so a form whose definition makes it visible is
  // shown here, after OnCreate.
  if (Visible()) Perform(CM_VISIBLECHANGED, 1, 0);
}

void TCustomForm::Loaded() { TWinControl::Loaded(); }

void TCustomForm::SetBorderStyle(TFormBorderStyle value) {
  if (value == FBorderStyle) return;
  FBorderStyle = value;
  // Frame thickness depends on the style, so a client size still waiting for its window needs a
  // new outer size.
  ApplyClientSize();
}

void TCustomForm::SetBorderIcons(TBorderIcons value) {
  if (value == FBorderIcons) return;
  FBorderIcons = value;
}

// FrameSize also calls this, just to measure, so it must neither create a window nor change the
// form.
void TCustomForm::CreateParams(TCreateParams& p) {
  TWinControl::CreateParams(p);
  // Assigned rather than added, which drops the styles the base class chose for a control.
  p.Style = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  p.ExStyle = 0;
  switch (FBorderStyle) {
    case bsNone: p.Style |= WS_POPUP; break;
    case bsSingle:
    case bsToolWindow: p.Style |= WS_CAPTION | WS_BORDER; break;
    case bsSizeable:
    case bsSizeToolWin: p.Style |= WS_CAPTION | WS_THICKFRAME; break;
    case bsDialog:
      p.Style |= WS_POPUP | WS_CAPTION | DS_MODALFRAME;
      p.ExStyle |= WS_EX_DLGMODALFRAME;
      break;
  }
  if (FBorderStyle != bsNone) {
    if (FBorderIcons & BorderIcon(biSystemMenu)) p.Style |= WS_SYSMENU;
    // Minimise and maximise buttons are given to these two styles alone; for the others the icons
    // are ignored.
    if (FBorderStyle == bsSingle || FBorderStyle == bsSizeable) {
      if (FBorderIcons & BorderIcon(biMinimize)) p.Style |= WS_MINIMIZEBOX;
      if (FBorderIcons & BorderIcon(biMaximize)) p.Style |= WS_MAXIMIZEBOX;
    }
    if (FBorderStyle == bsToolWindow || FBorderStyle == bsSizeToolWin) p.ExStyle |= WS_EX_TOOLWINDOW;
  }
  if (!Enabled()) p.Style |= WS_DISABLED;
  if (FFormStyle == fsStayOnTop) p.ExStyle |= WS_EX_TOPMOST;
  // Other forms are owned by the main form's window, so they stay above it and are hidden when it
  // is minimised. HandleAllocated is tested first because Handle() would create the window. A form
  // without an owner gets its own taskbar button.
  p.WndParent = nullptr;
  TCustomForm* main = Application->MainForm();
  if (main != nullptr && main != this && main->HandleAllocated()) p.WndParent = main->Handle();
  if (p.WndParent == nullptr) p.ExStyle |= WS_EX_APPWINDOW;
  p.WindowClass.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
}

void TCustomForm::CreateWnd() {
  TWinControl::CreateWnd();
  // The real frame can be measured now, so a client size still waiting is applied again and then
  // cleared.
  ApplyClientSize();
}

void TCustomForm::SetClientWidth(int value) {
  FClientWidth = value;
  // While loading, the border style and the other dimension may not have been read yet, so the
  // value is only kept for ReadDefinitionText to apply.
  if (!HasState(csLoading)) ApplyClientSize();
}

void TCustomForm::SetClientHeight(int value) {
  FClientHeight = value;
  if (!HasState(csLoading)) ApplyClientSize();
}

// The outer size that gives the asked-for client size: from the window itself once it exists,
// from the frame its styles will give before that.
SIZE TCustomForm::FrameSize() const {
  if (HandleAllocated()) {
    RECT w{}, c{};
    GetWindowRect(FHandle, &w);
    GetClientRect(FHandle, &c);
    // A client rectangle starts at 0,0, so its right and bottom are already its width and height.
    return SIZE{(w.right - w.left) - c.right, (w.bottom - w.top) - c.bottom};
  }
  TCreateParams p;
  const_cast<TCustomForm*>(this)->CreateParams(p);
  // A trial client area of 100 by 100 is grown to its outer size and the 100 taken off again: a
  // result of 116 by 139 means a frame of 16 by 39.
  RECT r{0, 0, 100, 100};
  AdjustWindowRectEx(&r, p.Style, FALSE, p.ExStyle);
  return SIZE{(r.right - r.left) - 100, (r.bottom - r.top) - 100};
}

// Before the window exists, a requested client size wins over the one derived from the outer size.
// With no request, a width of 320 and a frame 16 wide, the client width is 304.
TRect TCustomForm::ClientRect() const {
  if (HandleAllocated()) return TWinControl::ClientRect();
  SIZE frame = FrameSize();
  return Rect(0, 0, FClientWidth >= 0 ? FClientWidth : FWidth - frame.cx,
              FClientHeight >= 0 ? FClientHeight : FHeight - frame.cy);
}

// The outer size that gives the asked-for client size: from the window itself once it exists,
// from the frame its styles will give before that (and again once the window exists).
void TCustomForm::ApplyClientSize() {
  // A negative value means that no client size is waiting in that direction.
  if (FClientWidth < 0 && FClientHeight < 0) return;
  SIZE frame = FrameSize();
  // A direction without a request keeps its outer size, since the frame taken off here is added
  // back below. A request for 400 by 300 with a frame of 16 by 39 gives 416 by 339.
  int cw = FClientWidth >= 0 ? FClientWidth : FWidth - frame.cx;
  int ch = FClientHeight >= 0 ? FClientHeight : FHeight - frame.cy;
  // Once applied to a real window the request is finished; if it were kept, a later call would
  // undo a resize made in between. Without a window it stays, to be applied again with the
  // measured frame.
  if (HandleAllocated()) FClientWidth = FClientHeight = -1;
  SetBounds(FLeft, FTop, cw + frame.cx, ch + frame.cy);
}

void TCustomForm::ApplyPosition() {
  // Uses the current outer size, so the size must be settled first. On a screen 1920 wide, a form
  // 320 wide is placed at 800. Other positions leave the bounds alone.
  if (FPosition == poScreenCenter || FPosition == poDesktopCenter)
    SetBounds((Screen->Width() - FWidth) / 2, (Screen->Height() - FHeight) / 2, FWidth, FHeight);
}

void TCustomForm::SetVisible(bool value) { TControl::SetVisible(value); }

// The window itself is asked as well, because Visible is already true before ShowWindow has run.
bool TCustomForm::Showing() const { return Visible() && FHandle != nullptr && IsWindowVisible(FHandle); }

// Scales by M/D; D must not be zero.
void TCustomForm::ScaleBy(int M, int D) {
  if (M == D) return;
  // The client size is scaled rather than the outer size because the frame does not grow with it:
  // at 120/96 a client width of 300 with a frame of 16 becomes 375 + 16 = 391, not 395.
  int cw = ClientWidth(), ch = ClientHeight();
  for (int i = 0; i < ControlCount(); ++i) Controls(i)->ChangeScale(M, D);
  if (!ParentFont()) Font()->SetHeight(MulDiv(Font()->Height(), M, D));
  FClientWidth = MulDiv(cw, M, D);
  FClientHeight = MulDiv(ch, M, D);
  ApplyClientSize();
}

void TCustomForm::SetActiveControl(TWinControl* control) { FocusControl(control); }

// On a form that is not showing, the control is only remembered; WMFormSetFocus moves the focus
// there once the form receives it. Passing the form itself means no control.
void TCustomForm::FocusControl(TWinControl* control) {
  if (control == this) control = nullptr;
  FActiveControl = control;
  if (control != nullptr && Showing() && control->CanFocus()) ::SetFocus(control->Handle());
}

bool TCustomForm::SetFocusedControl(TWinControl* control) {
  if (HasState(csDestroying)) return false;
  if (control == FFocusedControl) return true;
  TWinControl* old = FFocusedControl;
  // Recorded before the events run, so that a nested call made by a handler compares against the
  // new control and the checks below can detect it.
  FFocusedControl = control;
  // When the form itself takes the focus, the last active control is kept, so the focus can return
  // to it.
  if (control != this) FActiveControl = control;
  // OnExit may refuse to let the focus go (it focuses its control again) and OnEnter may pass it
  // on: the nested call for that control has then done the rest, and this one stops, so that
  // neither OnEnter nor the focus change names a control that does not have the focus.
  if (old != nullptr && old != this && ContainsControl(old)) {
    old->DoExit();
    if (FFocusedControl != control) return false;
  }
  if (control != nullptr && control != this) {
    control->DoEnter();
    if (FFocusedControl != control) return false;
  }
  // The pointer travels as a TControl*, so a receiver must cast it back to exactly that type; it
  // is null when no control has the focus.
  Perform(CM_FOCUSCHANGED, 0, reinterpret_cast<LPARAM>(static_cast<TControl*>(control)));
  return true;
}

// Forgets the control and whatever lies inside it by walking up the parent chain, without firing
// OnExit or OnEnter.
void TCustomForm::DefocusControl(TControl* control) {
  auto inside = [&](TControl* c) {
    for (; c != nullptr; c = c->Parent())
      if (c == control) return true;
    return false;
  };
  if (inside(FActiveControl)) FActiveControl = nullptr;
  if (inside(FFocusedControl)) FFocusedControl = nullptr;
}

void TCustomForm::Notification(TComponent* component, TOperation operation) {
  TWinControl::Notification(component, operation);
  if (operation == TOperation::opRemove) {
    // The component is going away, so a pointer kept here would dangle.
    if (component == FActiveControl) FActiveControl = nullptr;
    if (component == FFocusedControl) FFocusedControl = nullptr;
  }
}

void TCustomForm::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  // Components that are not controls come first, then the controls in their order.
  for (int i = 0; i < ComponentCount(); ++i) {
    TComponent* c = Components(i);
    if (!c->HasParent()) proc(c);
  }
  TWinControl::GetChildren(proc, root);
}

bool TCustomForm::DoKeyDown(TMessage& m) { return TWinControl::DoKeyDown(m); }
bool TCustomForm::DoKeyUp(TMessage& m) { return TWinControl::DoKeyUp(m); }

void TCustomForm::Paint() { OnPaint(this); }

// The device context belongs to the caller and is valid for this paint alone; the guard detaches
// it even when OnPaint raises. Font and brush are set anew each time, so changes to the form's
// font and colour show at the next paint.
void TCustomForm::PaintWindow(HDC dc) {
  FCanvas.SetHandle(dc);
  Finally done{[&] { FCanvas.SetHandle(nullptr); }};
  FCanvas.Font()->Assign(Font());
  FCanvas.Brush()->SetColor(Color());
  Paint();
}

void TCustomForm::DoClose(TCloseAction& action) { OnClose(this, action); }

void TCustomForm::Close() {
  // This is just the proposal: OnClose receives the action by reference and may change it, and
  // caNone keeps the form open.
  TCloseAction action = this == Application->MainForm() ? caFree : caHide;
  DoClose(action);
  if (action == caNone) return;
  // For the main form, any action other than caNone ends the application.
  if (this == Application->MainForm()) {
    Application->Terminate();
  } else if (FModal) {
    // Setting the result is enough, since ShowModal's loop then ends and hides the form itself.
    FModalResult = mrCancel;
  } else if (action == caHide || action == caMinimize) {
    Hide();
  } else if (action == caFree) {
    Release();
  }
}

void TCustomForm::Release() {
  // Posted rather than done at once, so that handlers of this form still on the call stack can
  // return before it is deleted.
  if (HandleAllocated()) PostMessageA(FHandle, CM_RELEASE, 0, 0);
}

TModalResult TCustomForm::ShowModal() {
  if (Visible() || !Enabled() || FModal) throw EInvalidOperation("Cannot make a visible window modal");
  // A control holding the mouse capture would go on receiving mouse input meant for the modal
  // form.
  if (GetCapture() != nullptr) ReleaseCapture();
  // The window has to exist before the others are collected, because its handle is what keeps it
  // out of the list.
  HandleNeeded();
  // Read before the windows are disabled, so that the same one can be activated afterwards.
  HWND activeBefore = GetActiveWindow();
  ThreadWindows collect{FHandle, {}};
  EnumThreadWindows(GetCurrentThreadId(), CollectThreadWindow, reinterpret_cast<LPARAM>(&collect));
  for (HWND w : collect.windows) EnableWindow(w, FALSE);
  FModal = true;
  FReleaseAfterModal = false;
  FModalResult = mrNone;
  bool shown = false;
  // The other windows are enabled again and the form leaves its modal state whatever fails
  // here, also when hiding the form raises (its OnHide).
  Finally restore{[&] {
    // The windows are enabled before the form is hidden; otherwise the system would find no
    // enabled window of this thread to activate and could bring another program to the front.
    for (HWND w : collect.windows)
      if (IsWindow(w)) EnableWindow(w, TRUE);
    FModal = false;
    // Declared before Hide is called, so it runs after it, even when hiding raises.
    Finally reactivate{[&] {
      if (activeBefore != nullptr && IsWindow(activeBefore)) SetActiveWindow(activeBefore);
      // Release was called while the loop ran: the form goes once this call has returned.
      if (FReleaseAfterModal) Release();
    }};
    if (shown) Hide();
  }};
  Show();
  shown = true;
  SetForegroundWindow(FHandle);
  // The result is tested after each step, so a handler ends the loop by setting FModalResult to
  // something other than mrNone. Terminating the application counts as cancelling, which lets
  // nested modal loops unwind one after another.
  do {
    Application->HandleMessage();
    if (Application->Terminated()) FModalResult = mrCancel;
  } while (FModalResult == mrNone);
  // The value is copied before the guard runs, so an OnHide handler cannot change what the caller
  // receives.
  return FModalResult;
}

void TCustomForm::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case WM_ACTIVATE: WMActivate(m); return;
    case WM_SETFOCUS: WMFormSetFocus(m); return;
    case WM_CLOSE: WMClose(m); return;
    case CM_DIALOGKEY: CMFormDialogKey(m); return;
    case CM_RELEASE: CMRelease(m); return;
    case CM_VISIBLECHANGED:
      // Showing now would create the window from half-read properties; ReadDefinitionText sends
      // the message again at the end.
      if (HasState(csLoading)) return;
      if (Visible()) {
        // The window comes first so that its real frame can be measured, then the size, then the
        // centring that depends on it. OnShow runs once the window is on screen, while OnHide runs
        // before it disappears.
        HandleNeeded();
        ApplyClientSize();
        ApplyPosition();
        ShowWindow(FHandle, SW_SHOWNORMAL);
        OnShow(this);
      } else if (HandleAllocated()) {
        OnHide(this);
        ShowWindow(FHandle, SW_HIDE);
      }
      return;
    default: TWinControl::Dispatch(m);
  }
}

void TCustomForm::DefaultHandler(TMessage& m) { TWinControl::DefaultHandler(m); }

void TCustomForm::WMActivate(TMessage& m) {
  // The low word holds the activation state; the high word tells whether the window is minimised
  // and must not be mixed in.
  FActive = LOWORD(m.WParam) != WA_INACTIVE;
  // Chosen before the default handling, which gives the focus to the form's window and so leads to
  // WMFormSetFocus, where the active control is needed.
  if (FActive && FActiveControl == nullptr) FActiveControl = FindNextControl(nullptr, true, true, false);
  DefaultHandler(m);
}

void TCustomForm::WMFormSetFocus(TMessage& m) {
  // Passes the focus on to the active control; the form keeps it only when there is no such
  // control or it cannot take it.
  if (FActiveControl != nullptr && FActiveControl->CanFocus() && FActiveControl->HandleAllocated()) {
    ::SetFocus(FActiveControl->Handle());
    return;
  }
  SetFocusedControl(this);
  DefaultHandler(m);
}

void TCustomForm::WMClose(TMessage&) { Close(); }

// Tab and Shift+Tab move the focus through the controls in tab order; every other dialog key is
// offered to the controls.
void TCustomForm::CMFormDialogKey(TMessage& m) {
  TShiftState shift = KeyDataToShiftState(m.LParam);
  // Tab with Ctrl or Alt is not used for moving the focus and goes on to the controls like other
  // keys.
  if (m.WParam == VK_TAB && (shift & (ssCtrl | ssAlt)) == 0) {
    SelectNext(FActiveControl, (shift & ssShift) == 0, true);
    m.Result = 1;
    return;
  }
  TWinControl::CMDialogKey(m);
}

// A form that runs its modal loop cannot be freed under it: the loop ends (cancelled, unless a
// result is set already) and the form is freed after ShowModal has returned.
void TCustomForm::CMRelease(TMessage&) {
  if (FModal) {
    FReleaseAfterModal = true;
    if (FModalResult == mrNone) FModalResult = mrCancel;
    return;
  }
  // The object is gone after this, so nothing may touch a member afterwards; Dispatch returns at
  // once for this reason.
  delete this;
}

const TClassInfo& TForm::StaticClassInfo() {
  static const TClassInfo info{"TForm", &TCustomForm::StaticClassInfo()};
  return info;
}

// =============================================================================================
// TApplication

const TClassInfo& TApplication::StaticClassInfo() {
  static const TClassInfo info{"TApplication", &TComponent::StaticClassInfo()};
  return info;
}

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}
TApplication::~TApplication() = default;

void TApplication::Initialize() {}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Run tests this pointer, so freeing the main form also ends the main loop.
  if (operation == TOperation::opRemove && component == FMainForm) FMainForm = nullptr;
}

// Offers a key message to a control before it is translated or dispatched. True means consumed:
// the window never receives it, and no character message is generated from it.
bool TApplication::IsKeyMsg(MSG& msg) {
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST) return false;
  HWND wnd = msg.hwnd;
  TWinControl* control = TWinControl::FindControl(wnd);
  // The focused window may be an inner one with no control of its own, so the search climbs to the
  // nearest parent that has one.
  while (control == nullptr && wnd != nullptr) {
    wnd = GetParent(wnd);
    control = TWinControl::FindControl(wnd);
  }
  if (control == nullptr) return false;
  return control->Perform(CN_BASE + msg.message, msg.wParam, msg.lParam) != 0;
}

// Returns true when a message was taken from the queue, WM_QUIT included, and false when the queue
// was empty.
bool TApplication::ProcessMessage(MSG& msg) {
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    FTerminated = true;
    return true;
  }
  if (!IsKeyMsg(msg)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // An exception kept by a window procedure leaves from here, through whichever loop is running;
  // in ShowModal that unwinding also restores the disabled windows.
  RaisePendingWindowProcException();
  return true;
}

// Empties the queue and returns without waiting, so long work can keep the windows responsive;
// handlers may therefore run inside this call.
void TApplication::ProcessMessages() {
  MSG msg;
  while (ProcessMessage(msg)) {
  }
}

void TApplication::HandleMessage() {
  MSG msg;
  // With an empty queue the thread sleeps until something arrives; that message is handled by the
  // next call, after the calling loop has tested its condition again.
  if (!ProcessMessage(msg)) WaitMessage();
}

void TApplication::Run() {
  while (!FTerminated && FMainForm != nullptr) HandleMessage();
}

void TApplication::Terminate() {
  // The flag ends the loops as soon as they test it, and the posted quit message wakes a loop that
  // is waiting.
  FTerminated = true;
  PostQuitMessage(0);
}

// =============================================================================================
// TScreen

const TClassInfo& TScreen::StaticClassInfo() {
  static const TClassInfo info{"TScreen", &TComponent::StaticClassInfo()};
  return info;
}

TScreen::TScreen(TComponent* owner) : TComponent(owner) {}

int TScreen::PixelsPerInch() const {
  // Asks the screen's device context on each call and reports the vertical resolution; the context
  // is given back before returning.
  HDC dc = GetDC(nullptr);
  int ppi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return ppi;
}

}  // namespace qmx
