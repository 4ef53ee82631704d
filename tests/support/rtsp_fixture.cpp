#include "support/rtsp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first start on a fresh machine also builds GStreamer's plugin registry.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 5s;
constexpr int kStartAttempts = 3;
constexpr int kExitCannotListen = 3;  // the server's status for a taken port

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::runtime_error SysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::pair<Fd, Fd> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SysError("pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// SIGTERM, a bounded wait, then SIGKILL; gives the waitpid status.
int TerminateAndReap(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct Child {
  pid_t pid = -1;
  Fd out;       // the server's standard output
  Fd lifeline;  // the server's standard input; closing it ends the server
};

// The environment minus what would load sanitizer runtimes into a plain binary.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LD_PRELOAD=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Child Spawn(int port, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{ORVATEL_RTSP_SERVER_BIN, std::to_string(port), "--exit-with-stdin"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> env = ChildEnvironment();
  // Everything the child touches is built before fork: it may only make
  // async-signal-safe calls until exec.
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  auto [out_read, out_write] = Pipe();
  auto [in_read, in_write] = Pipe();
  const pid_t parent = ::getpid();
  // The death signal follows the thread that forks, so only the main thread,
  // which lives as long as the process, may ask for it.
  const bool from_main_thread = ::gettid() == parent;

  pid_t pid = ::fork();
  if (pid < 0) throw SysError("fork");
  if (pid == 0) {
    if (from_main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (::dup2(in_read.get(), STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    // Keep the test's own sockets and files out of the server.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return Child{pid, std::move(out_read), std::move(in_write)};
}

struct StartResult {
  std::optional<int> port;      // set once the server said READY
  std::optional<int> status;    // set when it ended instead
  std::string output;           // what it printed before either
};

StartResult WaitReady(Child& child) {
  StartResult result;
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    if (auto nl = result.output.find('\n'); nl != std::string::npos) {
      int port = 0;
      if (std::sscanf(result.output.c_str(), "READY %d", &port) == 1 && port > 0) {
        result.port = port;
        return result;
      }
      result.output.erase(0, nl + 1);  // unrelated line
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return result;
    pollfd p{child.out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return result;
    char buf[256];
    ssize_t n = ::read(child.out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // it closed its output: it has ended or is ending
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      child.pid = -1;
      result.status = status;
      return result;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
}

bool Accepts(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

RtspServer& RtspServer::Shared() {
  static RtspServer server;
  return server;
}

RtspServer::RtspServer() : RtspServer(std::vector<std::string>{}) {}

RtspServer::RtspServer(std::vector<std::string> extra_args) {
  std::string failure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    Child child = Spawn(FreeTcpPort(), extra_args);
    StartResult started = WaitReady(child);
    if (started.port && Accepts(*started.port)) {
      port_ = *started.port;
      pid_ = child.pid;
      lifeline_fd_ = child.lifeline.Release();
      return;
    }
    if (child.pid > 0) TerminateAndReap(child.pid);
    if (started.status) {
      failure = DescribeStatus(*started.status);
      // Another process took the port between the probe and the bind.
      if (WIFEXITED(*started.status) && WEXITSTATUS(*started.status) == kExitCannotListen) continue;
      break;
    }
    failure = started.port ? "said READY but refused a connection" : "did not say READY in time";
  }
  throw std::runtime_error(std::string("rtsp_test_server did not start: ") + failure);
}

RtspServer::~RtspServer() { Stop(); }

int RtspServer::Stop() {
  if (pid_ > 0) {
    exit_status_ = TerminateAndReap(pid_);
    pid_ = -1;
  }
  if (lifeline_fd_ >= 0) {
    ::close(lifeline_fd_);
    lifeline_fd_ = -1;
  }
  return exit_status_;
}

std::string RtspServer::Url(std::string_view mount) const {
  while (mount.starts_with('/')) mount.remove_prefix(1);
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + std::string(mount);
}

int FreeTcpPort() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) throw SysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw SysError("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw SysError("getsockname");
  }
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
