#pragma once
// Runs the real orvatel binary from a private copy in a temporary directory, so
// that its ini file and logs/ folder sit beside it as they would in production.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class GatewayProcess {
 public:
  // ini: contents of orvatel.ini written beside the copy (the port is added
  // when the text has no [ws] port line of its own).
  explicit GatewayProcess(std::string ini = "", std::vector<std::string> args = {});
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts the process; with wait_listening, returns once the port accepts.
  void Start(bool wait_listening = true);
  // Sends sig and waits for the exit; the exit status, or 128+signal.
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int sig);
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  bool Running();

  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string WsUrl(const std::string& path = "/") const;
  const std::filesystem::path& dir() const { return dir_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Everything written to logs/*.log so far.
  std::string LogText() const;

 private:
  std::filesystem::path dir_;
  std::vector<std::string> args_;
  int port_ = 0;
  int pid_ = -1;
  std::optional<int> status_;
};

std::string ReadFile(const std::filesystem::path& p);
// Polls until pred is true or the limit passes; returns the last result.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace testsupport
