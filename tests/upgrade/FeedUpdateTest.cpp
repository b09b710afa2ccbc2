// QmxUpgrade.exe reading the update feed under Wine, through WinHTTP. The feed folder is made
// natively by qmxtool (package and publish) and served on loopback by nginx (over HTTP and HTTPS),
// by a fault server that cuts the package's first download half way and by one that stalls it
// (feed-fixture.sh, run by CTest before this program). Each test stages an installation at version
// 1.0 with QmxUpgrade.exe in it, in a fresh folder, so that it has a state of its own in the
// user's update folder.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KX_UpdateState.h"
#include "QmxKeys.h"
#include "Stage.h"
#include "TestFiles.h"
#include "TestTime.h"
#include "WindowTestSupport.h"

namespace fs = std::filesystem;

namespace qmx::e2e {
namespace {

// The fixture's folder (feed-fixture.sh), as Wine sees it.
fs::path Fixture() { return fs::path(QMX_FEED_FIXTURE); }
std::string Port(const char* file) {
  std::string port = ReadPath(Fixture() / file);
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  return port;
}
std::string FeedAt(const char* portFile) { return "http://127.0.0.1:" + Port(portFile) + "/feed.txt"; }

// The full program name of a process, or "" when it cannot be read.
std::wstring ImageOf(DWORD pid) {
  const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return {};
  wchar_t image[MAX_PATH * 2]{};
  DWORD size = MAX_PATH * 2;
  const bool read = QueryFullProcessImageNameW(p, 0, image, &size) != 0;
  CloseHandle(p);
  return read ? std::wstring(image, size) : std::wstring();
}

// The visible upgrade window of the QmxUpgrade.exe in folder (whichever process runs it), or
// nullptr: windows of other runs, of other tests, do not count.
HWND VisibleUpgradeWindowOf(const std::string& folder) {
  const std::wstring program = fs::path(folder + "QmxUpgrade.exe").wstring();
  HWND w = nullptr;
  while ((w = FindWindowExA(nullptr, w, "QmxTUpgradeForm", nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (IsWindowVisible(w) && _wcsicmp(ImageOf(pid).c_str(), program.c_str()) == 0) return w;
  }
  return nullptr;
}

// Whether a QmxUpgrade.exe of the given folder runs.
bool UpgradeRunsFrom(const std::string& folder) {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const std::wstring program = fs::path(folder + "QmxUpgrade.exe").wstring();
  bool found = false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e))
    found = _wcsicmp(e.szExeFile, L"QmxUpgrade.exe") == 0 &&
            _wcsicmp(ImageOf(e.th32ProcessID).c_str(), program.c_str()) == 0;
  CloseHandle(snap);
  return found;
}

class FeedUpdate : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CopyFileA((TestDirectory() + "QmxUpgrade.exe").c_str(), (stage / "QmxUpgrade.exe").c_str(), FALSE));
    // The programs beside the installation's files (the loader, the stand-in QMX.EXE, the upgrade
    // program), which no package of the fixture changes.
    programs = Tree(stage.AppDir());
    for (const auto& [name, bytes] : Tree(Fixture() / "v1.0")) WriteFileBytes(stage / name, bytes);
    stateFolder = DefaultUpdateStateFolder();
    stateFile = UpdateStateFile(stateFolder, stage.AppDir());
    workFolder = UpdateWorkFolder(stateFolder, stage.AppDir());
  }

  void TearDown() override {
    if (pi.hProcess != nullptr) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
    }
    std::error_code ignored;
    fs::remove(stateFile, ignored);
    fs::remove(stateFile + ".log", ignored);
    fs::remove_all(workFolder, ignored);
  }

  // The installation as a version of the fixture has it, with the programs beside it.
  std::map<std::string, std::string> Expected(const char* version) const {
    auto files = Tree(Fixture() / version);
    files.insert(programs.begin(), programs.end());
    return files;
  }

  PROCESS_INFORMATION Start(const std::string& args) {
    std::string cmd = "\"" + stage / "QmxUpgrade.exe" + "\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION run{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, stage.OtherDir().c_str(), &si, &run))
      ADD_FAILURE() << "cannot start QmxUpgrade.exe, error " << GetLastError();
    if (run.hThread != nullptr) CloseHandle(run.hThread);
    return run;
  }

  // Runs QmxUpgrade.exe with args to its end; its exit code.
  DWORD Run(const std::string& args) {
    PROCESS_INFORMATION run = Start(args);
    if (run.hProcess == nullptr) return DWORD(-1);
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(run.hProcess, static_cast<DWORD>(qmxtest::Scaled(120000))) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "QmxUpgrade.exe " << args << " did not end";
      TerminateProcess(run.hProcess, 99);
      WaitForSingleObject(run.hProcess, 5000);
    }
    GetExitCodeProcess(run.hProcess, &code);
    CloseHandle(run.hProcess);
    return code;
  }

  DWORD Finish() { return FinishUpgrade(pi); }

  std::string Log() const { return ReadPath(fs::path(logFile)); }

  Stage stage;
  qmxtest::TempDir temp;
  std::string stateFolder, stateFile, workFolder;
  std::map<std::string, std::string> programs;
  std::string logFile = (temp.Path() / "upgrade.log").string();
  PROCESS_INFORMATION pi{};
};

