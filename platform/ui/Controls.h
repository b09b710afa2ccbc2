// Controls: the control base (bounds, parent, style, text, font and colour, visibility,
// messages), graphic controls painted by their parent, and windowed controls with a window of
// their own.
#pragma once

#include "Win.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "Graphics.h"
#include "Messages.h"
#include "Types.h"

namespace qmx {

class TWinControl;
class TCustomForm;

enum TControlStyleFlag : uint32_t {
  csAcceptsControls = 1u << 0,
  csCaptureMouse = 1u << 1,
  csDesignInteractive = 1u << 2,
  csClickEvents = 1u << 3,
  csFramed = 1u << 4,
  csSetCaption = 1u << 5,
  csOpaque = 1u << 6,
  csDoubleClicks = 1u << 7,
  csFixedWidth = 1u << 8,
  csFixedHeight = 1u << 9,
  csNoDesignVisible = 1u << 10,
  csReplicatable = 1u << 11,
  csNoStdEvents = 1u << 12,
};
using TControlStyle = uint32_t;

enum TControlStateFlag : uint32_t {
  csLButtonDown = 1u << 0,
  csClicked = 1u << 1,
  csFocusing = 1u << 2,
  csCreating = 1u << 3,
};
using TControlState = uint32_t;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
using TCaption = std::string;
using TCursor = int16_t;
constexpr TCursor crDefault = 0;

enum TShiftStateFlag : uint8_t {
  ssShift = 1u << 0,
  ssAlt = 1u << 1,
  ssCtrl = 1u << 2,
  ssLeft = 1u << 3,
  ssRight = 1u << 4,
  ssMiddle = 1u << 5,
  ssDouble = 1u << 6,
};
using TShiftState = uint8_t;

using TKeyEvent = TEvent<TObject*, WORD&, TShiftState>;
using TKeyPressEvent = TEvent<TObject*, char&>;

// The Shift, Ctrl and Alt keys held with a key message (Alt from the key data's context bit).
TShiftState KeyDataToShiftState(LPARAM keyData);
// True when key is the accelerator of caption: the character after its first single '&' (a
// doubled "&&" shows one '&' and marks nothing), compared without regard to case; the character
// that DrawText underlines. A caption without such an '&' has none.
bool IsAccel(WORD key, const std::string& caption);
// The form at the top of control's parent chain, or none when the top is not a form.
TCustomForm* GetParentForm(const class TControl* control);

// ---------------------------------------------------------------------------------------------

class TControl : public TComponent {
  QMX_DECLARE_CLASS()
  friend class TWinControl;

public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  // Messages: Perform sends one straight to WndProc, which sees every message first and hands
  // it to Dispatch; Dispatch routes it to the handler for its number, most derived class first,
  // and whatever no class handles reaches DefaultHandler.
  LRESULT Perform(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual void WndProc(TMessage& message);
  virtual void Dispatch(TMessage& message);
  virtual void DefaultHandler(TMessage& message);

  TWinControl* Parent() const { return FParent; }
  virtual void SetParent(TWinControl* parent);

  int Left() const { return FLeft; }
  int Top() const { return FTop; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetLeft(int v) { SetBounds(v, FTop, FWidth, FHeight); }
  void SetTop(int v) { SetBounds(FLeft, v, FWidth, FHeight); }
  void SetWidth(int v) { SetBounds(FLeft, FTop, v, FHeight); }
  void SetHeight(int v) { SetBounds(FLeft, FTop, FWidth, v); }
  virtual void SetBounds(int left, int top, int width, int height);
  TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
  void SetBoundsRect(const TRect& r) { SetBounds(r.Left, r.Top, r.Width(), r.Height()); }
  virtual TRect ClientRect() const { return Rect(0, 0, FWidth, FHeight); }
  int ClientWidth() const { return ClientRect().Right; }
  int ClientHeight() const { return ClientRect().Bottom; }
  TPoint ClientToScreen(TPoint p) const;
  TPoint ClientOrigin() const;

  TControlStyle ControlStyle() const { return FControlStyle; }
  void SetControlStyle(TControlStyle style) { FControlStyle = style; }
  bool HasStyle(TControlStyleFlag f) const { return (FControlStyle & f) != 0; }
  TControlState ControlState() const { return FControlState; }

  const TCaption& Caption() const { return FText; }
  void SetCaption(const TCaption& text) { SetText(text); }
  const std::string& Text() const { return FText; }
  void SetText(const std::string& text);
  void SetName(const std::string& name) override;

  TFont* Font() const { return FFont.get(); }
  void SetFont(const TFont* font) { FFont->Assign(font); }
  bool ParentFont() const { return FParentFont; }
  void SetParentFont(bool value);
  TColor Color() const { return FColor; }
  void SetColor(TColor color);
  bool ParentColor() const { return FParentColor; }
  void SetParentColor(bool value);

  bool Enabled() const { return FEnabled; }
  virtual void SetEnabled(bool value);
  bool Visible() const { return FVisible; }
  virtual void SetVisible(bool value);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible and every parent visible (for a form: shown).
  virtual bool Showing() const;

  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign a) { FAlign = a; }
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor c) { FCursor = c; }
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& h) { FHint = h; }
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool v) { FShowHint = v; FParentShowHint = false; }
  bool ParentShowHint() const { return FParentShowHint; }
  void SetParentShowHint(bool v) { FParentShowHint = v; }
  int HelpContext() const { return FHelpContext; }
  void SetHelpContext(int v) { FHelpContext = v; }

  virtual void Invalidate();
  virtual void Update();
  virtual void Repaint();
  void Refresh() { Repaint(); }
  // Scales bounds (and an own font) by M/D.
  virtual void ChangeScale(int M, int D);
  virtual HPALETTE GetPalette() { return nullptr; }

  virtual void Click();
  TNotifyEvent OnClick;

  bool HasParent() const override { return true; }
  TComponent* GetParentComponent() const override;
  void SetParentComponent(TComponent* parent) override;
  void Loaded() override;

