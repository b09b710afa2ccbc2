// The demo application: a small "QMX" window that shows what the two working copies next to it
// hold, as the real application would find them after the loader has deciphered them.
//
// On start it reads QMXMN.MTQ and QMXMN.MTZ, shows their text, appends one line to each (so
// that what the loader scrambles afterwards differs from what it deciphered) and writes a short
// record of the run to QMXDEMO.LOG. A person closes the window; when the environment variable
// QMX_DEMO_AUTOCLOSE holds a number of seconds, the window closes by itself after that time, so
// that the demo also runs without anybody at the screen.
//
// It is built twice: as version 1.0 (QMX.exe) and, with QMX_DEMO_VERSION 2, as version 2.0
// (2.0/QMX.exe), which the demo's upgrade package brings. Version 2.0 also shows the file
// WHATSNEW.TXT beside it, above the data.
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#ifndef QMX_DEMO_VERSION
#define QMX_DEMO_VERSION 1
#endif

namespace {

constexpr const char* kVersion = QMX_DEMO_VERSION >= 2 ? "2.0" : "1.0";
constexpr UINT_PTR kAutoCloseTimer = 1;
HWND gText = nullptr;

std::string OwnDirectory() {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string path(buf, n);
  return path.substr(0, path.find_last_of('\\') + 1);
}

bool ReadWhole(const std::string& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return true;
}

// The edit control wants CR LF line ends; the sample data may have bare LFs.
std::string ForDisplay(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += (c == '\0') ? '.' : c;
  }
  return out;
}

#if QMX_DEMO_VERSION >= 2
// What is new in this version, from WHATSNEW.TXT beside the program, for the top of the window.
std::string WhatIsNew(const std::string& dir) {
  std::string text;
  if (!ReadWhole(dir + "WHATSNEW.TXT", text)) return {};
  return "---- WHATSNEW.TXT ----\r\n" + ForDisplay(text) + "\r\n";
}
#endif

// Reads both working copies, appends this session's line to each and returns the text to show.
std::string OpenSession(const std::string& dir) {
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::ostringstream shown, log;
  char cwd[MAX_PATH * 2] = {};
  GetCurrentDirectoryA(sizeof cwd, cwd);
  log << "QMX demo " << kVersion << " ran at " << stamp << "\r\n";
#if QMX_DEMO_VERSION >= 2
  shown << WhatIsNew(dir);
#endif
  log << "current directory: " << cwd << "\r\n";
  for (const char* name : {"QMXMN.MTQ", "QMXMN.MTZ"}) {
    std::string bytes;
    shown << "---- " << name << " ----\r\n";
    if (!ReadWhole(dir + name, bytes)) {
      shown << "(missing)\r\n\r\n";
      log << name << ": missing\r\n";
      continue;
    }
    shown << ForDisplay(bytes) << "\r\n";
    log << name << ": " << bytes.size() << " bytes read";
    std::ofstream out(dir + name, std::ios::binary | std::ios::app);
    const std::string line = "Opened by the QMX demo at " + std::string(stamp) + "\n";
    out << line;
    log << ", " << line.size() << " bytes appended\r\n";
  }
  std::ofstream(dir + "QMXDEMO.LOG", std::ios::binary | std::ios::app) << log.str();
  return shown.str();
}

LRESULT CALLBACK WndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      if (gText) MoveWindow(gText, 8, 8, LOWORD(lp) - 16, HIWORD(lp) - 16, TRUE);
      return 0;
    case WM_TIMER:
      if (wp == kAutoCloseTimer) DestroyWindow(wnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(wnd, msg, wp, lp);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  const std::string text = OpenSession(OwnDirectory());

  WNDCLASSA wc{};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = "QmxDemoWindow";
  RegisterClassA(&wc);
  const std::string title = std::string("QMX ") + kVersion;
  HWND wnd = CreateWindowA(wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 520, 360,
                           nullptr, nullptr, instance, nullptr);
  if (!wnd) return 1;
  gText = CreateWindowA("EDIT", text.c_str(),
                        WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0,
                        0, 0, 0, wnd, nullptr, instance, nullptr);
  SendMessageA(gText, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), FALSE);
  RECT rc;
  GetClientRect(wnd, &rc);
  MoveWindow(gText, 8, 8, rc.right - 16, rc.bottom - 16, FALSE);

  if (const char* secs = std::getenv("QMX_DEMO_AUTOCLOSE")) {
    const long s = std::atol(secs);
    if (s > 0) SetTimer(wnd, kAutoCloseTimer, static_cast<UINT>(s * 1000), nullptr);
  }
  ShowWindow(wnd, show);
  UpdateWindow(wnd);

  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return 0;
}
