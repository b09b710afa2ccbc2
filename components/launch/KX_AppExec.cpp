#include "KX_AppExec.h"

#include <cerrno>
#include <cstring>

#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
// The window-class macro of the Windows headers would hide the component registration.
#undef RegisterClass
#else
#include <unistd.h>
#endif

namespace qmx {

namespace {

// The platform's directory change with I/O checking: a failure raises its I/O error.
void ChDir(const std::string& dir) {
#ifdef _WIN32
  if (!SetCurrentDirectoryA(dir.c_str())) throw EInOutError(static_cast<int32_t>(GetLastError()));
#else
  if (::chdir(dir.c_str()) != 0) throw EInOutError(errno);
#endif
}

const bool registered = (RegisterClass(TKX_AppExec::StaticClassInfo()), true);

#ifdef _WIN32
// The message of a failed process creation. The launcher's table names only the old loader
// codes; for any other code it gives "No error" or nothing, which would tell the user the
// opposite of what happened (a broken QMX.EXE gives 193, one that needs elevation 740). Those
// codes carry the system's own text instead, with the code; a "%1" in that text names the
// program.
std::string LaunchFailureMessage(int32_t errorCode, const std::string& program) {
  const std::string text = TKX_AppExec::ErrorMessageFor(errorCode);
  if (!text.empty() && errorCode < 32) return text;
  std::string system = SysErrorMessage(errorCode);
  for (size_t at = system.find("%1"); at != std::string::npos; at = system.find("%1", at + program.size()))
    system.replace(at, 2, program);
  while (!system.empty() && system.back() == '.') system.pop_back();
  if (system.empty()) return Format(LoadResString(TResString::SAppExecUnknownSystemError), errorCode);
  return Format(LoadResString(TResString::SAppExecSystemError), system, errorCode);
}
#endif

}  // namespace

const TClassInfo& TKX_AppExec::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TKX_AppExec", &TComponent::StaticClassInfo()};
    i.Create = [](TComponent* owner) -> TComponent* { return new TKX_AppExec(owner); };
    i.Props.push_back(
        props::Boolean<TKX_AppExec>("ChangeDir", &TKX_AppExec::ChangeDir, &TKX_AppExec::SetChangeDir, true));
    i.Props.push_back(props::String<TKX_AppExec>("ExeName", &TKX_AppExec::ExeName, &TKX_AppExec::SetExeName));
    i.Props.push_back(props::Object<TKX_AppExec>("ExeParams", &TKX_AppExec::ExeParams, &TKX_AppExec::SetExeParams));
    i.Props.push_back(props::String<TKX_AppExec>("ExePath", &TKX_AppExec::ExePath, &TKX_AppExec::SetExePath));
    // Wait and WindowState declare no default: form definitions always store them.
    i.Props.push_back(props::Boolean<TKX_AppExec>("Wait", &TKX_AppExec::Wait, &TKX_AppExec::SetWait, std::nullopt));
    i.Props.push_back(props::Enum<TKX_AppExec>("WindowState", WindowStateNames(), &TKX_AppExec::WindowState,
                                               &TKX_AppExec::SetWindowState, std::nullopt));
    return i;
  }();
  return info;
}

TKX_AppExec::TKX_AppExec(TComponent* owner) : TComponent(owner) {
  FExeParams = new TStringList;
  FShowCmd = 1;  // SW_SHOWNORMAL, for wsNormal
  ErrorCode = -1;
  FChangeDir = true;
}

TKX_AppExec::~TKX_AppExec() { delete FExeParams; }

void TKX_AppExec::SetExePath(const std::string& value) {
  if (value == FExePath) return;
  FExePath = value;
  if (FExePath.empty()) return;
  // One trailing backslash goes, except from "\" and from a drive root such as "C:\".
  const bool root = FExePath == "\\" || (FExePath.size() == 3 && FExePath[1] == ':' && FExePath[2] == '\\');
  if (FExePath.back() == '\\' && !root) FExePath.pop_back();
}

