#include "Stage.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "KX_Crypto.h"
#include "QmxKeys.h"
#include "TestTime.h"

namespace qmx::e2e {

namespace {

// Keeps the trailing backslash, so a file name can be appended directly: "C:\t\a.exe" gives
// "C:\t\".
std::string TestDirectory() {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string path(buf, n);
  return path.substr(0, path.find_last_of('\\') + 1);
}

void Copy(const std::string& from, const std::string& to) {
  if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) throw std::runtime_error("cannot copy " + from + " to " + to);
}

// A visible top-level window of the process that holds a visible push button: a message dialog.
struct DialogSearch {
  // The pid is the input. The dialog is set only once a button has been found in the same window,
  // so the two results belong together.
  DWORD pid;
  HWND dialog = nullptr;
  HWND button = nullptr;
};

BOOL CALLBACK FindButton(HWND child, LPARAM param) {
  // A BUTTON window or a class built on it ("QmxTKX_Button").
  char cls[64] = {};
  GetClassNameA(child, cls, sizeof cls);
  std::string name(cls);
  // Lowercasing lets one substring test match both "Button" and "QmxTKX_Button". The unsigned char
  // cast matters because tolower is undefined for negative values.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find("button") != std::string::npos && IsWindowVisible(child)) {
    reinterpret_cast<DialogSearch*>(param)->button = child;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK FindDialog(HWND wnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  if (pid != search->pid || !IsWindowVisible(wnd)) return TRUE;
  EnumChildWindows(wnd, FindButton, param);
  // A window without a button is passed over and the search goes on; button is still null then, so
  // the next window starts fresh.
  if (search->button == nullptr) return TRUE;
  search->dialog = wnd;
  return FALSE;
}

}  // namespace

// Returns null, and a null button, when nothing matches. EnumWindows covers only the desktop of
// the calling thread, so a dialog on another desktop is not found.
HWND FindDialogOf(DWORD pid, HWND* button) {
  DialogSearch search{pid};
  EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
  if (button != nullptr) *button = search.button;
  return search.dialog;
}

namespace {

struct WindowSearch {
  DWORD pid;
  const char* cls;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectWindowOf(HWND wnd, LPARAM lp) {
  auto* s = reinterpret_cast<WindowSearch*>(lp);
  DWORD p = 0;
  GetWindowThreadProcessId(wnd, &p);
  char c[64]{};
  GetClassNameA(wnd, c, sizeof c);
  // Unlike the button search, this compares the whole class name, case included, and goes on to
  // gather further matches.
  if (p == s->pid && IsWindowVisible(wnd) && lstrcmpA(c, s->cls) == 0) s->found.push_back(wnd);
  return TRUE;
}

}  // namespace

std::vector<HWND> WindowsOf(DWORD pid, const char* cls) {
  WindowSearch s{pid, cls, {}};
  EnumWindows(&CollectWindowOf, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

void PumpMessages(int ms) {
  const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
  MSG msg;
  // The signed difference survives the wrap of the tick count: with end at 0x10 and the clock at
  // 0xFFFFFFF0 it is 32, so the loop still runs.
  while (static_cast<LONG>(end - GetTickCount()) > 0) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(10);
  }
}

void PressKey(WORD vk) {
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

// Sends a real click to the window's centre, moving the user's cursor. A window lying on top at
// that point would receive it instead.
void ClickWindow(HWND wnd) {
  RECT r{};
  GetWindowRect(wnd, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
}

// Takes r in client coordinates, right and bottom excluded, and returns the pixels row by row: for
// r = {0, 0, 10, 5} the pixel at x 3, y 1 is px[13]. It reads the screen, so whatever covers the
// window is read too.
std::vector<COLORREF> ClientPixels(HWND wnd, RECT r) {
  POINT origin{0, 0};
  ClientToScreen(wnd, &origin);
  HDC screen = GetDC(nullptr);
  std::vector<COLORREF> px;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) px.push_back(GetPixel(screen, origin.x + x, origin.y + y));
  ReleaseDC(nullptr, screen);
  return px;
}

std::string ReadFileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& file) { return GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriteFileBytes(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
}

testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // When one string is the start of the other, the offset is the shorter length: "abc" against
  // "abcd" reports 3.
  return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                     << " were expected, first difference at offset " << at;
}

// Works on its own copy and keeps the length. The same call with the same key turns the result
// back, so tests use it both to prepare files and to check them.
std::string Crypt(std::string bytes, const std::string& key) {
  TKX_Crypto crypto;
  crypto.Crypt(bytes.data(), static_cast<int32_t>(bytes.size()), key);
  return bytes;
}

Stage::Stage(const std::string& appDirName) {
  static int counter = 0;
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  FRoot =
      std::string(temp) + "qmx e2e " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + "\\";
  FAppDir = FRoot + appDirName + "\\";
  FOtherDir = FRoot + "elsewhere";
  // A process id can come round again, so leftovers of an earlier run under the same name are
  // removed first.
  std::filesystem::remove_all(FRoot);
  std::filesystem::create_directories(FAppDir);
  std::filesystem::create_directories(FOtherDir);
  const std::string here = TestDirectory();
  Copy(here + "QmxStart.exe", FAppDir + "QmxStart.exe");
  Copy(here + "qmx_standin.exe", FAppDir + "QMX.EXE");
}

Stage::~Stage() {
  std::error_code ignored;
  std::filesystem::remove_all(FRoot, ignored);
}

void Stage::PutStoredCopy(const std::string& ext, const std::string& plain) {
  WriteFileBytes(FAppDir + "QMXMAIN." + ext, Crypt(plain, keys::StoredCopyKey));
}

// Replaces the whole control file, so lines from an earlier call are gone.
void Stage::Control(const std::string& lines) { WriteFileBytes(FAppDir + "standin.ctl", lines); }

void Stage::RemoveApplication() { DeleteFileA((FAppDir + "QMX.EXE").c_str()); }

// An empty program means the staged loader, and a negative show leaves the window state unset. The
// caller owns both returned handles; after a failed start they are null.
PROCESS_INFORMATION Stage::StartLoader(const std::string& program, const char* desktop, int show) {
  std::string cmd = "\"" + (program.empty() ? FAppDir + "QmxStart.exe" : program) + "\"";
  std::string desktopName = desktop != nullptr ? desktop : "";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (desktop != nullptr) si.lpDesktop = desktopName.data();
  if (show >= 0) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(show);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, FOtherDir.c_str(), &si, &pi))
    ADD_FAILURE() << "cannot start the loader, error " << GetLastError();
  return pi;
}

DWORD Stage::RunLoader(DWORD timeoutMs) {
  timeoutMs = static_cast<DWORD>(qmxtest::Scaled(timeoutMs));
  PROCESS_INFORMATION pi = StartLoader();
  if (pi.hProcess == nullptr) return DWORD(-1);
  CloseHandle(pi.hThread);
  FDialogs.clear();
  HWND lastDialog = nullptr;
  DWORD waited = 0;
  // The wait is also the polling interval, so a loader that ends is noticed at once.
  while (WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT) {
    waited += 100;
    // A failure dialog of the loader is noted and closed with its button, as a user would.
    HWND button = nullptr;
    const HWND dialog = FindDialogOf(pi.dwProcessId, &button);
    // The click is only posted, so the same dialog may still be open at the next poll; lastDialog
    // keeps it from being noted and clicked twice.
    if (dialog != nullptr && dialog != lastDialog) {
      char caption[128] = {};
      GetWindowTextA(dialog, caption, sizeof caption);
      FDialogs.push_back(caption);
      lastDialog = dialog;
      PostMessageA(button, BM_CLICK, 0, 0);
    }
    if (waited >= timeoutMs) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      ADD_FAILURE() << "the loader did not end within " << timeoutMs << " ms";
      return DWORD(-1);
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code;
}

std::map<std::string, std::string> Stage::Record() const {
  std::map<std::string, std::string> values;
  if (!FileExists(FAppDir + "standin.rec")) return values;
  std::istringstream in(ReadFileBytes(FAppDir + "standin.rec"));
  std::string line;
  // Splits at the first '=', so a value may contain more of them. Lines without one are skipped,
  // and a repeated key keeps its last value.
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

bool Stage::WaitUntilFree(const std::string& file, DWORD timeoutMs) const {
  timeoutMs = static_cast<DWORD>(qmxtest::Scaled(timeoutMs));
  for (DWORD waited = 0; waited <= timeoutMs; waited += 100) {
    // Share mode 0 makes the open fail while another handle to the file is open. A missing file
    // counts as not free. The first try comes before any sleep, so even a timeout of 0 tries once.
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    Sleep(100);
  }
  return false;
}

}  // namespace qmx::e2e
