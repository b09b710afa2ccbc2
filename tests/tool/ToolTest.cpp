// qmxtool encipher / decipher, run as a real process on real files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KX_Crypto.h"
#include "QmxKeys.h"
#include "TestFiles.h"

namespace {

using qmxtest::Bytes;
using qmxtest::ReadAll;
using qmxtest::WriteAll;

struct Outcome {
  int exitCode;
  std::string output;  // stdout and stderr together
};

// Makes one shell word of s. Between single quotes the shell takes every character literally
// except the quote itself, so each of those closes the word, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'. The blanks in the test directory's name need the quoting.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Goes through the shell that popen starts, so a missing tool does not throw here: the shell
// reports it as exit code 127.
Outcome RunTool(const std::vector<std::string>& args) {
  std::string command = Quote(QMX_TOOL_EXE);
  for (const auto& a : args) command += " " + Quote(a);
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run qmxtool");
  Outcome outcome{};
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) outcome.output.append(chunk.data(), n);
  // Only after the read loop has met the end of the output: closing the pipe earlier would break
  // it under a tool that is still writing. The result is a wait status, not an exit code; on Linux
  // exit code 1 arrives as 256.
  const int status = pclose(pipe);
  // An end by a signal has no exit code and becomes -1, which no real exit code equals.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(ToolTest, EncipherThenDecipherGivesTheInput) {
  qmxtest::TempDir dir;
  // 100003 is odd, so a block size of any power of two leaves a short last block.
  for (size_t size : {size_t(0), size_t(1), size_t(100003)}) {
    const Bytes plain = qmxtest::Pattern(size, 9);
    WriteAll(dir / "plain.dat", plain);
    Outcome r = RunTool({"encipher", dir / "plain.dat", dir / "QMXMAIN.MTQ"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The stored copy is the RC4 of the plain file under the stored-copy key, which is what the
    // loader deciphers.
    Bytes expected = plain;
    qmx::TKX_Crypto().Crypt(expected.data(), static_cast<int32_t>(expected.size()), qmx::keys::StoredCopyKey);
    EXPECT_EQ(ReadAll(dir / "QMXMAIN.MTQ"), expected) << "size " << size;

    // Bytes left over from this longer file would show in the comparison below; at size 0, 50
    // bytes must shrink to none.
    WriteAll(dir / "back.dat", Bytes(size + 50, 0xEE));  // replaced and truncated
    r = RunTool({"decipher", dir / "QMXMAIN.MTQ", dir / "back.dat"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadAll(dir / "back.dat"), plain) << "size " << size;
  }
}

TEST(ToolTest, RefusesToOverwriteItsInputHoweverNamed) {
  qmxtest::TempDir dir;
  const Bytes plain = qmxtest::Pattern(4000, 3);
  WriteAll(dir / "plain.dat", plain);
  // Must exist, or the system could not resolve sub/../plain.dat.
  std::filesystem::create_directory(dir.Path() / "sub");
  // A second directory entry for the same file, which no tidying of the path text can reveal.
  std::filesystem::create_hard_link(dir.Path() / "plain.dat", dir.Path() / "link.dat");
  const std::string same[] = {
      dir / "plain.dat",
      dir / "sub/../plain.dat",
      dir / "./plain.dat",
      dir / "link.dat",
  };
  for (const std::string& output : same) {
    for (const char* command : {"encipher", "decipher"}) {
      const Outcome r = RunTool({command, dir / "plain.dat", output});
      EXPECT_NE(r.exitCode, 0) << command << " " << output;
      EXPECT_NE(r.output.find("is the input file"), std::string::npos) << r.output;
      // Checked after each run, since all eight runs share this one input.
      EXPECT_EQ(ReadAll(dir / "plain.dat"), plain) << command << " " << output;
    }
  }
}

TEST(ToolTest, FailuresAndBadUsageExitNonZero) {
  qmxtest::TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* shows;
  } cases[] = {
      {{"encipher", dir / "missing.dat", dir / "out.dat"}, "Cannot open file "},
      {{"encipher", dir / "missing.dat"}, "stored"},
      {{"decipher"}, "stored"},
      {{"encipher", "a", "b", "c"}, "not expected"},
      {{"frobnicate"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = RunTool(c.args);
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
  }
  // The first case named this output, and its missing input must not leave even an empty file
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "out.dat"));

  const Outcome help = RunTool({"encipher", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("stored-copy key"), std::string::npos) << help.output;
}

// A file whose read fails (the tool's own memory at address 0 gives an I/O error) is an error,
// not an empty file: no checksum for it, its reason, and a non-zero exit; files before it are
// still done.
TEST(ToolTest, ChecksumOfAnUnreadableFileFails) {
  qmxtest::TempDir dir;
  WriteAll(dir / "digits.txt", {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  const Outcome r = RunTool({"checksum", dir / "digits.txt", "/proc/self/mem"});
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("1B948A57  " + dir / "digits.txt"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Cannot read file /proc/self/mem: Input/output error"), std::string::npos) << r.output;
  // Checksum lines put two blanks before the name, the error message only one, so this finds a
  // checksum line alone.
  EXPECT_EQ(r.output.find("  /proc/self/mem"), std::string::npos) << r.output;
}

}  // namespace
