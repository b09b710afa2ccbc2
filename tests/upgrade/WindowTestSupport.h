// What the Windows tests of QMX Upgrade share: the test program's folder, whole folders read and
// compared, and finding, waiting for and clicking the windows of another process.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <string>

#include "Stage.h"
#include "TestTime.h"

namespace qmx::e2e {

// The folder of the running test program, with its trailing backslash.
std::string TestDirectory();
std::string ReadPath(const std::filesystem::path& p);
// Every file below root, by relative name with "/" separators (UTF-8), with its bytes.
std::map<std::string, std::string> Tree(const std::filesystem::path& root);
// Whether the files below actual are exactly expected; otherwise which are missing, differ or are
// left over.
testing::AssertionResult SameTree(const std::filesystem::path& actual,
                                  const std::map<std::string, std::string>& expected);

std::string TextOf(HWND wnd);
// The first child of parent (at any depth) whose text is text; with VisibleOnly, a visible one.
HWND ChildWithText(HWND parent, const std::string& text, bool VisibleOnly = false);

// Waits until found() gives a window, or the process ends (when one is given; without one the
// test's own messages are pumped meanwhile), or the limit passes.
template <class F>
HWND WaitFor(HANDLE process, F found, unsigned long ms = 30000) {
  const unsigned long tries = qmxtest::Scaled(ms) / 50;
  for (unsigned long i = 0; i < tries; ++i) {
    if (HWND w = found()) return w;
    if (process != nullptr && WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return found();
    if (process == nullptr) PumpMessages(50);
  }
  return nullptr;
}

// Waits for QmxUpgrade.exe's end (a failure, and the process ended, after 15 seconds); its exit
// code. The process handle is closed.
DWORD FinishUpgrade(PROCESS_INFORMATION& pi);

// A real click on wnd; its top-level window is brought to the front first, so that the click
// reaches it and not the desktop.
void Click(HWND wnd);

}  // namespace qmx::e2e