protected:
  void Notification(TComponent* component, TOperation operation) override;
  virtual void Changed() {}
  void InvalidateControl(bool isVisible, bool isOpaque);
  // Whether the parent paints this control's area (graphic controls).
  virtual bool IsWindowed() const { return false; }

  // Message handlers of every control.
  void CMFontChanged(TMessage& m);
  void CMColorChanged(TMessage& m);
  void CMParentFontChanged(TMessage& m);
  void CMParentColorChanged(TMessage& m);
  void CMEnabledChanged(TMessage& m);
  void CMVisibleChanged(TMessage& m);
  void WMLButtonDown(TMessage& m);
  void WMLButtonUp(TMessage& m);

  TControlStyle FControlStyle = csCaptureMouse | csClickEvents | csSetCaption | csDoubleClicks;
  TControlState FControlState = 0;
  TWinControl* FParent = nullptr;
  int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;

private:
  void FontChanged();

  std::string FText;
  std::unique_ptr<TFont> FFont;
  bool FParentFont = true;
  bool FTakingParentFont = false;
  TColor FColor = clWindow;
  bool FParentColor = true;
  bool FEnabled = true;
  bool FVisible = true;
  TAlign FAlign = alNone;
  TCursor FCursor = crDefault;
  std::string FHint;
  bool FShowHint = false;
  bool FParentShowHint = true;
  int FHelpContext = 0;
};

// ---------------------------------------------------------------------------------------------

// A control without a window: its parent paints it during its own paint, through Canvas on the
// parent's device context, moved to the control's origin and clipped to it.
class TGraphicControl : public TControl {
  QMX_DECLARE_CLASS()
public:
  explicit TGraphicControl(TComponent* owner);
  ~TGraphicControl() override;

  TCanvas* Canvas() { return FCanvas.get(); }
  void Dispatch(TMessage& message) override;

protected:
  virtual void Paint() {}
  void WMPaint(TMessage& m);

private:
  std::unique_ptr<TCanvas> FCanvas;
};

// ---------------------------------------------------------------------------------------------

// What a windowed control's window is created from.
struct TCreateParams {
  std::string Caption;
  DWORD Style = 0;
  DWORD ExStyle = 0;
  int X = 0, Y = 0, Width = 0, Height = 0;
  HWND WndParent = nullptr;
  LPVOID Param = nullptr;
  WNDCLASSA WindowClass{};
  std::string WinClassName;
};

class TWinControl : public TControl {
  QMX_DECLARE_CLASS()
public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  HWND Handle();  // creates the window when it does not exist yet
  bool HandleAllocated() const { return FHandle != nullptr; }
  void HandleNeeded();
  void DestroyHandle();
  // The object whose window this is, or none.
  static TWinControl* FindControl(HWND wnd);

  void WndProc(TMessage& message) override;
  void Dispatch(TMessage& message) override;
  void DefaultHandler(TMessage& message) override;

