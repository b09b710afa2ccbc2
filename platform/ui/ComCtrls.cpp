/*
 * Wraps the system's progress bar as a control that can be created by class name and filled from
 * published properties. The setters bring each value into range, store it in 64 bits and hand over
 * to UpdateWindow, which does nothing until a window exists. CreateWnd calls UpdateWindow again,
 * so values set earlier reach a new window. Painting stays with the system's class.
 */
#include "ComCtrls.h"

#include <commctrl.h>

#include <algorithm>

namespace qmx {

namespace {

const bool registered = (RegisterClass(TProgressBar::StaticClassInfo()), true);

// The window's range: the largest 32-bit value that PBM_SETRANGE32 takes.
constexpr int64_t WindowRangeLimit = 0x7FFFFFFF;

}  // namespace

const TClassInfo& TProgressBar::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TProgressBar", &TWinControl::StaticClassInfo()};
    using P = TProgressBar;
    i.Create = [](TComponent* owner) -> TComponent* { return new TProgressBar(owner); };
    i.Props.push_back(props::Integer<P>("Max", &P::Max, &P::SetMax, 100));
    i.Props.push_back(props::Integer<P>("Position", &P::Position, &P::SetPosition, 0));
    i.Props.push_back(props::Boolean<TControl>("Visible", &TControl::Visible, &TControl::SetVisible, true));
    return i;
  }();
  return info;
}

TProgressBar::TProgressBar(TComponent* owner) : TWinControl(owner) {
  // The class exists once the common-controls library has been asked for it.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  SetBounds(0, 0, 150, 17);
}

void TProgressBar::SetMax(int64_t value) {
  value = std::max<int64_t>(value, 0);
  if (value == FMax) return;
  FMax = value;
  // A lowered Max pulls the position down with it, so 0 <= FPosition <= FMax still holds.
  FPosition = std::min(FPosition, FMax);
  UpdateWindow();
}

void TProgressBar::SetPosition(int64_t value) {
  value = std::clamp<int64_t>(value, 0, FMax);
  if (value == FPosition) return;
  FPosition = value;
  UpdateWindow();
}

void TProgressBar::CreateParams(TCreateParams& params) {
  TWinControl::CreateParams(params);
  CreateSubClass(params, PROGRESS_CLASSA);
}

void TProgressBar::CreateWnd() {
  TWinControl::CreateWnd();
  UpdateWindow();
}

void TProgressBar::UpdateWindow() {
  if (!HandleAllocated()) return;
  // Both values lose the same number of low bits, which keeps their ratio. For Max 6,000,000,000
  // one shift gives 3,000,000,000, still too large; two give 1,500,000,000, and a Position of
  // 3,000,000,000 is sent as 750,000,000.
  int shift = 0;
  while ((FMax >> shift) > WindowRangeLimit) ++shift;
  SendMessageA(FHandle, PBM_SETRANGE32, 0, static_cast<LPARAM>(FMax >> shift));
  SendMessageA(FHandle, PBM_SETPOS, static_cast<WPARAM>(FPosition >> shift), 0);
}

// The system's class paints the whole bar, its background included.
void TProgressBar::Dispatch(TMessage& message) {
  if (message.Msg == WM_ERASEBKGND) {
    DefaultHandler(message);
    return;
  }
  TWinControl::Dispatch(message);
}

}  // namespace qmx
