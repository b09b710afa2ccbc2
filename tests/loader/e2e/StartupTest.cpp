// The loader's whole job, end to end: a staged directory with QmxStart.exe, the stand-in
// application as QMX.EXE and stored copies; the loader is started from another current directory
// and every file is checked afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "KX_Upgrade.h"
#include "QmxKeys.h"
#include "QmxUpgradeKey.h"
#include "Stage.h"
#include "StartedProcess.h"

namespace qmx::e2e {
namespace {

// Every byte value, and more than one buffer's worth, so that a short read or write shows.
std::string BinaryData() {
  std::string s;
  for (int i = 0; i < 70001; ++i) s += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}
// The stand-in appends this to both working copies (one control line, so no line break in it).

// A failed start-up is reported in exactly one message dialog, under the application's title;
// RunLoader answers it with its button.
void ExpectFailureReported(const Stage& stage) {
  ASSERT_EQ(stage.Dialogs().size(), 1u);
  EXPECT_EQ(stage.Dialogs()[0], "QMX Loader");
}

bool LoaderWindowOnScreen() {
  HWND wnd = FindWindowA(nullptr, "QMX Loader");
  return wnd && IsWindowVisible(wnd);
}

TEST(Startup, NormalRunDeciphersLaunchesWaitsAndScrambles) {
  Stage stage;
  const std::string mtq = BinaryData();
  stage.PutStoredCopy("MTQ", mtq);
  stage.PutStoredCopy("MTZ", kTextData);
  const std::string storedMtq = ReadFileBytes(stage / "QMXMAIN.MTQ");
  const std::string storedMtz = ReadFileBytes(stage / "QMXMAIN.MTZ");
  stage.Control("append=" + kAppended + "\nlinger_ms=500\n");

  EXPECT_EQ(stage.RunLoader(), 0u);
  EXPECT_TRUE(stage.Dialogs().empty());

  const auto rec = stage.Record();
  ASSERT_FALSE(rec.empty()) << "the application did not run";
  // Started by its full name in the loader's directory, without parameters, in the loader's
  // current directory, while the loader's window was on screen.
  EXPECT_EQ(rec.at("cmdline"), "\"" + stage / "QMX.EXE" + "\"");
  EXPECT_EQ(rec.at("cwd"), stage.OtherDir());
  EXPECT_EQ(rec.at("loader_windows"), "1");
  // It found plain working copies of exactly the stored copies' length and content.
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "standin.MTQ.seen"), mtq));
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "standin.MTZ.seen"), kTextData));
  // Afterwards the working copies hold what the application left, scrambled.
  const std::string workMtq = ReadFileBytes(stage / "QMXMN.MTQ");
  const std::string workMtz = ReadFileBytes(stage / "QMXMN.MTZ");
  EXPECT_EQ(workMtq.size(), mtq.size() + kAppended.size());
  EXPECT_FALSE(workMtq == mtq + kAppended) << "QMXMN.MTQ was left plain";
  EXPECT_TRUE(SameBytes(Crypt(workMtq, keys::ScrambleKey), mtq + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(workMtz, keys::ScrambleKey), kTextData + kAppended));
  // The stored copies are left alone, and the loader's window is gone.
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMAIN.MTQ"), storedMtq));
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMAIN.MTZ"), storedMtz));
  EXPECT_FALSE(LoaderWindowOnScreen());
}

TEST(Startup, StaleWorkingCopiesAreReplaced) {
  Stage stage;
  stage.PutStoredCopy("MTQ", "fresh MTQ");
  stage.PutStoredCopy("MTZ", kTextData);
  // One left plain and longer than the fresh copy, one left scrambled by an earlier run.
  WriteFileBytes(stage / "QMXMN.MTQ", "a plain working copy from an earlier run, longer");
  WriteFileBytes(stage / "QMXMN.MTZ", Crypt("older contents", keys::ScrambleKey));

  EXPECT_EQ(stage.RunLoader(), 0u);
  EXPECT_TRUE(stage.Dialogs().empty());

  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "standin.MTQ.seen"), "fresh MTQ"));
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "standin.MTZ.seen"), kTextData));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), "fresh MTQ"));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData));
}

TEST(Startup, ApplicationThatExitsAtOnceLeavesTheStoredDataScrambled) {
  Stage stage;
  stage.PutStoredCopy("MTQ", BinaryData());
  stage.PutStoredCopy("MTZ", "");
  stage.Control("exit_now=1\n");

  EXPECT_EQ(stage.RunLoader(), 0u);
  EXPECT_TRUE(stage.Dialogs().empty());

  EXPECT_TRUE(stage.Record().empty());
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), BinaryData()));
  EXPECT_TRUE(SameBytes(ReadFileBytes(stage / "QMXMN.MTZ"), ""));
}

// A failed start-up ends with exit code 1 and leaves no working copy plain: each one this run
// made is scrambled before the failure is shown.
TEST(StartupFailure, MissingFirstStoredCopyWritesNothingAndStartsNothing) {
  Stage stage;
  stage.PutStoredCopy("MTZ", kTextData);

  EXPECT_EQ(stage.RunLoader(), 1u);
  ExpectFailureReported(stage);

  EXPECT_FALSE(FileExists(stage / "QMXMN.MTQ"));
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTZ"));
  EXPECT_TRUE(stage.Record().empty()) << "the application was started";
}

