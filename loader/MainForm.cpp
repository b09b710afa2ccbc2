#include "MainForm.h"

#include <string>

#include "KX_Dialog.h"
#include "KX_Path.h"
#include "Main.h"

#undef RegisterClass

namespace qmx {

TMainForm* MainForm = nullptr;
bool FirstPaint = true;

namespace {

// The form and the classes its stored definition creates by name.
const bool registered = (RegisterClass(TKX_AppExec::StaticClassInfo()), RegisterClass(TKX_Label::StaticClassInfo()),
                         RegisterClass(TMainForm::StaticClassInfo()), true);

}  // namespace

void RunStartupSequence() {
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
    ShowError(nullptr, e.Message());
    Application->Terminate();
  }
}

}  // namespace qmx
