// Making and scrambling working copies on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KX_Crypto.h"
#include "Main.h"
#include "QmxKeys.h"
#include "SysUtils.h"
#include "TestFiles.h"

namespace qmx {
namespace {

using qmxtest::Bytes;
using qmxtest::ReadAll;
using qmxtest::WriteAll;

Bytes Rc4(Bytes data, const std::string& key) {
  TKX_Crypto().Crypt(data.data(), static_cast<int32_t>(data.size()), key);
  return data;
}

class WorkingCopies : public ::testing::TestWithParam<size_t> {
protected:
  qmxtest::TempDir dir;
};

// The whole cycle of one run: a stale working copy (longer, scrambled by an earlier run) is
// replaced by the plain data, and the scramble turns it into the RC4 of the plain data under
// the scramble key, which deciphers back to what the working copy held.
TEST_P(WorkingCopies, MakeThenScrambleKeepsLengthsAndRoundTrips) {
  const size_t size = GetParam();
  const Bytes plain = qmxtest::Pattern(size, static_cast<uint32_t>(size) + 1);
  const Bytes stored = Rc4(plain, keys::StoredCopyKey);
  const std::string source = dir / "QMXMAIN.MTQ", target = dir / "QMXMN.MTQ";
  WriteAll(source, stored);
  WriteAll(target, Rc4(qmxtest::Pattern(size + 100, 7), keys::ScrambleKey));

  MakeWorkingCopy(source, target);
  EXPECT_EQ(ReadAll(target), plain);
  EXPECT_EQ(ReadAll(source), stored) << "the stored copy must never change";

  ScrambleWorkingCopy(target);
  const Bytes scrambled = ReadAll(target);
  ASSERT_EQ(scrambled.size(), size);
  EXPECT_EQ(scrambled, Rc4(plain, keys::ScrambleKey));
  if (size > 16) {
    EXPECT_NE(scrambled, plain);
  }
  EXPECT_EQ(Rc4(scrambled, keys::ScrambleKey), plain);

  // The next run rebuilds the working copy from the stored copy, scrambled or not.
  MakeWorkingCopy(source, target);
  EXPECT_EQ(ReadAll(target), plain);
}

// 0: no memory block; an existing working copy becomes empty. 1 MiB + 3 crosses every inner
// block size of the cipher and the streams.
INSTANTIATE_TEST_SUITE_P(Sizes, WorkingCopies, ::testing::Values(0, 1, 7, 8, 4099, (1u << 20) + 3));

struct Failure {
  const char* name;
  // Prepares the files and returns the operation to run; hold keeps handles open meanwhile.
  std::function<std::function<void()>(const qmxtest::TempDir&, std::unique_ptr<qmxtest::HoldOpen>& hold)> setup;
  const char* format;    // the message, with %s for the file concerned
  const char* concerns;  // the file named in the message
  bool needsReadOnly;
  const char* unchanged;  // a file whose contents must stay as they were (or nullptr)
};

// Held files are tried again for this long in the failure cases, not for the loader's ten seconds.
constexpr unsigned kShortRetry = 300;

// What a failure says once another program has held the file through every retry.
#ifdef _WIN32
const char kHeldOpen[] = "Cannot open file %s: another program is using the file";
const char kHeldCreate[] = "Cannot create file %s: another program is using the file";
#else
const char kHeldOpen[] = "Cannot open file %s";
#endif

class WorkingCopyFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(WorkingCopyFailures, RaiseWithThePlatformTextAndFullName) {
  const Failure& f = GetParam();
  qmxtest::TempDir dir;
  if (f.needsReadOnly && !qmxtest::ReadOnlyIsEnforced(dir)) GTEST_SKIP() << "read-only files are writable for root here";
  WriteAll(dir / "QMXMAIN.MTQ", qmxtest::Pattern(5000, 1));
  WriteAll(dir / "QMXMN.MTQ", qmxtest::Pattern(300, 2));
  const Bytes before = f.unchanged ? ReadAll(dir / f.unchanged) : Bytes();
  std::unique_ptr<qmxtest::HoldOpen> hold;
  const auto operation = f.setup(dir, hold);
  try {
    operation();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Format(f.format, dir / f.concerns));
  }
  hold.reset();
  if (f.unchanged) {
    EXPECT_EQ(ReadAll(dir / f.unchanged), before);
  }
}

const Failure kFailures[] = {
    {"SourceMissing",
     [](const qmxtest::TempDir& d, auto&) { return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTZ", d / "QMXMN.MTZ", kShortRetry); }; },
     "Cannot open file %s", "QMXMAIN.MTZ", false, nullptr},
    {"SourceHeldOpen",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMAIN.MTQ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ", kShortRetry); };
     },
     kHeldOpen, "QMXMAIN.MTQ", false, "QMXMN.MTQ"},
    {"WorkingCopyHeldOpenAtScramble",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMN.MTQ");
       return [&d] { ScrambleWorkingCopy(d / "QMXMN.MTQ", kShortRetry); };
     },
     kHeldOpen, "QMXMN.MTQ", false, "QMXMN.MTQ"},
#ifndef _WIN32
    // On Windows the loader clears the read-only mark of its own working copies (tested below).
    {"TargetReadOnly",
     [](const qmxtest::TempDir& d, auto&) {
       qmxtest::MakeReadOnly(d / "QMXMN.MTQ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ", kShortRetry); };
     },
     "Cannot create file %s", "QMXMN.MTQ", true, "QMXMN.MTQ"},
    {"ReadOnlyWorkingCopyAtScramble",
     [](const qmxtest::TempDir& d, auto&) {
       qmxtest::MakeReadOnly(d / "QMXMN.MTQ");
       return [&d] { ScrambleWorkingCopy(d / "QMXMN.MTQ", kShortRetry); };
     },
     "Cannot create file %s", "QMXMN.MTQ", true, "QMXMN.MTQ"},