TEST(StartupFailure, MissingSecondStoredCopyScramblesTheFirst) {
  Stage stage;
  stage.PutStoredCopy("MTQ", BinaryData());

  EXPECT_EQ(stage.RunLoader(), 1u);
  ExpectFailureReported(stage);

  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), BinaryData()));
  EXPECT_FALSE(FileExists(stage / "QMXMN.MTZ"));
  EXPECT_TRUE(stage.Record().empty()) << "the application was started";
}

TEST(StartupFailure, MissingApplicationScramblesBothWorkingCopies) {
  Stage stage;
  stage.PutStoredCopy("MTQ", BinaryData());
  stage.PutStoredCopy("MTZ", kTextData);
  stage.RemoveApplication();

  EXPECT_EQ(stage.RunLoader(), 1u);
  ExpectFailureReported(stage);

  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), BinaryData()));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData));
}

// The application leaves a process behind that still holds one working copy open without
// sharing for a few seconds (as a scanner or a backup does): the loader waits for it, scrambles
// both working copies exactly once and shows no error.
class StartupHeldOpen : public testing::TestWithParam<const char*> {};

TEST_P(StartupHeldOpen, TheScrambleWaitsForTheHeldWorkingCopy) {
  Stage stage;
  stage.PutStoredCopy("MTQ", BinaryData());
  stage.PutStoredCopy("MTZ", kTextData);
  stage.Control("append=" + kAppended + "\nhold=" + GetParam() + "\nhold_ms=3000\n");

  EXPECT_EQ(stage.RunLoader(), 0u);
  EXPECT_TRUE(stage.Dialogs().empty());

  ASSERT_EQ(stage.Record().at("holding"), "yes");
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), BinaryData() + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData + kAppended));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupHeldOpen, testing::Values("MTQ", "MTZ"),
                         [](const auto& info) { return std::string(info.param); });

// A shortcut set to "Run: Minimized" starts the loader minimized; such a window gets no paint of
// its client area on Windows, and the start-up runs all the same.
TEST(Startup, StartedMinimizedRunsAsEver) {
  Stage stage;
  stage.PutStoredCopy("MTQ", BinaryData());
  stage.PutStoredCopy("MTZ", kTextData);
  stage.Control("append=" + kAppended + "\nwait_file=go\n");
  StartedProcess loader(stage.StartLoader("", nullptr, SW_SHOWMINIMIZED));
  ASSERT_TRUE(WaitUntil([&] { return FileExists(stage / "standin.rec") || loader.Ended(0); }, 30000))
      << "the minimized loader never ran its start-up";
  // The application runs, started from the minimized window.
  const HWND wnd = FindWindowA("QmxTMainForm", "QMX Loader");
  EXPECT_TRUE(wnd != nullptr && IsIconic(wnd)) << "the loader's window is not minimized";
  WriteFileBytes(stage / "go", "");
  ASSERT_TRUE(loader.Ended(30000));
  EXPECT_EQ(loader.ExitCode(), 0u);
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTQ"), keys::ScrambleKey), BinaryData() + kAppended));
  EXPECT_TRUE(SameBytes(Crypt(ReadFileBytes(stage / "QMXMN.MTZ"), keys::ScrambleKey), kTextData + kAppended));
}

// An upgrade stopped during its switch, its package gone: the loader's next start finishes the
// switch from the journal alone, before anything else, and then runs QMX. The package
// (tests/components/upgrade/data/loader.qup, made with the demo key) changes, adds (in a new folder) and
// removes a file beside the application; the stop is an exception from the step hook, which
// leaves the folder as a process ended there would (the lock goes with the process either way).
TEST(Startup, AStoppedUpgradeIsFinishedBeforeQmxRuns) {
  if (!keys::UpgradePublicKeyIsDemo) GTEST_SKIP() << "the build's upgrade key is not the demo key";
  namespace fs = std::filesystem;
  const fs::path data = fs::path(QMX_UPGRADE_DATA).make_preferred();
  for (const int stop : {1, 3, 5}) {
    Stage stage;
    stage.PutStoredCopy("MTQ", BinaryData());
    stage.PutStoredCopy("MTZ", kTextData);
    // The package's old version (tests/components/upgrade/data/loader/old).
    WriteFileBytes(stage / "readme.txt", "QMX 1.0\n");
    WriteFileBytes(stage / "old.txt", "gone in 2.0\n");
    const fs::path package = fs::path(stage.OtherDir()) / "loader.qup";
    fs::copy_file(data / "loader.qup", package);
    struct TStop {};
    {
      TKX_Upgrade upgrade(package.string());
      upgrade.OnSwitchStep = [stop](int s) {
        if (s == stop) throw TStop{};
      };
      EXPECT_THROW(upgrade.Apply(stage.AppDir()), TStop);
    }
    fs::remove(package);
    ASSERT_TRUE(fs::exists(stage / "QMXUPGRD.JNL")) << stop;

    EXPECT_EQ(stage.RunLoader(), 0u) << stop;
    EXPECT_TRUE(stage.Dialogs().empty()) << stop;
    EXPECT_FALSE(stage.Record().empty()) << "the application did not run after stop " << stop;
    EXPECT_EQ(ReadFileBytes(stage / "readme.txt"), "QMX 2.0\n") << stop;
    EXPECT_EQ(ReadFileBytes(stage / "docs\\new in 2.0.txt"), "What is new in 2.0\n") << stop;
    EXPECT_FALSE(fs::exists(stage / "old.txt")) << stop;
    for (const auto& entry : fs::directory_iterator(fs::path(stage.AppDir())))
      EXPECT_NE(entry.path().filename().string().rfind("QMXUPGRD.", 0), 0u) << entry.path().string();
  }
}

}  // namespace
}  // namespace qmx::e2e
