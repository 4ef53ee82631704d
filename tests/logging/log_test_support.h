#pragma once
// A settable clock with a fixed UTC offset, and a sink that keeps its lines.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_log/log.h"
#include "config_log/log_writer.h"

namespace testsupport {

using Clock = std::chrono::system_clock;

// The instant at which local clocks at `offset` from UTC show this date and time.
inline Clock::time_point LocalAt(std::chrono::year_month_day ymd, std::chrono::hours h,
                                 std::chrono::minutes m, std::chrono::seconds s,
                                 std::chrono::seconds offset) {
  return std::chrono::sys_days(ymd) + h + m + s - offset;
}

class FakeClock {
 public:
  explicit FakeClock(std::chrono::seconds offset) : offset_(offset) {}
  void Set(Clock::time_point t) { now_.store(t.time_since_epoch().count()); }
  void SetLocal(std::chrono::year_month_day ymd, std::chrono::hours h,
                std::chrono::minutes m = {}, std::chrono::seconds s = {}) {
    Set(LocalAt(ymd, h, m, s, offset_));
  }
  // Valid while this FakeClock lives.
  orvatel::LogClock Get() {
    return orvatel::LogClock{
        [this] { return Clock::time_point(Clock::duration(now_.load())); },
        [this](Clock::time_point) { return offset_; }};
  }

 private:
  const std::chrono::seconds offset_;
  std::atomic<Clock::rep> now_{0};
};

class CaptureSink : public orvatel::LineSink {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
