#pragma once
// Another process that holds the clean-up's lock file, as a second gateway
// on the same log directory would, until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testsupport {

class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test process has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
      for (int i = 0; i < 600; ++i) ::sleep(1);  // bounded: ten minutes at most
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = '0';
    ssize_t n;
    do {
      n = ::read(ready[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1 || ok != '1') {
      Kill();
      throw std::runtime_error("the holder could not take the lock");
    }
  }
  ~LockHolder() { Kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Ends the holder without any clean-up of its own, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
