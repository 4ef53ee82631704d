#include "app/pause_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "config_log/log.h"
#include "app/signals.h"

namespace orvatel {
namespace {

class TerminalFd {
 public:
  TerminalFd() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
      owned_ = true;
    } else if (::isatty(STDIN_FILENO)) {
      fd_ = STDIN_FILENO;
    }
  }
  ~TerminalFd() {
    if (owned_) ::close(fd_);
  }
  TerminalFd(const TerminalFd&) = delete;
  TerminalFd& operator=(const TerminalFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// Raw mode for the lifetime of the object; the saved mode comes back on every
// path, a stop signal that ends the process included.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    on_signal_.emplace(fd_, saved_);
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }
  const termios& saved() const { return saved_; }

 private:
  int fd_;
  termios saved_{};
  std::optional<RestoreTerminalOnStopSignal> on_signal_;  // released after the mode is back
  bool active_ = false;
};

}  // namespace

void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

bool WaitForKey() {
  TerminalFd tty;
  if (tty.get() < 0) return false;
  RawMode raw(tty.get());
  if (!raw.active()) return false;
  // poll first: a read blocked in the kernel would also hold off the stop
  // signals' handler under a sanitizer that runs handlers at safe points only.
  unsigned char key = 0;
  while (true) {
    pollfd p{tty.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    ssize_t n = ::read(tty.get(), &key, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  const cc_t* cc = raw.saved().c_cc;
  return (cc[VINTR] != _POSIX_VDISABLE && key == cc[VINTR]) ||
         (cc[VQUIT] != _POSIX_VDISABLE && key == cc[VQUIT]);
}

void PauseAndExit() {
  PROC_LOG("Press any to exit");
  EndProcess(WaitForKey() ? kInterruptedStatus : 0);
}

}  // namespace orvatel