void TKX_AppExec::SetWindowState(TWindowState value) {
  if (value == FWindowState) return;
  switch (value) {
    case wsNormal:
      FShowCmd = 1;
      break;  // SW_SHOWNORMAL
    case wsMinimized:
      FShowCmd = 2;
      break;  // SW_SHOWMINIMIZED
    case wsMaximized:
      FShowCmd = 3;
      break;  // SW_SHOWMAXIMIZED
  }
  FWindowState = value;
}

std::string TKX_AppExec::CommandLine() const {
  std::string line = "\"" + FExeName + "\"";
  for (const std::string& param : FExeParams->Items()) line += " " + param;
  if (line.size() > MaxCommandLine) line.resize(MaxCommandLine);
  return line;
}

void TKX_AppExec::Execute() {
  // The command line goes into a buffer of 512 characters, of which only 255 are used.
  char buffer[512] = {};
  const std::string line = CommandLine();
  std::memcpy(buffer, line.data(), line.size());

  if (FChangeDir && !FExePath.empty()) {
    try {
      ChDir(FExePath);
    } catch (const Exception& e) {
      throw EAppExecChDir(e.Message());
    }
  }

#ifdef _WIN32
  static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOA) == 68, "the 32-bit start-up information holds 68 bytes");
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof(STARTUPINFOA);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = FShowCmd;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, buffer, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr,
                      nullptr, &startup, &process)) {
    ErrorCode = static_cast<int32_t>(GetLastError());
    throw EAppExecWinExec(LaunchFailureMessage(ErrorCode, FExeName));
  }
  // The handles are not needed after the wait; nothing of the launch is kept.
  struct THandles {
    PROCESS_INFORMATION& P;
    ~THandles() {
      CloseHandle(P.hThread);
      CloseHandle(P.hProcess);
    }
  } handles{process};
  if (OnStarted) OnStarted();
  if (FWait) {
    if (FHandleSentMessages) {
      FProcessHandle = process.hProcess;
      FProcessId = process.dwProcessId;
      struct TForget {
        TKX_AppExec& A;
        ~TForget() {
          A.FProcessHandle = nullptr;
          A.FProcessId = 0;
        }
      } forget{*this};
      // Sent messages are handled by PeekMessage itself; PM_QS_SENDMESSAGE retrieves nothing
      // else, so posted messages, input and paints stay queued.
      for (;;) {
        const DWORD woken = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, INFINITE, QS_SENDMESSAGE);
        if (woken == WAIT_OBJECT_0 + 1) {
          MSG msg;
          PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
          continue;
        }
        if (woken != WAIT_OBJECT_0) WaitForSingleObject(process.hProcess, INFINITE);
        break;
      }
    } else {
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    ErrorCode = 0;
  }
#else
  (void)buffer;
  throw EAppExecWinExec("Starting a program needs Windows: " + line);
#endif
}

std::string TKX_AppExec::ErrorMessage() const { return ErrorMessageFor(ErrorCode); }

std::string TKX_AppExec::ErrorMessageFor(int32_t errorCode) {
  TResString id;
  switch (errorCode) {
    case -1:
      id = TResString::SAppExecNoExecution;
      break;
    case 0:
      id = TResString::SAppExecError0;
      break;
    case 2:
      id = TResString::SAppExecError2;
      break;
    case 3:
      id = TResString::SAppExecError3;
      break;
    case 5:
      id = TResString::SAppExecError5;
      break;
    case 6:
      id = TResString::SAppExecError6;
      break;
    case 8:
      id = TResString::SAppExecError8;
      break;
    case 10:
      id = TResString::SAppExecError10;
      break;
    case 11:
      id = TResString::SAppExecError11;
      break;
    case 12:
      id = TResString::SAppExecError12;
      break;
    case 13:
      id = TResString::SAppExecError13;
      break;
    case 14:
      id = TResString::SAppExecError14;
      break;
    case 15:
      id = TResString::SAppExecError15;
      break;
    case 16:
      id = TResString::SAppExecError16;
      break;
    case 19:
      id = TResString::SAppExecError19;
      break;
    case 20:
      id = TResString::SAppExecError20;
      break;
    case 21:
      id = TResString::SAppExecError21;
      break;
    default:
      if (errorCode >= 32) {
        id = TResString::SAppExecNoError;
        break;
      }
      return {};
  }
  return LoadResString(id);
}

}  // namespace qmx
