// Program QmxStart: the loader's entry. Creates the application object and the main form from
// its stored definition, and runs the message loop until the main form is closed or the
// application is terminated. Reads no command line.
#include "Forms.h"
#include "MainForm.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace qmx;
  // While the application runs, the loader's thread waits without handling messages. Windows
  // would replace such a window after a few seconds with a "not responding" ghost whose close
  // button ends the loader and leaves the working copies plain.
  DisableProcessWindowsGhosting();
  try {
    Application->Initialize();
    Application->SetTitle("QMX Loader");
    Application->CreateForm(MainForm);
    Application->Run();
  } catch (const std::exception& e) {
    // Only failures that the start-up's own guard does not take end up here (a form definition
    // that cannot be read, for one): say so instead of vanishing without a word.
    MessageBoxA(nullptr, e.what(), "QMX Loader", MB_OK | MB_ICONERROR);
    return 1;
  }
  Application->DestroyComponents();
  return 0;
}
