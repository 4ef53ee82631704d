/*
 * Writes a shell script that answers as systemctl for the tests: each call appends its arguments
 * to calls, and its answers, delays and failures come from small files the setters write beside
 * it.
 */
#include "fake_systemctl.h"

#include <sstream>

namespace apptest {

namespace {

// The subcommand is the first argument not starting with a hyphen; a sleep- or fail- file named
// after it applies before any answer. is-active drops the first line of states while more than one
// remains, so the last repeats, and exits 3 for anything but active.
constexpr const char kScript[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
sub=$1
for a in "$@"; do
  case "$a" in -*) ;; *) sub=$a; break ;; esac
done
[ -f "$dir/sleep-$sub" ] && sleep "$(cat "$dir/sleep-$sub")"
if [ -f "$dir/fail-$sub" ]; then
  cat "$dir/fail-$sub" >&2
  exit 1
fi
case "$sub" in
  show)
    case "$*" in
      *--property=TimeoutStopUSec*)
        if [ -f "$dir/stoptimeout" ]; then cat "$dir/stoptimeout"; else echo 20s; fi ;;
      *)
        if [ -f "$dir/loadstate" ]; then cat "$dir/loadstate"; else echo not-found; fi ;;
    esac ;;
  is-active)
    state=inactive
    if [ -f "$dir/states" ]; then
      state=$(head -n 1 "$dir/states")
      if [ "$(wc -l < "$dir/states")" -gt 1 ]; then
        tail -n +2 "$dir/states" > "$dir/states.next" && mv "$dir/states.next" "$dir/states"
      fi
    fi
    echo "$state"
    [ "$state" = active ] || exit 3 ;;
esac
exit 0
)SH";

}  // namespace

FakeSystemctl::FakeSystemctl() {
  WriteText(dir_.path() / "systemctl", kScript);
  fs::permissions(dir_.path() / "systemctl", fs::perms::owner_all, fs::perm_options::add);
}

// Empty before any call, when calls does not exist yet.
std::vector<std::string> FakeSystemctl::Calls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadText(dir_.path() / "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void FakeSystemctl::SetStates(const std::vector<std::string>& states) const {
  std::string text;
  for (const auto& s : states) text += s + "\n";
  WriteText(dir_.path() / "states", text);
}

void FakeSystemctl::SetLoadState(const std::string& state) const {
  WriteText(dir_.path() / "loadstate", state + "\n");
}

void FakeSystemctl::SetStopTimeout(const std::string& timespan) const {
  WriteText(dir_.path() / "stoptimeout", timespan + "\n");
}

void FakeSystemctl::Fail(const std::string& subcommand, const std::string& message) const {
  WriteText(dir_.path() / ("fail-" + subcommand), message + "\n");
}

void FakeSystemctl::Delay(const std::string& subcommand, int seconds) const {
  WriteText(dir_.path() / ("sleep-" + subcommand), std::to_string(seconds) + "\n");
}

}  // namespace apptest
