// Program QmxUpgrade: the user's side of an upgrade. Started with the path of an upgrade
// package (which is also what dropping the package on the program does), it upgrades the QMX
// installation in its own folder, in a window, once the user presses Upgrade. Exit code:
// 0 upgraded, 1 refused or failed, 2 not tried (cancelled, or no package given).
#include "Forms.h"

#include <shellapi.h>

#include <string>

#include "KX_Path.h"
#include "ResStrings.h"
#include "UpgradeForm.h"

namespace {

std::string Utf8Of(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// The package named on the command line, in full (the window shows it, and the current
// directory means nothing to the user), or empty unless exactly one name was given. The
// command line is read in UTF-16: a name outside the ANSI code page reaches the file itself.
std::wstring PackageArgument() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return {};
  std::wstring name = argc == 2 ? argv[1] : L"";
  LocalFree(argv);
  if (name.empty()) return {};
  const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return name;
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return name;
  full.resize(got);
  return full;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace qmx;
  int code = ueNotUpgraded;
  try {
    const std::string package = Utf8Of(PackageArgument());
    // The installation is the folder this program was shipped into, beside the loader.
    const std::string folder = Utf8Of(GetAppFolderW());
    Application->Initialize();
    Application->SetTitle(LoadResString(TResString::SUpgradeTitle));
    Application->CreateForm(UpgradeForm);
    UpgradeForm->Start(package, folder);
    Application->Run();
    code = UpgradeForm->ExitCode();
  } catch (const std::exception& e) {
    // Only what the window's own handlers do not take ends up here (a form definition that
    // cannot be read, for one): say so instead of vanishing without a word.
    MessageBoxA(nullptr, e.what(), "QMX Upgrade", MB_OK | MB_ICONERROR);
    return ueRefused;
  }
  Application->DestroyComponents();
  return code;
}
