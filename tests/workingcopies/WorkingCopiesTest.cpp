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
     [](const qmxtest::TempDir& d, auto&) { return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTZ", d / "QMXMN.MTZ"); }; },
     "Cannot open file %s", "QMXMAIN.MTZ", false, nullptr},
    {"SourceHeldOpen",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMAIN.MTQ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ"); };
     },
     "Cannot open file %s", "QMXMAIN.MTQ", false, "QMXMN.MTQ"},
    {"WorkingCopyHeldOpenAtScramble",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMN.MTQ");
       return [&d] { ScrambleWorkingCopy(d / "QMXMN.MTQ"); };
     },
     "Cannot open file %s", "QMXMN.MTQ", false, "QMXMN.MTQ"},
    {"TargetReadOnly",
     [](const qmxtest::TempDir& d, auto&) {
       qmxtest::MakeReadOnly(d / "QMXMN.MTQ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ"); };
     },
     "Cannot create file %s", "QMXMN.MTQ", true, "QMXMN.MTQ"},
    {"ReadOnlyWorkingCopyAtScramble",
     [](const qmxtest::TempDir& d, auto&) {
       qmxtest::MakeReadOnly(d / "QMXMN.MTQ");
       return [&d] { ScrambleWorkingCopy(d / "QMXMN.MTQ"); };
     },
     "Cannot create file %s", "QMXMN.MTQ", true, "QMXMN.MTQ"},
#ifdef _WIN32
    // Outside Windows the runtime's sharing rests on advisory locks, which a holder without a
    // lock does not take part in; on Windows any open handle counts.
    {"TargetHeldOpen",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMN.MTQ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ"); };
     },
     "Cannot create file %s", "QMXMN.MTQ", false, "QMXMN.MTQ"},
    {"SourceOpenEvenWithSharing",
     [](const qmxtest::TempDir& d, auto& hold) {
       hold = std::make_unique<qmxtest::HoldOpen>(d / "QMXMAIN.MTQ", true);
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTQ"); };
     },
     "Cannot open file %s", "QMXMAIN.MTQ", false, "QMXMN.MTQ"},
#endif
    {"TargetIsADirectory",
     [](const qmxtest::TempDir& d, auto&) {
       std::filesystem::create_directory(d.Path() / "QMXMN.MTZ");
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "QMXMN.MTZ"); };
     },
     "Cannot create file %s", "QMXMN.MTZ", false, nullptr},
    {"TargetDirectoryMissing",
     [](const qmxtest::TempDir& d, auto&) {
       return [&d] { MakeWorkingCopy(d / "QMXMAIN.MTQ", d / "no such dir/QMXMN.MTQ"); };
     },
     "Cannot create file %s", "no such dir/QMXMN.MTQ", false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, WorkingCopyFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
// The application may mark its working copies hidden or system. Windows refuses to replace
// such a file unless the new one asks for the same attributes, so a plain create would fail
// with "Cannot create file" at the scramble and leave the working copy plain for good (Wine
// does not refuse, so here the test shows the replacement and the attributes, not the refusal).
// Read-only still means read-only, also together with the others.
TEST(WorkingCopyAttributes, HiddenAndSystemWorkingCopiesAreReplacedReadOnlyOnesRefused) {
  const struct {
    const char* name;
    DWORD attributes;
  } cases[] = {{"hidden", FILE_ATTRIBUTE_HIDDEN},
               {"system", FILE_ATTRIBUTE_SYSTEM},
               {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
               {"read-only", FILE_ATTRIBUTE_READONLY},
               {"read-only and hidden", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN}};
  qmxtest::TempDir dir;
  const bool readOnlyEnforced = qmxtest::ReadOnlyIsEnforced(dir);
  const Bytes plain = qmxtest::Pattern(3000, 5);
  const std::string source = dir / "QMXMAIN.MTQ", target = dir / "QMXMN.MTQ";
  WriteAll(source, Rc4(plain, keys::StoredCopyKey));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteAll(target, qmxtest::Pattern(100, 9));
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), c.attributes));
    const auto attributes = [&] { return GetFileAttributesA(target.c_str()) & c.attributes; };
    ASSERT_EQ(attributes(), c.attributes);
    if ((c.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      if (!readOnlyEnforced) continue;  // root under Wine may write read-only files
      for (const auto& operation : std::vector<std::function<void()>>{[&] { MakeWorkingCopy(source, target); },
                                                                      [&] { ScrambleWorkingCopy(target); }}) {
        try {
          operation();
          ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), Format("Cannot create file %s", target));
        }
        EXPECT_EQ(ReadAll(target), qmxtest::Pattern(100, 9));
        EXPECT_EQ(attributes(), c.attributes);
      }
      continue;
    }
    MakeWorkingCopy(source, target);
    EXPECT_EQ(ReadAll(target), plain);
    ScrambleWorkingCopy(target);
    EXPECT_EQ(ReadAll(target), Rc4(plain, keys::ScrambleKey));
    EXPECT_EQ(attributes(), c.attributes) << "the application's marks are kept";
  }
  SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}
#endif

}  // namespace
}  // namespace qmx
