// The helpers that tests of the real programs rely on to notice failures.

#include <gtest/gtest.h>

#include "support/daemons.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::Process;

// A daemon that ends at start-up must show as not running without anyone
// waiting for it first, or start-up checks wait in vain.
TEST(ProcessTest, RunningNoticesAnEndedProcessAndKeepsItsStatus) {
  test_support::Temp_dir dir;
  Process quick("/bin/sh", {"-c", "exit 3"}, dir.file("log"));
  EXPECT_TRUE(test_support::eventually([&] { return !quick.running(); }));
  EXPECT_EQ(quick.wait_exit(), 3);

  Process slow("/bin/sleep", {"60"}, dir.file("log"));
  EXPECT_TRUE(slow.running());
  slow.stop();
  EXPECT_FALSE(slow.running());
  EXPECT_EQ(slow.wait_exit(), -1);
}

}  // namespace
