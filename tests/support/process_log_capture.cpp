/*
 * Sends the process log to an in-memory sink for the object's lifetime, then lets the test read
 * back the text of each line. The sink takes lines under a mutex, so other threads may keep
 * logging while the test reads a copy.
 */
#include "support/process_log_capture.h"

#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "config_log/log.h"

namespace testsupport {

class ProcessLogCapture::Sink : public orvatel::LineSink {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

ProcessLogCapture::ProcessLogCapture() : sink_(std::make_shared<Sink>()) {
  orvatel::ProcessLog().SetOutput(sink_);
}

ProcessLogCapture::~ProcessLogCapture() { orvatel::ProcessLog().SetOutput(orvatel::StderrSink()); }

std::vector<std::string> ProcessLogCapture::Texts() const {
  // Each line must end in exactly one newline and name a file with no slash or space. For a line
  // ending "file.cc:12: hello\n", the text is "hello".
  static const std::regex form(R"(^\[Orvatel\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ /]+:\d+: ([^\n]*)\n$)");
  std::vector<std::string> texts;
  for (const std::string& line : sink_->Lines()) {
    std::smatch m;
    if (std::regex_match(line, m, form)) {
      texts.push_back(m[1]);
    } else {
      ADD_FAILURE() << "process log line out of form: " << line;
    }
  }
  return texts;
}

}  // namespace testsupport
