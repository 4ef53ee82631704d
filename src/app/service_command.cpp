/*
 * Runs a program to its end through posix_spawnp, keeps what it printed, and turns a failed run
 * into one line of text. RunCommand opens two close-on-exec pipes and spawns the child with
 * standard input on /dev/null and the pipes on its standard output and error. It then closes its
 * own write ends and drains both read ends with poll until each one ends. Only after that does it
 * reap the child. Pipe, SpawnActions and SpawnAttr tie descriptors and spawn objects to scope, so
 * every early return releases them.
 */
#include "app/service_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "config_log/unique_fd.h"

extern char** environ;

namespace orvatel {
namespace {

// Both ends close on exec: the child keeps only the copies that dup2 places on descriptors 1 and
// 2, which do not carry the flag.
struct Pipe {
  UniqueFd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
    return true;
  }
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&a_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&a_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

CommandResult NotStarted(int error) {
  CommandResult r;
  r.err = std::strerror(error);
  return r;
}

// Puts a multi-line message on one line: "\nFailed to start x.\n" becomes "Failed to start x.".
std::string Trimmed(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
  // An empty argv names no program to look up, so it is reported as not started with the text for
  // EINVAL.
  if (argv.empty()) return NotStarted(EINVAL);
  Pipe out, err;
  if (!out.Open() || !err.Open()) return NotStarted(errno);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  // The child starts with the signal set-up of a fresh process, not ours.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) return NotStarted(rc);
  // The parent must drop its write ends, or the pipes stay open for writing and the reads below
  // never see end of file.
  out.write.Reset();
  err.write.Reset();

  CommandResult result;
  result.started = true;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Both streams are read as data arrives, so a child that fills one pipe never blocks while the
  // other is being read. The loop ends once each stream has hit end of file or a read error.
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  int status = 0;
  // If waitpid fails for a reason other than EINTR, the result stays started with exit_status -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::string FailureReason(const std::vector<std::string>& argv, const CommandResult& result) {
  std::string program = argv.empty() ? std::string() : argv[0];
  if (!result.started) return fmt::format("cannot run {}: {}", program, Trimmed(result.err));
  // Any non-blank standard error is the whole reason, without the program's name or how it ended.
  if (std::string said = Trimmed(result.err); !said.empty()) return said;
  if (result.term_signal != 0) {
    return fmt::format("{} killed by signal {}", program, result.term_signal);
  }
  return fmt::format("{} exited with status {}", program, result.exit_status);
}

}  // namespace orvatel
