// A process started by a test: waited for, asked for its exit code, and ended by force and
// released when the test leaves it behind. Time limits of the waits here are stretched for
// emulated runs (TestTime.h).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "Stage.h"
#include "TestTime.h"

namespace qmx::e2e {

class StartedProcess {
 public:
  explicit StartedProcess(PROCESS_INFORMATION pi) : FInfo(pi) {}
  ~StartedProcess() {
    if (FInfo.hProcess == nullptr) return;
    if (!Ended(0)) {
      TerminateProcess(FInfo.hProcess, 99);
      WaitForSingleObject(FInfo.hProcess, 5000);
    }
    CloseHandle(FInfo.hThread);
    CloseHandle(FInfo.hProcess);
  }
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  HANDLE Handle() const { return FInfo.hProcess; }
  DWORD Id() const { return FInfo.dwProcessId; }
  bool Ended(DWORD timeoutMs) const {
    return FInfo.hProcess == nullptr ||
           WaitForSingleObject(FInfo.hProcess, static_cast<DWORD>(qmxtest::Scaled(timeoutMs))) == WAIT_OBJECT_0;
  }
  DWORD ExitCode() const {
    DWORD code = DWORD(-1);
    GetExitCodeProcess(FInfo.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION FInfo;
};

// Polls condition every 100 ms until it holds or the time-out has passed; returns whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  timeoutMs = static_cast<DWORD>(qmxtest::Scaled(timeoutMs));
  for (DWORD waited = 0;; waited += 100) {
    if (condition()) return true;
    if (waited >= timeoutMs) return false;
    Sleep(100);
  }
}

// Waits until the process shows its dialog (returned, with its button in *button when asked) or
// ends (nullptr).
inline HWND WaitForDialogOrEnd(const StartedProcess& process, DWORD timeoutMs, HWND* button = nullptr) {
  HWND dialog = nullptr;
  WaitUntil(
      [&] {
        dialog = FindDialogOf(process.Id(), button);
        return dialog != nullptr || process.Ended(0);
      },
      timeoutMs);
  return dialog;
}

// How many times the stand-in application has started in the stage (its standin.runs lines).
inline int RunsOfTheApplication(const Stage& stage) {
  if (!FileExists(stage / "standin.runs")) return 0;
  const std::string runs = ReadFileBytes(stage / "standin.runs");
  int count = 0;
  for (const char c : runs) count += c == '\n';
  return count;
}

}  // namespace qmx::e2e
