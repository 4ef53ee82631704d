/*
 * Starts sixteen threads together on one Config, and each thread reads four keys two hundred
 * times, passing its own defaults. Afterwards the test requires that all threads saw one value per
 * key, that the port comes from the file, and that each key the file does not usefully set settled
 * on a default that one of the threads offered.
 */
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_log/config_document.h"
#include "config/temp_dir.h"

namespace {

using orvatel::config::Config;

// Holds the four values a thread read in its first round; every later round must match them
// exactly.
struct Seen {
  int64_t network_buffer = 0;
  int64_t timeout = 0;
  std::string name;
  std::string port;
};

// Many sessions read at once, each with its own default; every one of them
// must see the same stored value, and it must be one of the defaults offered.
TEST(ConfigConcurrency, ConcurrentReadersAgreeOnTheStoredDefault) {
  testsupport::TempDir dir;
  const auto file = dir / "orvatel.ini";
  // The timeout text is not an integer, and network_buffer and the service section are absent, so
  // three of the four reads fall back to a default.
  testsupport::WriteFile(file, "[ws]\nport=8443\ntimeout=oops\n");
  Config cfg(file);

  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  std::vector<Seen> seen(kThreads);
  // The latch releases all threads at once, so their first reads race on the unset defaults.
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int r = 0; r < kRounds; ++r) {
          Seen s{cfg.ReadInt("ws", "network_buffer", 1000 + t),
                 cfg.ReadInt("ws", "timeout", 2000 + t),
                 cfg.ReadString("service", "name", "svc" + std::to_string(t)),
                 cfg.ReadString("ws", "port", "10086")};
          if (r == 0) {
            seen[t] = s;
          } else if (s.network_buffer != seen[t].network_buffer || s.timeout != seen[t].timeout ||
                     s.name != seen[t].name || s.port != seen[t].port) {
            ADD_FAILURE() << "thread " << t << " saw a value change in round " << r;
            return;
          }
        }
      });
    }
  }

  std::set<int64_t> buffers, timeouts;
  std::set<std::string> names, ports;
  for (const Seen& s : seen) {
    buffers.insert(s.network_buffer);
    timeouts.insert(s.timeout);
    names.insert(s.name);
    ports.insert(s.port);
  }
  ASSERT_EQ(buffers.size(), 1u);
  ASSERT_EQ(timeouts.size(), 1u);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ports, std::set<std::string>{"8443"});
  // With sixteen threads, the stored buffer must be one of 1000 to 1015.
  EXPECT_GE(*buffers.begin(), 1000);
  EXPECT_LT(*buffers.begin(), 1000 + kThreads);
  EXPECT_GE(*timeouts.begin(), 2000);
  EXPECT_LT(*timeouts.begin(), 2000 + kThreads);
  EXPECT_EQ(names.begin()->rfind("svc", 0), 0u);
}

}  // namespace
