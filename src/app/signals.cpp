#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvatel {
namespace {

enum Phase : int { kEndAtOnce, kDeferred, kWaiting, kStopping };

// A signal handler can reach nothing but globals; these are its only state.
std::atomic<int> g_phase{kEndAtOnce};
std::atomic<int> g_wake_fd{-1};
// The terminal to put back into g_tty_mode before ending at once; g_tty_mode
// is written only while g_tty_fd is -1.
std::atomic<int> g_tty_fd{-1};
termios g_tty_mode{};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopSignalNumbers[] = {SIGINT, SIGQUIT, SIGTERM};
constexpr int kHandled[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void OnStopSignal(int sig) {
  int saved_errno = errno;
  int phase = g_phase.load();
  while (true) {
    if (phase == kEndAtOnce) {
      // tcsetattr is async-signal-safe.
      if (int tty = g_tty_fd.load(); tty >= 0) ::tcsetattr(tty, TCSANOW, &g_tty_mode);
      ::_exit(kInterruptedStatus);
    }
    if (phase == kStopping) break;
    if (g_phase.compare_exchange_weak(phase, kStopping)) {
      unsigned char byte = static_cast<unsigned char>(sig);
      [[maybe_unused]] ssize_t n = ::write(g_wake_fd.load(), &byte, 1);
      break;
    }
  }
  errno = saved_errno;
}

// Installs the handler unless the signal is ignored: whoever ignored it before
// exec (nohup, a shell's background job) wants it ignored. Only a default
// action is taken over.
void Install(int sig, void (*handler)(int), struct sigaction* saved) {
  ::sigaction(sig, nullptr, saved);
  if (saved->sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignalNumbers) sigaddset(&sa.sa_mask, s);
  // Fails only for signal numbers that cannot be caught, and these can.
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  if (g_wake_fd.load() >= 0) throw std::logic_error("StopSignals already installed");
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  g_wake_fd.store(pipe_[1]);
  g_phase.store(kEndAtOnce);
  static_assert(std::size(kHandled) == std::tuple_size_v<decltype(saved_)>);
  for (size_t i = 0; i < std::size(kHandled); ++i) {
    int sig = kHandled[i];
    void (*handler)(int) = OnStopSignal;
    if (sig == SIGHUP) handler = SIG_DFL;
    if (sig == SIGPIPE) handler = SIG_IGN;  // a closed peer or pipe is an error result, not an end
    Install(sig, handler, &saved_[i]);
  }
  // A stop signal blocked by whoever started us would never arrive.
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignalNumbers) sigaddset(&set, s);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kHandled); ++i) ::sigaction(kHandled[i], &saved_[i], nullptr);
  g_wake_fd.store(-1);
  g_phase.store(kEndAtOnce);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignals::Defer() {
  int expected = kEndAtOnce;
  g_phase.compare_exchange_strong(expected, kDeferred);
}

RestoreTerminalOnStopSignal::RestoreTerminalOnStopSignal(int fd, const termios& mode) {
  if (g_tty_fd.load() >= 0) return;  // one terminal at a time
  g_tty_mode = mode;
  g_tty_fd.store(fd);
  active_ = true;
}

RestoreTerminalOnStopSignal::~RestoreTerminalOnStopSignal() {
  if (active_) g_tty_fd.store(-1);
}

int StopSignals::Wait() {
  int phase = g_phase.load();
  while ((phase == kEndAtOnce || phase == kDeferred) &&
         !g_phase.compare_exchange_weak(phase, kWaiting)) {
  }
  // poll, then read: a blocked read would keep a sanitizer's deferred
  // handler (and so the wake-up byte) from ever running.
  while (true) {
    pollfd p{pipe_[0], POLLIN, 0};
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error(std::string("stop signal pipe: ") + std::strerror(errno));
    unsigned char byte = 0;
    ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    throw std::runtime_error(std::string("stop signal pipe: ") + std::strerror(errno));
  }
}

}  // namespace orvatel
