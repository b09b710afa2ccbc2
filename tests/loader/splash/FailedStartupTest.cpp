// A start-up that fails gives back everything it took, the one-loader lock included: no stored
// copies lie next to the test program, so the start-up fails at its first step, and a next
// start-up from the same folder fails there again instead of finding the lock still held.
#include <gtest/gtest.h>

#include <string>

#include "MainForm.h"
#include "ProcessResources.h"

using namespace qmx;

namespace {

std::string FailedStartupMessage() {
  try {
    RunStartupSequence();
  } catch (const Exception& e) {
    return e.Message();
  }
  ADD_FAILURE() << "the start-up did not fail";
  return {};
}

TEST(FailedStartup, LeavesNothingBehind) {
  // The first failure loads what the process keeps for good.
  const std::string first = FailedStartupMessage();
  EXPECT_EQ(first.rfind("Cannot open file ", 0), 0u) << first;
  const qmxtest::ProcessResources before = qmxtest::ProcessResources::Now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FailedStartupMessage(), first);
  EXPECT_EQ(qmxtest::ProcessResources::Now(), before);
}

}  // namespace
