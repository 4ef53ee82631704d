#pragma once
// The stop signals: SIGINT (Ctrl+C), SIGQUIT (Ctrl+\, the Ctrl+Break key) and
// SIGTERM (the service manager's stop). Until a run waits for them, each ends
// the process at once with status 2; the first one the run waits for starts
// the stop, and later ones are ignored. SIGHUP (the terminal went away) keeps
// its default action, so the process ends without a stop. A signal that the
// process inherited as ignored (nohup, a background job) stays ignored.
//
// The handler only reads and swaps an atomic and writes one byte to a pipe,
// both async-signal-safe; the waiting thread reads the pipe.

#include <signal.h>
#include <termios.h>

#include <array>

namespace orvatel {

inline constexpr int kInterruptedStatus = 2;

class StopSignals {
 public:
  StopSignals();   // installs the handlers; one instance at a time
  ~StopSignals();  // restores the previous dispositions
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop signal is kept for Wait instead of ending the process
  // (a service's stop that arrives while it is still starting).
  void Defer();
  // Blocks until the first stop signal (or returns one kept by Defer) and
  // gives its number; every later stop signal is ignored.
  int Wait();

 private:
  int pipe_[2] = {-1, -1};
  std::array<struct sigaction, 5> saved_{};  // SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE
};

// While it lives, a stop signal that ends the process at once first puts the
// terminal `fd` back into `mode` (a key wait in raw mode must not leave the
// terminal raw). Made before the mode changes, destroyed after it is back.
class RestoreTerminalOnStopSignal {
 public:
  RestoreTerminalOnStopSignal(int fd, const termios& mode);
  ~RestoreTerminalOnStopSignal();
  RestoreTerminalOnStopSignal(const RestoreTerminalOnStopSignal&) = delete;
  RestoreTerminalOnStopSignal& operator=(const RestoreTerminalOnStopSignal&) = delete;

 private:
  bool active_ = false;
};

}  // namespace orvatel
