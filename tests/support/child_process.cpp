/*
 * Starts a program as a child process whose stdout is a pipe, whose stdin is /dev/null, and whose
 * environment has the sanitizer and preload variables removed. ReadLine reads the pipe in chunks
 * into buffered_ and hands out one line at a time, and ReadAll gathers those lines until end of
 * file. Wait polls waitpid and keeps the exit status in status_. The destructor and Wait both rely
 * on status_ to tell whether the child has already been reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Matching is by prefix, so an entry is dropped only when it starts with one of these names
// followed by '='.
bool KeepInChildEnv(std::string_view entry) {
  for (std::string_view drop : {"LD_PRELOAD=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="}) {
    if (entry.substr(0, drop.size()) == drop) return false;
  }
  return true;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into args, which lives until the constructor returns; the child execs its own copy
  // before then.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (KeepInChildEnv(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps the pipe out of other programs started later; the dup2 copy used as the
  // child's stdout does not carry the flag, so it survives exec.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child is killed if the test process dies. The getppid check covers a parent that died
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copy of the write end, so reads see end of file once the child and its
  // descendants close theirs.
  close(out[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out[0]);
    return;
  }
  out_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  // Only a child that has not been reaped is signalled. Wait returns -1 both on time-out and on a
  // kill, so status_ tells the two apart.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(5)) == -1 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      // The wait is retried when a signal interrupts it, so the child is always reaped.
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Complete lines already buffered are still handed out after end of file.
    if (eof_ || out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    // No time left, a poll time-out or a poll error all end the wait with nullopt.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR is treated like end of file, which ends the loop once the
    // buffered lines run out.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  // The remaining time is clamped at zero, so a passed deadline makes ReadLine return at once.
  while (auto line = ReadLine(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()),
                                       std::chrono::milliseconds(0)))) {
    all += *line + "\n";
  }
  // Any text after the last line feed is appended as it is.
  if (!eof_) return std::nullopt;
  return all + buffered_;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &st, WNOHANG);
    if (done == pid_) {
      // A child ended by a signal is stored as -1, so later calls return the same value.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return *status_;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
