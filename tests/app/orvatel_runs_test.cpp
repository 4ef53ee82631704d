// The real binary's console and service runs: where each line goes, how the
// stop signals end a run, and the readiness handshake with systemd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/resource.h>

#include <sstream>


#include "app/banner.h"
#include "child_process.h"
#include "support/rtsp_fixture.h"

namespace apptest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char kStart[] = "********** START **********";
constexpr const char kStop[] = "********** STOP **********";

// The run has reached its wait for a stop signal; one sent earlier would end
// the process at once instead of stopping it.
void WaitForStopSignalWait(ChildProcess& child) {
  ASSERT_TRUE(Eventually([&] { return child.WaitsForStopSignal() || !child.Running(); }, 20s));
  ASSERT_TRUE(child.Running()) << child.Stderr();
}

class OrvatelRuns : public testing::Test {
 protected:
  OrvatelRuns() : port(testsupport::FreeTcpPort()) {
    install.WriteIni("[ws]\nport = " + std::to_string(port) + "\n");
  }

  void Start(const std::vector<std::string>& args = {},
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{install.exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child.Start(argv, out.path(), env);
  }

  fs::path logs() const { return install.dir() / "logs"; }
  // Every log file's text, in name order.
  std::string LogFileText() const {
    std::vector<fs::path> files;
    if (fs::exists(logs())) {
      for (const auto& e : fs::directory_iterator(logs())) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) text += ReadText(f);
    return text;
  }
  bool Logged(const std::string& text) const {
    for (const auto& t : LogTexts(LogFileText())) {
      if (t == text) return true;
    }
    return false;
  }
  // Serving, and waiting for its stop signal: a signal from now on stops the run.
  void WaitServing() {
    ASSERT_TRUE(Eventually([&] { return Logged("mp4 init") || !child.Running(); }, 20s))
        << child.Stderr();
    ASSERT_NO_FATAL_FAILURE(WaitForStopSignalWait(child));
  }

  int port;
  Install install;
  TempDir out;
  ChildProcess child;
};

class ConsoleStop : public OrvatelRuns, public testing::WithParamInterface<int> {};

TEST_P(ConsoleStop, EachLineAtItsDestination) {
  ASSERT_FALSE(fs::exists(logs()));
  Start({"run"});  // not a verb: runs like no argument at all
  WaitServing();
  child.Signal(GetParam());
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(exit->signal, 0);

  // Standard error: the build lines, START and the log directory.
  std::vector<std::string> err = LogTexts(child.Stderr());
  ASSERT_EQ(err.size(), 4u) << child.Stderr();
  EXPECT_THAT(err[0], StartsWith("git commit code:"));
  EXPECT_THAT(err[1], StartsWith("build date:"));
  EXPECT_EQ(err[2], kStart);
  EXPECT_EQ(err[3], "log files --> " + logs().string());

  // Standard output: the banner first and the STOP line last.
  std::string stdout_text = child.Stdout();
  EXPECT_THAT(stdout_text, StartsWith(std::string(orvatel::BannerText())));
  std::vector<std::string> out_texts = LogTexts(stdout_text);
  ASSERT_FALSE(out_texts.empty()) << stdout_text;
  EXPECT_EQ(out_texts.back(), kStop);

  // The log file: created by "ws server start -->", then "mp4 init"; never STOP.
  ASSERT_TRUE(fs::is_directory(logs()));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(name.size() == 20 && name.rfind("orvatel-", 0) == 0 &&
              AllDigits(name.substr(8, 8)) && name.substr(16) == ".log")
      << name;
  std::vector<std::string> logged = LogTexts(LogFileText());
  ASSERT_GE(logged.size(), 2u);
  // The address is the machine's last eligible IPv4 address, or empty.
  const std::string head = "ws server start --> ws://";
  const std::string tail = ":" + std::to_string(port);
  ASSERT_GE(logged[0].size(), head.size() + tail.size()) << logged[0];
  EXPECT_EQ(logged[0].substr(0, head.size()), head);
  EXPECT_EQ(logged[0].substr(logged[0].size() - tail.size()), tail);
  std::string address = logged[0].substr(head.size(), logged[0].size() - head.size() - tail.size());
  EXPECT_EQ(address.find_first_not_of("0123456789."), std::string::npos) << address;
  EXPECT_EQ(logged[1], "mp4 init");
  EXPECT_THAT(LogFileText(), Not(HasSubstr(kStop)));
  EXPECT_THAT(LogFileText(), Not(HasSubstr(kStart)));
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStop, testing::Values(SIGINT, SIGQUIT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(OrvatelRuns, HangupEndsTheRunWithoutStop) {
  Start();
  WaitServing();
  child.Signal(SIGHUP);
  std::optional<ExitInfo> exit = child.WaitExit(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGHUP);
  EXPECT_THAT(child.Stdout(), Not(HasSubstr(kStop)));
  EXPECT_THAT(LogFileText(), Not(HasSubstr(kStop)));
}

// The signals /proc says the process ignores.
bool Ignores(int pid, int sig) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

// `nohup orvatel &`, or a background job of a script: what the parent ignored
// stays ignored, and the run goes on.
class InheritedIgnored : public OrvatelRuns, public testing::WithParamInterface<int> {};

TEST_P(InheritedIgnored, SignalStaysIgnored) {
  child.IgnoreSignals({GetParam()});
  Start();
  WaitServing();
  EXPECT_TRUE(Ignores(child.pid(), GetParam()));
  child.Signal(GetParam());
  EXPECT_FALSE(child.WaitExit(500ms).has_value()) << "ended by an ignored signal";
  child.Signal(SIGTERM);
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, 0);
  EXPECT_EQ(exit->status, 0);
  std::vector<std::string> out_texts = LogTexts(child.Stdout());
  EXPECT_EQ(std::count(out_texts.begin(), out_texts.end(), kStop), 1) << child.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Signals, InheritedIgnored, testing::Values(SIGHUP, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(OrvatelRuns, RaisesItsSoftLimitOfOpenFilesToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard limit " << own.rlim_max;
  child.LimitOpenFiles(256);
  Start();
  WaitServing();
  std::istringstream in(ReadText("/proc/" + std::to_string(child.pid()) + "/limits"));
  std::string soft, hard;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      fields >> soft >> hard;
    }
  }
  EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
}

TEST_F(OrvatelRuns, APortThatIsNotANumberKeepsTheProcessRunning) {
  install.WriteIni("[ws]\nport = http\xe2\x80\x94x\n");
  Start();
  ASSERT_TRUE(Eventually([&] { return Logged("ws server end") || !child.Running(); }, 20s))
      << child.Stderr() << LogFileText();
  std::vector<std::string> logged = LogTexts(LogFileText());
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& t) {
    return t.rfind("start ws server error ", 0) == 0;
  })) << LogFileText();
  EXPECT_TRUE(Logged("mp4 init"));
  ASSERT_NO_FATAL_FAILURE(WaitForStopSignalWait(child));
  EXPECT_FALSE(child.WaitExit(300ms).has_value());
  child.Signal(SIGINT);
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
}

