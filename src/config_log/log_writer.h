#pragma once
// The rotating daily log writer: one file per 24-hour period starting at
// 00:00 UTC, named by the local date of the period's start; the newest files
// are kept and older ones deleted in the background.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config_log/log.h"
#include "config_log/log_name_pattern.h"
#include "config_log/unique_fd.h"

namespace orvatel {

struct LogClock {
  std::function<std::chrono::system_clock::time_point()> now;
  // Local time minus UTC at the given instant.
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> utc_offset;

  // The system clock and the process's time zone.
  static LogClock System();
};

class RotatingLogWriter : public LineSink {
 public:
  struct Options {
    LogClock clock = LogClock::System();
    size_t keep = 3;
    // Where "failed to rotate: ..." goes; standard error when null.
    std::shared_ptr<LineSink> rotate_errors;
  };

  RotatingLogWriter(LogNamePattern pattern, Options options);
  ~RotatingLogWriter() override;  // waits for a running clean-up
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Appends the line to the file of the current period, opening it when the
  // period changed. False when the line was lost.
  bool Write(std::string_view line) override;
  // Closes the current file. A later line of the same period is dropped; one
  // of a new period opens that period's file.
  void Close();

  // The file name for a line written at t.
  std::string FileNameAt(std::chrono::system_clock::time_point t) const;

 private:
  void CleanUp(const std::string& opened);

  const LogNamePattern pattern_;
  const Options options_;
  std::mutex mu_;  // held across choosing, opening and writing
  std::string current_name_;
  UniqueFd current_;
  std::jthread cleanup_;  // the last background deletion, joined before the next
};

}  // namespace orvatel
