// Program QmxStart: the loader's entry. Creates the application object and the main form from
// its stored definition, and runs the message loop until the main form is closed or the
// application is terminated. Reads no command line. Exit code: 0 after a normal run, 1 after a
// start-up that failed (and was reported in the error dialog).
#include "Forms.h"
#include "MainForm.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace qmx;
  // While the application runs, the loader's thread handles only the messages sent to it.
  // Windows would replace such a window after a few seconds with a "not responding" ghost whose
  // close button ends the loader and leaves the working copies plain.
  DisableProcessWindowsGhosting();
  // When the session ends, Windows asks the applications in order of their level: the loader
  // comes after the application it serves (0x100 to 0x1FF: the last of the applications).
  SetProcessShutdownParameters(0x100, 0);
  try {
    Application->Initialize();
    Application->SetTitle("QMX Loader");
    Application->CreateForm(MainForm);
    // A shortcut set to "Run: Minimized" asks for a minimized window through the start-up
    // information. Windows applies that to the first window shown; the request is applied here
    // once more, for systems that apply it only to a window shown with SW_SHOWDEFAULT (Wine).
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    const WORD show = startup.wShowWindow;
    if ((startup.dwFlags & STARTF_USESHOWWINDOW) != 0 &&
        (show == SW_SHOWMINIMIZED || show == SW_MINIMIZE || show == SW_SHOWMINNOACTIVE))
      ShowWindow(MainForm->Handle(), show);
    MainForm->PostStartup();
    Application->Run();
  } catch (const std::exception& e) {
    // Only failures that the start-up's own guard does not take end up here (a form definition
    // that cannot be read, for one): say so instead of vanishing without a word.
    MessageBoxA(nullptr, e.what(), "QMX Loader", MB_OK | MB_ICONERROR);
    return StartupFailedExitCode;
  }
  Application->DestroyComponents();
  return LoaderExitCode;
}
