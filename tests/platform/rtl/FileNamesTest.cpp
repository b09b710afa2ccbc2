// Names in full (UTF-8 inside, UTF-16 at the Windows calls) and file identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FileNames.h"
#include "SysUtils.h"
#include "TestFiles.h"

namespace fs = std::filesystem;
using namespace qmx;

namespace {

TEST(FileNames, NamesKeepEveryCharacterAndRefuseWhatCannotReachTheSystem) {
  for (const std::string name : {"plain.txt", "café.txt", "złoty.bin", "данные.txt", "数据 1.bin"}) {
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
  }
  // Names that differ only where a best-fit mapping would join them stay two paths.
  EXPECT_NE(PathFromUtf8("złoty.bin"), PathFromUtf8("zloty.bin"));
  // A NUL would end the name early and reach another file.
  EXPECT_THROW(PathFromUtf8(std::string("a.txt\0.exe", 10)), EFileNameError);
#ifdef _WIN32
  EXPECT_EQ(PathFromUtf8("złoty.bin").native(), std::wstring(L"z\x0142oty.bin"));
  // Bytes that are no UTF-8 and a lone surrogate have no counterpart on the other side.
  EXPECT_THROW(PathFromUtf8("caf\xE9.txt"), EFileNameError);
  try {
    Utf8FromPath(fs::path(std::wstring(L"x\xD800.bin")));
    FAIL() << "a lone surrogate was converted";
  } catch (const EFileNameError& e) {
    EXPECT_EQ(e.Message(), "A file name holds characters that have no UTF-8 form");
  }
#endif
}

TEST(FileNames, StreamOpensANameInFullAndShowsItInMessages) {
  qmxtest::TempDir dir;
  const std::string root = Utf8FromPath(dir.Path());
  const std::string name = root + "/копия.mtq";
  {
    TUtf8FileStream out(name, fmCreate);
    out.WriteBuffer("abc", 3);
    EXPECT_EQ(out.FileName(), name);
  }
  TUtf8FileStream in(name, fmOpenRead | fmShareDenyWrite);
  char text[3];
  in.ReadBuffer(text, 3);
  EXPECT_EQ(std::string(text, 3), "abc");
  try {
    TUtf8FileStream missing(root + "/нет.mtq", fmOpenRead);
    FAIL() << "a missing file opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + root + "/нет.mtq");
  }
}

// One file is one file whatever names reach it; a name that reaches no file is no other file,
// even spelt the same.
TEST(FileNames, SameFileComparesTheFilesNotTheNames) {
  qmxtest::TempDir dir;
  qmxtest::WriteString(dir / "a.dat", "a");
  qmxtest::WriteString(dir / "copy.dat", "a");
  fs::create_directories(dir.Path() / "sub");
  fs::create_hard_link(dir.Path() / "a.dat", dir.Path() / "link.dat");
  EXPECT_TRUE(SameFile(dir / "a.dat", dir / "a.dat"));
  EXPECT_TRUE(SameFile(dir / "a.dat", dir / "sub/../a.dat"));
  EXPECT_TRUE(SameFile(dir / "link.dat", dir / "a.dat"));
  EXPECT_FALSE(SameFile(dir / "copy.dat", dir / "a.dat"));
  EXPECT_FALSE(SameFile(dir / "missing.dat", dir / "missing.dat"));
  EXPECT_FALSE(SameFile(dir / "missing.dat", dir / "a.dat"));
#ifdef _WIN32
  EXPECT_TRUE(SameFile(dir / "a.dat", dir / "A.DAT"));
#endif
  // An open file and a name compare the same way.
  TUtf8FileStream open(Utf8FromPath(dir.Path() / "link.dat"), fmOpenRead | fmShareDenyNone);
  TFileIdentity byHandle, byName;
  ASSERT_TRUE(GetFileIdentity(open.Handle(), byHandle));
  ASSERT_TRUE(GetPathIdentity(dir.Path() / "a.dat", byName));
  EXPECT_EQ(byHandle, byName);
  ASSERT_TRUE(GetPathIdentity(dir.Path() / "copy.dat", byName));
  EXPECT_NE(byHandle, byName);
}

}  // namespace