TEST_F(FeedUpdate, UpdateQuietDownloadsChecksAndAppliesThenFindsNothingNew) {
  const auto before = Tree(stage.AppDir());
  EXPECT_EQ(Run("/check /quiet /log \"" + logFile + "\" /feed " + FeedAt("nginx.port")), 0u) << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), before)) << "/check changed the installation";
  EXPECT_NE(Log().find("Result: exit code 0 (an update is available): QMX 1.1 is available"), std::string::npos)
      << Log();

  EXPECT_EQ(Run("/update /quiet /log \"" + logFile + "\" /feed " + FeedAt("nginx.port")), 0u) << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), Expected("v1.1")));
  // Nothing downloaded stays behind, and the feed's serial is the installation's bar from now on.
  EXPECT_FALSE(fs::exists(workFolder)) << workFolder;
  EXPECT_GT(ReadUpdateState(stateFile).AcceptedSerial, 0u);
  const std::string log = Log();
  EXPECT_NE(log.find("Downloaded qmx-1.0-1.1.qup"), std::string::npos) << log;
  EXPECT_NE(log.find("Result: exit code 0 (upgraded): QMX was updated to 1.1"), std::string::npos) << log;

  EXPECT_EQ(Run("/update /quiet /feed " + FeedAt("nginx.port")), 13u) << "no update: the installation is at 1.1";
  EXPECT_EQ(Run("/check /passive /feed " + FeedAt("nginx.port")), 13u);
}

TEST_F(FeedUpdate, ADownloadCutHalfWayResumesWithARangeRequestInTheNextRun) {
  const auto before = Tree(stage.AppDir());
  const std::string feed = FeedAt("fault.port");
  EXPECT_EQ(Run("/update /quiet /log \"" + logFile + "\" /feed " + feed), 16u) << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), before)) << "a failed download changed the installation";
  // The part that arrived is kept in the work folder, under the package's SHA-256.
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(workFolder))
    if (e.path().extension() == ".part") parts.push_back(e.path());
  ASSERT_EQ(parts.size(), 1u);
  const uintmax_t held = fs::file_size(parts[0]);
  const uintmax_t whole = fs::file_size(Fixture() / "www" / "qmx-1.0-1.1.qup");
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, whole);

  EXPECT_EQ(Run("/update /quiet /log \"" + logFile + "\" /feed " + feed), 0u) << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), Expected("v1.1")));
  EXPECT_FALSE(fs::exists(workFolder));
  // The second run asked for the rest only.
  const std::string requests = ReadPath(Fixture() / "fault.log");
  EXPECT_NE(requests.find("GET /qmx-1.0-1.1.qup range=bytes=" + std::to_string(held) + "-"), std::string::npos)
      << requests;
  EXPECT_NE(Log().find("Resuming"), std::string::npos) << Log();
}

TEST_F(FeedUpdate, NoServerAtAllOrNoFeedThereIsTheUnreachableExitCode) {
  const auto before = Tree(stage.AppDir());
  const std::string feed = "http://127.0.0.1:" + Port("closed.port") + "/feed.txt";
  EXPECT_EQ(Run("/check /quiet /log \"" + logFile + "\" /feed " + feed), 14u) << Log();
  EXPECT_EQ(Run("/update /quiet /feed " + feed), 14u);
  EXPECT_NE(Log().find("cannot be reached"), std::string::npos) << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), before));
  // The loader's background check offline: it ends by itself and shows nothing (a window would
  // keep it running).
  EXPECT_EQ(Run("/background " + std::to_string(GetCurrentProcessId()) + " /log \"" + logFile + "\" /feed " + feed),
            14u);
  // It counts as the day's check all the same: the loader does not start another one at every
  // start of an offline PC.
  EXPECT_GT(ReadUpdateState(stateFile).LastCheck, 0);
  // A server without the feed: unreachable too, with its answer.
  EXPECT_EQ(
      Run("/check /quiet /log \"" + logFile + "\" /feed http://127.0.0.1:" + Port("nginx.port") + "/gone/feed.txt"),
      14u);
  EXPECT_NE(Log().find("The server answered 404 for http://127.0.0.1:"), std::string::npos) << Log();
  // No feed at all, neither built in nor named: a bad command line, nothing read.
  EXPECT_EQ(Run("/check /quiet"), 10u);
}

