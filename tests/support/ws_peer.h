#pragma once
// Drives tests/peer/peer.js, an independent WebSocket client (Node `ws`), from
// C++ tests: commands go to its stdin, its JSON-line events are read back on a
// background thread and queued.
//
// The child gets PR_SET_PDEATHSIG, which fires when the *thread* that made the
// WsPeer ends: make it on a thread that outlives it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace testsupport {

// A parsed JSON value; enough for the peer's events and the browser driver's
// one-object report.
class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  explicit Json(bool b) : value_(b) {}
  explicit Json(double d) : value_(d) {}
  explicit Json(std::string s) : value_(std::move(s)) {}
  explicit Json(Array a) : value_(std::move(a)) {}
  explicit Json(Object o) : value_(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool IsBool() const { return std::holds_alternative<bool>(value_); }
  bool IsNumber() const { return std::holds_alternative<double>(value_); }
  bool IsString() const { return std::holds_alternative<std::string>(value_); }
  bool IsArray() const { return std::holds_alternative<Array>(value_); }
  bool IsObject() const { return std::holds_alternative<Object>(value_); }

  // The value, or the fallback when it is of another kind.
  bool Bool(bool fallback = false) const;
  double Number(double fallback = 0) const;
  std::string String(std::string fallback = {}) const;
  const Array& Items() const;    // empty unless an array
  const Object& Members() const; // empty unless an object

  // Member of an object; null when absent or not an object.
  const Json* Find(std::string_view key) const;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value_;
};

// Parses one JSON text; nullopt when it is not valid JSON.
std::optional<Json> ParseJson(std::string_view text);

// Every member has an initializer so designated initializers stay warning-free.
struct WsPeerOptions {
  std::optional<std::string> origin = std::nullopt;    // --origin
  std::optional<std::string> protocol = std::nullopt;  // --protocol (one subprotocol asked for)
  bool deflate = false;                                // offer permessage-deflate
  bool full = false;                                   // events carry the whole payload
  std::string dump_dir = {};                           // media bytes to <dir>/video.mp4, audio.mp4
};

class WsPeer {
 public:
  // One event of the peer. Fields that an event does not carry keep their
  // defaults; `json` holds the whole line.
  struct Event {
    // upgrade, open, message, ping, pong, close, error, unexpected-response
    std::string ev;
    // message
    bool binary = false;
    std::int64_t size = -1;
    std::string head;    // hex of the first 8 bytes
    std::string sha1;    // hex
    std::string stream;  // "video" / "audio" for a marked media block, else empty
    std::optional<std::string> text;     // messages that are not media blocks
    std::optional<std::string> payload;  // whole message, with WsPeerOptions::full
    // ping, pong
    std::string data;
    // close
    int code = 0;
    std::string reason;
    // error
    std::string message;
    // upgrade, unexpected-response
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // open
    std::string protocol;
    std::string extensions;

    Json json;
  };
  using Predicate = std::function<bool(const Event&)>;

  explicit WsPeer(std::string url, WsPeerOptions options = {});
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Commands. Each returns false when the peer process no longer takes them.
  // Commands given before the connection opens are held until it does.
  // fin=false leaves the message open; the next Send* continues it.
  bool SendText(std::string_view bytes, bool fin = true);  // one frame, bytes as given
  bool SendBinary(std::string_view bytes, bool fin = true);
  bool SendBinary(std::size_t size, std::uint8_t fill);
  bool Ping(std::string_view data = {});
  bool Close(std::optional<int> code = std::nullopt, std::string_view reason = {});
  bool Terminate();  // drop the TCP connection without a close frame
  bool Pause();      // stop reading from the socket
  bool Resume();

  // Next queued event, waiting up to `timeout`; nullopt on time-out or once
  // the peer has ended and every event has been taken.
  std::optional<Event> Next(std::chrono::milliseconds timeout);
  // Takes events until one matches; the ones taken before it go to `skipped`.
  std::optional<Event> WaitFor(const Predicate& match, std::chrono::milliseconds timeout,
                               std::vector<Event>* skipped = nullptr);
  // Waits for "open"; false when the connection closed or failed first.
  bool WaitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // True once the peer process has closed its output and every event is taken.
  bool Ended() const;
  pid_t pid() const { return pid_; }

  static Predicate Is(std::string ev);

 private:
  bool Command(const std::string& json_line);
  void ReadLoop();
  void StopProcess();

  pid_t pid_ = -1;
  int command_fd_ = -1;  // our end of the child's stdin (a socket: no SIGPIPE)
  int event_fd_ = -1;    // read end of the child's stdout
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool ended_ = false;
  std::thread reader_;
};

// Builds an Event from one of peer.js's lines; nullopt when it is not a JSON
// object with an "ev" member.
std::optional<WsPeer::Event> ParsePeerEvent(std::string_view line);

}  // namespace testsupport
