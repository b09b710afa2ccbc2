// A staged installation for end-to-end runs of the loader: a fresh directory (with a blank in
// its name) holding QmxStart.exe, the stand-in application as QMX.EXE and stored copies, plus a
// second directory that serves as the loader's current directory.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace qmx::e2e {

// A small text data file, and what the stand-in application appends to a working copy when told.
inline const std::string kTextData = "Orders\r\n  A-17  1001  3 x manual\r\n";
inline const std::string kAppended = "written by the application";

std::string ReadFileBytes(const std::string& file);  // throws std::runtime_error when unreadable
bool FileExists(const std::string& file);
void WriteFileBytes(const std::string& file, const std::string& bytes);
// Byte-for-byte equality that reports sizes and the first differing offset instead of the bytes.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);
// RC4 under the given key, through the component library's cipher.
std::string Crypt(std::string bytes, const std::string& key);

// The message dialog a process shows (a visible top-level window of it that holds a visible
// push button), or nullptr; button receives that button.
HWND FindDialogOf(DWORD pid, HWND* button = nullptr);

// The visible top-level windows of one process with the given window class.
std::vector<HWND> WindowsOf(DWORD pid, const char* cls);
// Handles this thread's messages for ms milliseconds.
void PumpMessages(int ms);
// A real key press and release (SendInput) to the window that has the focus.
void PressKey(WORD vk);
// A real left click (SendInput) in the middle of the window.
void ClickWindow(HWND wnd);
// The screen's pixels of a rectangle in a window's client area, row by row.
std::vector<COLORREF> ClientPixels(HWND wnd, RECT r);

class Stage {
 public:
  // appDirName: the name of the loader's folder inside the fresh directory.
  explicit Stage(const std::string& appDirName = "app dir");
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::string& AppDir() const { return FAppDir; }      // with a trailing backslash
  const std::string& OtherDir() const { return FOtherDir; }  // without one
  std::string operator/(const std::string& name) const { return FAppDir + name; }

  // Writes the stored copy QMXMAIN.<ext> enciphered under the stored-copy key.
  void PutStoredCopy(const std::string& ext, const std::string& plain);
  // Writes the stand-in's control file.
  void Control(const std::string& lines);
  void RemoveApplication();

  // Runs the loader from OtherDir() and returns its exit code; fails the test when it does not
  // end within the time-out. A message dialog that the loader shows meanwhile is closed with its
  // button; Dialogs() then holds the caption of each one seen.
  DWORD RunLoader(DWORD timeoutMs = 60000);
  // Starts the loader from OtherDir() by the given full program name (the staged QmxStart.exe
  // by default) and returns at once; the caller closes the handles. desktop: the desktop to
  // start it on (the test's own by default); show: a show command for its start-up information
  // (none by default).
  PROCESS_INFORMATION StartLoader(const std::string& program = "", const char* desktop = nullptr, int show = -1);
  const std::vector<std::string>& Dialogs() const { return FDialogs; }

  // The stand-in's record (standin.rec) as key/value pairs; empty when it did not run.
  std::map<std::string, std::string> Record() const;

  // Waits until no other process holds the file open with no sharing.
  bool WaitUntilFree(const std::string& file, DWORD timeoutMs) const;

 private:
  std::string FRoot, FAppDir, FOtherDir;
  std::vector<std::string> FDialogs;
};

}  // namespace qmx::e2e
