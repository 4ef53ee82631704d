#pragma once
// The machine's IPv4 address for the start line.
#include <cstdint>
#include <span>
#include <string>

namespace orvatel {

// One entry of the interface address enumeration.
struct InterfaceAddress {
  bool ipv4 = false;
  bool hasNetmask = false;
  uint32_t address = 0;  // host byte order; meaningful when ipv4
};

// The last entry that is an IPv4 address with a netmask and is not loopback
// (127/8), multicast (224/4) or link-local (169.254/16), in dotted-decimal
// form; empty when none qualifies.
std::string LastEligibleIPv4(std::span<const InterfaceAddress> addresses);

// The same over the machine's interfaces, in getifaddrs order; empty when the
// enumeration fails.
std::string LocalIPv4();

}  // namespace orvatel