  // Child controls, in z-order (graphic and windowed).
  int ControlCount() const { return static_cast<int>(FControls.size()); }
  TControl* Controls(int index) const { return FControls.at(static_cast<size_t>(index)); }
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  bool ContainsControl(const TControl* control) const;
  TControl* ControlAtPos(TPoint p) const;
  // Sends the message to every child until one answers non-zero; returns that control.
  TControl* Broadcast(TMessage& message);
  void NotifyControls(UINT msg);

  // Paints the graphic children from first (all when none) onto dc, which is in this
  // control's client coordinates.
  void PaintControls(HDC dc, TControl* first);

  TBrush* Brush() { return &FBrush; }

  // Focus.
  virtual bool CanFocus() const;
  bool Focused() const;
  virtual void SetFocus();
  bool TabStop() const { return FTabStop; }
  void SetTabStop(bool value);
  int TabOrder() const;
  void SetTabOrder(int value);
  // Windowed children that can take the focus, in tab order, recursively.
  void GetTabOrderList(std::vector<TWinControl*>& list) const;
  TWinControl* FindNextControl(TWinControl* current, bool goForward, bool checkTabStop, bool checkParent);
  void SelectNext(TWinControl* current, bool goForward, bool checkTabStop);

  void SetBounds(int left, int top, int width, int height) override;
  TRect ClientRect() const override;
  void Invalidate() override;
  void Update() override;
  void Repaint() override;
  void ChangeScale(int M, int D) override;
  void GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) override;
  bool Showing() const override;

  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TKeyPressEvent OnKeyPress;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;

  // Keyboard: the form's KeyPreview first, then this control's events; true when the key was
  // consumed (set to 0).
  virtual bool DoKeyDown(TMessage& m);
  virtual bool DoKeyUp(TMessage& m);
  virtual bool DoKeyPress(TMessage& m);
  void DoEnter() { OnEnter(this); }
  void DoExit() { OnExit(this); }

protected:
  bool IsWindowed() const override { return true; }
  virtual void CreateParams(TCreateParams& params);
  // Bases the window on an existing window class ("BUTTON"): its procedure becomes
  // DefaultHandler.
  void CreateSubClass(TCreateParams& params, const char* className);
  virtual void CreateWnd();
  virtual void CreateWindowHandle(const TCreateParams& params);
  virtual void CreateHandle();
  virtual void DestroyWnd();
  // Paints the window itself (a form: its OnPaint); by default the window class's procedure.
  virtual void PaintWindow(HDC dc);
  // True when the control paints itself rather than leaving it to its window class.
  virtual bool IsCustomPaint() const { return false; }
  void PaintHandler(TMessage& m);
  void UpdateShowing();
  virtual void KeyDown(WORD&, TShiftState) {}
  virtual void KeyUp(WORD&, TShiftState) {}

  // Message handlers.
  void WMPaint(TMessage& m);
  void WMEraseBkgnd(TMessage& m);
  void WMCommand(TMessage& m);
  void WMNotify(TMessage& m);
  void WMCtlColor(TMessage& m);
  void WMSetFocus(TMessage& m);
  void WMKillFocus(TMessage& m);
  void WMKeyDown(TMessage& m);
  void WMKeyUp(TMessage& m);
  void WMChar(TMessage& m);
  void WMWindowPosChanged(TMessage& m);
  void WMMouse(TMessage& m);
  void WMNCDestroy(TMessage& m);
  void WMCaptureChanged(TMessage& m);
  void CNKeyDown(TMessage& m);
  void CNChar(TMessage& m);
  void CMDialogKey(TMessage& m);
  void CMDialogChar(TMessage& m);
  void CMFocusChanged(TMessage& m);
  void CMWinFontChanged(TMessage& m);
  void CMWinColorChanged(TMessage& m);
  void CMWinEnabledChanged(TMessage& m);
  void CMWinVisibleChanged(TMessage& m);
  void CMWinTextChanged(TMessage& m);

  HWND FHandle = nullptr;
  WNDPROC FDefWndProc = nullptr;

private:
  friend LRESULT CALLBACK QmxWndProc(HWND, UINT, WPARAM, LPARAM);
  void UpdateBoundsFromWindow();
  // Whether control is in the live child list, by pointer alone.
  bool IsChild(const TControl* control) const;

  std::vector<TControl*> FControls;
  std::vector<TWinControl*> FTabList;
  TBrush FBrush;
  bool FTabStop = false;
  TControl* FMouseControl = nullptr;
};

}  // namespace qmx

namespace qmx {

// An exception that left a window procedure: the procedure cannot let it pass through the
// system's own frames, so it keeps it here and the message loop raises it again once
// DispatchMessage has returned.
void KeepWindowProcException(std::exception_ptr e);
void RaisePendingWindowProcException();

}  // namespace qmx