TEST_F(FeedUpdate, AServerThatStopsSendingHalfWayEndsTheRunAsAFailedDownload) {
  const auto before = Tree(stage.AppDir());
  const std::string feed = FeedAt("stall.port");
  EXPECT_EQ(Run("/update /quiet /log \"" + logFile + "\" /feed " + feed), 16u) << Log();
  EXPECT_NE(Log().find("stopped sending"), std::string::npos) << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), before));
}

TEST_F(FeedUpdate, AServerThatSendsMoreThanThePackageHasIsStoppedAndNothingIsKept) {
  const auto before = Tree(stage.AppDir());
  EXPECT_EQ(Run("/update /quiet /log \"" + logFile + "\" /feed " + FeedAt("toolong.port")), 16u) << Log();
  const auto size = fs::file_size(Fixture() / "www" / "qmx-1.0-1.1.qup");
  EXPECT_NE(Log().find("sends more than the " + std::to_string(size) + " bytes it may have"), std::string::npos)
      << Log();
  EXPECT_TRUE(SameTree(stage.AppDir(), before));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(workFolder, ec))
    EXPECT_NE(e.path().extension(), ".part") << "a part of a package that was too long is kept: " << e.path();
}

TEST_F(FeedUpdate, TheWindowOffersTheUpdateAndSkipThisVersionIsKept) {
  pi = Start("/log \"" + logFile + "\" /feed " + FeedAt("nginx.port"));
  ASSERT_NE(pi.hProcess, nullptr);
  HWND form = WaitFor(pi.hProcess, [&] { return VisibleUpgradeWindowOf(stage.AppDir()); });
  ASSERT_NE(form, nullptr) << "no upgrade window appeared";
  HWND check = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "Check for up&dates", true); });
  ASSERT_NE(check, nullptr) << "no Check for updates button";
  EXPECT_NE(ChildWithText(form, "&Choose package...", true), nullptr);
  Click(check);
  // The offer: its three answers, and the version with what it downloads (the heading, a label
  // without a window of its own, says what the log says).
  HWND skip = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "&Skip this version", true); });
  ASSERT_NE(skip, nullptr) << "no offer appeared; log: " << Log();
  EXPECT_NE(ChildWithText(form, "&Remind me later", true), nullptr);
  EXPECT_NE(ChildWithText(form, "&Upgrade", true), nullptr);
  EXPECT_EQ(ChildWithText(form, "Check for up&dates", true), nullptr) << "Check for updates stays beside the offer";
  EXPECT_NE(Log().find("QMX 1.1 is available (1.50 MB to download)"), std::string::npos) << Log();
  // For the offer's picture in the documentation (screenshot.sh offer): the window stays as it is
  // until the picture has been taken and the marker file deleted.
  if (const char* marker = std::getenv("QMX_OFFER_SHOT")) {
    WriteFileBytes(marker, "");
    for (unsigned long waited = 0; fs::exists(marker) && waited < 60000; waited += 100) PumpMessages(100);
  }
  Click(skip);
  EXPECT_EQ(Finish(), 2u);
  EXPECT_EQ(ReadUpdateState(stateFile).SkippedVersion, "1.1");
  EXPECT_NE(Log().find("Skip this version was pressed"), std::string::npos) << Log();

  // The loader's check honours it: nothing is shown, and it says why in its log.
  EXPECT_EQ(Run("/background " + std::to_string(GetCurrentProcessId()) + " /log \"" + logFile + "\" /feed " +
                FeedAt("nginx.port")),
            13u);
  EXPECT_NE(Log().find("QMX 1.1 was skipped"), std::string::npos) << Log();
  EXPECT_EQ(ReadUpdateState(stateFile).SkippedVersion, "1.1");
}

