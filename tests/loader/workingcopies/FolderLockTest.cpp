// The folder lock on a real folder: one holder at a time, with or without a trailing separator,
// nothing left behind once released, and a clear failure for a folder that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KX_FolderLock.h"
#include "TestFiles.h"

namespace qmx {
namespace {

#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

TEST(FolderLock, OneHolderAtATimeAndNothingLeftBehind) {
  qmxtest::TempDir dir;
  const std::string folder = dir.Path().string();
  const std::string lockFile = dir / FolderLockName;
  for (const std::string& spelling : {folder, folder + kSeparator}) {
    SCOPED_TRACE(spelling);
    {
      const auto first = TKX_FolderLock::TryAcquire(spelling);
      ASSERT_NE(first, nullptr);
      EXPECT_TRUE(std::filesystem::exists(lockFile));
      // Another holder through the other spelling, and through the same one.
      EXPECT_EQ(TKX_FolderLock::TryAcquire(folder + kSeparator), nullptr);
      EXPECT_EQ(TKX_FolderLock::TryAcquire(folder), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the lock file outlived its lock";
    EXPECT_NE(TKX_FolderLock::TryAcquire(spelling), nullptr) << "a released lock still blocks";
  }
}

TEST(FolderLock, AFolderThatIsNotThereFailsNamingIt) {
  qmxtest::TempDir dir;
  const std::string missing = dir / "no such folder";
  try {
    TKX_FolderLock::TryAcquire(missing);
    ADD_FAILURE() << "no exception";
  } catch (const EFolderLock& e) {
    EXPECT_NE(e.Message().find(missing), std::string::npos) << e.Message();
    EXPECT_FALSE(e.AccessDenied);
  }
}

}  // namespace
}  // namespace qmx
