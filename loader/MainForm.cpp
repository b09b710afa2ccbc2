#include "MainForm.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "KX_Dialog.h"
#include "KX_FolderLock.h"
#include "KX_Path.h"
#include "KX_UpdateState.h"
#include "KX_Upgrade.h"
#include "Main.h"
#include "QmxUpgradeFeed.h"
#include "ResStrings.h"
#include "SysUtils.h"

#undef RegisterClass

namespace qmx {

TMainForm* MainForm = nullptr;
bool FirstPaint = true;
int LoaderExitCode = 0;

namespace {

// The form and the classes its stored definition creates by name.
const bool registered = (RegisterClass(TKX_AppExec::StaticClassInfo()), RegisterClass(TKX_Label::StaticClassInfo()),
                         RegisterClass(TMainForm::StaticClassInfo()), true);

// While the start-up runs: the working copies it has made; nullptr before and after.
TWorkingCopies* RunCopies = nullptr;
// The session has ended while the start-up ran: its copies are scrambled, and the start-up starts
// nothing more.
bool SessionEnded = false;

// Posted once the form is shown; see PostStartup.
constexpr UINT CM_STARTUP = WM_APP + 0x151;

// The failure report shows a message exactly as written: the dialog's label would take an "&"
// in it (a folder such as C:\R&D\QMX) for an accelerator mark, so each one is doubled.
std::string LiteralText(const std::string& text) {
  std::string result;
  for (const char c : text) {
    result += c;
    if (c == '&') result += '&';
  }
  return result;
}

// One loader at a time per folder. A second one would rebuild the working copies while the
// first one's application works on them and scramble them a second time afterwards, which
// turns them back into plain data. The lock file in the folder holds for every path to it and
// for every PC that reaches it over a share; an upgrade takes the same lock.
std::unique_ptr<TKX_FolderLock> LockFolder(const std::string& D) {
  std::unique_ptr<TKX_FolderLock> lock;
  try {
    lock = TKX_FolderLock::TryAcquire(GetAppFolderUtf8());
  } catch (const EFolderLock& e) {
    if (!e.AccessDenied) throw;
    std::string shown = D;
    if (shown.size() > 3 && shown.back() == '\\') shown.pop_back();
    throw Exception(Format(LoadResString(TResString::SLoaderFolderNotWritable), shown));
  }
  if (!lock) throw Exception(LoadResString(TResString::SLoaderAlreadyRunning));
  return lock;
}

// The top-level windows of a process, hidden ones included: the system asks every one of them
// whether the session may end.
BOOL CALLBACK CollectWindowOf(HWND wnd, LPARAM param) {
  auto* found = reinterpret_cast<std::pair<DWORD, std::vector<HWND>>*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  if (pid == found->first) found->second.push_back(wnd);
  return TRUE;
}

std::vector<HWND> WindowsOfProcess(DWORD pid) {
  std::pair<DWORD, std::vector<HWND>> found{pid, {}};
  EnumWindows(CollectWindowOf, reinterpret_cast<LPARAM>(&found));
  return found.second;
}

bool Running(HANDLE process) { return process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Right after QMX has started, in a build with an update feed: QMX Upgrade is started beside it to
// look for an update (/background with the loader's process id), at most once per interval as the
// user's update state of this installation says. The loader never waits for it and learns nothing
// from it: QMX Upgrade checks without a window and, only when it has something to offer, waits
// until this process has ended (QMX has ended and its working copies are scrambled again) before
// it shows the offer. The state is only read here; QMX Upgrade alone writes it. Whatever fails
// here is left alone: the start of QMX, the loader's exit code and the scrambling never depend on
// it.
void StartUpdateCheck() noexcept {
  if constexpr (!keys::HasUpgradeFeed) return;
  try {
    const std::string folder = GetAppFolderUtf8();
    const TUpdateState state = ReadUpdateState(UpdateStateFile(DefaultUpdateStateFolder(), folder));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t interval = static_cast<int64_t>(keys::UpgradeCheckHours) * 3600;
    // A last check "in the future" (a clock set back since) does not hold the checks back.
    if (state.LastCheck != 0 && state.LastCheck <= now && now - state.LastCheck < interval) return;
    std::wstring folderW = WideOf(folder);
    if (!folderW.empty() && folderW.back() != L'\\') folderW += L'\\';
    const std::wstring program = folderW + L"QmxUpgrade.exe";
    const DWORD attributes = GetFileAttributesW(program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
    // The feed is passed on as the loader knows it: both programs come from one build, and so the
    // loader and the check it starts never disagree about it. A feed's address holds no quote.
    const std::wstring feed = WideOf(keys::UpgradeFeedAddress);
    if (feed.find(L'"') != std::wstring::npos) return;
    std::wstring line =
        L"\"" + program + L"\" /background " + std::to_wstring(GetCurrentProcessId()) + L" /feed \"" + feed + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited (the folder's lock stays the loader's), and the check runs below
    // QMX's priority.
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                       BELOW_NORMAL_PRIORITY_CLASS | CREATE_DEFAULT_ERROR_MODE, nullptr, folderW.c_str(), &startup,
                       &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  } catch (...) {
  }
}

// Runs the start-up inside its failure guard: the one place where a failed start-up is
// reported, in the error dialog; then the loader ends with a non-zero exit code. Paints that
// the dialog's loop handles find FirstPaint cleared and only repaint.
void StartUp() {
  FirstPaint = false;
  try {
    RunStartupSequence();
  } catch (const Exception& e) {
    LoaderExitCode = StartupFailedExitCode;
    ShowError(nullptr, LiteralText(e.Message()));
    Application->Terminate();
  }
}

}  // namespace

void SetShutdownBlockReason(bool block) {
  // Windows Vista and later; the loader runs without it elsewhere.
  using TCreate = BOOL(WINAPI*)(HWND, LPCWSTR);
  using TDestroy = BOOL(WINAPI*)(HWND);
  if (MainForm == nullptr || !MainForm->HandleAllocated()) return;
  const HMODULE user = GetModuleHandleA("user32.dll");
  if (user == nullptr) return;
  if (block) {
    const auto create =
        reinterpret_cast<TCreate>(reinterpret_cast<void*>(GetProcAddress(user, "ShutdownBlockReasonCreate")));
    if (create == nullptr) return;
    const std::string text = LoadResString(TResString::SShutdownBlockReason);
    std::wstring wide(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                      static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    create(MainForm->Handle(), wide.c_str());
  } else {
    const auto destroy =
        reinterpret_cast<TDestroy>(reinterpret_cast<void*>(GetProcAddress(user, "ShutdownBlockReasonDestroy")));
    if (destroy != nullptr) destroy(MainForm->Handle());
  }
}

void RunStartupSequence() {
  const std::string D = GetAppPath();
  // Before any file is touched; held until the working copies are scrambled again. Taken before
  // the journal is looked at, so that an upgrade at work is seen as "already running".
  const std::unique_ptr<TKX_FolderLock> lock = LockFolder(D);
  // An upgrade that stopped during its switch is finished from its journal before anything else:
  // forward to the new version, or back to the old one. A switch rolled back because a step
  // failed leaves the old version whole, which QMX runs; QMX Upgrade tells why when it is run
  // again. A roll-back that cannot finish (or a damaged journal) stops the start with its text.
  try {
    TKX_Upgrade::FinishPending(*lock, GetAppFolderUtf8());
  } catch (const EUpgrade& e) {
    if (e.Reason() != TUpgradeFailure::RolledBack) throw;
  }

  TWorkingCopies copies;
  RunCopies = &copies;
  struct TForget {
    ~TForget() {
      RunCopies = nullptr;
      SetShutdownBlockReason(false);
    }
  } forget;
  SetShutdownBlockReason(true);
  try {
    copies.Make(D + "QMXMAIN.MTQ", D + "QMXMN.MTQ");
    copies.Make(D + "QMXMAIN.MTZ", D + "QMXMN.MTZ");
    Application->ProcessMessages();
    if (!SessionEnded) {
      // ExePath stays empty: the application starts in the loader's current directory. Execute
      // returns once the application's process has ended; its exit code does not matter here.
      // Meanwhile the wait answers the messages sent to the loader's window, the end of the
      // session among them.
      MainForm->AppExec->SetHandleSentMessages(true);
      MainForm->AppExec->SetExeName(D + "QMX.EXE");
      MainForm->AppExec->OnStarted = StartUpdateCheck;
      MainForm->AppExec->Execute();
    }
  } catch (...) {
    // A failed start takes back what it made; the failure itself is what the user sees.
    try {
      copies.ScrambleAll();
    } catch (const Exception&) {
    }
    throw;
  }
  // After the application: each copy on its own; the first failure is reported afterwards.
  copies.ScrambleAll();
  MainForm->Close();
}

const TClassInfo& TMainForm::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TMainForm", &TForm::StaticClassInfo()};
    i.Fields.push_back(props::Field<TMainForm, TKX_AppExec>("AppExec", &TMainForm::AppExec));
    i.Fields.push_back(props::Field<TMainForm, TKX_Label>("LoadingQMX", &TMainForm::LoadingQMX));
    i.Methods.push_back(props::Method<TMainForm>("FormPaint", &TMainForm::FormPaint));
    return i;
  }();
  return info;
}

void TMainForm::PostStartup() {
  if (HandleAllocated()) PostMessageA(Handle(), CM_STARTUP, 0, 0);
}

// The loader's window takes no input, and a close request (Alt+F4, the task bar, WM_CLOSE)
// would end the application object while the start-up goes on: the application would still be
// started, the working copies would still be made, and a failure's dialog would be cancelled
// before the user saw it. Such requests are ignored; the start-up closes the form itself.
void TMainForm::Dispatch(TMessage& message) {
  switch (message.Msg) {
    case WM_CLOSE:
      return;
    case WM_QUERYENDSESSION:
      message.Result = SessionQuery(message.WParam, message.LParam) ? TRUE : FALSE;
      return;
    case WM_ENDSESSION:
      SessionEnd(message.WParam != 0, message.LParam);
      message.Result = 0;
      return;
    case CM_STARTUP:
      // Posted messages come before paints: a window on screen is painted first, and its first
      // paint starts the start-up as always. A minimized one gets no paint, so it starts here.
      if (FirstPaint && !IsIconic(Handle())) UpdateWindow(Handle());
      if (FirstPaint) StartUp();
      return;
    default:
      TForm::Dispatch(message);
  }
}

// The system asks whether the session may end. While the application runs, it answers for
// itself: each of its top-level windows is asked the same, and its refusal is the loader's.
// A window that hangs is no refusal: the system would end that application anyway, and the
// loader ends it before it scrambles.
bool TMainForm::SessionQuery(WPARAM wParam, LPARAM lParam) {
  const HANDLE app = AppExec->ProcessHandle();
  if (!Running(app)) return true;
  for (const HWND wnd : WindowsOfProcess(AppExec->ProcessId())) {
    if (IsHungAppWindow(wnd)) continue;
    DWORD_PTR answer = TRUE;
    if (SendMessageTimeoutA(wnd, WM_QUERYENDSESSION, wParam, lParam, SMTO_ABORTIFHUNG, 60000, &answer) == 0) {
      // No answer within a minute (a question of its own to the user, say) is no consent.
      if (IsWindow(wnd) && Running(app) && !IsHungAppWindow(wnd)) return false;
      continue;
    }
    if (answer == FALSE) return false;
  }
  return true;
}

// The session ends (Ending) or goes on after all. Once the loader has answered the end, the
// system may end it at any moment, so everything happens before the answer: the application
// learns of the end, what is left of it once it has answered is ended as the system would, and
// the working copies are scrambled.
void TMainForm::SessionEnd(bool ending, LPARAM lParam) {
  const HANDLE app = AppExec->ProcessHandle();
  if (Running(app)) {
    const DWORD start = GetTickCount();
    for (const HWND wnd : WindowsOfProcess(AppExec->ProcessId())) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= 4000) break;
      DWORD_PTR ignored = 0;
      SendMessageTimeoutA(wnd, WM_ENDSESSION, ending ? TRUE : FALSE, lParam, SMTO_ABORTIFHUNG, 4000 - spent, &ignored);
    }
    if (!ending) return;
    if (WaitForSingleObject(app, 1000) == WAIT_TIMEOUT) {
      TerminateProcess(app, 0);
      WaitForSingleObject(app, 5000);
    }
  }
  if (!ending) return;
  SessionEnded = true;
  if (RunCopies != nullptr) {
    try {
      RunCopies->ScrambleAll();
    } catch (const Exception&) {
      // Nobody is left to read a report: the session is ending.
    }
  }
  SetShutdownBlockReason(false);
}

void TMainForm::FormPaint(TObject*) {
  LoadingQMX->Repaint();
  Application->ProcessMessages();
  if (!FirstPaint) return;
  // Cleared before anything else runs, so that paints handled while the start-up runs (and a
  // paint handled by ProcessMessages above) never start it a second time.
  StartUp();
}

}  // namespace qmx
