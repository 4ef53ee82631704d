#pragma once
// A stand-in for systemctl: a shell script that records each call and answers
// as the test tells it through files beside it.
#include <string>
#include <vector>

#include "child_process.h"

namespace apptest {

class FakeSystemctl {
 public:
  FakeSystemctl();
  std::string program() const { return (dir_.path() / "systemctl").string(); }
  // Every call so far, its arguments joined by blanks.
  std::vector<std::string> Calls() const;
  // Answers of "is-active", one per call; the last one repeats (default
  // "inactive").
  void SetStates(const std::vector<std::string>& states) const;
  // "show --property=LoadState" answer (default "not-found").
  void SetLoadState(const std::string& state) const;
  // "show --property=TimeoutStopUSec" answer (default "20s").
  void SetStopTimeout(const std::string& timespan) const;
  // `subcommand` prints `message` on standard error and ends with status 1.
  void Fail(const std::string& subcommand, const std::string& message) const;
  // `subcommand` sleeps first.
  void Delay(const std::string& subcommand, int seconds) const;

 private:
  TempDir dir_;
};

}  // namespace apptest
