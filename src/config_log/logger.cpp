/*
 * Formats log lines and hands them to a shared line sink. Logger builds each line from its prefix,
 * a local timestamp, the source file's base name, the line number and the text, then writes it to
 * a sink that can be swapped at run time. ProcessLog is one process-wide logger that writes to
 * standard error.
 */
#include <cstdio>
#include <ctime>
#include <string_view>

#include "config_log/log.h"

namespace orvatel {
namespace {

class FileStreamSink : public LineSink {
 public:
  explicit FileStreamSink(std::FILE* f) : f_(f) {}
  bool Write(std::string_view line) override {
    // One fwrite per line; stdio's own lock keeps the line whole.
    bool ok = std::fwrite(line.data(), 1, line.size(), f_) == line.size();
    // Flushes even after a short write, and reports failure if either step failed.
    return std::fflush(f_) == 0 && ok;
  }

 private:
  std::FILE* f_;
};

std::string_view ShortFileName(const char* file) {
  std::string_view s(file);
  auto slash = s.find_last_of('/');
  // For example, "src/a/b.cc" gives "b.cc"; a name with no slash is returned whole.
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::shared_ptr<LineSink> StdoutSink() {
  static const auto sink = std::make_shared<FileStreamSink>(stdout);
  return sink;
}

std::shared_ptr<LineSink> StderrSink() {
  static const auto sink = std::make_shared<FileStreamSink>(stderr);
  return sink;
}

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> out)
    : prefix_(std::move(prefix)), out_(std::move(out)) {}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetOutput(std::shared_ptr<LineSink> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::Log(const char* file, int line, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

  // Prefix and sink are read under the lock, so SetPrefix or SetOutput takes effect between lines,
  // never within one.
  std::lock_guard lock(mu_);
  std::string out = fmt::format("{}{} {}:{}: {}", prefix_, stamp, ShortFileName(file), line, text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // A null sink drops the line, and the sink's result is ignored.
  if (out_) out_->Write(out);
}

Logger& ProcessLog() {
  static Logger log("[Orvatel] ", StderrSink());
  return log;
}

}  // namespace orvatel
