#pragma once
// The systemd unit that stands for the installed service.
#include <string>
#include <string_view>

#include "app/service_config.h"

namespace orvatel {

// systemd's rules for a unit name: [A-Za-z0-9:_.\-@], not empty, at most 255
// bytes with ".service", and an '@' only between a non-empty prefix and a
// non-empty instance (a template cannot be enabled). No '/' ever, so the unit
// file cannot land outside the unit directory.
bool IsValidServiceName(std::string_view name);
std::string UnitName(std::string_view service_name);  // name + ".service"

// systemd 252 refuses to run a program whose path holds a quote, an
// apostrophe, a backslash or a control character, however it is quoted.
bool SystemdCanExecute(std::string_view path);

// One ExecStart= word that systemd reads back as `path` exactly: double
// quotes, C escapes for '\', '"', control bytes and bytes that are not UTF-8,
// and "%%" for '%' (specifiers are expanded before the line is split). '$' is
// left alone: systemd does not expand variables in the program path.
std::string QuoteExecPath(std::string_view path);

// A free-text value (Description=, SyslogIdentifier=): one line, valid UTF-8,
// '%' doubled, and never ending in a backslash that would join the next line.
std::string UnitTextValue(std::string_view text);

// The installed unit's LimitNOFILE=.
inline constexpr int kServiceOpenFilesLimit = 65536;

// Runs `executable` with no arguments, as root, started at boot.
std::string UnitFileText(const ServiceConfig& config, std::string_view executable);

}  // namespace orvatel
