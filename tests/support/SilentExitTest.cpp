// A test program that dies in the middle of its run with exit code 0 and without GoogleTest's
// summary, as a Windows test does when Wine loses its server. Its CTest entry is marked to fail:
// it passes only while the rule that a Windows entry needs the summary keeps such a run red.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(SilentExit, EndsTheProcessBeforeTheSummary) {
  std::fflush(stdout);
  std::_Exit(0);
}
