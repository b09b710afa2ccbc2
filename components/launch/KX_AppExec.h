// The launcher: starts another program with a command line built from a program name and
// parameter lines, in a chosen window state, optionally from a chosen working directory, and
// optionally waits until it has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Classes.h"
#include "SysUtils.h"

namespace qmx {

QMX_EXCEPTION_CLASS(EAppExec, Exception);
QMX_EXCEPTION_CLASS(EAppExecChDir, EAppExec);    // the change to the working directory failed
QMX_EXCEPTION_CLASS(EAppExecWinExec, EAppExec);  // the process could not be created

class TKX_AppExec : public TComponent {
  QMX_DECLARE_CLASS()
 public:
  // -1 until the first Execute that fails to create the process (the system error code) or
  // finishes a wait (0).
  int32_t ErrorCode;

  explicit TKX_AppExec(TComponent* owner);
  ~TKX_AppExec() override;

  // Starts ExeName with the parameter lines. Raises EAppExecChDir when the working directory
  // cannot be entered and EAppExecWinExec when the process cannot be created. The latter
  // carries ErrorMessage(), except where that is "No error" or empty for the failure's code:
  // then the system's own text for the code, followed by the code.
  //
  // Outside Windows no process is started: after the directory change, Execute raises
  // EAppExecWinExec and leaves ErrorCode alone.
  void Execute();

  // The text for the current ErrorCode.
  std::string ErrorMessage() const;
  static std::string ErrorMessageFor(int32_t errorCode);

  // The command line that Execute hands to the system: ExeName in double quotes, then a blank
  // and each parameter line, cut after MaxCommandLine characters.
  std::string CommandLine() const;
  static constexpr size_t MaxCommandLine = 255;

  bool ChangeDir() const { return FChangeDir; }
  void SetChangeDir(bool value) { FChangeDir = value; }
  const std::string& ExeName() const { return FExeName; }
  void SetExeName(const std::string& value) { FExeName = value; }
  TStringList* ExeParams() const { return FExeParams; }
  void SetExeParams(const TPersistent* value) { FExeParams->Assign(value); }
  const std::string& ExePath() const { return FExePath; }
  void SetExePath(const std::string& value);
  bool Wait() const { return FWait; }
  void SetWait(bool value) { FWait = value; }
  TWindowState WindowState() const { return FWindowState; }
  void SetWindowState(TWindowState value);
  // The wShowWindow value of the next launch, kept in step with WindowState.
  uint16_t ShowCommand() const { return FShowCmd; }

  // With Wait True: whether the wait still handles the messages that other threads and the
  // system *send* to the caller's windows (the end of the session, for one). Posted messages,
  // input and paints still wait until Execute has returned, so the caller's windows neither
  // repaint nor take input meanwhile. False after construction: the caller's thread is blocked
  // entirely, as before.
  bool HandleSentMessages() const { return FHandleSentMessages; }
  void SetHandleSentMessages(bool value) { FHandleSentMessages = value; }
  // While Execute waits for the started program (from a handler of a sent message): its process
  // handle and id; nullptr and 0 at any other time. The handle stays owned by the component.
  void* ProcessHandle() const { return FProcessHandle; }
  uint32_t ProcessId() const { return FProcessId; }

  // Called once the program's process has been created, before the wait (with Wait True) or
  // before Execute returns; empty by default. It must not throw: the program runs already, and
  // the wait for it must follow whatever the handler met.
  std::function<void()> OnStarted;

 private:
  std::string FExeName;
  std::string FExePath;
  TStringList* FExeParams = nullptr;
  TWindowState FWindowState = wsNormal;
  uint16_t FShowCmd = 0;
  bool FChangeDir = false;
  bool FWait = false;
  bool FHandleSentMessages = false;
  void* FProcessHandle = nullptr;
  uint32_t FProcessId = 0;
};

}  // namespace qmx
