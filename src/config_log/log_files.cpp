/*
 * Makes the log directory beside the executable and at most one rotating writer at a time, the
 * writer guarded by the mutex. The process-wide instance is built on first use with the process
 * log and standard output, and after CloseWriter a later GetWriter builds a fresh writer.
 */
#include "config_log/log_files.h"

#include <string>
#include <system_error>

namespace orvatel {

LogFiles::LogFiles(Setup setup) : setup_(std::move(setup)) {}

std::filesystem::path LogFiles::Directory() const {
  std::filesystem::path dir = setup_.exe.Dir() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::shared_ptr<LineSink> LogFiles::GetWriter() {
  std::lock_guard lock(mu_);
  if (writer_) return writer_;
  // The directory and name go in as they stand: a '%' in either is a verb.
  const std::string pattern = (Directory() / (setup_.exe.LowerStem() + "-%Y%m%d.log")).string();
  std::string error;
  auto compiled = LogNamePattern::Compile(pattern, &error);
  if (!compiled) {
    if (setup_.log) {
      ORV_LOG(*setup_.log, "cannot create the rotating log writer: {}", error);
      ORV_LOG(*setup_.log, "use stdout");
    }
    // Nothing is stored on failure, so the next call compiles the pattern again.
    return setup_.stdout_sink;
  }
  writer_ = std::make_shared<RotatingLogWriter>(std::move(*compiled), setup_.writer);
  return writer_;
}

void LogFiles::CloseWriter() {
  std::lock_guard lock(mu_);
  // The process log is pointed at standard output before the writer closes, so it no longer holds
  // this writer when Close runs.
  if (setup_.log) setup_.log->SetOutput(setup_.stdout_sink);
  if (writer_) writer_->Close();
  writer_.reset();
}

namespace {

LogFiles& ProcessLogFiles() {
  static LogFiles files({CurrentExe(), &ProcessLog(), StdoutSink(), {}});
  return files;
}

}  // namespace

std::filesystem::path LogDirectory() { return ProcessLogFiles().Directory(); }
std::shared_ptr<LineSink> GetLogWriter() { return ProcessLogFiles().GetWriter(); }
void CloseLogWriter() { ProcessLogFiles().CloseWriter(); }

}  // namespace orvatel
