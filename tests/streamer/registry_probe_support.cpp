/*
 * Gives tests locked access to the streamer's client registry. Each call looks the registry up
 * again through Reg, which throws if mp4::Init has not run yet. The id counter is read or moved
 * under idMutex, and the client map is read under a shared lock on mutex.
 */
#include "streamer/registry_probe.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "mp4/streamer.h"

namespace streamertest {
namespace {

mp4::ClientObj& Reg() {
  mp4::ClientObj* reg = mp4::Registry();
  if (reg == nullptr) throw std::logic_error("registry probed before Init");
  return *reg;
}

}  // namespace

int64_t LastId() {
  std::unique_lock lock(Reg().idMutex);
  return Reg().idIndex;
}

void SetLastId(int64_t last) {
  std::unique_lock lock(Reg().idMutex);
  // A lower value is refused, so ids that were already handed out cannot be given out again.
  if (last < Reg().idIndex) throw std::logic_error("the id counter never moves down");
  Reg().idIndex = last;
}

bool IsRegistered(int64_t id) {
  std::shared_lock lock(Reg().mutex);
  return Reg().clients.count(id) != 0;
}

size_t RegisteredCount() {
  std::shared_lock lock(Reg().mutex);
  return Reg().clients.size();
}

}  // namespace streamertest
