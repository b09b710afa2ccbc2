// The upgrade program's window: what is upgraded (the package's version texts, the package, the
// installation folder), a progress bar, a line of status and the buttons Upgrade and Cancel
// (Close once there is nothing left to do), with Choose package when none was given. Nothing in
// the folder changes before the user presses Upgrade (or, in /passive and /quiet, before the
// program starts on its own). The work itself is the upgrade engine's, on a thread of its own:
// the window answers throughout, and Cancel works until the switch begins. /quiet runs the same
// way with the window never shown.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ComCtrls.h"
#include "Forms.h"
#include "KX_Button.h"
#include "KX_Label.h"
#include "KX_Upgrade.h"
#include "UpgradeOptions.h"
#include "UpgradeSystem.h"

namespace qmx {

class TUpgradeForm : public TForm {
  QMX_DECLARE_CLASS()
 public:
  using TForm::TForm;
  ~TUpgradeForm() override;

  TKX_Label* Heading = nullptr;
  TKX_Label* PackageCaption = nullptr;
  TKX_Label* PackageName = nullptr;
  TKX_Label* FolderCaption = nullptr;
  TKX_Label* FolderName = nullptr;
  TProgressBar* Progress = nullptr;
  TKX_Label* Status = nullptr;
  TKX_Button* ChooseButton = nullptr;
  TKX_Button* UpgradeButton = nullptr;
  TKX_Button* CloseButton = nullptr;

  void ChooseButtonClick(TObject* Sender);
  void UpgradeButtonClick(TObject* Sender);
  void CloseButtonClick(TObject* Sender);

  // Starts the run that Options ask for on the installation folder (UTF-8); Log is the /log
  // file (or one that is not open). Window: shows the package and waits for Upgrade, or offers
  // Choose package when none was given (after finishing a stopped switch that the folder's
  // journal names). /passive and /quiet upgrade at once and end by themselves.
  void Start(const TUpgradeOptions& Options, const std::string& FolderUtf8, TUpgradeLog& Log);

  TUpgradeExitCode ExitCode() const { return FExitCode; }

  // Close requests are ignored while the upgrade runs; the session's end is answered here.
  void Dispatch(TMessage& message) override;

 private:
  // Reads and checks the package on the worker thread; PackageOpened then shows its versions
  // (and starts the upgrade in /passive and /quiet).
  void OpenPackage(const std::string& PackageUtf8);
  void PackageOpened();
  void BeginUpgrade();
  // The worker thread: the package's check (Checking) or the upgrade; it posts WM_UPGRADE_DONE.
  void StartWorker(bool Checking);
  static DWORD WINAPI WorkerThread(void* Self);
  void Check();
  void Work();
  bool FileHeld(const std::string& FileUtf8, uint32_t SystemError);
  // On the window's thread once the worker has ended.
  void WorkDone();
  // Records the run's outcome (exit code, log); in /passive and /quiet the program then ends.
  void Conclude(TUpgradeExitCode Code, const std::string& MessageUtf8, uint32_t SystemError);
  // Reports a refusal or a failure in the window: the status line and the error dialog.
  void Refused(const std::string& MessageUtf8, bool CanRetry);
  // Turns the Cancel button into the Close button.
  void OfferClose();
  void ShowProgress();
  void Switching(bool On);
  // Waits for the worker, answering the messages it sends meanwhile.
  void WaitForWorker();
  bool Unattended() const { return FMode != TUpgradeMode::Window; }

  std::unique_ptr<TKX_Upgrade> FUpgrade;
  TUpgradeLog* FLog = nullptr;
  TUpgradeMode FMode = TUpgradeMode::Window;
  std::string FFolder;
  std::string FProgressFile;
  HWND FWnd = nullptr;
  HANDLE FWorker = nullptr;
  bool FChecking = false;
  std::string FPackageFile;
  bool FBusy = false;
  bool FConcluded = false;
  TUpgradeExitCode FExitCode = ueCancelled;

  // Shared with the worker thread.
  std::atomic<bool> FCancel{false};
  // Set on the window's thread only, when it learns that the switch begins or ends (the worker
  // waits for that): a cancel that the window took before is seen by the engine's last check.
  std::atomic<bool> FSwitching{false};
  // The folder held a stopped switch when the run began: the run's first switch is its finishing,
  // after which the run goes on and may be cancelled again.
  bool FFinishingFirst = false;
  std::atomic<bool> FSessionEnding{false};
  std::atomic<bool> FProgressPosted{false};
  std::mutex FShared;
  int64_t FDone = 0, FTotal = 0;
  std::string FFile;
  std::unique_ptr<TKX_Upgrade> FOpened;
  TUpgradeExitCode FResult = ueUpgraded;
  std::string FResultMessage;
  uint32_t FResultError = 0;
};

extern TUpgradeForm* UpgradeForm;

// UTF-8 text as the window's labels and dialogs show it: in the ANSI code page (characters it
// lacks become "?"), with every "&" doubled so that none is taken for an accelerator mark.
std::string ShownText(const std::string& Utf8);

}  // namespace qmx
