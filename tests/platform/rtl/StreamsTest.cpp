/*
 * Checks memory and file streams, the resource string table and the small text helpers. The file
 * tests prepare and inspect files with the standard library, so an error in the streams cannot
 * hide behind itself. Each works in its own temporary directory, and failures are checked by
 * exception type and often by exact message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ResStrings.h"
#include "Streams.h"
#include "SysUtils.h"
#include "TestFiles.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace qmx;
using qmxtest::TempDir;

namespace {

void WriteFile(const std::string& name, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // caller opens it. Binary mode prevents newline translation on Windows.
  std::ofstream(name, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(MemoryStream, GrowsReadsAndSeeks) {
  TMemoryStream m;
  const std::string text = "hello, world";
  m.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(m.Size(), 12);
  EXPECT_EQ(m.Position(), 12);
  m.SetPosition(7);
  char buf[5];
  m.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  // The read from 7 ended at 12, the size, so even one more byte fails.
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
  m.SetPosition(0);
  // Writing inside the stream overwrites in place: the size stays 12 and the position becomes 1.
  m.WriteBuffer("J", 1);
  EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), 12), "Jello, world");
  // Shrinking below the position pulls it back, here from 1 to 0.
  m.SetSize(0);
  EXPECT_EQ(m.Position(), 0);
}

TEST(MemoryStream, ReadErrorCarriesThePlatformText) {
  TMemoryStream m;
  char c;
  try {
    m.ReadBuffer(&c, 1);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
}

TEST(FileStream, RoundTripThroughMemoryStream) {
  TempDir dir;
  const std::string name = dir / "data file.bin";
  std::string bytes;
  // Since 7 is odd, the pattern runs through all 256 byte values, including zero, CR and LF,
  // before it repeats.
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
  WriteFile(name, bytes);
  TMemoryStream m;
  m.LoadFromFile(name);
  ASSERT_EQ(m.Size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), bytes.size()), bytes);
  const std::string copy = dir / "copy.bin";
  // Longer than the 10 bytes saved over it, so a save that failed to truncate would leave a
  // visible tail.
  WriteFile(copy, "a much longer previous content that must disappear entirely..........");
  m.SetSize(10);
  m.SaveToFile(copy);
  EXPECT_EQ(ReadFile(copy), bytes.substr(0, 10));
}

TEST(FileStream, FailuresNameTheFile) {
  TempDir dir;
  const std::string missing = dir / "missing.dat";
  try {
    TFileStream f(missing, fmOpenRead | fmShareExclusive);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + missing);
  }
  // fmCreate makes the file but not its directory, and the failure has its own exception type and
  // text.
  const std::string inMissingDir = dir / "no such dir/x.dat";
  try {
    TFileStream f(inMissingDir, fmCreate);
    FAIL() << "created a file in a missing directory";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + inMissingDir);
  }
}

TEST(FileStream, ExclusiveOpenFailsWhileHeldOpen) {
  TempDir dir;
  const std::string name = dir / "held.dat";
  WriteFile(name, "x");
  // Stays open until the test ends, so both attempts below meet the exclusive lock; being declared
  // after dir, it closes before dir is destroyed.
  TFileStream holder(name, fmOpenRead | fmShareExclusive);
  EXPECT_THROW(TFileStream(name, fmOpenRead | fmShareExclusive), EFOpenError);
  EXPECT_THROW(TFileStream(name, fmCreate), EFCreateError);
}

TEST(ResStrings, TextsComeFromTheStringTable) {
  EXPECT_EQ(LoadResString(TResString::SFOpenError), "Cannot open file %s");
  EXPECT_EQ(LoadResString(TResString::SCRCError), "A CRC error was detected");
#ifdef _WIN32
  // The Windows executable carries the table as a resource, not only the compiled-in copy.
  char buffer[256];
  // LoadStringA returns the number of characters copied, or 0 if the id is absent, so the enum's
  // values must equal the resource ids.
  ASSERT_GT(LoadStringA(GetModuleHandleA(nullptr), static_cast<UINT>(TResString::SOutOfMemory), buffer, 256), 0);
  EXPECT_STREQ(buffer, "Out of memory");
#endif
}

TEST(SysUtils, FormatAndTrim) {
  EXPECT_EQ(Format("Cannot open file %s", std::string("C:\\a b.txt")), "Cannot open file C:\\a b.txt");
  EXPECT_EQ(Format("%d-%s", 5, "x"), "5-x");
  // Trim also drops control characters such as \x01 at the ends, but keeps the inner space.
  EXPECT_EQ(Trim(" \t\r\n ab c \x01"), "ab c");
  EXPECT_EQ(Trim("   "), "");
}