TEST_F(OrvatelRuns, ASecondSignalWhileStoppingIsIgnored) {
  Start();
  WaitServing();
  child.Signal(SIGINT);
  child.Signal(SIGTERM);  // a different signal, so the two cannot merge
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
  std::vector<std::string> out_texts = LogTexts(child.Stdout());
  EXPECT_EQ(std::count(out_texts.begin(), out_texts.end(), kStop), 1) << child.Stdout();
}

TEST(OrvatelRunWithoutLogFiles, ProcessLogFallsBackToStandardOutput) {
  // A '%' verb the file name pattern cannot take: the log writer cannot be made.
  Install install("Orvatel%Q");
  WriteText(install.dir() / "orvatel%q.ini",
            "[ws]\nport = " + std::to_string(testsupport::FreeTcpPort()) + "\n");
  TempDir out;
  ChildProcess child;
  child.Start({install.exe().string()}, out.path());
  ASSERT_TRUE(Eventually(
      [&] {
        auto texts = LogTexts(child.Stdout());
        return std::find(texts.begin(), texts.end(), "mp4 init") != texts.end() || !child.Running();
      },
      20s))
      << child.Stderr();
  ASSERT_NO_FATAL_FAILURE(WaitForStopSignalWait(child));
  child.Signal(SIGINT);
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);

  std::vector<std::string> err = LogTexts(child.Stderr());
  ASSERT_EQ(err.size(), 6u) << child.Stderr();
  EXPECT_EQ(err[2], kStart);
  EXPECT_EQ(err[3], "log files --> " + (install.dir() / "logs").string());
  EXPECT_THAT(err[4], HasSubstr("rotating log writer"));
  EXPECT_EQ(err[5], "use stdout");
  std::vector<std::string> outs = LogTexts(child.Stdout());
  ASSERT_GE(outs.size(), 3u) << child.Stdout();
  EXPECT_THAT(outs[0], StartsWith("ws server start --> ws://"));
  EXPECT_EQ(outs[1], "mp4 init");
  EXPECT_EQ(outs.back(), kStop);
}

