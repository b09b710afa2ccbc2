// Helpers for tests of real windows under Wine: pumping the message queue, real key presses
// through SendInput, reading pixels of a window's client area, and small windowed controls
// based on the system's BUTTON and EDIT classes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Controls.h"
#include "Forms.h"
#include "SysUtils.h"

namespace qmxtest {

// Handles messages for about ms milliseconds.
inline void Pump(int ms = 50) {
  DWORD end = GetTickCount() + static_cast<DWORD>(ms);
  do {
    qmx::Application->ProcessMessages();
    Sleep(5);
  } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

// Shows the form and makes it the foreground window, so that typed keys reach it.
inline void ShowAndActivate(qmx::TCustomForm& form) {
  form.Show();
  SetForegroundWindow(form.Handle());
  SetActiveWindow(form.Handle());
  Pump(100);
}

inline INPUT KeyInput(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

// Presses and releases vk, with the modifier keys held around it, then lets the messages through.
inline void TypeKey(WORD vk, std::vector<WORD> modifiers = {}) {
  std::vector<INPUT> in;
  for (WORD m : modifiers) in.push_back(KeyInput(m, false));
  in.push_back(KeyInput(vk, false));
  in.push_back(KeyInput(vk, true));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) in.push_back(KeyInput(*it, true));
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  Pump(150);
}

// The colour of a pixel of the window's client area as it is on screen.
inline COLORREF ClientPixel(HWND wnd, int x, int y) {
  HDC dc = GetDC(wnd);
  COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(wnd, dc);
  return c;
}

// What DrawText measures for text with DT_CALCRECT and flags, in the given font, on the
// screen's device context.
inline RECT MeasureText(const std::string& text, HFONT font, UINT flags, int width = 0) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, width, 0};
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags | DT_CALCRECT);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return r;
}

// A font made independently of the platform's TFont, from the same attributes.
inline HFONT MakeFont(const char* face, int height, bool bold) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lstrcpynA(lf.lfFaceName, face, LF_FACESIZE);
  return CreateFontIndirectA(&lf);
}

// A windowed control whose window is a real window of a system class; counts the click
// notifications that its parent reflects to it.
template <const char* SystemClass>
class TSystemControl : public qmx::TWinControl {
public:
  explicit TSystemControl(qmx::TComponent* owner) : qmx::TWinControl(owner) {
    SetTabStop(true);
    SetBounds(0, 0, 75, 25);
  }
  int Clicks = 0;
  int DialogKeys = 0;
  LRESULT AnswerDialogKey = 0;
  std::vector<qmx::TControl*> FocusSenders;

protected:
  void CreateParams(qmx::TCreateParams& p) override {
    qmx::TWinControl::CreateParams(p);
    CreateSubClass(p, SystemClass);
  }
  void Dispatch(qmx::TMessage& m) override {
    switch (m.Msg) {
      case qmx::CN_COMMAND:
        if (HIWORD(m.WParam) == BN_CLICKED) ++Clicks;
        return;
      case qmx::CM_DIALOGKEY:
        ++DialogKeys;
        m.Result = AnswerDialogKey;
        if (m.Result == 0) qmx::TWinControl::Dispatch(m);
        return;
      case qmx::CM_FOCUSCHANGED:
        FocusSenders.push_back(reinterpret_cast<qmx::TControl*>(m.LParam));
        qmx::TWinControl::Dispatch(m);
        return;
      default: qmx::TWinControl::Dispatch(m);
    }
  }
};

// A class whose freed objects keep their memory, filled with a pattern, instead of handing it
// back: code that still uses a freed object then follows garbage pointers and fails at once,
// not by chance.
template <class Base>
class TPoisonedOnFree : public Base {
public:
  using Base::Base;
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p, size_t size) { memset(p, 0xDD, size); }
};

inline constexpr char kButtonClass[] = "BUTTON";
inline constexpr char kEditClass[] = "EDIT";
using TTestButton = TSystemControl<kButtonClass>;
using TTestEdit = TSystemControl<kEditClass>;

}  // namespace qmxtest
