// The upgrade program's window: what is upgraded (the package's version texts, the package, the
// installation folder), a progress bar, a line of status and the buttons Upgrade and Cancel
// (Close once there is nothing left to do), with Choose package when none was given, and Check for
// updates beside it when a feed is known. An update that the feed offers is shown with its
// version and the bytes it downloads, and the buttons Upgrade, Remind me later and Skip this
// version; Upgrade downloads it (with its progress, and Cancel) and applies it. Nothing in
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
#include "KX_Update.h"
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
  TKX_Button* CheckButton = nullptr;
  TKX_Button* RemindButton = nullptr;
  TKX_Button* SkipButton = nullptr;

  void ChooseButtonClick(TObject* Sender);
  void CheckButtonClick(TObject* Sender);
  void RemindButtonClick(TObject* Sender);
  void SkipButtonClick(TObject* Sender);
  void UpgradeButtonClick(TObject* Sender);
  void CloseButtonClick(TObject* Sender);

  // Starts the run that Options ask for on the installation folder (UTF-8); Log is the /log
  // file (or one that is not open). Window: shows the package and waits for Upgrade, or offers
  // Choose package when none was given (after finishing a stopped switch that the folder's
  // journal names). /passive and /quiet upgrade at once and end by themselves. Feed (UTF-8) is
  // the feed's address or path (/feed or the built-in one; empty: none), StateFolder the user's
  // update states' folder (empty when the system names no place for it).
  void Start(const TUpgradeOptions& Options, const std::string& FolderUtf8, TUpgradeLog& Log,
             const std::string& FeedUtf8 = {}, const std::string& StateFolderUtf8 = {});

  TUpgradeExitCode ExitCode() const { return FExitCode; }

  // Close requests are ignored while the upgrade runs; the session's end is answered here.
  void Dispatch(TMessage& message) override;

 private:
  // Reads and checks the package on the worker thread; PackageOpened then shows its versions
  // (and starts the upgrade in /passive and /quiet).
  void OpenPackage(const std::string& PackageUtf8);
  void PackageOpened();
  void BeginUpgrade();
  // What the worker thread does.
  enum class TJob { OpenPackage, Upgrade, CheckFeed, Update };
  // The worker thread runs Job; it posts WM_UPGRADE_DONE.
  void StartWorker(TJob Job);
  static DWORD WINAPI WorkerThread(void* Self);
  void Check();
  void Work();
  // The feed: its check, and the download and upgrade of what it offers (on the worker thread).
  void CheckFeed();
  void Update();
  void BeginCheck();
  void FeedChecked();
  void ShowOffer();
  void BeginUpdate();
  // /background: waits on a thread of its own for the loader's process to end, then offers.
  void WaitForLoader();
  // Remembers the user's answer to an offer in the update state.
  void Remember(bool Skip);
  void ProgressFromWorker(int64_t Done, int64_t Total, const std::string& File, bool Downloading);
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
  // A /background run that has not shown an offer: nothing is shown, only the log is written.
  bool Silent() const { return FAction == TUpgradeAction::Background && !FOfferShown; }
  std::unique_ptr<TKX_Update> MakeUpdate();

  std::unique_ptr<TKX_Upgrade> FUpgrade;
  TUpgradeLog* FLog = nullptr;
  TUpgradeMode FMode = TUpgradeMode::Window;
  std::string FFolder;
  std::string FProgressFile;
  HWND FWnd = nullptr;
  HANDLE FWorker = nullptr;
  TJob FJob = TJob::OpenPackage;
  TUpgradeAction FAction = TUpgradeAction::Package;
  std::string FFeed, FStateFile, FWorkFolder;
  HANDLE FLoader = nullptr;      // /background: the loader's process, while it may still run
  HANDLE FLoaderWait = nullptr;  // the thread that waits for it
  bool FOfferShown = false;
  int FUpgradeLeft = -1;    // where Upgrade stands outside an offer
  bool FHaveOffer = false;  // FOffer holds a checked update with a path
  TUpdateCheck FOffer;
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
  TUpdateCheck FChecked;
  bool FDownloading = false;
  // What the worker's job ended with, handed to the window's thread (PostOutcome, TakeOutcome).
  struct TOutcome {
    TUpgradeExitCode Code = ueUpgraded;
    std::string Message;
    uint32_t Error = 0;
  };
  TOutcome FOutcome;
  // On the worker thread: stores the job's outcome and tells the window it is done.
  void PostOutcome(TOutcome Outcome);
  // On the window's thread: the outcome the worker stored. A job that succeeded while the session
  // ends counts as cancelled where Success is the start of a next step (nobody is there to see it).
  TOutcome TakeOutcome(bool SuccessStartsMore);
};

extern TUpgradeForm* UpgradeForm;

// UTF-8 text as the window's labels and dialogs show it: in the ANSI code page (characters it
// lacks become "?"), with every "&" doubled so that none is taken for an accelerator mark.
std::string ShownText(const std::string& Utf8);

}  // namespace qmx
