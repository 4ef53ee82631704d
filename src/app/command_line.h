#pragma once
// The process's command line: one text option, `config`, then positional
// arguments. Parsing follows Go's flag package, which the gateway's users know
// from its other tools: "-name value", "-name=value", one or two hyphens,
// options end at the first non-option or after "--".
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvatel {

struct CommandLine {
  std::string config;                // configuration file path, empty for the default
  std::vector<std::string> positional;
};

// A bad option or a request for help: `message` goes to standard error as is
// (it already ends with the usage text) and the process ends with status 2.
struct CommandLineError {
  std::string message;
};

inline constexpr int kCommandLineErrorStatus = 2;

// "Usage of <program>:" and the option's entry.
std::string UsageText(std::string_view program);

// `args` are the arguments after the program's path; `program` is argv[0]
// exactly as given, for the usage text.
std::variant<CommandLine, CommandLineError> ParseCommandLine(
    std::string_view program, std::span<const std::string> args);

// The first positional argument lower-cased (ASCII), or empty.
std::string Verb(const CommandLine& line);

}  // namespace orvatel
