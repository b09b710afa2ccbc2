// What this process holds of the system's objects, to show that an operation leaves nothing
// behind: its kernel handles, GDI and USER objects as the system counts them
// (GetProcessHandleCount, GetGuiResources), and two measures that also tell under Wine, which
// reports 0 for those counts: the value the next kernel handle would get (the lowest free slot,
// which a handle left open fills) and the number of the thread's windows.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <ostream>

namespace qmxtest {

struct ProcessResources {
  DWORD Handles = 0;
  DWORD GdiObjects = 0;
  DWORD UserObjects = 0;
  uintptr_t NextHandle = 0;
  int ThreadWindows = 0;

  static ProcessResources Now() {
    ProcessResources r;
    // The window calls first: the first of them in a thread opens the handles of its desktop
    // and message queue, which the handle measures must not see appear.
    EnumThreadWindows(GetCurrentThreadId(), CountWindow, reinterpret_cast<LPARAM>(&r.ThreadWindows));
    r.GdiObjects = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    r.UserObjects = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    GetProcessHandleCount(GetCurrentProcess(), &r.Handles);
    const HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    r.NextHandle = reinterpret_cast<uintptr_t>(probe);
    CloseHandle(probe);
    return r;
  }

  bool operator==(const ProcessResources&) const = default;

 private:
  static BOOL CALLBACK CountWindow(HWND, LPARAM count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
  }
};

inline void PrintTo(const ProcessResources& r, std::ostream* os) {
  *os << "handles " << r.Handles << ", GDI objects " << r.GdiObjects << ", USER objects " << r.UserObjects
      << ", next handle " << r.NextHandle << ", thread windows " << r.ThreadWindows;
}

}  // namespace qmxtest
#endif
