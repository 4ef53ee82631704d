#pragma once
// Runs the real orvatel binary from a copy in a temporary directory (so an ini
// file and logs/ can sit beside it), in a session of its own without a
// terminal unless a pseudo-terminal is asked for.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadText(const fs::path& p);
void WriteText(const fs::path& p, const std::string& text);

// How a child ended: its exit status, or the signal that killed it.
struct ExitInfo {
  int status = -1;
  int signal = 0;
};

// A pseudo-terminal whose slave becomes the child's controlling terminal.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  const std::string& slave_path() const { return slave_path_; }
  int slave_fd() const { return slave_fd_; }  // kept open to read the slave's mode
  void Type(const std::string& keys);

 private:
  int master_ = -1;
  int slave_fd_ = -1;
  std::string slave_path_;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program; output goes to files in `out_dir`. Variables in
  // `env` replace or add to the test's environment, except that NOTIFY_SOCKET,
  // INVOCATION_ID and SYSTEMD_EXEC_PID are dropped unless `env` sets them.
  void Start(const std::vector<std::string>& argv, const fs::path& out_dir,
             const std::map<std::string, std::string>& env = {},
             const PseudoTerminal* tty = nullptr);
  // For the next Start: these signals start out ignored (every other one
  // starts with its default action), as nohup or a shell's background job
  // leave them.
  void IgnoreSignals(std::vector<int> signals) { ignored_ = std::move(signals); }
  // For the next Start: the soft limit of open files (the hard one stays).
  void LimitOpenFiles(unsigned long soft) { open_files_ = soft; }
  void Signal(int sig);
  // The child's main thread is blocked in a poll of one descriptor without a
  // time limit: a run that waits for its stop signal. Before that, a console
  // run's stop signal ends the process at once.
  bool WaitsForStopSignal() const;
  std::optional<ExitInfo> WaitExit(std::chrono::milliseconds limit);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::vector<int> ignored_;
  std::optional<unsigned long> open_files_;
  std::optional<ExitInfo> exit_;
  fs::path out_dir_;
};

// A copy of the binary with its own directory.
class Install {
 public:
  explicit Install(std::string name = "orvatel");
  const fs::path& dir() const { return dir_.path(); }
  fs::path exe() const { return dir_.path() / name_; }
  // Writes orvatel.ini beside the copy (for a copy named orvatel).
  void WriteIni(const std::string& text) const;

 private:
  TempDir dir_;
  std::string name_;
};

// The texts of the log lines in `output` that carry `prefix`, without the
// prefix, date, time and source position; other lines are left out.
std::vector<std::string> LogTexts(const std::string& output,
                                  const std::string& prefix = "[Orvatel] ");

bool AllDigits(std::string_view s);

// Polls pred every 10 ms until it holds or the limit passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace apptest
