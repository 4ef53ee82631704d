#pragma once
// Reading the browser driver's report (tests/web/drive.js).
#include <initializer_list>
#include <string>
#include <vector>

#include "support/ws_peer.h"

namespace testsupport {

// The number at a path of object keys; -1 when a key is missing.
inline double Num(const Json& j, std::initializer_list<const char*> path) {
  const Json* at = &j;
  for (const char* key : path) {
    at = at->Find(key);
    if (!at) return -1;
  }
  return at->Number(-1);
}

// The strings of an array member; empty when it is missing.
inline std::vector<std::string> Strings(const Json& sample, const char* key) {
  std::vector<std::string> out;
  if (const Json* list = sample.Find(key)) {
    for (const Json& item : list->Items()) out.push_back(item.String());
  }
  return out;
}

}  // namespace testsupport
