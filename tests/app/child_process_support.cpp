/*
 * Carries out the helpers declared in child_process.h: temporary directories, whole-file text I/O,
 * a pseudo-terminal pair, a forked child with a prepared environment, descriptors, signals and
 * open-file limit, copies of the binary, and a parser that pulls log texts out of captured output.
 * ChildProcess::Start forks and execs. Running reaps the child without blocking and caches how it
 * ended in exit_. WaitExit, Signal and the destructor all go through Running, so the child is
 * reaped once and never signalled after that. IgnoreSignals and LimitOpenFiles only affect a Start
 * made after them.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

extern char** environ;

namespace apptest {

// mkdtemp creates the directory and replaces the trailing XXXXXX of the template in place, so
// path_ holds the name actually made.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvatel-app-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Reads the whole file as bytes; when the file cannot be opened nothing is inserted and the result
// is an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any earlier content is truncated; a stream that failed to open or to write makes this throw.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the test process from taking the terminal as its own, and O_CLOEXEC keeps both
  // ends out of the child, which opens the slave again by path.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slave_path_ = ::ptsname(master_);
  slave_fd_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) throw std::runtime_error("cannot open " + slave_path_);
}

PseudoTerminal::~PseudoTerminal() {
  ::close(slave_fd_);
  ::close(master_);
}

// Bytes written to the master arrive as input on the slave, as if typed; a short write throws.
void PseudoTerminal::Type(const std::string& keys) {
  if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("cannot type on the pseudo-terminal");
  }
}

// A child still running is killed and then reaped, waiting up to 5 s, so it does not outlive the
// object as a zombie.
ChildProcess::~ChildProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    WaitExit(5s);
  }
}

void ChildProcess::Start(const std::vector<std::string>& argv, const fs::path& out_dir,
                         const std::map<std::string, std::string>& env,
                         const PseudoTerminal* tty) {
  out_dir_ = out_dir;
  exit_.reset();
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<std::string> env_s;
  // Inherited entries are copied except those whose key env sets and the three systemd variables;
  // env's pairs are then appended, so each key in env appears once. With env {PATH=/x} and an
  // inherited PATH=/usr/bin, only PATH=/x is passed.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' uses the whole entry as its key, since find gives npos.
    std::string key(entry.substr(0, entry.find('=')));
    if (env.count(key) != 0 || key == "NOTIFY_SOCKET" || key == "INVOCATION_ID" ||
        key == "SYSTEMD_EXEC_PID") {
      continue;
    }
    env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve needs non-const char pointers, so argv is copied and pointers are taken into the copy,
  // which lives until the exec.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  std::string out_path = (out_dir / "stdout.txt").string();
  std::string err_path = (out_dir / "stderr.txt").string();
  std::string tty_path = tty != nullptr ? tty->slave_path() : std::string();
  const std::vector<int> ignored = ignored_;
  rlimit files{};
  // Only the soft limit is changed and the hard limit read here is passed back as it was; if
  // getrlimit fails, no limit is set.
  bool limit_files = open_files_.has_value() && ::getrlimit(RLIMIT_NOFILE, &files) == 0;
  if (limit_files) files.rlim_cur = *open_files_;

  // Recorded before fork so the child can tell whether its parent has already gone.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl; if the parent ended earlier,
    // the child has been reparented, getppid differs, and it leaves with 127.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();  // no controlling terminal, so nothing waits for a key
    // setsid above dropped any inherited controlling terminal; opening the slave without O_NOCTTY
    // and then TIOCSCTTY make it the controlling terminal of the new session, which needs a
    // session leader.
    int in = tty_path.empty() ? ::open("/dev/null", O_RDONLY) : ::open(tty_path.c_str(), O_RDWR);
    if (!tty_path.empty()) ::ioctl(in, TIOCSCTTY, 0);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a descriptor that could not be opened, 125 a refused open-file limit, 127 a failed
    // exec or a lost parent.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The signal mask and ignored dispositions survive execve, so the mask is emptied and these
    // five signals are reset to default before ignored_ is applied; otherwise the child would
    // inherit whatever the test runner blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
    for (int s : ignored) ::signal(s, SIG_IGN);
    // setrlimit refuses a soft limit above the hard one.
    if (limit_files && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(125);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

// Only a child not yet reaped is signalled, so a reused process id is never hit.
void ChildProcess::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

// /proc/<pid>/syscall gives the call number, then its arguments in hex; for poll the second and
// third are the descriptor count and the timeout, for ppoll the timespec pointer. A process not in
// a call reports "running", which fails the numeric read and gives false.
bool ChildProcess::WaitsForStopSignal() const {
  if (pid_ <= 0) return false;
  // "<number> <arguments...>" while blocked in a call; "running" otherwise.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
  long number = -1;
  std::string fds, count, third;
  if (!(in >> number >> fds >> count >> third)) return false;
  const unsigned long long n = std::stoull(count, nullptr, 16);
  const unsigned long long limit = std::stoull(third, nullptr, 16);
#ifdef SYS_poll
  // The timeout is an int, so -1 shows as the low 32 bits all set.
  if (number == SYS_poll) return n == 1 && (limit & 0xffffffffULL) == 0xffffffffULL;  // timeout -1
#endif
  // A null timespec pointer makes ppoll wait without limit.
  return number == SYS_ppoll && n == 1 && limit == 0;  // no timespec
}

// With WNOHANG, 0 means still running and the child's pid means it ended; the result is stored in
// exit_ so later calls return false without waiting on a reaped pid. A waitpid error also gives
// false but leaves exit_ empty. A normal exit fills status; a killing signal fills signal and
// leaves status at -1.
bool ChildProcess::Running() {
  if (pid_ <= 0 || exit_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ExitInfo info;
    if (WIFEXITED(st)) info.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) info.signal = WTERMSIG(st);
    exit_ = info;
    return false;
  }
  return r == 0;
}

// Returns nullopt if the child still runs when the limit passes, or if waitpid failed.
std::optional<ExitInfo> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  Eventually([&] { return !Running(); }, limit);
  return exit_;
}

std::string ChildProcess::Stdout() const { return ReadText(out_dir_ / "stdout.txt"); }
std::string ChildProcess::Stderr() const { return ReadText(out_dir_ / "stderr.txt"); }

Install::Install(std::string name) : name_(std::move(name)) {
  // ORVATEL_BIN is the built binary's path, given at compile time; the copy then gets owner read,
  // write and execute added.
  fs::copy_file(ORVATEL_BIN, exe());
  fs::permissions(exe(), fs::perms::owner_all, fs::perm_options::add);
}

bool AllDigits(std::string_view s) {
  // An empty string does not count as all digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: " at the start of `rest`; its length, or 0.
size_t StampLength(std::string_view rest) {
  // 'd' matches any decimal digit and other characters must match exactly; after these 20
  // characters come a file name without blanks or colons, ".cpp:", digits and ": ". With rest =
  // stamp + "main.cpp:42: hi", ".cpp:" is at 24, the digits at 29 and 30, the colon at 31, and 33
  // is returned, where "hi" starts.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (rest.size() < shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (rest[i] >= '0' && rest[i] <= '9') : rest[i] == shape[i];
    if (!ok) return 0;
  }
  size_t cpp = rest.find(".cpp:", shape.size());
  if (cpp == std::string_view::npos) return 0;
  std::string_view file = rest.substr(shape.size(), cpp - shape.size());
  if (file.empty() || file.find_first_of(" :") != std::string_view::npos) return 0;
  size_t colon = rest.find(": ", cpp + 5);
  if (colon == std::string_view::npos || !AllDigits(rest.substr(cpp + 5, colon - cpp - 5))) return 0;
  return colon + 2;
}

}  // namespace

std::vector<std::string> LogTexts(const std::string& output, const std::string& prefix) {
  std::vector<std::string> texts;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Lines shorter than the prefix or not starting with it are skipped, as are prefixed lines
    // without a stamp; getline has already dropped each newline.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(line).substr(prefix.size());
    if (size_t n = StampLength(rest)) texts.emplace_back(rest.substr(n));
  }
  return texts;
}

void Install::WriteIni(const std::string& text) const { WriteText(dir() / "orvatel.ini", text); }

}  // namespace apptest
