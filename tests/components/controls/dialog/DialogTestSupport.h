// Driving real message dialogs under Wine. A dialog runs its own modal loop, so the test's
// actions run from a thread timer of the GUI thread, which that loop dispatches: each tick finds
// the open dialog and hands it to the test, which reads it and sends real input (SendInput).
#pragma once

#include <functional>
#include <string>

#include "KX_Button.h"
#include "KX_Dialog.h"
#include "KX_Image.h"
#include "KX_Label.h"
#include "UiTestSupport.h"

namespace qmxtest {

// The modal result a dialog is ended with when the test's input did not end it in time.
constexpr qmx::TModalResult kTimedOut = 999;

inline BOOL CALLBACK FindOpenDialog(HWND wnd, LPARAM lp) {
  auto* form = reinterpret_cast<qmx::TMessageForm**>(lp);
  if (!IsWindowVisible(wnd)) return TRUE;
  *form = dynamic_cast<qmx::TMessageForm*>(qmx::TWinControl::FindControl(wnd));
  return *form == nullptr;
}

// The dialog of this thread that is on screen, or none.
inline qmx::TMessageForm* OpenDialog() {
  qmx::TMessageForm* form = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), &FindOpenDialog, reinterpret_cast<LPARAM>(&form));
  return form;
}

// Calls act(dialog, tick) on every tick (about 30 ms apart) while a dialog is open, with tick 0
// at the first sight of it, until run returns. A dialog still open about 8 s after it appeared
// is ended with kTimedOut.
class DialogDriver {
 public:
  using Action = std::function<void(qmx::TMessageForm&, int)>;

  template <class Run>
  static auto Drive(Action act, Run run) {
    DialogDriver driver(std::move(act));
    UINT_PTR timer = SetTimer(nullptr, 0, 30, &Tick);
    struct Kill {
      UINT_PTR t;
      ~Kill() {
        KillTimer(nullptr, t);
        current = nullptr;
      }
    } kill{timer};
    return run();
  }

  static int DialogsSeen() { return seen; }

 private:
  explicit DialogDriver(Action act) : FAct(std::move(act)) { current = this; }

  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    DialogDriver* d = current;
    if (d == nullptr || d->FBusy) return;
    qmx::TMessageForm* form = OpenDialog();
    if (form == nullptr) return;
    if (form != d->FForm) {
      d->FForm = form;
      d->FTick = 0;
      ++seen;
    }
    d->FBusy = true;
    if (d->FTick > 260)
      form->SetModalResult(kTimedOut);
    else
      d->FAct(*form, d->FTick);
    d->FBusy = false;
    ++d->FTick;
  }

  Action FAct;
  qmx::TMessageForm* FForm = nullptr;
  int FTick = 0;
  bool FBusy = false;
  static inline DialogDriver* current = nullptr;
  static inline int seen = 0;
};

inline void SendKey(WORD vk, bool up) {
  INPUT in = KeyInput(vk, up);
  SendInput(1, &in, sizeof(INPUT));
}

// Presses and releases the left mouse button over the middle of the window.
inline void ClickWindow(HWND wnd) {
  RECT r{};
  GetWindowRect(wnd, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
}

// The dialog's controls of a class, in creation order.
template <class T>
std::vector<T*> ControlsOf(qmx::TWinControl& form) {
  std::vector<T*> list;
  for (int i = 0; i < form.ControlCount(); ++i)
    if (auto* c = dynamic_cast<T*>(form.Controls(i))) list.push_back(c);
  return list;
}

inline qmx::TKX_Button* ButtonCaptioned(qmx::TWinControl& form, const std::string& caption) {
  for (auto* b : ControlsOf<qmx::TKX_Button>(form))
    if (b->Caption() == caption) return b;
  return nullptr;
}

// A control's rectangle in its parent's client coordinates, from its window.
inline RECT ChildWindowRect(HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The system's message font and its average character size, measured here independently.
struct MessageFont {
  LOGFONTA Log{};
  HFONT Handle = nullptr;
  int cx = 0, cy = 0;
  MessageFont() {
    NONCLIENTMETRICSA m{};
    m.cbSize = sizeof(m);
    SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0);
    Log = m.lfMessageFont;
    Handle = CreateFontIndirectA(&Log);
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, Handle);
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE s{};
    GetTextExtentPoint32A(dc, letters, 52, &s);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    cx = s.cx / 52;
    cy = s.cy;
  }
  ~MessageFont() { DeleteObject(Handle); }
  MessageFont(const MessageFont&) = delete;
  MessageFont& operator=(const MessageFont&) = delete;
};

}  // namespace qmxtest