#else
    // Outside Windows the runtime's sharing rests on advisory locks, which a holder without a
    // lock does not take part in; on Windows any open handle counts.
    {"TargetHeldOpen",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMN.MTQ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ", kShortRetry); };
     },
     kHeldCreate, "QMXMN.MTQ", false, "QMXMN.MTQ"},
#endif
    {"TargetIsADirectory",
     [](const qmxtest::TempDir& d, auto&) {
       std::filesystem::create_directory(d.Path() / "QMXMN.MTZ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTZ", kShortRetry); };
     },
     "Cannot create file %s", "QMXMN.MTZ", false, nullptr},
    {"TargetDirectoryMissing",
     [](const qmxtest::TempDir& d, auto&) {
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "no such dir/QMXMN.MTQ", kShortRetry); };
     },
     "Cannot create file %s", "no such dir/QMXMN.MTQ", false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, WorkingCopyFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
// The application may mark its working copies hidden, system or read-only. Windows refuses to
// replace a hidden or system file unless the new one asks for the same attributes, and refuses
// to write a read-only one: the working copy would stay plain for good. The loader owns its
// working copies: the marks of hidden and system files are kept, a read-only mark is cleared.
TEST(WorkingCopyAttributes, HiddenSystemAndReadOnlyWorkingCopiesAreMadeAndScrambled) {
  const struct {
    const char* name;
    DWORD attributes;
  } cases[] = {{"hidden", FILE_ATTRIBUTE_HIDDEN},
               {"system", FILE_ATTRIBUTE_SYSTEM},
               {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
               {"read-only", FILE_ATTRIBUTE_READONLY},
               {"read-only and hidden", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN}};
  qmxtest::TempDir dir;
  const Bytes plain = qmxtest::Pattern(3000, 5);
  const std::string source = dir / "QMXMAIN.MTQ", target = dir / "QMXMN.MTQ";
  WriteAll(source, Rc4(plain, keys::StoredCopyKey));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD kept = c.attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    const auto attributes = [&] { return GetFileAttributesA(target.c_str()) & c.attributes; };
    for (const bool scramble : {false, true}) {
      SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
      WriteAll(target, scramble ? plain : qmxtest::Pattern(100, 9));
      ASSERT_TRUE(SetFileAttributesA(target.c_str(), c.attributes));
      ASSERT_EQ(attributes(), c.attributes);
      if (scramble) {
        ScrambleWorkingCopy(target);
        EXPECT_EQ(ReadAll(target), Rc4(plain, keys::ScrambleKey));
      } else {
        MakeWorkingCopy(source, target);
        EXPECT_EQ(ReadAll(target), plain);
      }
      EXPECT_EQ(attributes(), kept) << "the application's marks are kept, a read-only one is cleared";
    }
  }
  SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

DWORD WINAPI ReleaseLater(LPVOID handle) {
  Sleep(1200);
  CloseHandle(static_cast<HANDLE>(handle));
  return 0;
}

// A program that holds a file for a moment (a scanner, an indexer) is waited for, at every open:
// the stored copy, the working copy made from it, the working copy scrambled.
TEST(HeldFiles, AHolderThatLetsGoWithinTheRetriesIsWaitedFor) {
  qmxtest::TempDir dir;
  const Bytes plain = qmxtest::Pattern(4000, 3);
  const std::string source = dir / "QMXMAIN.MTQ", target = dir / "QMXMN.MTQ";
  WriteAll(source, Rc4(plain, keys::StoredCopyKey));
  WriteAll(target, plain);
  struct Hold {
    std::string file;
    HANDLE h;
  };
  const struct {
    const char* name;
    const std::string& held;
    std::function<void()> operation;
    Bytes expected;
  } cases[] = {{"stored copy", source, [&] { MakeWorkingCopy(source, target); }, plain},
               {"working copy made", target, [&] { MakeWorkingCopy(source, target); }, plain},
               {"working copy scrambled", target, [&] { ScrambleWorkingCopy(target); }, Rc4(plain, keys::ScrambleKey)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(target, plain);
    Hold hold{c.held, CreateFileA(c.held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    ASSERT_NE(hold.h, INVALID_HANDLE_VALUE);
    const HANDLE release = CreateThread(nullptr, 0, ReleaseLater, hold.h, 0, nullptr);
    const DWORD start = GetTickCount();
    c.operation();
    EXPECT_GE(GetTickCount() - start, 1000u) << "the file was not held";
    EXPECT_EQ(ReadAll(target), c.expected);
    WaitForSingleObject(release, INFINITE);
    CloseHandle(release);
  }
  // A reader that lets others read (a backup) is no reason to wait at all.
  qmxtest::HoldOpen reader(source, true);
  const DWORD start = GetTickCount();
  MakeWorkingCopy(source, target);
  EXPECT_LT(GetTickCount() - start, 1000u);
  EXPECT_EQ(ReadAll(target), plain);
}

// The run's working copies are scrambled each on its own: one that stays held past the retries
// is removed instead (the holder allows that), the other one is scrambled all the same, the first
// failure is raised afterwards, and nothing is ever scrambled twice.
TEST(HeldFiles, EachWorkingCopyIsScrambledOnItsOwnAndOneThatCannotBeIsRemoved) {
  qmxtest::TempDir dir;
  const Bytes mtq = qmxtest::Pattern(2000, 4), mtz = qmxtest::Pattern(3000, 6);
  WriteAll(dir / "QMXMAIN.MTQ", Rc4(mtq, keys::StoredCopyKey));
  WriteAll(dir / "QMXMAIN.MTZ", Rc4(mtz, keys::StoredCopyKey));
  TWorkingCopies copies(kShortRetry);
  copies.Make(dir / "QMXMAIN.MTQ", dir / "QMXMN.MTQ");
  copies.Make(dir / "QMXMAIN.MTZ", dir / "QMXMN.MTZ");
  EXPECT_TRUE(copies.AnyPlain());
  const std::string held = dir / "QMXMN.MTQ";
  const HANDLE h = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  try {
    copies.ScrambleAll();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Format(kHeldOpen, held));
  }
  CloseHandle(h);
  EXPECT_FALSE(copies.AnyPlain());
  EXPECT_FALSE(std::filesystem::exists(held)) << "the working copy that could not be scrambled stayed";
  EXPECT_EQ(ReadAll(dir / "QMXMN.MTZ"), Rc4(mtz, keys::ScrambleKey));
  copies.ScrambleAll();
  EXPECT_EQ(ReadAll(dir / "QMXMN.MTZ"), Rc4(mtz, keys::ScrambleKey)) << "scrambled twice";
}
#endif

}  // namespace
}  // namespace qmx
