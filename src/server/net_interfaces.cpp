/*
 * Finds the machine's IPv4 address for the start line: LocalIPv4 turns the getifaddrs list into
 * InterfaceAddress entries, keeping IPv4 and IPv6 ones, and LastEligibleIPv4 picks the last entry
 * that qualifies.
 */
#include "server/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

namespace orvatel {
namespace {

bool Eligible(const InterfaceAddress& a) {
  if (!a.ipv4 || !a.hasNetmask) return false;
  const uint32_t ip = a.address;
  if ((ip >> 24) == 127) return false;           // loopback
  if ((ip >> 28) == 0xE) return false;           // multicast
  // (169 << 8) | 254 is 43518, which is ip >> 16 for any 169.254.x.y.
  if ((ip >> 16) == ((169u << 8) | 254u)) return false;  // link-local
  return true;
}

}  // namespace

std::string LastEligibleIPv4(std::span<const InterfaceAddress> addresses) {
  const InterfaceAddress* last = nullptr;
  for (const auto& a : addresses) {
    if (Eligible(a)) last = &a;
  }
  if (last == nullptr) return "";
  const uint32_t ip = last->address;
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::string LocalIPv4() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return "";
  // Frees the list on every return below.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(head, &freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.hasNetmask = it->ifa_netmask != nullptr;
    if (it->ifa_addr->sa_family == AF_INET) {
      a.ipv4 = true;
      // ntohl puts the address in host order, which Eligible and the dotted formatting expect.
      a.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    } else if (it->ifa_addr->sa_family != AF_INET6) {
      continue;  // link-layer entries carry no IP address
    }
    addresses.push_back(a);
  }
  return LastEligibleIPv4(addresses);
}

}  // namespace orvatel
