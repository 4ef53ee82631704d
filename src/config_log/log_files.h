#pragma once
// The log directory beside the executable and the one shared log writer,
// made on request and closed at stop. The process-wide instance sits behind
// LogDirectory, GetLogWriter and CloseLogWriter in app/log.h.
#include <filesystem>
#include <memory>
#include <mutex>

#include "config_log/exe_path.h"
#include "config_log/log.h"
#include "config_log/log_writer.h"

namespace orvatel {

class LogFiles {
 public:
  struct Setup {
    ExePath exe;
    Logger* log = nullptr;                 // the process log
    std::shared_ptr<LineSink> stdout_sink;  // fallback and destination after close
    RotatingLogWriter::Options writer;
  };

  explicit LogFiles(Setup setup);

  // "<exe dir>/logs", created with any missing parent; a failure is not reported.
  std::filesystem::path Directory() const;
  // The writer, made on the first call. When its file name pattern does not
  // compile, logs why and "use stdout" and returns standard output, keeping nothing.
  std::shared_ptr<LineSink> GetWriter();
  // Sends the process log to standard output, then closes and forgets the writer.
  void CloseWriter();

 private:
  const Setup setup_;
  std::mutex mu_;
  std::shared_ptr<RotatingLogWriter> writer_;
};

}  // namespace orvatel
