#pragma once
// A gateway for session tests: the real WebSocket listener and Server with a
// session factory that keeps each session's log lines in memory and lets a
// test adjust a session before its request task starts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config_log/log.h"
#include "server/http_router.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/session.h"
#include "server/ws_upgrade.h"

namespace sessiontest {

using namespace std::chrono_literals;

// Loads the process's configuration from a file holding `ini`. The
// configuration is read once per process, so a second, different text cannot
// take effect: then it returns false and the test should be skipped (ctest runs
// every test in a process of its own).
bool UseConfig(const std::string& ini);

// Keeps one logger's lines; checks each against the session line format.
class LineCapture : public orvatel::LineSink {
 public:
  bool Write(std::string_view line) override;

  // The text after "<prefix><date> <time> <file>:<line>: " of every line.
  std::vector<std::string> Texts() const;
  // Lines that did not have the form "[<id>]YYYY/MM/DD HH:MM:SS file:N: text\n".
  std::vector<std::string> Malformed() const;
  // Waits until some line's text equals `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const;
  void SetId(const std::string& id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string id_;
  std::vector<std::string> texts_;
  std::vector<std::string> malformed_;
};

class Gateway {
 public:
  using Customize = std::function<void(orvatel::Session&)>;

  // Starts the server and a listener on a free loopback port; sessions draw
  // their ids from `random`. Call UseConfig first.
  explicit Gateway(Customize customize = {}, orvatel::RandomSource random = orvatel::SystemRandom);
  // Waits for every session task, then stops the listener.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::string Url() const;
  // The n-th session made (0-based), waiting for it to exist.
  std::shared_ptr<orvatel::Session> Session(size_t n, std::chrono::milliseconds limit = 10s);
  std::weak_ptr<orvatel::Session> Weak(size_t n, std::chrono::milliseconds limit = 10s);
  std::shared_ptr<LineCapture> Log(size_t n, std::chrono::milliseconds limit = 10s);
  size_t SessionCount();
  // Drops the gateway's own reference, so that only the session's tasks hold it.
  void ReleaseSession(size_t n);

  // True when every session task has ended within the limit.
  bool WaitIdle(std::chrono::milliseconds limit);
  orvatel::TaskGroup& Tasks() { return server_.Tasks(); }

 private:
  struct Entry {
    std::shared_ptr<orvatel::Session> strong;
    std::weak_ptr<orvatel::Session> weak;
    std::shared_ptr<LineCapture> log;
  };
  std::function<void()> Make(orvatel::Server* server, std::shared_ptr<orvatel::WsConnection> conn);
  bool WaitCount(size_t n, std::chrono::milliseconds limit);

  Customize customize_;
  orvatel::RandomSource random_;
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<Entry> entries_;

  orvatel::HttpRouter router_;
  orvatel::UpgradeSettings upgrade_;
  orvatel::Server server_;
  std::unique_ptr<orvatel::WsListener> listener_;
  uint16_t port_ = 0;
};

// Whether the streamer's registry still holds a client with this id.
bool Registered(int64_t clientId);
// The id of the one client registered in this process, 0 when there is not exactly one.
int64_t OnlyClientId();

// Waits until every session task has ended, then checks what the n-th session
// left behind: stopped, connection closed, queue empty, client released, its
// log lines well formed, and nothing holding the session once the gateway
// lets go of it.
void ExpectEndedClean(Gateway& gateway, size_t n = 0);

}  // namespace sessiontest
