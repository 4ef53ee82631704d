/*
 * Holds a small JSON reader, the conversion of peer.js output lines into Event values, and the
 * process plumbing behind WsPeer. The constructor forks and execs node with one end of a socket
 * pair as its stdin and a pipe as its stdout. It then starts a reader thread that splits stdout
 * into lines, parses each line and queues the resulting events under the mutex. Test threads send
 * commands as single JSON lines over the socket and take events through Next, WaitFor or WaitOpen,
 * which wait on the condition variable. The destructor makes the child exit and reaps it, then
 * joins the reader, which stops at end of file on the pipe.
 */
#include "support/ws_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Read by the constructor to build the child's environment, with some entries filtered out.
extern char** environ;

namespace testsupport {

// ---------------------------------------------------------------- Json

bool Json::Bool(bool fallback) const {
  const bool* b = std::get_if<bool>(&value_);
  return b ? *b : fallback;
}

double Json::Number(double fallback) const {
  const double* d = std::get_if<double>(&value_);
  return d ? *d : fallback;
}

std::string Json::String(std::string fallback) const {
  const std::string* s = std::get_if<std::string>(&value_);
  return s ? *s : fallback;
}

// On a kind mismatch this returns a function-local static empty container, so callers can loop
// over the result without checking the kind first.
const Json::Array& Json::Items() const {
  static const Array kEmpty;
  const Array* a = std::get_if<Array>(&value_);
  return a ? *a : kEmpty;
}

const Json::Object& Json::Members() const {
  static const Object kEmpty;
  const Object* o = std::get_if<Object>(&value_);
  return o ? *o : kEmpty;
}

// A linear scan that returns the first match, so {"a":1,"a":2} finds 1. The pointer refers into
// this object's storage.
const Json* Json::Find(std::string_view key) const {
  for (const auto& [name, value] : Members()) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

// A recursive-descent parser over a string_view with a single cursor, pos_. Each method starts at
// pos_ and leaves it just past what it consumed. Any failure returns nullopt, and the whole parse
// is abandoned.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<Json> Document() {
    std::optional<Json> value = Value(0);
    SkipSpace();
    // Only whitespace may follow the value, so "1 2" or "{} x" is rejected.
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Depth grows by one per nested container, starting at 0 for the top value. Sixty-five nested
  // brackets are accepted, and the sixty-sixth reaches depth 65 and fails.
  static constexpr int kMaxDepth = 64;

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Skips whitespace first, so callers can test for punctuation directly.
  bool Take(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Compares literally with no whitespace skip, since Value has already skipped. In "trueX" the
  // "true" matches and the stray X fails later, at the separator check or at Document's end check.
  bool Word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  std::optional<Json> Value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    SkipSpace();
    if (pos_ >= text_.size()) return std::nullopt;
    char c = text_[pos_];
    if (c == '{') return ObjectValue(depth);
    if (c == '[') return ArrayValue(depth);
    if (c == '"') {
      std::optional<std::string> s = StringValue();
      if (!s) return std::nullopt;
      return Json(std::move(*s));
    }
    if (Word("true")) return Json(true);
    if (Word("false")) return Json(false);
    if (Word("null")) return Json();
    // Anything that is not a container, string or literal goes here, and NumberValue rejects
    // non-numbers such as a stray ']'.
    return NumberValue();
  }

  std::optional<Json> ObjectValue(int depth) {
    ++pos_;  // '{'
    Json::Object members;
    if (Take('}')) return Json(std::move(members));
    do {
      SkipSpace();
      // Keys must be strings. This check also rejects a trailing comma, as in {"a":1,}.
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      std::optional<std::string> key = StringValue();
      if (!key || !Take(':')) return std::nullopt;
      std::optional<Json> value = Value(depth + 1);
      if (!value) return std::nullopt;
      // Members keep input order, and duplicate keys are all kept.
      members.emplace_back(std::move(*key), std::move(*value));
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return Json(std::move(members));
  }

  std::optional<Json> ArrayValue(int depth) {
    ++pos_;  // '['
    Json::Array items;
    if (Take(']')) return Json(std::move(items));
    do {
      std::optional<Json> value = Value(depth + 1);
      // In "[1,]" the ']' reaches NumberValue and fails, so a trailing comma is rejected.
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return Json(std::move(items));
  }

  std::optional<Json> NumberValue() {
    // Follows the JSON grammar: an optional minus, then an integer part, then an optional fraction
    // and an optional exponent, each of which needs at least one digit.
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const bool leading_zero = pos_ < text_.size() && text_[pos_] == '0';
    if (!digits()) return std::nullopt;
    // An integer part that starts with 0 must be exactly "0". "0" has length 1 and "-0" has length
    // 2 with the sign, so both pass, while "012" has length 3 and fails. In "0.5" the check runs
    // before the fraction, so it sees length 1.
    if (leading_zero && pos_ - start > (text_[start] == '-' ? 2u : 1u)) return std::nullopt;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return std::nullopt;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return std::nullopt;
    }
    // Copied into a std::string because strtod needs a NUL-terminated buffer, which a string_view
    // slice does not give.
    std::string number(text_.substr(start, pos_ - start));
    return Json(std::strtod(number.c_str(), nullptr));
  }

  // Needs exactly four hex digits and consumes them, so "00e9" gives 0xE9. Fewer than four
  // remaining characters fail before anything is read.
  std::optional<unsigned> Hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Encodes a code point as one to four UTF-8 bytes: 0xE9 gives C3 A9, and 0x1F600 gives F0 9F 98
  // 80.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Enters at the opening quote and returns at the first unescaped quote. A string with no closing
  // quote falls through to the final nullopt.
  std::optional<std::string> StringValue() {
    ++pos_;  // '"'
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      // The cast keeps UTF-8 bytes of 0x80 and above from reading as negative, so they pass
      // through unchanged, while raw control characters are rejected.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<unsigned> cp = Hex4();
          if (!cp) return std::nullopt;
          // A high surrogate followed by a low one is one code point; a lone
          // surrogate (JSON.stringify escapes them) becomes U+FFFD.
          if (*cp >= 0xD800 && *cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            // If the next escape is not a low surrogate, the cursor returns here and that escape
            // is parsed on its own in the next iteration.
            std::size_t back = pos_;
            pos_ += 2;
            std::optional<unsigned> low = Hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              AppendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
            pos_ = back;
          }
          AppendUtf8(out, (*cp >= 0xD800 && *cp < 0xE000) ? 0xFFFD : *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Strips trailing '=' and adds 6 bits per character, emitting a byte whenever 8 are available, and
// drops any leftover bits. For "TWE=", the 18 bits give "Ma". Whitespace or any character outside
// the standard alphabet fails the decode. Bits shifted out of the top of acc are never read again.
std::optional<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Two lowercase digits per byte, high nibble first, so "\x01\xff" gives "01ff". This lets any
// bytes travel inside a JSON string to peer.js.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Finds node on PATH before forking (no allocation after fork).
std::string NodePath() {
  const char* path = std::getenv("PATH");
  // These directories are searched only when PATH is unset.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty PATH segments, as in "a::b", are skipped rather than treated as the current directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/node";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // If no executable node is found, this path goes to execve, and the child exits with 127 should
  // that fail.
  return "/usr/bin/node";
}

// The sanitizer runtimes of an instrumented test binary must not reach node.
bool KeepInChildEnv(std::string_view entry) {
  for (std::string_view drop : {"LD_PRELOAD=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=",
                                "LSAN_OPTIONS=", "MSAN_OPTIONS="}) {
    // The match is by prefix including '=', so only those exact names are dropped:
    // "ASAN_OPTIONS_X=1" is kept.
    if (entry.substr(0, drop.size()) == drop) return false;
  }
  return true;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) { return JsonReader(text).Document(); }

// A line qualifies only as an object with a string "ev". Members that are absent take their
// defaults: -1 for size and 0 for code and status. A present "binary" that is not a bool reads as
// false. A "payload" that is not valid base64 rejects the whole line.
std::optional<WsPeer::Event> ParsePeerEvent(std::string_view line) {
  std::optional<Json> json = ParseJson(line);
  if (!json || !json->IsObject()) return std::nullopt;
  const Json* ev = json->Find("ev");
  if (!ev || !ev->IsString()) return std::nullopt;

  WsPeer::Event e;
  auto str = [&](std::string_view key) {
    const Json* v = json->Find(key);
    return v ? v->String() : std::string();
  };
  auto num = [&](std::string_view key, double fallback) {
    const Json* v = json->Find(key);
    return v ? v->Number(fallback) : fallback;
  };
  e.ev = ev->String();
  if (const Json* v = json->Find("binary")) e.binary = v->Bool();
  e.size = static_cast<std::int64_t>(num("size", -1));
  e.head = str("head");
  e.sha1 = str("sha1");
  e.stream = str("stream");
  if (const Json* v = json->Find("text"); v && v->IsString()) e.text = v->String();
  if (const Json* v = json->Find("payload"); v && v->IsString()) {
    e.payload = DecodeBase64(v->String());
    if (!e.payload) return std::nullopt;
  }
  e.data = str("data");
  e.code = static_cast<int>(num("code", 0));
  e.reason = str("reason");
  e.message = str("message");
  e.status = static_cast<int>(num("status", 0));
  if (const Json* h = json->Find("headers")) {
    // Each header value goes through String(), so a value that is not a string becomes empty.
    for (const auto& [name, value] : h->Members()) e.headers[name] = value.String();
  }
  e.body = str("body");
  e.protocol = str("protocol");
  e.extensions = str("extensions");
  // Moved last, after every Find, because those lookups read from this value.
  e.json = std::move(*json);
  return e;
}

// ---------------------------------------------------------------- WsPeer

WsPeer::WsPeer(std::string url, WsPeerOptions options) {
  std::vector<std::string> args = {NodePath(), std::string(ORVATEL_PEER_DIR) + "/peer.js", std::move(url)};
  if (options.origin) args.insert(args.end(), {"--origin", *options.origin});
  if (options.protocol) args.insert(args.end(), {"--protocol", *options.protocol});
  if (options.deflate) args.push_back("--deflate");
  if (options.full) args.push_back("--full");
  if (!options.dump_dir.empty()) args.insert(args.end(), {"--dump", options.dump_dir});

  // Built before fork so the child allocates nothing. argv points into the strings of args and
  // envp into environ's entries, and both stay alive until execve.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (KeepInChildEnv(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int commands[2];
  int events[2];
  // The parent's ends are close-on-exec so they do not leak into other children. dup2 clears that
  // flag on the copies placed at fds 0 and 1, so the child keeps them across execve.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    ended_ = true;
    return;
  }
  if (pipe2(events, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    close(commands[0]);
    close(commands[1]);
    ended_ = true;
    return;
  }

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Comparing with the pid recorded before fork catches a parent that died before prctl took
    // effect, so the child exits instead of running orphaned.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec, so it is cleared here to keep node from inheriting
    // signals blocked in the test thread.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(commands[1], STDIN_FILENO) < 0 || dup2(events[1], STDOUT_FILENO) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Closing the child's ends here, even when fork failed, lets the reader see end of file once the
  // child exits. It also lets a shutdown of command_fd_ reach the child as end of input.
  close(commands[1]);
  close(events[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(commands[0]);
    close(events[0]);
    ended_ = true;
    return;
  }
  command_fd_ = commands[0];
  event_fd_ = events[0];
  // Started last, because the loop reads event_fd_ and uses the queue.
  reader_ = std::thread(&WsPeer::ReadLoop, this);
}

WsPeer::~WsPeer() {
  // The child must exit first so its stdout closes, the reader gets end of file, and join returns.
  // event_fd_ is closed only after that.
  StopProcess();
  if (reader_.joinable()) reader_.join();
  if (event_fd_ >= 0) close(event_fd_);
}

void WsPeer::StopProcess() {
  // This covers both a failed fork and a repeated call, since pid_ is -1 afterwards.
  if (pid_ <= 0) return;
  Command(R"({"op":"exit"})");
  // Half-closing sends end of input to the child, so peer.js sees no more commands even if the
  // exit line is not handled.
  shutdown(command_fd_, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  pid_t done = 0;
  // Polls every 5 ms for up to 3 s. If the child has not exited by then, it gets SIGKILL and a
  // blocking wait that retries on EINTR.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(command_fd_);
  command_fd_ = -1;
  pid_ = -1;
}

bool WsPeer::Command(const std::string& json_line) {
  // After StopProcess the fd is -1, so later commands return false.
  if (command_fd_ < 0) return false;
  std::string line = json_line + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // Partial sends are continued from where they stopped. MSG_NOSIGNAL turns a dead child into a
    // send error, and so into false, instead of a SIGPIPE.
    ssize_t n = send(command_fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {
// Only a non-final frame adds a member. SendText("ab", false) sends
// {"op":"text","hex":"6162","fin":false}.
const char* FinField(bool fin) { return fin ? "" : R"(,"fin":false)"; }
}  // namespace

bool WsPeer::SendText(std::string_view bytes, bool fin) {
  return Command(R"({"op":"text","hex":")" + Hex(bytes) + "\"" + FinField(fin) + "}");
}

bool WsPeer::SendBinary(std::string_view bytes, bool fin) {
  return Command(R"({"op":"binary","hex":")" + Hex(bytes) + "\"" + FinField(fin) + "}");
}

bool WsPeer::SendBinary(std::size_t size, std::uint8_t fill) {
  // SendBinary(3, 255) sends {"op":"binary","size":3,"fill":255}.
  return Command(R"({"op":"binary","size":)" + std::to_string(size) + R"(,"fill":)" +
                 std::to_string(fill) + "}");
}

bool WsPeer::Ping(std::string_view data) {
  return Command(R"({"op":"ping","hex":")" + Hex(data) + "\"}");
}

bool WsPeer::Close(std::optional<int> code, std::string_view reason) {
  if (!code) return Command(R"({"op":"close"})");
  // The reason is sent as hex under reasonHex, so any bytes, including invalid UTF-8, reach the
  // peer unchanged.
  return Command(R"({"op":"close","code":)" + std::to_string(*code) + R"(,"reasonHex":")" +
                 Hex(reason) + "\"}");
}

bool WsPeer::Terminate() { return Command(R"({"op":"terminate"})"); }
bool WsPeer::Pause() { return Command(R"({"op":"pause"})"); }
bool WsPeer::Resume() { return Command(R"({"op":"resume"})"); }

// Keeps an unfinished line in pending across reads. Each chunk's complete lines are parsed outside
// the lock and queued together with one notify. The loop ends at end of file or on any error other
// than EINTR.
void WsPeer::ReadLoop() {
  std::string pending;
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = read(event_fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::size_t end;
    std::vector<Event> parsed;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      std::optional<Event> e = ParsePeerEvent(line);
      if (!e) {
        // Shows up in the test as an event nobody expects.
        e.emplace();
        e->ev = "bad-line";
        e->message = std::string(line);
      }
      parsed.push_back(std::move(*e));
    }
    // Drops the lines already consumed and keeps the partial tail for the next read.
    pending.erase(0, start);
    if (!parsed.empty()) {
      std::lock_guard lock(mutex_);
      for (Event& e : parsed) events_.push_back(std::move(e));
      cv_.notify_all();
    }
  }
  // Setting ended_ and notifying wakes waiting readers at once, instead of letting them sleep out
  // their time-out.
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

// Events already queued are still returned after the peer ended. nullopt comes only when the queue
// is empty, either at time-out or after the end.
std::optional<WsPeer::Event> WsPeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<WsPeer::Event> WsPeer::WaitFor(const Predicate& match, std::chrono::milliseconds timeout,
                                             std::vector<Event>* skipped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, Next is still called with 0, so an event already queued is
    // checked once more before giving up.
    std::optional<Event> e = Next(std::max(left, std::chrono::milliseconds(0)));
    if (!e) return std::nullopt;
    if (match(*e)) return e;
    if (skipped) skipped->push_back(std::move(*e));
    if (left.count() <= 0) return std::nullopt;  // bounded even under a steady stream
  }
}

bool WsPeer::WaitOpen(std::chrono::milliseconds timeout) {
  std::optional<Event> e = WaitFor(
      [](const Event& e) {
        // Stops at the first of these four events. Others, such as "upgrade", are taken and
        // discarded, because no skipped vector is passed.
        return e.ev == "open" || e.ev == "close" || e.ev == "error" || e.ev == "unexpected-response";
      },
      timeout);
  return e && e->ev == "open";
}

bool WsPeer::Ended() const {
  std::lock_guard lock(mutex_);
  // ended_ alone is not enough, because events still queued keep the peer from counting as ended.
  return ended_ && events_.empty();
}

WsPeer::Predicate WsPeer::Is(std::string ev) {
  // ev is captured by value, so the predicate can outlive the argument.
  return [ev = std::move(ev)](const Event& e) { return e.ev == ev; };
}

}  // namespace testsupport
