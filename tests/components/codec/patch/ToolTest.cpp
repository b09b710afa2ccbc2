// qmxtool checksum / apply, run as a real process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "PatchWriter.h"

namespace fs = std::filesystem;
using namespace patchwriter;

namespace {

// Binary mode keeps each byte as stored, so a CR LF or a zero byte in a rebuilt file counts in the
// comparison. A file that cannot be opened reads as an empty string, not as an error.
std::string Read(const fs::path& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Console output is text: CR LF line ends on Windows read as LF.
std::string ReadText(const fs::path& name) {
  std::ifstream f(name);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces what the file held. The stream closes on return, so the bytes are on hand for the
// process started next.
void Write(const fs::path& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f << bytes;
}

// Gives each test a folder of its own under a random name, so that runs side by side do not share
// files, and removes it afterwards.
class Tool : public ::testing::Test {
 protected:
  Tool() : dir_(fs::temp_directory_path() / ("qmxtool_patch_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~Tool() override {
    // With the error code, remove_all reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path File(const std::string& name) const { return dir_ / name; }

  // Runs qmxtool with the arguments (file names inside the test folder); stdout and stderr go to
  // files, so stderr is not a terminal. Returns the exit code.
  int RunTool(const std::string& args) {
    // Each run overwrites out.txt and err.txt, so a test has to read them before it starts the
    // next run.
    std::string command = "\"" + fs::path(QMX_TOOL).make_preferred().string() + "\" " + args + " > \"" +
                          File("out.txt").string() + "\" 2> \"" + File("err.txt").string() + "\"";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd /c drops the outer quotes
#endif
    const int rc = std::system(command.c_str());
#ifdef _WIN32
    return rc;
#else
    // std::system gives a wait status here, from which the exit code must be extracted; -1 stands
    // for a command that did not exit normally and so never passes for success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
  }
  std::string Quoted(const std::string& name) const { return "\"" + File(name).string() + "\""; }

  fs::path dir_;
};

}  // namespace

TEST_F(Tool, ChecksumPrintsEightHexDigits) {
  Write(File("digits.txt"), "123456789");
  Write(File("empty.txt"), "");
  ASSERT_EQ(RunTool("checksum " + Quoted("digits.txt") + " " + Quoted("empty.txt")), 0) << ReadText(File("err.txt"));
  EXPECT_EQ(ReadText(File("out.txt")),
            "1B948A57  " + File("digits.txt").string() + "\n00000000  " + File("empty.txt").string() + "\n");
  EXPECT_NE(RunTool("checksum " + Quoted("missing.txt")), 0);
  EXPECT_NE(ReadText(File("err.txt")).find("Cannot open file"), std::string::npos);
}

TEST_F(Tool, ApplyRebuildsAndWritesNoProgressIntoAFile) {
  std::mt19937 rng(5);
  // Old bytes stay in 0..15, so the letters put in below occur nowhere in them and have to travel
  // as literals.
  std::string old(3 << 20, '\0');
  for (auto& c : old) c = static_cast<char>(rng() % 16);
  std::string neu = old;
  neu.replace(1000, 50, std::string(50, 'x'));
  neu.insert(2 << 20, "inserted");
  Write(File("old.dat"), old);
  // The new file is 3 MiB + 8 bytes, which makes four blocks. The third starts with the inserted
  // text and copies the rest from its old chunk; the last 8 bytes find the old file used up and
  // become a raw block.
  Write(File("p.pat"), MakePatch(old, neu, 1 << 20));
  ASSERT_EQ(RunTool("apply " + Quoted("old.dat") + " " + Quoted("p.pat") + " " + Quoted("new.dat")), 0)
      << ReadText(File("err.txt"));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
  EXPECT_TRUE(Read(File("new.dat")) == neu);
  // Standard error is a file here, not a terminal: no progress at all.
  EXPECT_EQ(ReadText(File("err.txt")), "");
}

TEST_F(Tool, ApplyFailuresExitNonZeroWithTheMessage) {
  Write(File("old.dat"), "ABCDEFGX");
  // The raw block consumes no old bytes, so the diff block starts at offset 0 of old.dat. Its
  // checksums are those of a chunk ending in H, while the file ends in X.
  Write(File("p.pat"), RawBlock(0, "kept") + DiffBlock("ABCDEFGH", "", {{8, 1, 1}}, "ABCDEFGH") + EndBlock());
  // A failure after the first block leaves no new file, and an existing one as it was.
  EXPECT_NE(RunTool("apply " + Quoted("old.dat") + " " + Quoted("p.pat") + " " + Quoted("new.dat")), 0);
  EXPECT_NE(ReadText(File("err.txt")).find("A CRC error was detected"), std::string::npos) << ReadText(File("err.txt"));
  EXPECT_FALSE(fs::exists(File("new.dat")));
  Write(File("new.dat"), "previous");
  EXPECT_NE(RunTool("apply " + Quoted("old.dat") + " " + Quoted("p.pat") + " " + Quoted("new.dat")), 0);
  EXPECT_EQ(Read(File("new.dat")), "previous");
  // Refuses to write over an input, however it is spelt.
  const std::string sameOld = "\"" + (File("sub") / ".." / "old.dat").string() + "\"";
  // The folder must exist for a path through "sub/.." to resolve on every system.
  fs::create_directories(File("sub"));
  for (const std::string& target : {Quoted("old.dat"), Quoted("p.pat"), sameOld}) {
    EXPECT_NE(RunTool("apply " + Quoted("old.dat") + " " + Quoted("p.pat") + " " + target), 0) << target;
    // This patch fails on its checksum anyway, so only the message shows that the target was
    // refused.
    EXPECT_NE(ReadText(File("err.txt")).find("is the input file"), std::string::npos) << ReadText(File("err.txt"));
  }
  EXPECT_EQ(Read(File("old.dat")), "ABCDEFGX");
}

TEST_F(Tool, DiffThenApplyRebuildsTheNewFile) {
  std::mt19937 rng(9);
  std::string old(5 << 20, '\0');
  for (auto& c : old) c = static_cast<char>(rng());
  std::string neu = old;
  neu.insert(1 << 20, "inserted text");
  neu.erase(3 << 20, 5000);
  neu.replace(4 << 20, 8, "REPLACED");
  Write(File("old.dat"), old);
  Write(File("new version.dat"), neu);
  ASSERT_EQ(RunTool("diff " + Quoted("old.dat") + " " + Quoted("new version.dat") + " " + Quoted("up.pat")), 0)
      << ReadText(File("err.txt"));
  EXPECT_EQ(ReadText(File("err.txt")), "");  // no progress into a file
  // Random bytes hardly compress, so a patch this small means that the copies were found in spite
  // of the shifts: 13 bytes forward after the insertion, then 4987 back after the erasure.
  EXPECT_LT(fs::file_size(File("up.pat")), 2000u);
  ASSERT_EQ(RunTool("apply " + Quoted("old.dat") + " " + Quoted("up.pat") + " " + Quoted("rebuilt.dat")), 0)
      << ReadText(File("err.txt"));
  EXPECT_TRUE(Read(File("rebuilt.dat")) == neu);
}

TEST_F(Tool, DiffFailuresExitNonZeroWithTheMessage) {
  Write(File("old.dat"), "old bytes");
  Write(File("new.dat"), "new bytes");
  struct Failure {
    std::string Args, Message;
  };
  const Failure failures[] = {
      {Quoted("missing.dat") + " " + Quoted("new.dat") + " " + Quoted("p.pat"), "Cannot open file"},
      {Quoted("old.dat") + " " + Quoted("missing.dat") + " " + Quoted("p.pat"), "Cannot open file"},
      {Quoted("old.dat") + " " + Quoted("new.dat") + " " + Quoted("no folder/p.pat"), "Cannot create file"},
      {Quoted("old.dat") + " " + Quoted("new.dat") + " " + Quoted("old.dat"), "is the input file"},
      {Quoted("old.dat") + " " + Quoted("new.dat") + " \"" + (File("sub") / ".." / "new.dat").string() + "\"",
       "is the input file"},
  };
  fs::create_directories(File("sub"));
  for (const Failure& f : failures) {
    EXPECT_NE(RunTool("diff " + f.Args), 0) << f.Args;
    EXPECT_NE(ReadText(File("err.txt")).find(f.Message), std::string::npos) << ReadText(File("err.txt"));
  }
  // The first two cases name p.pat as their output, and a failed open of either input must not
  // leave it behind.
  EXPECT_FALSE(fs::exists(File("p.pat")));
  EXPECT_EQ(Read(File("old.dat")), "old bytes");
  EXPECT_EQ(Read(File("new.dat")), "new bytes");
}
