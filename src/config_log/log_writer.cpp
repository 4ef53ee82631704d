#include "config_log/log_writer.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace orvatel {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

class GlobResult {
 public:
  explicit GlobResult(const std::string& pattern) {
    ok_ = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g_) == 0;
  }
  ~GlobResult() { ::globfree(&g_); }
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;

  std::vector<std::string> Paths() const {
    if (!ok_) return {};
    return std::vector<std::string>(g_.gl_pathv, g_.gl_pathv + g_.gl_pathc);
  }

 private:
  glob_t g_{};
  bool ok_ = false;
};

// An advisory lock on the lock file: the kernel releases it when its holder
// ends, so a lock file left by a killed process blocks nobody. The holder
// removes the file before it lets go.
class RotateLock {
 public:
  explicit RotateLock(std::string path) : path_(std::move(path)) {
    // Up to three tries, whatever failed. The failure a retry mends: a holder
    // removed the file between our open and our lock, so the lock is on a
    // file nobody else sees.
    for (int attempt = 0; attempt < 3 && !held_; ++attempt) Take();
  }
  ~RotateLock() {
    if (!held_) return;  // someone else's lock: leave it
    ::unlink(path_.c_str());
    fd_.Reset();
  }
  RotateLock(const RotateLock&) = delete;
  RotateLock& operator=(const RotateLock&) = delete;

  bool held() const { return held_; }
  const std::string& error() const { return error_; }

 private:
  void Take() {
    fd_ = UniqueFd(::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.valid()) {
      error_ = fmt::format("open {}: {}", path_, ErrnoText(errno));
      return;
    }
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error_ = errno == EWOULDBLOCK ? fmt::format("{} is held by another process", path_)
                                    : fmt::format("lock {}: {}", path_, ErrnoText(errno));
      fd_.Reset();
      return;
    }
    struct stat ours {}, named {};
    if (::fstat(fd_.get(), &ours) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
      held_ = true;
      return;
    }
    error_ = fmt::format("{} is held by another process", path_);
    fd_.Reset();
  }

  std::string path_;
  UniqueFd fd_;
  bool held_ = false;
  std::string error_;
};

bool IsLogFile(const std::string& path) {
  if (path.ends_with("_lock") || path.ends_with("_symlink")) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LogClock LogClock::System() {
  return LogClock{
      [] { return std::chrono::system_clock::now(); },
      [](std::chrono::system_clock::time_point t) {
        std::time_t tt = std::chrono::system_clock::to_time_t(t);
        std::tm local{};
        localtime_r(&tt, &local);
        return std::chrono::seconds(local.tm_gmtoff);
      }};
}

RotatingLogWriter::RotatingLogWriter(LogNamePattern pattern, Options options)
    : pattern_(std::move(pattern)), options_(std::move(options)) {}

RotatingLogWriter::~RotatingLogWriter() = default;

std::string RotatingLogWriter::FileNameAt(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  // Periods start at every multiple of 24 hours since the epoch (00:00 UTC).
  const sys_seconds start = floor<days>(t);
  return pattern_.Format(CivilTime::FromLocal(start + options_.clock.utc_offset(start)));
}

bool RotatingLogWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::string name = FileNameAt(options_.clock.now());
  if (name != current_name_) {
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    CleanUp(name);
    current_ = std::move(fd);
    current_name_ = name;
  }
  return current_.valid() && WriteAll(current_.get(), line);
}

void RotatingLogWriter::Close() {
  std::lock_guard lock(mu_);
  current_.Reset();
}

void RotatingLogWriter::CleanUp(const std::string& opened) {
  RotateLock lock(opened + "_lock");
  if (!lock.held()) {
    auto sink = options_.rotate_errors ? options_.rotate_errors : StderrSink();
    sink->Write(fmt::format("failed to rotate: {}\n", lock.error()));
    return;
  }
  std::vector<std::string> files = GlobResult(pattern_.Glob()).Paths();
  std::erase_if(files, [](const std::string& f) { return !IsLogFile(f); });
  if (files.size() <= options_.keep) return;
  // Names sort by date: everything before the newest few goes.
  std::sort(files.begin(), files.end());
  files.resize(files.size() - options_.keep);
  // A clock set back can date the new file before older ones; never lose it.
  std::erase(files, opened);
  if (cleanup_.joinable()) cleanup_.join();
  cleanup_ = std::jthread([old = std::move(files)] {
    for (const std::string& f : old) ::unlink(f.c_str());
  });
}

}  // namespace orvatel
