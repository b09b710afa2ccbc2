#include "MainForm.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KX_Dialog.h"
#include "KX_Path.h"
#include "Main.h"
#include "ResStrings.h"

#undef RegisterClass

namespace qmx {

TMainForm* MainForm = nullptr;
bool FirstPaint = true;

namespace {

// The form and the classes its stored definition creates by name.
const bool registered = (RegisterClass(TKX_AppExec::StaticClassInfo()), RegisterClass(TKX_Label::StaticClassInfo()),
                         RegisterClass(TMainForm::StaticClassInfo()), true);

// The loader's own folder as the system names it in full, in capitals: the key of the one loader
// that may run from it. A folder reached through its short name gives the same key.
std::wstring LoaderFolderKey() {
  std::wstring folder = GetAppFolderW();
  const DWORD longSize = GetLongPathNameW(folder.c_str(), nullptr, 0);
  if (longSize > 0) {
    std::vector<wchar_t> full(longSize);
    const DWORD got = GetLongPathNameW(folder.c_str(), full.data(), longSize);
    if (got > 0 && got < longSize) folder.assign(full.data(), got);
  }
  if (!folder.empty()) CharUpperBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  return folder;
}

// One loader at a time per folder. A second one would rebuild the working copies while the
// first one's application works on them and scramble them a second time afterwards, which
// turns them back into plain data. The lock is a named mutex: the system removes it with the
// last handle, so a loader that died leaves nothing that blocks the next start. Its name holds
// a hash of the folder, since a backslash in it would name a namespace, and lies in the global
// namespace so that loaders of other sessions on the same folder see it too.
class TSingleLoader {
 public:
  TSingleLoader() {
    const std::wstring key = LoaderFolderKey();
    uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a over the name's UTF-16LE bytes
    for (const wchar_t c : key) {
      const auto unit = static_cast<uint16_t>(c);
      hash = (hash ^ (unit & 0xFFu)) * 1099511628211ull;
      hash = (hash ^ (unit >> 8)) * 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Global\\QmxLoader-%016llx", static_cast<unsigned long long>(hash));
    FMutex = CreateMutexA(nullptr, FALSE, name);
    const DWORD error = GetLastError();
    // Another user's loader holds a mutex this one may not open: it runs all the same.
    if (FMutex == nullptr && error != ERROR_ACCESS_DENIED) throw EInOutError(static_cast<int32_t>(error));
    if (FMutex == nullptr || error == ERROR_ALREADY_EXISTS) {
      if (FMutex != nullptr) CloseHandle(FMutex);
      throw Exception(LoadResString(TResString::SLoaderAlreadyRunning));
    }
  }
  ~TSingleLoader() { CloseHandle(FMutex); }
  TSingleLoader(const TSingleLoader&) = delete;
  TSingleLoader& operator=(const TSingleLoader&) = delete;

 private:
  HANDLE FMutex = nullptr;
};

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

}  // namespace

void RunStartupSequence() {
  // Before any file is touched; held until the working copies are scrambled again.
  const TSingleLoader single;
  const std::string D = GetAppPath();
  MakeWorkingCopy(D + "QMXMAIN.MTQ", D + "QMXMN.MTQ");
  MakeWorkingCopy(D + "QMXMAIN.MTZ", D + "QMXMN.MTZ");
  Application->ProcessMessages();
  // ExePath stays empty: the application starts in the loader's current directory. Execute
  // returns once the application's process has ended; its exit code does not matter here.
  MainForm->AppExec->SetExeName(D + "QMX.EXE");
  MainForm->AppExec->Execute();
  ScrambleWorkingCopy(D + "QMXMN.MTQ");
  ScrambleWorkingCopy(D + "QMXMN.MTZ");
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

// The loader's window takes no input, and a close request (Alt+F4, the task bar, WM_CLOSE)
// would end the application object while the start-up goes on: the application would still be
// started, the working copies would still be made, and a failure's dialog would be cancelled
// before the user saw it. Such requests are ignored; the start-up closes the form itself.
void TMainForm::Dispatch(TMessage& message) {
  if (message.Msg == WM_CLOSE) return;
  TForm::Dispatch(message);
}

void TMainForm::FormPaint(TObject*) {
  LoadingQMX->Repaint();
  Application->ProcessMessages();
  if (!FirstPaint) return;
  // Cleared before anything else runs, so that paints handled while the start-up runs (and a
  // paint handled by ProcessMessages above) never start it a second time.
  FirstPaint = false;
  try {
    RunStartupSequence();
  } catch (const Exception& e) {
    // The one place where a failed start-up is reported: its message in the error dialog,
    // then the loader ends. Files stay as the failing step left them; the exit code stays 0.
    // Paints that the dialog's loop handles find FirstPaint cleared and only repaint.
    ShowError(nullptr, LiteralText(e.Message()));
    Application->Terminate();
  }
}

}  // namespace qmx
