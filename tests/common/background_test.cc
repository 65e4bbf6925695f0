// Work in the background lowers only its own thread: the web server's
// threads, and the program as a whole, keep their priority.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "orvanta/common/background.h"

namespace orvanta {
namespace {

int NiceOfThisThread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

TEST(BackgroundTest, OnlyTheCallingThreadGivesWay) {
  const int before = NiceOfThisThread();
  int inside = before;
  std::thread worker([&] {
    YieldToForeground();
    inside = NiceOfThisThread();
  });
  worker.join();
  EXPECT_GT(inside, before);
  EXPECT_EQ(NiceOfThisThread(), before);
  std::thread other([&] { EXPECT_EQ(NiceOfThisThread(), before); });
  other.join();
}

}  // namespace
}  // namespace orvanta
