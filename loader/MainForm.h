// Unit Main, Windows part: the loader's main form. A small centred dialog-style window whose
// only content is the bold caption "Loading QMX....", read from its stored definition.
#pragma once

#include "Forms.h"
#include "KX_AppExec.h"
#include "KX_Label.h"

namespace qmx {

class TMainForm : public TForm {
  QMX_DECLARE_CLASS()
public:
  using TForm::TForm;

  // Starts QMX.EXE and waits for it (Wait True, WindowState wsNormal in the stored definition).
  TKX_AppExec* AppExec = nullptr;
  TKX_Label* LoadingQMX = nullptr;

  // The form's paint event: keeps the caption on screen on every paint and runs the start-up
  // on the first one only.
  void FormPaint(TObject* Sender);

  // Ignores close requests: only the start-up ends the loader.
  void Dispatch(TMessage& message) override;
};

// The one main form, owned by the application object.
extern TMainForm* MainForm;
// True until the first paint of the main form has begun the start-up; cleared once, never set
// again, so that the start-up runs at most once per process.
extern bool FirstPaint;

// The loader's whole job, run once from the first paint: both working copies from the stored
// copies next to the loader, QMX.EXE from the loader's directory (in the current directory, no
// parameters) and the wait for it, both working copies scrambled, the main form closed. A
// failing step raises its exception; the steps after it do not run and nothing is undone.
void RunStartupSequence();

}  // namespace qmx
