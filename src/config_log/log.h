#pragma once
// Loggers with a prefix and a swappable destination. Line format:
// <prefix>YYYY/MM/DD HH:MM:SS file.cpp:LINE: text
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvatel {

// A byte writer that takes one whole log line per call.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Returns false when the line was lost.
  virtual bool Write(std::string_view line) = 0;
};

std::shared_ptr<LineSink> StdoutSink();
std::shared_ptr<LineSink> StderrSink();

class Logger {
 public:
  Logger(std::string prefix, std::shared_ptr<LineSink> out);
  void SetPrefix(std::string prefix);
  void SetOutput(std::shared_ptr<LineSink> out);
  // Formats one line and hands it whole to the destination of this moment.
  void Log(const char* file, int line, std::string_view text);

 private:
  std::mutex mu_;
  std::string prefix_;
  std::shared_ptr<LineSink> out_;
};

// The process log, prefix "[Orvatel] ", standard error at start.
Logger& ProcessLog();

// "logs" beside the executable, created when missing.
std::filesystem::path LogDirectory();
// The process's rotating daily writer, made on first call; standard output when
// it cannot be made.
std::shared_ptr<LineSink> GetLogWriter();
// Sends the process log to standard output, then closes the writer's file.
void CloseLogWriter();

}  // namespace orvatel

#define ORV_LOG(logger, ...) (logger).Log(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define PROC_LOG(...) ORV_LOG(::orvatel::ProcessLog(), __VA_ARGS__)
