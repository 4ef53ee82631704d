/*
 * Runs the gateway binary from a copy in a fresh temporary directory, with its ini file beside it
 * and its stdout and stderr going to files there. Start forks and execs the copy. Running reaps
 * the child without blocking and caches its status in status_, which Stop, WaitExit and the
 * destructor all rely on. The destructor kills a child that is still running and removes the
 * directory.
 */
#include "support/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/rtsp_fixture.h"

namespace fs = std::filesystem;

namespace testsupport {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The connect succeeds only once something is listening on that loopback port.
bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

GatewayProcess::GatewayProcess(std::string ini, std::vector<std::string> args) : args_(std::move(args)) {
  char tmpl[] = "/tmp/orvatel-gw-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::copy_file(ORVATEL_BIN, dir_ / "orvatel");
  port_ = FreeTcpPort();
  std::string lower = ini;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // The search is case-insensitive and covers the whole text, so "Port" anywhere, even outside
  // [ws], stops the generated port line from being added.
  if (lower.find("port") == std::string::npos) {
    ini = "[ws]\nport = " + std::to_string(port_) + "\n" + ini;
  }
  std::ofstream(dir_ / "orvatel.ini") << ini;
}

GatewayProcess::~GatewayProcess() {
  if (Running()) Stop(SIGKILL, std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void GatewayProcess::Start(bool wait_listening) {
  // The output files are opened before fork so that the child inherits them as its stdout and
  // stderr.
  int out = ::open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s{(dir_ / "orvatel").string()};
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setsid();  // no controlling terminal: a pause must never wait for a key
    int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A console run, not a service run.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    // A child inherits its parent's blocked signals through fork and exec, so the mask is cleared;
    // otherwise a signal sent by Stop could stay pending.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  // Clearing the old status lets a restarted process count as running again.
  status_.reset();
  if (wait_listening) {
    // Waiting also stops early if the process exits, and that case throws along with whatever the
    // process wrote to stderr.
    bool up = Eventually([&] { return PortAccepts(port_) || !Running(); }, std::chrono::seconds(20));
    if (!up || !Running()) throw std::runtime_error("gateway did not start listening: " + Stderr());
  }
}

void GatewayProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool GatewayProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A process ended by a signal is recorded as 128 plus the signal number; SIGINT (2), for
    // example, gives 130.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // A waitpid failure returns false without recording any status.
  return r == 0;
}

std::optional<int> GatewayProcess::WaitExit(std::chrono::milliseconds limit) {
  Eventually([&] { return !Running(); }, limit);
  return status_;
}

int GatewayProcess::Stop(int sig, std::chrono::milliseconds limit) {
  // An already finished process returns its cached status, or -1 when none was recorded.
  if (!Running()) return status_.value_or(-1);
  Signal(sig);
  if (auto s = WaitExit(limit)) return *s;
  // If the process has not exited within the limit, it is killed and given 5 s more.
  Signal(SIGKILL);
  return WaitExit(std::chrono::seconds(5)).value_or(-1);
}

std::string GatewayProcess::WsUrl(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::string GatewayProcess::Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
std::string GatewayProcess::Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

std::string GatewayProcess::LogText() const {
  std::string all;
  std::error_code ec;
  std::vector<fs::path> files;
  // With the error code set, a missing logs folder yields an empty string rather than an
  // exception.
  for (auto& e : fs::directory_iterator(dir_ / "logs", ec)) {
    if (e.path().extension() == ".log") files.push_back(e.path());
  }
  // Sorting by path joins the log files in name order.
  std::sort(files.begin(), files.end());
  for (auto& f : files) all += ReadFile(f);
  return all;
}

}  // namespace testsupport
