#pragma once
// Looks into the process's one client registry, under its own locks.
#include <cstdint>
#include <cstddef>

namespace streamertest {

// The last id given out.
int64_t LastId();
// Makes the next client's id last + 1; the counter only ever moves up.
void SetLastId(int64_t last);
bool IsRegistered(int64_t id);
size_t RegisteredCount();

}  // namespace streamertest