// The test plays systemd: it owns the notify socket the service reports to.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path.string());
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or nothing within the limit.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(OrvatelRuns, ServiceRunReportsReadyAndStopsOnTerm) {
  NotifySocket notify(out.path() / "notify");
  Start({}, {{"NOTIFY_SOCKET", (out.path() / "notify").string()}, {"INVOCATION_ID", "0123"}});
  std::optional<std::string> ready = notify.Next(20s);
  ASSERT_TRUE(ready.has_value()) << child.Stderr();
  EXPECT_EQ(*ready, "READY=1");
  // Ready only once the server is up.
  EXPECT_TRUE(Logged("mp4 init")) << LogFileText();
  child.Signal(SIGTERM);
  std::optional<std::string> stopping = notify.Next(10s);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(*stopping, "STOPPING=1");
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
  std::vector<std::string> out_texts = LogTexts(child.Stdout());
  ASSERT_FALSE(out_texts.empty());
  EXPECT_EQ(out_texts.back(), kStop);
  EXPECT_THAT(child.Stdout(), StartsWith(std::string(orvatel::BannerText())));
}

// systemd names the process it started in SYSTEMD_EXEC_PID; the shell's $$
// is the process id that exec keeps.
TEST_F(OrvatelRuns, ServiceRunNamedByItsExecPid) {
  NotifySocket notify(out.path() / "notify");
  child.Start({"/bin/sh", "-c", "SYSTEMD_EXEC_PID=$$; export SYSTEMD_EXEC_PID; exec \"$0\"",
               install.exe().string()},
              out.path(), {{"NOTIFY_SOCKET", (out.path() / "notify").string()}});
  std::optional<std::string> ready = notify.Next(20s);
  ASSERT_TRUE(ready.has_value()) << child.Stderr();
  EXPECT_EQ(*ready, "READY=1");
  child.Signal(SIGTERM);
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
}

// A terminal inside a user unit, or a CI runner service: the shell passes
// systemd's variables on, SYSTEMD_EXEC_PID naming the shell.
TEST_F(OrvatelRuns, ConsoleRunUnderAnotherUnitsVariables) {
  NotifySocket notify(out.path() / "notify");
  Start({}, {{"NOTIFY_SOCKET", (out.path() / "notify").string()},
             {"INVOCATION_ID", "0123"},
             {"SYSTEMD_EXEC_PID", std::to_string(::getpid())}});
  WaitServing();
  child.Signal(SIGINT);
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
  std::vector<std::string> out_texts = LogTexts(child.Stdout());
  ASSERT_FALSE(out_texts.empty());
  EXPECT_EQ(out_texts.back(), kStop);
  // Whatever it sent is queued by now: a console run tells systemd nothing.
  std::optional<std::string> sent = notify.Next(0ms);
  EXPECT_FALSE(sent.has_value()) << sent.value_or("");
}

TEST_F(OrvatelRuns, ServiceRunWhoseManagerIsGoneFailsAndEndsWith0) {
  // systemd's socket went away: readiness cannot be reported.
  Start({}, {{"NOTIFY_SOCKET", (out.path() / "nobody-listens").string()}});
  std::optional<ExitInfo> exit = child.WaitExit(20s);
  ASSERT_TRUE(exit.has_value()) << child.Stderr();
  EXPECT_EQ(exit->status, 0);
  std::vector<std::string> logged = LogTexts(LogFileText());
  ASSERT_GE(logged.size(), 2u);
  EXPECT_THAT(logged[logged.size() - 2], HasSubstr("cannot report readiness to systemd"));
  EXPECT_EQ(logged.back(), "Press any to exit");
}

}  // namespace
}  // namespace apptest
