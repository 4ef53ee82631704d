/*
 * Parses leading options written as -name, --name, -name=value or -name value, accepting only
 * config and the help flags, and returns either the config path with the remaining arguments as
 * positionals or an error whose text ends with the usage message. Verb then takes the first
 * positional, lowercased, as the command word.
 */
#include "app/command_line.h"

#include <fmt/format.h>

namespace orvatel {
namespace {

constexpr std::string_view kConfigOption = "config";

// Puts the specific complaint on its own line ahead of the full usage text.
std::variant<CommandLine, CommandLineError> Fail(std::string_view program, std::string line) {
  return CommandLineError{line + "\n" + UsageText(program)};
}

}  // namespace

std::string UsageText(std::string_view program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tconfigure file path\n", program);
}

std::variant<CommandLine, CommandLineError> ParseCommandLine(
    std::string_view program, std::span<const std::string> args) {
  CommandLine out;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A bare "-" or any argument not starting with '-' ends option parsing and stays in place as
    // the first positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" alone too)
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(hyphens);
    // Rejects forms such as "---x" and "-=x", whose name would begin with '-' or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The name cannot start with '=', so search from its second character.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != kConfigOption) {
      // Help yields an error holding only the usage text, with no complaint line before it.
      if (name == "h" || name == "help") return CommandLineError{UsageText(program)};
      return Fail(program, fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is taken as the value even if it starts with '-', so "-config -x" sets the
    // path to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail(program, fmt::format("flag needs an argument: -{}", name));
    out.config = std::string(value);  // the last occurrence wins
  }
  // Everything after the options becomes positional, including later arguments that look like
  // flags.
  out.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

// Returns the first positional with ASCII capitals lowercased, so "Start" gives "start"; it is
// empty when there are no positionals.
std::string Verb(const CommandLine& line) {
  if (line.positional.empty()) return {};
  std::string verb = line.positional.front();
  for (char& c : verb) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return verb;
}

}  // namespace orvatel
