#include "app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvatel {
namespace {

using namespace std::chrono_literals;

// The runner may have started the tests with stop signals ignored (a
// background job of a script); these tests need their default actions.
[[maybe_unused]] const bool kDefaultActions = [] {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  return true;
}();

class StopSignalKinds : public testing::TestWithParam<int> {};

TEST_P(StopSignalKinds, BeforeTheWaitEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        StopSignals signals;
        ::raise(GetParam());
        std::this_thread::sleep_for(5s);  // the signal must end us before this
        std::_Exit(0);
      },
      testing::ExitedWithCode(2), "");
}

TEST_P(StopSignalKinds, WakesTheWaitAndLaterOnesAreIgnored) {
  StopSignals signals;
  // Sent from another thread, as Ctrl+C may land on any thread of the process.
  std::thread sender([sig = GetParam()] {
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), sig);
  });
  EXPECT_EQ(signals.Wait(), GetParam());
  sender.join();
  // While stopping: a second signal of any kind changes nothing.
  ::raise(SIGINT);
  ::raise(SIGQUIT);
  ::raise(SIGTERM);
}

TEST_P(StopSignalKinds, ASignalWhileDeferredIsKeptForTheWait) {
  StopSignals signals;
  signals.Defer();
  ::raise(GetParam());
  ::raise(SIGTERM);  // a second one is not queued behind the first
  EXPECT_EQ(signals.Wait(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalKinds, testing::Values(SIGINT, SIGQUIT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(StopSignals, HangupEndsTheProcessBySignal) {
  EXPECT_EXIT(
      {
        StopSignals signals;
        ::raise(SIGHUP);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGHUP), "");
}

// nohup, or a shell's background job: a signal ignored before exec stays
// ignored, whatever the stop signals' phase.
class IgnoredByTheParent : public testing::TestWithParam<int> {};

TEST_P(IgnoredByTheParent, StaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(GetParam(), SIG_IGN);
        StopSignals signals;
        ::raise(GetParam());
        signals.Defer();
        ::raise(GetParam());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredByTheParent,
                         testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(StopSignals, IgnoredHangupLeavesTheOthersHandled) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        StopSignals signals;
        ::raise(SIGINT);
        std::_Exit(0);
      },
      testing::ExitedWithCode(2), "");
}

TEST(StopSignals, BrokenPipeDoesNotEndTheProcess) {
  StopSignals signals;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  char byte = 'x';
  EXPECT_EQ(::write(fds[1], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

void Previous(int) {}

TEST(StopSignals, RestoresThePreviousHandlers) {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, Previous);
  {
    StopSignals signals;
    struct sigaction during {};
    ::sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, Previous);
  }
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, Previous) << sigabbrev_np(sig);
    ::signal(sig, SIG_DFL);
  }
}

TEST(StopSignals, UnblocksSignalsBlockedByWhoeverStartedUs) {
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        StopSignals signals;
        ::raise(SIGINT);
        std::_Exit(0);
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace orvatel
