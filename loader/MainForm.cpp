#include "MainForm.h"

#undef RegisterClass

namespace qmx {

TMainForm* MainForm = nullptr;
bool FirstPaint = true;

namespace {

// The form and the classes its stored definition creates by name.
const bool registered = (RegisterClass(TKX_Label::StaticClassInfo()), RegisterClass(TMainForm::StaticClassInfo()), true);

// The start-up that the first paint runs. For now it only closes the form, which ends the
// loader.
void RunStartup() { MainForm->Close(); }

}  // namespace

const TClassInfo& TMainForm::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    TClassInfo i{"TMainForm", &TForm::StaticClassInfo()};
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
  RunStartup();
}

}  // namespace qmx
