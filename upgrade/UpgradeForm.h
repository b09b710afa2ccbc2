// The upgrade program's window: what is upgraded (the package's version texts, the package, the
// installation folder), a progress bar, a line of status and the buttons Upgrade and Cancel
// (Close once there is nothing left to do). Nothing in the folder changes before the user
// presses Upgrade; the work itself is the upgrade engine's.
#pragma once

#include <memory>
#include <string>

#include "ComCtrls.h"
#include "Forms.h"
#include "KX_Button.h"
#include "KX_Label.h"
#include "KX_Upgrade.h"

namespace qmx {

// The program's exit codes.
enum TUpgradeExitCode : int {
  ueUpgraded = 0,    // the folder holds the package's new version
  ueRefused = 1,     // the package or the folder was refused, or the upgrade failed
  ueNotUpgraded = 2  // nothing was tried: cancelled, or no package given
};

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
  TKX_Button* UpgradeButton = nullptr;
  TKX_Button* CloseButton = nullptr;

  void UpgradeButtonClick(TObject* Sender);
  void CloseButtonClick(TObject* Sender);

  // Shows the window for the package (UTF-8; empty when none was given, and the window then
  // says how the program is used) and the installation folder (UTF-8), then reads and checks
  // the package. A refused package is reported in the message dialog; nothing is changed.
  void Start(const std::string& PackageUtf8, const std::string& FolderUtf8);

  TUpgradeExitCode ExitCode() const { return FExitCode; }

  // Close requests are ignored while the upgrade runs: it ends on its own.
  void Dispatch(TMessage& message) override;

 private:
  // Reports a refusal or a failure: the status line and the error dialog.
  void Refused(const std::string& MessageUtf8, bool CanRetry);
  // Turns the Cancel button into the Close button.
  void OfferClose();
  void ShowProgress(const TUpgradeProgress& Progress);

  std::unique_ptr<TKX_Upgrade> FUpgrade;
  std::string FFolder;
  std::string FProgressFile;
  bool FBusy = false;
  TUpgradeExitCode FExitCode = ueNotUpgraded;
};

extern TUpgradeForm* UpgradeForm;

// UTF-8 text as the window's labels and dialogs show it: in the ANSI code page (characters it
// lacks become "?"), with every "&" doubled so that none is taken for an accelerator mark.
std::string ShownText(const std::string& Utf8);

}  // namespace qmx
