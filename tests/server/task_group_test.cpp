// A task whose thread cannot start: Spawn throws, and the group neither
// counts it as running nor keeps anything of it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

#include "server/task_group.h"

namespace {

using namespace std::chrono_literals;

// Exit statuses of the child: which check failed.
enum Check : int {
  kHeld = 0,
  kNoUser = 2,
  kSpawnDidNotThrow,
  kCountedAsRunning,
  kNotIdle,
  kLaterTaskDidNotRun,
  kLaterTaskStillCounted,
};

int RunWithoutThreads() {
  // Root is exempt from the process limit.
  if (getuid() == 0 && setuid(65534) != 0) return kNoUser;
  rlimit old{};
  getrlimit(RLIMIT_NPROC, &old);
  rlimit none = old;
  none.rlim_cur = 0;

  orvatel::TaskGroup group;
  setrlimit(RLIMIT_NPROC, &none);
  bool threw = false;
  try {
    group.Spawn([] {});
  } catch (const std::system_error&) {
    threw = true;
  }
  setrlimit(RLIMIT_NPROC, &old);
  if (!threw) return kSpawnDidNotThrow;
  if (group.Running() != 0) return kCountedAsRunning;
  if (!group.WaitIdle(0ms)) return kNotIdle;

  std::atomic<bool> ran{false};
  group.Spawn([&] { ran = true; });
  if (!group.WaitIdle(20s) || !ran) return kLaterTaskDidNotRun;
  if (group.Running() != 0) return kLaterTaskStillCounted;
  return kHeld;
}

TEST(TaskGroup, ThreadThatCannotStartLeavesNothingBehind) {
  // In a child of its own: the limit and the user change stay there.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunWithoutThreads());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << status;
  EXPECT_EQ(WEXITSTATUS(status), kHeld) << "failed check " << WEXITSTATUS(status);
}

}  // namespace