TEST_F(FeedUpdate, CancelDuringADownloadThatStallsKeepsThePartAndChangesNothing) {
  const auto before = Tree(stage.AppDir());
  // The stalling server: the package stops after half its bytes and the server stays silent.
  pi = Start("/log \"" + logFile + "\" /feed " + FeedAt("stall.port"));
  ASSERT_NE(pi.hProcess, nullptr);
  HWND form = WaitFor(pi.hProcess, [&] { return VisibleUpgradeWindowOf(stage.AppDir()); });
  ASSERT_NE(form, nullptr);
  HWND check = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "Check for up&dates", true); });
  ASSERT_NE(check, nullptr);
  Click(check);
  HWND upgrade = WaitFor(pi.hProcess, [&] {
    HWND skip = ChildWithText(form, "&Skip this version", true);
    return skip != nullptr ? ChildWithText(form, "&Upgrade", true) : nullptr;
  });
  ASSERT_NE(upgrade, nullptr) << "no offer; log: " << Log();
  Click(upgrade);
  // The download's progress shows the half that came; then Cancel, while the read waits.
  HWND bar = FindWindowExA(form, nullptr, "QmxTProgressBar", nullptr);
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(WaitFor(pi.hProcess, [&] { return SendMessageA(bar, PBM_GETPOS, 0, 0) > 0 ? HWND(1) : nullptr; }), nullptr)
      << "no progress; log: " << Log();
  EXPECT_LT(SendMessageA(bar, PBM_GETPOS, 0, 0), SendMessageA(bar, PBM_GETRANGE, FALSE, 0));
  HWND cancel = ChildWithText(form, "Cancel", true);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(IsWindowEnabled(cancel));
  Click(cancel);
  HWND close = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "Close", true); });
  ASSERT_NE(close, nullptr) << "the download did not stop; log: " << Log();
  // Upgrade may be pressed again: the download resumes where it stopped.
  EXPECT_TRUE(IsWindowEnabled(upgrade));
  Click(close);
  EXPECT_EQ(Finish(), 2u);
  EXPECT_TRUE(SameTree(stage.AppDir(), before));
  EXPECT_NE(Log().find("Cancel was pressed"), std::string::npos) << Log();
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(workFolder))
    if (e.path().extension() == ".part") parts.push_back(e.path());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_GT(fs::file_size(parts[0]), 0u);
}

// The test's certificate authority in the user's trusted roots for as long as it lives: the
// system's own certificate check (never switched off) then accepts the fixture's HTTPS server.
// The user's store, since Wine's machine store of roots is the Linux system's, read-only (Windows
// would ask the user to confirm the addition; Wine does not).
class TTrustedAuthority {
 public:
  explicit TTrustedAuthority(const std::string& der) : der_(der) {
    // Closed at once: the system's store is written when it closes, and the program under test
    // reads it from there.
    const HCERTSTORE store = Open();
    if (store == nullptr) return;
    added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, Bytes(), Size(),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
    CertCloseStore(store, 0);
  }
  ~TTrustedAuthority() {
    const HCERTSTORE store = Open();
    if (store == nullptr) return;
    const PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(), Size());
    if (mine != nullptr) {
      if (const PCCERT_CONTEXT found =
              CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr))
        CertDeleteCertificateFromStore(found);  // frees the found context too
      CertFreeCertificateContext(mine);
    }
    CertCloseStore(store, 0);
  }
  bool Added() const { return added_; }

 private:
  // The user's own registry part of the store, where additions and deletions are kept.
  static HCERTSTORE Open() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  }
  const BYTE* Bytes() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD Size() const { return static_cast<DWORD>(der_.size()); }
  std::string der_;
  bool added_ = false;
};

TEST_F(FeedUpdate, HttpsIsCheckedAgainstTheSystemsTrustedAuthorities) {
  // By name: Wine's check of the server's name reads the certificate's DNS names only, not its
  // IP address entries.
  const std::string feed = "https://localhost:" + Port("https.port") + "/feed.txt";
  const auto before = Tree(stage.AppDir());
  // An authority that the system does not trust: refused as unreachable, nothing read.
  EXPECT_EQ(Run("/check /quiet /log \"" + logFile + "\" /feed " + feed), 14u) << Log();
  EXPECT_NE(Log().find("cannot be reached"), std::string::npos) << Log();
  EXPECT_EQ(ReadUpdateState(stateFile).AcceptedSerial, 0u) << "a feed was accepted over an untrusted connection";
  {
    const TTrustedAuthority trusted(ReadPath(Fixture() / "tls" / "ca.der"));
    ASSERT_TRUE(trusted.Added()) << "the authority cannot be added to the machine's roots, error " << GetLastError();
    EXPECT_EQ(Run("/update /quiet /log \"" + logFile + "\" /feed " + feed), 0u) << Log();
  }
  EXPECT_TRUE(SameTree(stage.AppDir(), Expected("v1.1")));
  EXPECT_TRUE(before != Tree(stage.AppDir()));
}

