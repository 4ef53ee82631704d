#pragma once
// A network namespace of the test's own, joined to this one by a veth pair,
// for a peer that can vanish without FIN or RST: take its link down and
// nothing it sends or is sent arrives. Needs root and iproute2.
#include <string>

namespace testsupport {

class NetnsLink {
 public:
  // Names start with `prefix` and carry the process id; the pair gets a /30
  // of 10.0.0.0/8 chosen from the process id.
  explicit NetnsLink(const std::string& prefix);
  // Removes the pair and the namespace, whatever state they are in.
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  // False, with the reason, when the set-up failed.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& host_address() const { return host_address_; }  // this side
  const std::string& peer_address() const { return peer_address_; }  // inside the namespace

  // A TCP socket made inside the namespace (-1 on failure); the caller owns it.
  int Socket() const;
  // Takes the namespace's end of the pair down.
  bool Cut();

 private:
  std::string ns_, host_if_, peer_if_;
  std::string host_address_, peer_address_;
  std::string error_;
};

// Whether network namespaces can be made here; the reason when not.
bool NetnsUsable(std::string* why);

}  // namespace testsupport
