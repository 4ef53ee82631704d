// The service run under a storm of stop signals sent from other threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/signals.h"
#include "child_process.h"

namespace orvatel {
namespace {

// The runner may have started the tests with stop signals ignored (a
// background job of a script); these tests need their default actions.
[[maybe_unused]] const bool kDefaultActions = [] {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  return true;
}();

// Starts sending stop signals from several threads as soon as Start begins.
class StormedProgram : public ServiceProgram {
 public:
  ~StormedProgram() {
    for (auto& t : storm_) t.join();
  }
  void Start() override {
    ++starts;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
      storm_.emplace_back([sig] {
        for (int i = 0; i < 50; ++i) ::kill(::getpid(), sig);
      });
    }
  }
  void Stop() override { ++stops; }
  void JoinStorm() {
    for (auto& t : storm_) t.join();
    storm_.clear();
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::vector<std::thread> storm_;
};

// What arrived on the socket: waits for up to `expected` datagrams, then takes
// whatever else is already there.
std::vector<std::string> Datagrams(int fd, size_t expected) {
  std::vector<std::string> out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, out.size() < expected ? 5000 : 0) == 1) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ServiceRun, StartsAndStopsOnceUnderASignalStorm) {
  apptest::TempDir dir;
  std::string path = (dir.path() / "notify").string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("SYSTEMD_EXEC_PID", std::to_string(::getpid()).c_str(), 1);

  StopSignals signals;
  StormedProgram program;
  Service service(program, {"gw", "gw", "gw"}, SystemdSettings{});
  EXPECT_EQ(service.Run(signals), std::nullopt);
  program.JoinStorm();  // every signal delivered, none ended the process

  EXPECT_EQ(program.starts.load(), 1);
  EXPECT_EQ(program.stops.load(), 1);
  EXPECT_EQ(Datagrams(fd, 2), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("SYSTEMD_EXEC_PID");
  ::close(fd);
}

}  // namespace
}  // namespace orvatel
