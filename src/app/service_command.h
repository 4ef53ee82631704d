#pragma once
// Runs a helper program (systemctl) to its end and keeps what it printed.
#include <string>
#include <vector>

namespace orvatel {

struct CommandResult {
  bool started = false;   // false: the program could not be run at all
  int exit_status = -1;   // exit status, or -1 when killed by a signal
  int term_signal = 0;    // the signal that killed it, if one did
  std::string out;        // its standard output
  std::string err;        // its standard error, or why it could not be run
  bool ok() const { return started && exit_status == 0; }
};

// argv[0] is looked up in PATH; standard input is /dev/null.
CommandResult RunCommand(const std::vector<std::string>& argv);

// One line for a failure line: what the program said on standard error, or
// how it ended.
std::string FailureReason(const std::vector<std::string>& argv, const CommandResult& result);

}  // namespace orvatel
