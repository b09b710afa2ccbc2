// Shows the loader's splash window for the number of seconds given on the command line (5 by
// default), without starting anything on its first paint.
#include <cstdlib>

#include "Forms.h"
#include "MainForm.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR cmdLine, int) {
  using namespace qmx;
  int seconds = cmdLine != nullptr && *cmdLine != '\0' ? std::atoi(cmdLine) : 5;
  FirstPaint = false;
  Application->Initialize();
  Application->SetTitle("QMX Loader");
  Application->CreateForm(MainForm);
  DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  while (static_cast<LONG>(end - GetTickCount()) > 0) {
    Application->ProcessMessages();
    Sleep(20);
  }
  return 0;
}
