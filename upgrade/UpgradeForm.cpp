#include "UpgradeForm.h"

#include <exception>

#include "KX_Dialog.h"
#include "ResStrings.h"
#include "SysUtils.h"

#undef RegisterClass

namespace qmx {

TUpgradeForm* UpgradeForm = nullptr;

namespace {

// The form and the classes its stored definition creates by name.
const bool registered =
    (RegisterClass(TKX_Label::StaticClassInfo()), RegisterClass(TKX_Button::StaticClassInfo()),
     RegisterClass(TProgressBar::StaticClassInfo()), RegisterClass(TUpgradeForm::StaticClassInfo()), true);

std::string MessageOf(const std::exception& e) {
  if (const auto* x = dynamic_cast<const Exception*>(&e)) return x->Message();
  return e.what();
}

// A file name of the package ("/" separators) as Windows users write it.
std::string WindowsName(std::string name) {
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

std::string WithoutFinalStop(std::string text) {
  text = Trim(text);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string ShownText(const std::string& Utf8) {
  std::wstring wide(Utf8.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), wide.data(),
                                    static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string ansi(wide.size() * 2, '\0');
  const int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                    ansi.data(), static_cast<int>(ansi.size()), nullptr, nullptr);
  ansi.resize(m > 0 ? static_cast<size_t>(m) : 0);
  std::string shown;
  for (const char c : ansi) {
    shown += c;
    if (c == '&') shown += '&';
  }
  return shown;
}

const TClassInfo& TUpgradeForm::StaticClassInfo() {
  static const TClassInfo info = [] {
    (void)registered;
    using F = TUpgradeForm;
    TClassInfo i{"TUpgradeForm", &TForm::StaticClassInfo()};
    i.Fields.push_back(props::Field<F, TKX_Label>("Heading", &F::Heading));
    i.Fields.push_back(props::Field<F, TKX_Label>("PackageCaption", &F::PackageCaption));
    i.Fields.push_back(props::Field<F, TKX_Label>("PackageName", &F::PackageName));
    i.Fields.push_back(props::Field<F, TKX_Label>("FolderCaption", &F::FolderCaption));
    i.Fields.push_back(props::Field<F, TKX_Label>("FolderName", &F::FolderName));
    i.Fields.push_back(props::Field<F, TProgressBar>("Progress", &F::Progress));
    i.Fields.push_back(props::Field<F, TKX_Label>("Status", &F::Status));
    i.Fields.push_back(props::Field<F, TKX_Button>("UpgradeButton", &F::UpgradeButton));
    i.Fields.push_back(props::Field<F, TKX_Button>("CloseButton", &F::CloseButton));
    i.Methods.push_back(props::Method<F>("UpgradeButtonClick", &F::UpgradeButtonClick));
    i.Methods.push_back(props::Method<F>("CloseButtonClick", &F::CloseButtonClick));
    return i;
  }();
  return info;
}

TUpgradeForm::~TUpgradeForm() = default;

void TUpgradeForm::Start(const std::string& PackageUtf8, const std::string& FolderUtf8) {
  FFolder = FolderUtf8;
  FolderName->SetCaption(ShownText(Format(LoadResString(TResString::SUpgradeFolder), FolderUtf8)));
  UpgradeButton->SetEnabled(false);
  if (PackageUtf8.empty()) {
    Heading->SetCaption(LoadResString(TResString::SUpgradeTitle));
    PackageName->SetCaption(LoadResString(TResString::SUpgradeNoPackage));
    Status->SetCaption(LoadResString(TResString::SUpgradeUsage));
    OfferClose();
    Show();
    return;
  }
  PackageName->SetCaption(ShownText(PackageUtf8));
  Status->SetCaption(LoadResString(TResString::SUpgradeCheckingPackage));
  Show();
  Application->ProcessMessages();
  // Reading the package checks its signature; it touches nothing in the folder.
  try {
    FUpgrade = std::make_unique<TKX_Upgrade>(PackageUtf8);
  } catch (const std::exception& e) {
    Refused(MessageOf(e), false);
    return;
  }
  const std::string from = FUpgrade->FromVersion(), to = FUpgrade->ToVersion();
  Heading->SetCaption(ShownText(Format(LoadResString(TResString::SUpgradeFromTo),
                                       from.empty() ? LoadResString(TResString::SUpgradeFromUnnamed) : from,
                                       to.empty() ? LoadResString(TResString::SUpgradeToUnnamed) : to)));
  Status->SetCaption(LoadResString(TResString::SUpgradeReady));
  UpgradeButton->SetEnabled(true);
  if (UpgradeButton->CanFocus()) UpgradeButton->SetFocus();
}

void TUpgradeForm::UpgradeButtonClick(TObject*) {
  if (FBusy || FUpgrade == nullptr) return;
  FBusy = true;
  UpgradeButton->SetEnabled(false);
  CloseButton->SetEnabled(false);
  Progress->SetPosition(0);
  FProgressFile.clear();
  try {
    FUpgrade->Apply(FFolder, [this](const TUpgradeProgress& p) { ShowProgress(p); });
  } catch (const std::exception& e) {
    FBusy = false;
    CloseButton->SetEnabled(true);
    // An upgrade that stopped can be tried again: once QMX has ended, or to finish a switch
    // that stopped half way.
    Refused(MessageOf(e), true);
    return;
  }
  FBusy = false;
  FExitCode = ueUpgraded;
  Progress->SetMax(1);
  Progress->SetPosition(1);
  const std::string to = FUpgrade->ToVersion();
  FUpgrade.reset();
  const std::string done =
      Format(LoadResString(TResString::SUpgradeDone), to.empty() ? LoadResString(TResString::SUpgradeToUnnamed) : to);
  Status->SetCaption(ShownText(done + "."));
  CloseButton->SetEnabled(true);
  OfferClose();
  MessageDialog(ShownText(done), dkInformation, DialogButtons(dbOK), this);
}

void TUpgradeForm::CloseButtonClick(TObject*) {
  if (!FBusy) Close();
}

void TUpgradeForm::ShowProgress(const TUpgradeProgress& p) {
  Progress->SetMax(p.Total);
  Progress->SetPosition(p.Done);
  if (p.File != FProgressFile) {
    FProgressFile = p.File;
    Status->SetCaption(ShownText(Format(LoadResString(TResString::SUpgradeWorking), WindowsName(p.File))));
  }
  // Paints the progress; the buttons are disabled and close requests ignored meanwhile.
  Application->ProcessMessages();
}

void TUpgradeForm::Refused(const std::string& MessageUtf8, bool CanRetry) {
  FExitCode = ueRefused;
  const std::string text = WithoutFinalStop(MessageUtf8);
  Status->SetCaption(ShownText(CanRetry ? Format(LoadResString(TResString::SUpgradeRetry), text) : text + "."));
  UpgradeButton->SetEnabled(CanRetry);
  OfferClose();
  ShowError(this, ShownText(MessageUtf8));
}

void TUpgradeForm::OfferClose() {
  CloseButton->SetCaption(LoadResString(TResString::SUpgradeClose));
  UpgradeButton->SetDefault(false);
  CloseButton->SetDefault(true);
  if (CloseButton->CanFocus()) CloseButton->SetFocus();
}

void TUpgradeForm::Dispatch(TMessage& message) {
  if (message.Msg == WM_CLOSE && FBusy) return;
  TForm::Dispatch(message);
}

}  // namespace qmx
