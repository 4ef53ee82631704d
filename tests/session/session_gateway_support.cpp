/*
 * Writes the test configuration once per process, captures each session's log lines and builds
 * sessions for the tests. UseConfig stores the first text it gets in a per-process temporary
 * directory that is deleted at exit, and reports whether later texts match it. The Server calls
 * Gateway's factory for each connection. The factory attaches a LineCapture to the session's
 * logger, records strong and weak references under mu_, and returns the task that starts the
 * session. The accessors block on added_ until the requested entry exists. ExpectEndedClean and
 * the registry helpers then inspect what a finished session left behind.
 */
#include "session_gateway.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "config_log/config.h"
#include "mp4/streamer.h"

namespace sessiontest {
namespace {

// configMu guards configText, which holds the text of the first UseConfig call and stays empty
// until then.
std::mutex configMu;
std::optional<std::string> configText;

// The directory of the process's configuration file, removed at exit.
struct ConfigDir {
  std::filesystem::path path;
  ~ConfigDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};
// A static object whose destructor runs at process exit and removes the directory.
ConfigDir configDir;

}  // namespace

bool UseConfig(const std::string& ini) {
  std::lock_guard lock(configMu);
  // A later call succeeds only with identical text: "" after "" returns true, while
  // "[ws]\ntimeout=250\n" after "" returns false.
  if (configText) return *configText == ini;
  // The pid in the name keeps test processes running in parallel from sharing a file.
  auto dir = std::filesystem::temp_directory_path() / ("orvatel-session-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  configDir.path = dir;
  auto path = dir / "gateway.ini";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before SetPath names it.
  std::ofstream(path) << ini;
  orvatel::config::SetPath(path.string());
  configText = ini;
  return true;
}

namespace {

bool Digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The text of a line "[<id>]YYYY/MM/DD HH:MM:SS file.cpp:N: text\n", or
// nothing when the line has another form.
std::optional<std::string> LineText(std::string_view line, const std::string& id) {
  const std::string prefix = "[" + id + "]";
  if (line.substr(0, prefix.size()) != prefix || line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_prefix(prefix.size());
  line.remove_suffix(1);
  // 2024/01/31 23:59:59 = 19 characters, then a blank.
  if (line.size() < 20 || line[19] != ' ') return std::nullopt;
  std::string_view stamp = line.substr(0, 19);
  // Fixed layout: digits everywhere except '/' at 4 and 7, a blank at 10 and ':' at 13 and 16.
  if (!Digits(stamp.substr(0, 4)) || stamp[4] != '/' || !Digits(stamp.substr(5, 2)) || stamp[7] != '/' ||
      !Digits(stamp.substr(8, 2)) || stamp[10] != ' ' || !Digits(stamp.substr(11, 2)) || stamp[13] != ':' ||
      !Digits(stamp.substr(14, 2)) || stamp[16] != ':' || !Digits(stamp.substr(17, 2))) {
    return std::nullopt;
  }
  line.remove_prefix(20);
  // The first ": " ends the source; in "session.cpp:42" the part after the last ':' must be
  // digits, and the file part may hold no blank or '/'.
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view source = line.substr(0, colon);
  size_t lineColon = source.rfind(':');
  if (lineColon == std::string_view::npos || !Digits(source.substr(lineColon + 1)) ||
      source.substr(0, lineColon).find_first_of(" /") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view text = line.substr(colon + 2);
  // A text with an embedded newline is rejected, so each Write must carry exactly one line.
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace

bool LineCapture::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (auto text = LineText(line, id_)) {
    texts_.push_back(*text);
  } else {
    malformed_.emplace_back(line);
  }
  // Notifies on malformed lines too; WaitFor simply rechecks its predicate.
  changed_.notify_all();
  return true;
}

std::vector<std::string> LineCapture::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::vector<std::string> LineCapture::Malformed() const {
  std::lock_guard lock(mu_);
  return malformed_;
}

bool LineCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate scans every stored text, so a line logged before this call returns true at once.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& t : texts_) {
      if (t == text) return true;
    }
    return false;
  });
}

void LineCapture::SetId(const std::string& id) {
  std::lock_guard lock(mu_);
  id_ = id;
}

Gateway::Gateway(Customize customize, orvatel::RandomSource random)
    : customize_(std::move(customize)),
      random_(std::move(random)),
      server_(router_, upgrade_, [this](orvatel::Server* server, std::shared_ptr<orvatel::WsConnection> conn) {
        return Make(server, std::move(conn));
      }) {
  server_.Start();
  listener_ = std::make_unique<orvatel::WsListener>("0", router_, 2);
  auto port = listener_->WaitListening(10s);
  // On failure port_ stays 0, and Url then names port 0, so the peer's open fails.
  if (!port) {
    ADD_FAILURE() << "the test listener did not start";
    return;
  }
  port_ = *port;
}

Gateway::~Gateway() {
  // Session tasks are awaited before the listener is dropped; the other members are destroyed
  // afterwards, in reverse order of declaration.
  EXPECT_TRUE(WaitIdle(30s)) << "session tasks still running at the end of the test";
  listener_.reset();
}

std::function<void()> Gateway::Make(orvatel::Server* server, std::shared_ptr<orvatel::WsConnection> conn) {
  auto session = orvatel::NewSession(server, std::move(conn), server->Tasks(), random_);
  auto log = std::make_shared<LineCapture>();
  // The id is set before the capture becomes the output, so the session's first line is checked
  // against it.
  log->SetId(session->ID);
  session->logger->SetOutput(log);
  // Runs before the entry is published and before the returned task can call Start.
  if (customize_) customize_(*session);
  {
    std::lock_guard lock(mu_);
    // The strong reference keeps the session alive until ReleaseSession; the weak one lets tests
    // observe it afterwards.
    entries_.push_back(Entry{session, session, log});
    added_.notify_all();
  }
  // The closure's copy of the pointer keeps the session alive while its task runs.
  return [session] { session->Start(); };
}

bool Gateway::WaitCount(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // size() > n means index n exists; n = 0 waits for the first session.
  return added_.wait_for(lock, limit, [&] { return entries_.size() > n; });
}

std::string Gateway::Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

std::shared_ptr<orvatel::Session> Gateway::Session(size_t n, std::chrono::milliseconds limit) {
  if (!WaitCount(n, limit)) return nullptr;
  std::lock_guard lock(mu_);
  // After ReleaseSession this falls back to the weak reference, which yields nullptr once the
  // tasks have let go.
  return entries_[n].strong ? entries_[n].strong : entries_[n].weak.lock();
}

std::weak_ptr<orvatel::Session> Gateway::Weak(size_t n, std::chrono::milliseconds limit) {
  if (!WaitCount(n, limit)) return {};
  std::lock_guard lock(mu_);
  return entries_[n].weak;
}

std::shared_ptr<LineCapture> Gateway::Log(size_t n, std::chrono::milliseconds limit) {
  // On timeout a fresh, empty capture is returned, so callers can still call Texts or Malformed on
  // it.
  if (!WaitCount(n, limit)) return std::make_shared<LineCapture>();
  std::lock_guard lock(mu_);
  return entries_[n].log;
}

size_t Gateway::SessionCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Gateway::ReleaseSession(size_t n) {
  std::lock_guard lock(mu_);
  if (n < entries_.size()) entries_[n].strong.reset();
}

bool Gateway::WaitIdle(std::chrono::milliseconds limit) { return server_.Tasks().WaitIdle(limit); }

// Waits until the session has ended every task and checks what it left behind.
void ExpectEndedClean(Gateway& gateway, size_t n) {
  ASSERT_TRUE(gateway.WaitIdle(20s)) << "session tasks did not end";
  auto weak = gateway.Weak(n);
  {
    auto session = weak.lock();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->Stoped);
    EXPECT_EQ(session->Conn, nullptr) << "connection not closed";
    EXPECT_EQ(session->QueuedBytes(), 0u);
    EXPECT_TRUE(session->queue.empty());
    if (session->Client) {
      EXPECT_FALSE(Registered(session->Client->Id)) << "client not released";
      EXPECT_TRUE(session->Client->Stoped);
      EXPECT_EQ(session->Client->vsCtxs.load(), nullptr) << "input left open";
    }
    EXPECT_TRUE(gateway.Log(n)->Malformed().empty());
  }
  gateway.ReleaseSession(n);
  EXPECT_TRUE(weak.expired()) << "something still holds the session after its tasks ended";
}

bool Registered(int64_t clientId) {
  mp4::ClientObj* reg = mp4::Registry();
  if (reg == nullptr) return false;
  std::shared_lock lock(reg->mutex);
  return reg->clients.count(clientId) != 0;
}

int64_t OnlyClientId() {
  mp4::ClientObj* reg = mp4::Registry();
  if (reg == nullptr) return 0;
  std::shared_lock lock(reg->mutex);
  // Returns 0 both with no clients and with several.
  return reg->clients.size() == 1 ? reg->clients.begin()->first : 0;
}

}  // namespace sessiontest
