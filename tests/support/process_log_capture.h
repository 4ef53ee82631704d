#pragma once
// Points the process log at memory for the life of the object, then back at
// standard error, where it starts.
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ProcessLogCapture {
 public:
  ProcessLogCapture();
  ~ProcessLogCapture();
  ProcessLogCapture(const ProcessLogCapture&) = delete;
  ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;

  // The text of each line, after "<prefix><date> <time> <file>:<line>: ";
  // a line not in that form fails the test.
  std::vector<std::string> Texts() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