// The loader built with a feed (qmx_loader_with_feed: the fixture's published folder as its
// feed) starts QMX, then QMX Upgrade's background check, which waits for the loader's end before
// it offers the update; the next start within the day starts no check.
TEST_F(FeedUpdate, TheLoaderChecksBesideQmxAndTheOfferComesAfterQmxHasEnded) {
  const std::string loader = stage / "QmxStart.exe";
  ASSERT_TRUE(CopyFileA((TestDirectory() + "qmx_loader_with_feed.exe").c_str(), loader.c_str(), FALSE));
  stage.PutStoredCopy("MTQ", kTextData);
  stage.PutStoredCopy("MTZ", kTextData);
  stage.Control("wait_file=go\n");
  const std::string backgroundLog = stateFile + ".log";

  PROCESS_INFORMATION run = stage.StartLoader();
  ASSERT_NE(run.hProcess, nullptr);
  CloseHandle(run.hThread);
  // QMX runs, and the check has found the update and waits for the loader: no offer yet.
  ASSERT_NE(WaitFor(run.hProcess, [&] { return FileExists(stage / "standin.rec") ? HWND(1) : nullptr; }), nullptr)
      << "QMX did not start";
  ASSERT_NE(WaitFor(run.hProcess,
                    [&] {
                      return ReadPath(backgroundLog).find("Waiting for QMX and the loader to end") != std::string::npos
                                 ? HWND(1)
                                 : nullptr;
                    }),
            nullptr)
      << "the background check did not come to wait; its log: " << ReadPath(backgroundLog);
  EXPECT_EQ(WaitForSingleObject(run.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the loader ended with QMX running";
  EXPECT_EQ(VisibleUpgradeWindowOf(stage.AppDir()), nullptr) << "the offer came while QMX ran";
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTQ"), kTextData))
      << "the working copy is not plain while QMX runs";

  // QMX ends; the loader scrambles its working copies and ends with its usual exit code.
  WriteFileBytes(stage / "go", "");
  ASSERT_EQ(WaitForSingleObject(run.hProcess, static_cast<DWORD>(qmxtest::Scaled(30000))),
            static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = DWORD(-1);
  GetExitCodeProcess(run.hProcess, &code);
  CloseHandle(run.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTQ"), Crypt(kTextData, keys::ScrambleKey)));

  // Only now the offer.
  HWND form = WaitFor(nullptr, [&] { return VisibleUpgradeWindowOf(stage.AppDir()); });
  ASSERT_NE(form, nullptr) << "no offer after the loader ended; log: " << ReadPath(backgroundLog);
  DWORD offerPid = 0;
  GetWindowThreadProcessId(form, &offerPid);
  pi.hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, offerPid);
  ASSERT_NE(pi.hProcess, nullptr);
  HWND remind = WaitFor(pi.hProcess, [&] { return ChildWithText(form, "&Remind me later", true); });
  ASSERT_NE(remind, nullptr);
  Click(remind);
  EXPECT_EQ(Finish(), 2u);
  const TUpdateState state = ReadUpdateState(stateFile);
  EXPECT_GT(state.RemindAfter, 0);
  EXPECT_GT(state.LastCheck, 0);

  // Within the day the loader starts no check: while QMX runs again, no QmxUpgrade.exe of this
  // folder runs, and none has written to the log.
  const std::string logBefore = ReadPath(backgroundLog);
  fs::remove(fs::path(stage / "go"));
  fs::remove(fs::path(stage / "standin.rec"));
  run = stage.StartLoader();
  ASSERT_NE(run.hProcess, nullptr);
  CloseHandle(run.hThread);
  ASSERT_NE(WaitFor(run.hProcess, [&] { return FileExists(stage / "standin.rec") ? HWND(1) : nullptr; }), nullptr);
  WriteFileBytes(stage / "go", "");
  ASSERT_EQ(WaitForSingleObject(run.hProcess, static_cast<DWORD>(qmxtest::Scaled(30000))),
            static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(run.hProcess);
  // A check that the loader started would have been created before the loader's wait for QMX:
  // it runs still, or has ended after its first log line.
  EXPECT_FALSE(UpgradeRunsFrom(stage.AppDir()));
  EXPECT_EQ(ReadPath(backgroundLog), logBefore);
}

}  // namespace
}  // namespace qmx::e2e
