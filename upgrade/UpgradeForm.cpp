#include "UpgradeForm.h"

#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <exception>
#include <filesystem>

#include "FileNames.h"
#include "KX_Dialog.h"
#include "KX_FolderLock.h"
#include "KX_UpdateState.h"
#include "ResStrings.h"
#include "SysUtils.h"

#undef RegisterClass

namespace qmx {

TUpgradeForm* UpgradeForm = nullptr;

namespace {

// Messages from the worker thread to the window.
constexpr UINT WM_UPGRADE_PROGRESS = WM_APP + 0x100;      // posted: new progress waits in the shared state
constexpr UINT WM_UPGRADE_DONE = WM_APP + 0x101;          // posted: the worker has ended
constexpr UINT WM_UPGRADE_SWITCH = WM_APP + 0x102;        // sent: wParam 1 the switch begins, 0 it is done
constexpr UINT WM_UPGRADE_HELD = WM_APP + 0x103;          // sent: lParam the question's text (UTF-8); IDRETRY or not
constexpr UINT WM_UPGRADE_LOADER_ENDED = WM_APP + 0x104;  // posted: the loader's process has ended
// How long /passive shows its outcome before it ends by itself.
constexpr UINT PassiveLingerMs = 2000;
constexpr UINT_PTR PassiveTimer = 1;
// "Remind me later" holds the offer back for a day.
constexpr int64_t RemindLaterSeconds = 24 * 60 * 60;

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

bool JournalIn(const std::string& FolderUtf8) {
  std::error_code ec;
  return std::filesystem::exists(PathFromUtf8(FolderUtf8) / UpgradeJournalName, ec);
}

// Whether the folder already holds what the package upgrades to: every file it changes or adds
// with its new size and SHA-256, every file it removes gone.
bool AtNewVersion(const TUpgradeHeader& Header, const std::string& FolderUtf8) {
  try {
    for (const TUpgradeEntry& e : Header.Entries) {
      const std::filesystem::path path = PathFromUtf8(FolderUtf8) / PathFromUtf8(e.Name);
      std::error_code ec;
      const bool exists = std::filesystem::is_regular_file(path, ec);
      if (!e.HasNew()) {
        if (exists) return false;
        continue;
      }
      if (!exists || std::filesystem::file_size(path, ec) != e.NewSize || ec) return false;
      TUtf8FileStream file(Utf8FromPath(path), fmOpenRead | fmShareDenyWrite);
      const TFileDigest d = DigestOfFile(file);
      if (d.Size != e.NewSize || d.Hash != e.NewHash) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Versioned(const std::string& Version, TResString Unnamed) {
  return Version.empty() ? LoadResString(Unnamed) : Version;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// A size as Windows shows sizes (Explorer's "3.20 MB"), in the user's own number format.
std::string ShownSize(uint64_t Bytes) {
  wchar_t text[64]{};
  if (StrFormatByteSizeW(static_cast<LONGLONG>(Bytes), text, 64) == nullptr) return std::to_string(Bytes) + " bytes";
  return Utf8Of(text);
}

// The exit code of a failed check, download or upgrade from the feed.
TUpgradeExitCode FeedExitCode(const std::exception& e, bool Downloading) {
  if (const auto* f = dynamic_cast<const EFetch*>(&e)) {
    if (f->Reason() == TFetchFailure::Cancelled) return ueCancelled;
    return Downloading ? ueDownloadFailed : ueFeedUnreachable;
  }
  if (dynamic_cast<const EFeed*>(&e) != nullptr) return ueFeedRefused;
  if (dynamic_cast<const EDownload*>(&e) != nullptr) return ueDownloadFailed;
  if (const auto* u = dynamic_cast<const EUpgrade*>(&e)) return ExitCodeOf(u->Reason());
  return ueFailed;
}

// What the thread that waits for the loader holds: its own handle of the loader's process.
struct TLoaderWait {
  HANDLE Process;
  HWND Window;
};

DWORD WINAPI WaitForLoaderThread(void* Wait) {
  const std::unique_ptr<TLoaderWait> w(static_cast<TLoaderWait*>(Wait));
  WaitForSingleObject(w->Process, INFINITE);
  CloseHandle(w->Process);
  PostMessageW(w->Window, WM_UPGRADE_LOADER_ENDED, 0, 0);
  return 0;
}

uint32_t SystemErrorOf(const std::exception& e) {
  if (const auto* f = dynamic_cast<const EFetch*>(&e)) return f->SystemError();
  if (const auto* u = dynamic_cast<const EUpgrade*>(&e)) return u->SystemError();
  return 0;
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
    i.Fields.push_back(props::Field<F, TKX_Button>("ChooseButton", &F::ChooseButton));
    i.Fields.push_back(props::Field<F, TKX_Button>("UpgradeButton", &F::UpgradeButton));
    i.Fields.push_back(props::Field<F, TKX_Button>("CloseButton", &F::CloseButton));
    i.Fields.push_back(props::Field<F, TKX_Button>("CheckButton", &F::CheckButton));
    i.Fields.push_back(props::Field<F, TKX_Button>("RemindButton", &F::RemindButton));
    i.Fields.push_back(props::Field<F, TKX_Button>("SkipButton", &F::SkipButton));
    i.Methods.push_back(props::Method<F>("ChooseButtonClick", &F::ChooseButtonClick));
    i.Methods.push_back(props::Method<F>("UpgradeButtonClick", &F::UpgradeButtonClick));
    i.Methods.push_back(props::Method<F>("CloseButtonClick", &F::CloseButtonClick));
    i.Methods.push_back(props::Method<F>("CheckButtonClick", &F::CheckButtonClick));
    i.Methods.push_back(props::Method<F>("RemindButtonClick", &F::RemindButtonClick));
    i.Methods.push_back(props::Method<F>("SkipButtonClick", &F::SkipButtonClick));
    return i;
  }();
  return info;
}

TUpgradeForm::~TUpgradeForm() {
  // The program never leaves while the worker runs (close requests are ignored, the session's end
  // waits); this only guards against a thread outliving the form it reports to.
  if (FWorker != nullptr) {
    FCancel = true;
    WaitForSingleObject(FWorker, INFINITE);
    CloseHandle(FWorker);
  }
  // The waiting thread holds its own copy of the loader's handle and only posts to the window;
  // the process's end takes it along.
  if (FLoaderWait != nullptr) CloseHandle(FLoaderWait);
  if (FLoader != nullptr) CloseHandle(FLoader);
}

void TUpgradeForm::Start(const TUpgradeOptions& Options, const std::string& FolderUtf8, TUpgradeLog& Log,
                         const std::string& FeedUtf8, const std::string& StateFolderUtf8) {
  FLog = &Log;
  FMode = Options.Mode;
  FAction = Options.Action;
  FFolder = FolderUtf8;
  FFeed = FeedUtf8;
  if (!StateFolderUtf8.empty()) {
    FStateFile = UpdateStateFile(StateFolderUtf8, FolderUtf8);
    FWorkFolder = UpdateWorkFolder(StateFolderUtf8, FolderUtf8);
  }
  FWnd = Handle();
  FolderName->SetCaption(ShownText(Format(LoadResString(TResString::SUpgradeFolder), FolderUtf8)));
  UpgradeButton->SetEnabled(false);
  ChooseButton->SetVisible(false);
  CheckButton->SetVisible(false);
  RemindButton->SetVisible(false);
  SkipButton->SetVisible(false);
  FLog->Line("Folder: " + FolderUtf8);

  if (FAction == TUpgradeAction::Background) {
    // The loader's process is opened at once, while its id is surely still the loader's; a process
    // of that id that is not the loader of this folder (the loader has ended and the id was given
    // again) is not waited for.
    FLoader = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, Options.LoaderProcess);
    if (FLoader != nullptr) {
      std::wstring image(32768, L'\0');
      DWORD length = static_cast<DWORD>(image.size());
      bool ours = QueryFullProcessImageNameW(FLoader, 0, image.data(), &length) != 0;
      if (ours) {
        image.resize(length);
        const std::wstring folder = WideOf(FolderUtf8);
        const size_t slash = image.find_last_of(L"\\/");
        std::wstring imageFolder = slash == std::wstring::npos ? std::wstring() : image.substr(0, slash + 1);
        std::wstring own = folder;
        if (!own.empty() && own.back() != L'\\') own += L'\\';
        ours = CompareStringOrdinal(imageFolder.c_str(), -1, own.c_str(), -1, TRUE) == CSTR_EQUAL;
      }
      if (!ours) {
        CloseHandle(FLoader);
        FLoader = nullptr;
      }
    }
    FLog->Line(FLoader != nullptr ? Format("Started by the loader (process %u)", Options.LoaderProcess)
                                  : Format("The loader (process %u) has already ended", Options.LoaderProcess));
  }

  if (FAction != TUpgradeAction::Package && FFeed.empty()) {
    if (FMode != TUpgradeMode::Quiet && !Silent()) Show();
    Conclude(ueBadCommandLine, LoadResString(TResString::SUpgradeNoFeed), 0);
    return;
  }

  // An elevated run would take the lock and change the files in the real folder, while the users'
  // loader works on their VirtualStore copy of it: refused before anything else.
  if (IsElevated()) {
    const std::wstring copy = VirtualStoreCopyOf(WideOf(FolderUtf8));
    if (!copy.empty()) {
      if (FMode != TUpgradeMode::Quiet && !Silent()) Show();
      Conclude(ueElevated, Format(LoadResString(TResString::SUpgradeElevated), Utf8Of(copy)), 0);
      return;
    }
  }

  if (FAction != TUpgradeAction::Package) {
    // /check, /update and /background read the feed first.
    if (FMode != TUpgradeMode::Quiet && !Silent()) Show();
    if (FMode == TUpgradeMode::Passive) UpgradeButton->SetVisible(false);
    BeginCheck();
    return;
  }

  const std::string package = Utf8Of(Options.Package);
  if (package.empty()) {
    if (FMode != TUpgradeMode::Quiet) Show();
    // A switch that a stopped run left in the folder is finished first, from its journal alone.
    if (JournalIn(FolderUtf8)) {
      FLog->Line("The folder holds the journal of an upgrade that stopped; finishing it");
      try {
        TKX_Upgrade::FinishPending(FolderUtf8, [this](const std::string& line) { FLog->Line(line); });
        Status->SetCaption(ShownText(LoadResString(TResString::SUpgradeFinishedPending) + "."));
        FLog->Line(LoadResString(TResString::SUpgradeFinishedPending));
        if (Unattended()) {
          Conclude(ueUpgraded, LoadResString(TResString::SUpgradeFinishedPending), 0);
          return;
        }
        FExitCode = ueUpgraded;
      } catch (const EUpgrade& e) {
        Conclude(JournalIn(FolderUtf8) ? ueUnfinished : ExitCodeOf(e.Reason()), e.Message(), e.SystemError());
        if (Unattended()) return;
      } catch (const std::exception& e) {
        Conclude(ueUnfinished, MessageOf(e), 0);
        if (Unattended()) return;
      }
    } else if (Unattended()) {
      Conclude(ueBadCommandLine, LoadResString(TResString::SUpgradeUnattendedNeedsPackage), 0);
      return;
    }
    Heading->SetCaption(LoadResString(TResString::SUpgradeTitle));
    PackageName->SetCaption(LoadResString(TResString::SUpgradeNoPackage));
    if (FExitCode != ueUpgraded && !FConcluded)
      Status->SetCaption(
          LoadResString(FFeed.empty() ? TResString::SUpgradeChooseHint : TResString::SUpgradeChooseOrCheckHint));
    ChooseButton->SetCaption(LoadResString(TResString::SUpgradeChoose));
    ChooseButton->SetVisible(true);
    if (!FFeed.empty()) {
      CheckButton->SetCaption(LoadResString(TResString::SUpgradeCheckButton));
      CheckButton->SetVisible(true);
    }
    OfferClose();
    UpgradeButton->SetDefault(false);
    CloseButton->SetDefault(false);
    ChooseButton->SetDefault(true);
    if (ChooseButton->CanFocus()) ChooseButton->SetFocus();
    DragAcceptFiles(FWnd, TRUE);
    return;
  }
  // /passive asks nothing: no Upgrade button, only Cancel (until the switch) and the progress.
  if (FMode == TUpgradeMode::Passive) UpgradeButton->SetVisible(false);
  if (FMode != TUpgradeMode::Quiet) Show();
  if (FMode == TUpgradeMode::Window) DragAcceptFiles(FWnd, TRUE);
  OpenPackage(package);
}

void TUpgradeForm::OpenPackage(const std::string& PackageUtf8) {
  FLog->Line("Package: " + PackageUtf8);
  PackageName->SetCaption(ShownText(PackageUtf8));
  Status->SetCaption(LoadResString(TResString::SUpgradeCheckingPackage));
  UpgradeButton->SetEnabled(false);
  ChooseButton->SetEnabled(false);
  CloseButton->SetEnabled(false);
  FUpgrade.reset();
  // Reading the package checks its signature (it touches nothing in the folder); a large package
  // takes a while, so it is read on the worker thread too.
  FPackageFile = PackageUtf8;
  StartWorker(TJob::OpenPackage);
}

void TUpgradeForm::Check() {
  std::unique_ptr<TKX_Upgrade> opened;
  TOutcome outcome;
  try {
    opened = std::make_unique<TKX_Upgrade>(FPackageFile);
  } catch (const EUpgrade& e) {
    outcome = {ExitCodeOf(e.Reason()), e.Message(), e.SystemError()};
  } catch (const std::exception& e) {
    outcome = {ueNotPackage, MessageOf(e), 0};
  }
  {
    std::lock_guard<std::mutex> hold(FShared);
    FOpened = std::move(opened);
  }
  PostOutcome(std::move(outcome));
}

void TUpgradeForm::PackageOpened() {
  const std::string from = FUpgrade->FromVersion(), to = FUpgrade->ToVersion();
  FLog->Line("The package's signature is good; it upgrades from version " +
             Versioned(from, TResString::SUpgradeFromUnnamed) + " to version " +
             Versioned(to, TResString::SUpgradeToUnnamed));
  Heading->SetCaption(
      ShownText(Format(LoadResString(TResString::SUpgradeFromTo), Versioned(from, TResString::SUpgradeFromUnnamed),
                       Versioned(to, TResString::SUpgradeToUnnamed))));
  FConcluded = false;
  FExitCode = ueCancelled;
  if (Unattended()) {
    BeginUpgrade();
    return;
  }
  Status->SetCaption(LoadResString(TResString::SUpgradeReady));
  ChooseButton->SetEnabled(true);
  CloseButton->SetEnabled(true);
  CloseButton->SetCaption(LoadResString(TResString::SUpgradeCancel));
  UpgradeButton->SetEnabled(true);
  ChooseButton->SetDefault(false);
  CloseButton->SetDefault(false);
  UpgradeButton->SetDefault(true);
  if (UpgradeButton->CanFocus()) UpgradeButton->SetFocus();
}

void TUpgradeForm::ChooseButtonClick(TObject*) {
  if (FBusy) return;
  std::wstring filter = WideOf(LoadResString(TResString::SUpgradeChooseFilter));
  filter += L'\0';
  filter += L"*.qup";
  filter += L'\0';
  filter += WideOf(LoadResString(TResString::SUpgradeAllFiles));
  filter += L'\0';
  filter += L"*.*";
  filter += L'\0';
  std::wstring name(32768, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = FWnd;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = name.data();
  ofn.nMaxFile = static_cast<DWORD>(name.size());
  ofn.lpstrDefExt = L"qup";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (!GetOpenFileNameW(&ofn)) return;
  name.resize(wcslen(name.c_str()));
  OpenPackage(Utf8Of(name));
}

void TUpgradeForm::UpgradeButtonClick(TObject*) {
  if (FBusy) return;
  if (FHaveOffer) {
    BeginUpdate();
    return;
  }
  if (FUpgrade == nullptr) return;
  BeginUpgrade();
}

void TUpgradeForm::CheckButtonClick(TObject*) {
  if (FBusy || FFeed.empty()) return;
  BeginCheck();
}

void TUpgradeForm::RemindButtonClick(TObject*) {
  if (FBusy || !FHaveOffer) return;
  Remember(false);
}

void TUpgradeForm::SkipButtonClick(TObject*) {
  if (FBusy || !FHaveOffer) return;
  Remember(true);
}

void TUpgradeForm::Remember(bool Skip) {
  FLog->Line(Skip ? "Skip this version was pressed: QMX " + FOffer.Feed.Newest + " is not offered again"
                  : "Remind me later was pressed: no offer for a day");
  try {
    if (FStateFile.empty()) throw Exception(LoadResString(TResString::SUpgradeNoStateFolder));
    TUpdateState state = ReadUpdateState(FStateFile);
    if (Skip)
      state.SkippedVersion = FOffer.Feed.Newest;
    else
      state.RemindAfter = Now() + RemindLaterSeconds;
    WriteUpdateState(FStateFile, state);
  } catch (const std::exception& e) {
    // The answer cannot be kept: the user is told, and the offer comes again next time.
    FLog->Line("The answer cannot be kept in " + FStateFile + ": " + MessageOf(e));
    ShowError(this, ShownText(MessageOf(e)));
  }
  FHaveOffer = false;
  FExitCode = ueCancelled;
  FLog->Line(Format("Result: exit code %d (%s)", static_cast<int>(ueCancelled), ExitCodeName(ueCancelled)));
  Close();
}

std::unique_ptr<TKX_Update> TUpgradeForm::MakeUpdate() {
  auto update = std::make_unique<TKX_Update>(FFeed, FFolder, FStateFile, FWorkFolder);
  update->OnLog = [this](const std::string& line) { FLog->Line(line); };
  update->OnCancel = [this] { return FCancel.load(); };
  return update;
}

void TUpgradeForm::BeginCheck() {
  FLog->Line("Checking for updates: " + FFeed);
  Heading->SetCaption(LoadResString(TResString::SUpgradeTitle));
  PackageCaption->SetCaption(LoadResString(TResString::SUpgradeFeedCaption));
  PackageName->SetCaption(ShownText(FFeed));
  Status->SetCaption(LoadResString(TResString::SUpgradeChecking));
  UpgradeButton->SetEnabled(false);
  ChooseButton->SetEnabled(false);
  CheckButton->SetEnabled(false);
  CloseButton->SetCaption(LoadResString(TResString::SUpgradeCancel));
  CloseButton->SetEnabled(true);
  FCancel = false;
  FHaveOffer = false;
  FUpgrade.reset();
  Progress->SetPosition(0);
  StartWorker(TJob::CheckFeed);
}

// On the worker thread: reads and checks the feed. Nothing in the folder changes.
void TUpgradeForm::CheckFeed() {
  TOutcome outcome;
  TUpdateCheck check;
  try {
    if (FStateFile.empty()) throw Exception(LoadResString(TResString::SUpgradeNoStateFolder));
    check = MakeUpdate()->Check();
  } catch (const std::exception& e) {
    outcome = {FeedExitCode(e, false), MessageOf(e), SystemErrorOf(e)};
  }
  {
    std::lock_guard<std::mutex> hold(FShared);
    FChecked = std::move(check);
  }
  PostOutcome(std::move(outcome));
}

void TUpgradeForm::FeedChecked() {
  TUpdateCheck check;
  {
    std::lock_guard<std::mutex> hold(FShared);
    check = std::move(FChecked);
  }
  const TOutcome outcome = TakeOutcome(true);
  if (outcome.Code != ueUpgraded) {
    Conclude(outcome.Code, outcome.Message, outcome.Error);
    return;
  }
  FLog->Line(Format("The feed is good (serial %s); the installed version is %s, the newest %s",
                    std::to_string(check.Feed.Serial), check.Installed, check.Feed.Newest));
  if (!check.Available()) {
    Conclude(ueNoUpdate,
             check.Installed == check.Feed.Newest
                 ? Format(LoadResString(TResString::SUpgradeUpToDate), check.Installed)
                 : Format(LoadResString(TResString::SUpgradeNoPath), check.Feed.Newest, check.Installed),
             0);
    return;
  }
  FOffer = std::move(check);
  FHaveOffer = true;
  std::string path;
  for (const TFeedPackage& p : FOffer.Path) path += (path.empty() ? "" : ", ") + p.FileName;
  const std::string offer =
      Format(LoadResString(TResString::SUpgradeOffer), FOffer.Feed.Newest, ShownSize(FOffer.Bytes));
  FLog->Line(offer + " through " + path);
  switch (FAction) {
    case TUpgradeAction::Check:
      FHaveOffer = false;
      Conclude(ueUpgraded, offer, 0);
      return;
    case TUpgradeAction::Update:
      BeginUpdate();
      return;
    case TUpgradeAction::Background: {
      // The user's answers to earlier offers hold for the loader's checks (a check that the user
      // starts shows the offer all the same).
      TUpdateState state;
      try {
        state = ReadUpdateState(FStateFile);
      } catch (const std::exception& e) {
        FLog->Line("The update state cannot be read: " + MessageOf(e));
      }
      if (state.SkippedVersion == FOffer.Feed.Newest) {
        FHaveOffer = false;
        Conclude(ueNoUpdate, "QMX " + FOffer.Feed.Newest + " was skipped: it is not offered", 0);
        return;
      }
      if (state.RemindAfter > Now()) {
        FHaveOffer = false;
        Conclude(ueNoUpdate, "The user asked to be reminded later: no offer yet", 0);
        return;
      }
      WaitForLoader();
      return;
    }
    case TUpgradeAction::Package:
      ShowOffer();
      return;
  }
}

void TUpgradeForm::WaitForLoader() {
  HANDLE copy = nullptr;
  if (FLoader != nullptr &&
      DuplicateHandle(GetCurrentProcess(), FLoader, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
    FLog->Line("Waiting for QMX and the loader to end before the offer is shown");
    // The thread owns its copy of the handle; the window only learns of the end.
    auto* wait = new TLoaderWait{copy, FWnd};
    FLoaderWait = CreateThread(nullptr, 0, &WaitForLoaderThread, wait, 0, nullptr);
    if (FLoaderWait != nullptr) return;
    CloseHandle(copy);
    delete wait;
    // Without a thread the wait happens here, answering what is sent meanwhile.
    while (MsgWaitForMultipleObjects(1, &FLoader, FALSE, INFINITE, QS_SENDMESSAGE) != WAIT_OBJECT_0) {
      MSG m;
      PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  }
  ShowOffer();
}

void TUpgradeForm::ShowOffer() {
  if (!FHaveOffer) return;
  FOfferShown = true;
  FLog->Line("The offer is shown");
  Heading->SetCaption(
      ShownText(Format(LoadResString(TResString::SUpgradeOffer), FOffer.Feed.Newest, ShownSize(FOffer.Bytes))));
  PackageCaption->SetCaption(LoadResString(TResString::SUpgradeFeedCaption));
  PackageName->SetCaption(ShownText(FFeed));
  Status->SetCaption(LoadResString(TResString::SUpgradeOfferHint));
  ChooseButton->SetVisible(false);
  CheckButton->SetVisible(false);
  CloseButton->SetVisible(false);
  CloseButton->SetDefault(false);
  RemindButton->SetCaption(LoadResString(TResString::SUpgradeRemindButton));
  SkipButton->SetCaption(LoadResString(TResString::SUpgradeSkipButton));
  RemindButton->SetVisible(true);
  SkipButton->SetVisible(true);
  RemindButton->SetEnabled(true);
  SkipButton->SetEnabled(true);
  UpgradeButton->SetVisible(true);
  UpgradeButton->SetEnabled(true);
  UpgradeButton->SetDefault(true);
  // Upgrade takes Close's place at the right, Remind me later stands before it.
  if (FUpgradeLeft < 0) FUpgradeLeft = UpgradeButton->Left();
  UpgradeButton->SetLeft(CloseButton->Left());
  Show();
  // Brought to the front: the user did not start this window (the loader did, and has ended).
  SetForegroundWindow(FWnd);
  if (UpgradeButton->CanFocus()) UpgradeButton->SetFocus();
}

void TUpgradeForm::BeginUpdate() {
  FBusy = true;
  FCancel = false;
  FSwitching = false;
  FFinishingFirst = JournalIn(FFolder);
  RemindButton->SetVisible(false);
  SkipButton->SetVisible(false);
  ChooseButton->SetVisible(false);
  CheckButton->SetVisible(false);
  UpgradeButton->SetEnabled(false);
  if (FUpgradeLeft >= 0) UpgradeButton->SetLeft(FUpgradeLeft);
  CloseButton->SetVisible(true);
  CloseButton->SetCaption(LoadResString(TResString::SUpgradeCancel));
  CloseButton->SetEnabled(true);
  Progress->SetPosition(0);
  FProgressFile.clear();
  FLog->Line("Downloading and applying QMX " + FOffer.Feed.Newest);
  StartWorker(TJob::Update);
}

// On the worker thread: downloads the offer's packages, then applies them one at a time.
void TUpgradeForm::Update() {
  TOutcome outcome;
  bool downloading = true;
  try {
    const std::unique_ptr<TKX_Update> update = MakeUpdate();
    update->OnSwitch = [this](bool on) { SendMessageW(FWnd, WM_UPGRADE_SWITCH, on ? 1 : 0, 0); };
    update->OnFileHeld = [this](const std::string& file, uint32_t code) { return FileHeld(file, code); };
    update->Download(FOffer, [this](const TDownloadProgress& p) {
      ProgressFromWorker(static_cast<int64_t>(p.Done), static_cast<int64_t>(p.Total), p.File, true);
    });
    downloading = false;
    {
      std::lock_guard<std::mutex> hold(FShared);
      FDownloading = false;
    }
    update->Apply(FOffer, [this](const TUpgradeProgress& p) { ProgressFromWorker(p.Done, p.Total, p.File, false); });
  } catch (const std::exception& e) {
    outcome = {FeedExitCode(e, downloading), MessageOf(e), SystemErrorOf(e)};
  }
  if (outcome.Code != ueUpgraded && outcome.Code != ueQmxRunning && !downloading && JournalIn(FFolder))
    outcome.Code = ueUnfinished;
  {
    std::lock_guard<std::mutex> hold(FShared);
    FDownloading = false;
  }
  PostOutcome(std::move(outcome));
}

void TUpgradeForm::ProgressFromWorker(int64_t Done, int64_t Total, const std::string& File, bool Downloading) {
  {
    std::lock_guard<std::mutex> hold(FShared);
    FDone = Done;
    FTotal = Total;
    FFile = File;
    FDownloading = Downloading;
  }
  // One message waits at most: a 1 GB file's many steps do not flood the queue.
  if (!FProgressPosted.exchange(true)) PostMessageW(FWnd, WM_UPGRADE_PROGRESS, 0, 0);
}

void TUpgradeForm::CloseButtonClick(TObject*) {
  if (!FBusy) {
    Close();
    return;
  }
  // Cancel while the new files are built: the engine stops at its next step and changes nothing.
  if (!FSwitching && !FCancel.exchange(true)) {
    FLog->Line("Cancel was pressed");
    Status->SetCaption(LoadResString(TResString::SUpgradeCancelling));
    CloseButton->SetEnabled(false);
  }
}

void TUpgradeForm::BeginUpgrade() {
  FBusy = true;
  FCancel = false;
  FSwitching = false;
  FFinishingFirst = JournalIn(FFolder);
  UpgradeButton->SetEnabled(false);
  ChooseButton->SetEnabled(false);
  CloseButton->SetCaption(LoadResString(TResString::SUpgradeCancel));
  CloseButton->SetEnabled(true);
  Progress->SetPosition(0);
  FProgressFile.clear();
  FLog->Line("Upgrading the folder " + FFolder);
  StartWorker(TJob::Upgrade);
}

void TUpgradeForm::StartWorker(TJob Job) {
  FBusy = true;
  FJob = Job;
  DWORD id = 0;
  FWorker = CreateThread(nullptr, 0, &TUpgradeForm::WorkerThread, this, 0, &id);
  if (FWorker == nullptr) {
    const DWORD error = GetLastError();
    FBusy = false;
    Conclude(ueFailed, SysErrorMessage(static_cast<int32_t>(error)), error);
  }
}

DWORD WINAPI TUpgradeForm::WorkerThread(void* Self) {
  auto* form = static_cast<TUpgradeForm*>(Self);
  switch (form->FJob) {
    case TJob::OpenPackage:
      form->Check();
      break;
    case TJob::Upgrade:
      form->Work();
      break;
    case TJob::CheckFeed:
      form->CheckFeed();
      break;
    case TJob::Update:
      form->Update();
      break;
  }
  return 0;
}

// On the worker thread: the engine's run, with its hooks. Nothing here touches a control.
void TUpgradeForm::Work() {
  TUpgradeExitCode result = ueUpgraded;
  std::string message;
  uint32_t error = 0;
  const auto Apply = [this] {
    FUpgrade->OnLog = [this](const std::string& line) { FLog->Line(line); };
    FUpgrade->OnCancel = [this] { return FCancel.load(); };
    FUpgrade->OnSwitch = [this](bool on) {
      // Sent, not posted: the window knows of the switch (and the shutdown block reason is set)
      // before the engine's last cancel check and before the journal is written.
      SendMessageW(FWnd, WM_UPGRADE_SWITCH, on ? 1 : 0, 0);
    };
    FUpgrade->OnFileHeld = [this](const std::string& file, uint32_t code) { return FileHeld(file, code); };
    FUpgrade->Apply(FFolder, [this](const TUpgradeProgress& p) { ProgressFromWorker(p.Done, p.Total, p.File, false); });
  };
  try {
    // Run again on the new version (a script that runs it on every start, say): nothing to do, and
    // said so. A folder with a journal is left to the engine, which finishes its switch.
    if (!JournalIn(FFolder) && AtNewVersion(FUpgrade->Package().Header(), FFolder)) {
      result = ueAlreadyUpgraded;
      message = Format(LoadResString(TResString::SUpgradeAlreadyUpgraded), FFolder,
                       Versioned(FUpgrade->ToVersion(), TResString::SUpgradeToUnnamed));
    } else {
      Apply();
    }
  } catch (const EUpgrade& e) {
    result = ExitCodeOf(e.Reason());
    message = e.Message();
    error = e.SystemError();
  } catch (const std::exception& e) {
    result = ueFailed;
    message = MessageOf(e);
  }
  // A journal left behind: the switch stopped and was not rolled back (or another package's
  // unfinished upgrade is in the folder). The same package finishes it.
  if (result != ueUpgraded && result != ueQmxRunning && JournalIn(FFolder)) result = ueUnfinished;
  PostOutcome({result, message, error});
}

void TUpgradeForm::PostOutcome(TOutcome Outcome) {
  {
    std::lock_guard<std::mutex> hold(FShared);
    FOutcome = std::move(Outcome);
  }
  PostMessageW(FWnd, WM_UPGRADE_DONE, 0, 0);
}

TUpgradeForm::TOutcome TUpgradeForm::TakeOutcome(bool SuccessStartsMore) {
  TOutcome outcome;
  {
    std::lock_guard<std::mutex> hold(FShared);
    outcome = FOutcome;
  }
  if (SuccessStartsMore && outcome.Code == ueUpgraded && FSessionEnding) {
    outcome.Code = ueCancelled;
    outcome.Message = LoadResString(TResString::SUpgradeCancelled);
  }
  return outcome;
}

// On the worker thread, after the engine's own retries: names the programs that hold the file
// (the Restart Manager) and asks whether to try again. Unattended, or while the session ends,
// the answer is no. No program is ever ended.
bool TUpgradeForm::FileHeld(const std::string& FileUtf8, uint32_t SystemError) {
  std::filesystem::path folder = PathFromUtf8(FFolder).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  std::filesystem::path path = PathFromUtf8(FileUtf8);
  if (path.is_relative()) path = folder / path;
  path = path.lexically_normal().make_preferred();
  const std::vector<std::string> holders = HoldersOf(path.wstring());
  std::string who;
  for (const std::string& h : holders) who += (who.empty() ? "" : ", ") + h;
  if (who.empty()) who = LoadResString(TResString::SUpgradeFileHeldUnknown);
  // Named as the package names it, relative to the installation folder, where it lies in it.
  const std::filesystem::path inside = path.lexically_relative(folder);
  const std::string name = !inside.empty() && *inside.begin() != ".." ? Utf8FromPath(inside) : Utf8FromPath(path);
  FLog->Line(Format("The file %s is held by %s (system error %u: %s)", name, who, static_cast<unsigned>(SystemError),
                    Trim(SysErrorMessage(static_cast<int32_t>(SystemError)))));
  if (Unattended() || FSessionEnding) {
    FLog->Line("Not tried again: nobody is asked in this run");
    return false;
  }
  const std::string question = Format(LoadResString(TResString::SUpgradeFileHeldAsk), name, who);
  const bool retry = SendMessageW(FWnd, WM_UPGRADE_HELD, 0, reinterpret_cast<LPARAM>(&question)) == IDRETRY;
  FLog->Line(retry ? "Retry was pressed" : "Cancel was pressed: the held file is not tried again");
  return retry;
}

void TUpgradeForm::WorkDone() {
  if (FWorker == nullptr) return;
  WaitForSingleObject(FWorker, INFINITE);
  CloseHandle(FWorker);
  FWorker = nullptr;
  FBusy = false;
  if (FJob == TJob::CheckFeed) {
    FeedChecked();
    return;
  }
  if (FJob == TJob::OpenPackage) {
    FJob = TJob::Upgrade;
    std::unique_ptr<TKX_Upgrade> opened;
    {
      std::lock_guard<std::mutex> hold(FShared);
      opened = std::move(FOpened);
    }
    const TOutcome outcome = TakeOutcome(true);
    if (outcome.Code != ueUpgraded) {
      Conclude(outcome.Code, outcome.Message, outcome.Error);
      return;
    }
    FUpgrade = std::move(opened);
    PackageOpened();
    return;
  }
  ShowProgress();
  auto [result, message, error] = TakeOutcome(false);
  if (result == ueCancelled && message.empty()) message = LoadResString(TResString::SUpgradeCancelled);
  if (result == ueUpgraded) {
    Progress->SetMax(1);
    Progress->SetPosition(1);
    if (FJob == TJob::Update)
      message = Format(LoadResString(TResString::SUpgradeUpdatedTo), FOffer.Feed.Newest);
    else
      message = Format(LoadResString(TResString::SUpgradeDone),
                       Versioned(FUpgrade->ToVersion(), TResString::SUpgradeToUnnamed));
  }
  // Downloaded and applied: nothing is on offer any more. After a failure or a cancel Upgrade may
  // be pressed again, and the download goes on where it stopped.
  if (FJob == TJob::Update && result == ueUpgraded) FHaveOffer = false;
  Conclude(result, message, error);
}

void TUpgradeForm::Conclude(TUpgradeExitCode Code, const std::string& MessageUtf8, uint32_t SystemError) {
  FExitCode = Code;
  FConcluded = true;
  // /check's 0 says that an update is available.
  const char* name = Code == ueUpgraded && FAction == TUpgradeAction::Check && FJob == TJob::CheckFeed
                         ? "an update is available"
                         : ExitCodeName(Code);
  std::string line = Format("Result: exit code %d (%s)", static_cast<int>(Code), name);
  if (!MessageUtf8.empty()) line += ": " + MessageUtf8;
  if (SystemError != 0)
    line += Format(" (system error %u: %s)", static_cast<unsigned>(SystemError),
                   Trim(SysErrorMessage(static_cast<int32_t>(SystemError))));
  FLog->Line(line);
  ChooseButton->SetEnabled(true);
  CloseButton->SetEnabled(true);
  const std::string text = WithoutFinalStop(MessageUtf8);
  if (FSessionEnding) {
    // The session ends: no dialog, the process ends with its outcome.
    Status->SetCaption(ShownText(text + "."));
    return;
  }
  if (FMode == TUpgradeMode::Quiet || Silent()) {
    Application->Terminate();
    return;
  }
  if (FMode == TUpgradeMode::Passive) {
    // Progress only: the outcome stays in the status line for a moment, no question is asked.
    Status->SetCaption(ShownText(text + "."));
    UpgradeButton->SetEnabled(false);
    OfferClose();
    SetTimer(FWnd, PassiveTimer, PassiveLingerMs, nullptr);
    return;
  }
  // A check of the feed that found nothing, that was cancelled, or (with /check) that found an
  // update: said in the status line, no dialog; Check for updates may be pressed again.
  if (FJob == TJob::CheckFeed && (Code == ueNoUpdate || Code == ueUpgraded || Code == ueCancelled)) {
    Status->SetCaption(ShownText(text + "."));
    UpgradeButton->SetEnabled(false);
    CheckButton->SetEnabled(true);
    OfferClose();
    return;
  }
  switch (Code) {
    case ueUpgraded:
    case ueAlreadyUpgraded:
      Status->SetCaption(ShownText(text + "."));
      UpgradeButton->SetEnabled(false);
      FUpgrade.reset();
      OfferClose();
      MessageDialog(ShownText(text), dkInformation, DialogButtons(dbOK), this);
      break;
    case ueCancelled:
      // The user's own choice: no error dialog. The upgrade may be started again.
      Status->SetCaption(ShownText(Format(LoadResString(TResString::SUpgradeRetry), text)));
      UpgradeButton->SetEnabled(FUpgrade != nullptr || FHaveOffer);
      OfferClose();
      break;
    default:
      // A package that was refused cannot be tried again; an upgrade that stopped can (once QMX
      // has ended, or to finish a switch that stopped half way), and so can a download.
      Refused(MessageUtf8, (FUpgrade != nullptr || FHaveOffer) && Code != ueSignature && Code != ueNotPackage &&
                               Code != ueElevated && Code != ueFeedRefused);
      break;
  }
}

void TUpgradeForm::Refused(const std::string& MessageUtf8, bool CanRetry) {
  const std::string text = WithoutFinalStop(MessageUtf8);
  Status->SetCaption(ShownText(CanRetry ? Format(LoadResString(TResString::SUpgradeRetry), text) : text + "."));
  UpgradeButton->SetEnabled(CanRetry);
  CheckButton->SetEnabled(true);
  if (!CanRetry) {
    FUpgrade.reset();
    FHaveOffer = false;
  }
  OfferClose();
  ShowError(this, ShownText(MessageUtf8));
}

void TUpgradeForm::OfferClose() {
  RemindButton->SetVisible(false);
  SkipButton->SetVisible(false);
  CloseButton->SetVisible(true);
  CloseButton->SetCaption(LoadResString(TResString::SUpgradeClose));
  UpgradeButton->SetDefault(false);
  CloseButton->SetDefault(true);
  if (CloseButton->CanFocus()) CloseButton->SetFocus();
}

void TUpgradeForm::ShowProgress() {
  FProgressPosted = false;
  int64_t done, total;
  std::string file;
  bool downloading;
  {
    std::lock_guard<std::mutex> hold(FShared);
    done = FDone;
    total = FTotal;
    file = FFile;
    downloading = FDownloading;
  }
  if (total <= 0) return;
  Progress->SetMax(total);
  Progress->SetPosition(done);
  if (downloading) {
    if (!FCancel)
      Status->SetCaption(
          ShownText(Format(LoadResString(TResString::SUpgradeDownloading), FOffer.Feed.Newest,
                           ShownSize(static_cast<uint64_t>(done)), ShownSize(static_cast<uint64_t>(total)))));
    return;
  }
  if (file != FProgressFile && !FSwitching && !FCancel) {
    FProgressFile = file;
    Status->SetCaption(ShownText(Format(LoadResString(TResString::SUpgradeWorking), WindowsName(file))));
  }
}

void TUpgradeForm::Switching(bool On) {
  FSwitching = On;
  if (On) {
    FLog->Line("The switch begins: it cannot be cancelled, and the end of the session waits for it");
    ShutdownBlockReasonCreate(FWnd, WideOf(LoadResString(TResString::SUpgradeShutdownBlock)).c_str());
    CloseButton->SetEnabled(false);
    if (!FCancel) Status->SetCaption(LoadResString(TResString::SUpgradeSwitching));
  } else {
    FLog->Line("The switch is done");
    ShutdownBlockReasonDestroy(FWnd);
    // After the finishing of a stopped switch the run checks and builds: Cancel works again.
    if (FFinishingFirst && FBusy && !FCancel) CloseButton->SetEnabled(true);
    FFinishingFirst = false;
    FProgressFile.clear();
  }
}

void TUpgradeForm::WaitForWorker() {
  while (FWorker != nullptr &&
         MsgWaitForMultipleObjects(1, &FWorker, FALSE, INFINITE, QS_SENDMESSAGE) != WAIT_OBJECT_0) {
    MSG m;
    // Answers the messages the worker sends (the switch); posted ones wait.
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void TUpgradeForm::Dispatch(TMessage& message) {
  switch (message.Msg) {
    case WM_CLOSE:
      if (FBusy) return;
      break;
    case WM_UPGRADE_PROGRESS:
      ShowProgress();
      return;
    case WM_UPGRADE_DONE:
      WorkDone();
      return;
    case WM_UPGRADE_LOADER_ENDED:
      FLog->Line("The loader has ended");
      ShowOffer();
      return;
    case WM_UPGRADE_SWITCH:
      Switching(message.WParam != 0);
      return;
    case WM_UPGRADE_HELD: {
      const auto* question = reinterpret_cast<const std::string*>(message.LParam);
      message.Result =
          MessageBoxW(FWnd, WideOf(*question).c_str(), WideOf(LoadResString(TResString::SUpgradeTitle)).c_str(),
                      MB_RETRYCANCEL | MB_ICONWARNING);
      return;
    }
    case WM_TIMER:
      if (message.WParam == PassiveTimer) {
        KillTimer(FWnd, PassiveTimer);
        Application->Terminate();
        return;
      }
      break;
    case WM_DROPFILES: {
      const HDROP drop = reinterpret_cast<HDROP>(message.WParam);
      if (!FBusy && FMode == TUpgradeMode::Window) {
        const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
        std::wstring name(length + 1, L'\0');
        DragQueryFileW(drop, 0, name.data(), length + 1);
        name.resize(length);
        if (!name.empty()) OpenPackage(Utf8Of(name));
      }
      DragFinish(drop);
      return;
    }
    case WM_QUERYENDSESSION:
      if (FSwitching) {
        FLog->Line("The session is asked to end: refused, the switch is running");
        message.Result = FALSE;
        return;
      }
      if (FBusy && !FCancel.exchange(true)) FLog->Line("The session is asked to end: the upgrade is cancelled");
      FSessionEnding = true;
      message.Result = TRUE;
      return;
    case WM_ENDSESSION:
      message.Result = 0;
      if (message.WParam == 0) {
        FSessionEnding = false;
        return;
      }
      FLog->Line("The session ends");
      // Also after a refusal, when the user chose to end the session all the same: nobody is
      // left to answer a question (a held file) or an outcome's dialog.
      FSessionEnding = true;
      if (FWorker != nullptr) {
        // Held until the upgrade has stopped before its switch, or its switch (or roll-back) is done.
        FCancel = true;
        WaitForWorker();
        WorkDone();
      }
      // Windows ends the process once this returns; its exit code is still the outcome's.
      ExitProcess(static_cast<UINT>(FExitCode));
  }
  TForm::Dispatch(message);
}

}  // namespace qmx
