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

  // Ignores close requests: only the start-up ends the loader. Answers the end of the session
  // for the application it started (see SessionQuery and SessionEnd) and runs the start-up
  // when the window is shown minimized and gets no paint.
  void Dispatch(TMessage& message) override;

  // Posts the message that starts the start-up when the first paint does not come: a window
  // shown minimized ("Run: Minimized" in a shortcut) gets no paint of its client area.
  void PostStartup();

private:
  bool SessionQuery(WPARAM wParam, LPARAM lParam);
  void SessionEnd(bool ending, LPARAM lParam);
};

// The one main form, owned by the application object.
extern TMainForm* MainForm;
// True until the first paint of the main form has begun the start-up; cleared once, never set
// again, so that the start-up runs at most once per process.
extern bool FirstPaint;
// The loader's exit code: 0 after a normal run, StartupFailedExitCode once a start-up failed.
extern int LoaderExitCode;
inline constexpr int StartupFailedExitCode = 1;

// Shows (or takes away) the reason that the loader gives Windows for holding up the end of the
// session while plain working copies exist.
void SetShutdownBlockReason(bool block);

// The loader's whole job, run once: the folder's lock (refused while another loader or an
// upgrade holds it, or while an upgrade is unfinished), both working copies from the stored
// copies next to the loader, QMX.EXE from the loader's directory (in the current directory, no
// parameters) and the wait for it, both working copies scrambled, the main form closed. When a
// step fails, each working copy this run made is scrambled (or removed) before the failure
// passes on.
void RunStartupSequence();

}  // namespace qmx
