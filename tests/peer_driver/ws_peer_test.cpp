// The Node peer and its C++ driver, seen from a server that reads and writes
// raw frames: what the gateway's tests send is exactly what reaches the wire,
// and what the wire carries is exactly what they are told.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_server_support.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using peertest::Frame;
using peertest::FrameConnection;
using peertest::FrameServer;
using testsupport::WsPeer;
using testsupport::WsPeerOptions;

// WebSocket opcodes from RFC 6455.
constexpr std::uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// The peer is created first so it starts connecting, then the server accepts, then the open is
// awaited. Failures are recorded instead of asserted because a constructor cannot return early;
// tests then ASSERT `conn`. Members are destroyed in reverse order: conn first, then peer, then
// server.
struct Linked {
  FrameServer server;
  std::unique_ptr<WsPeer> peer;
  std::optional<FrameConnection> conn;

  explicit Linked(WsPeerOptions options = {}) {
    peer = std::make_unique<WsPeer>(server.Url(), std::move(options));
    conn = server.Accept(10s);
    if (!conn) ADD_FAILURE() << "peer did not connect";
    if (!peer->WaitOpen(10s)) ADD_FAILURE() << "peer did not open";
  }
};

// Each value is stored as one char, so 0xFF becomes the byte 0xFF.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

struct ExpectedFrame {
  bool fin;
  std::uint8_t opcode;
  std::string payload;
};

// Each case runs on a new connection and must put exactly the listed frames on the wire: payload,
// FIN bit and opcode as given, and always masked.
TEST(WsPeerSends, CommandsBecomeTheseFrames) {
  const struct {
    const char* name;
    std::function<void(WsPeer&)> act;
    std::vector<ExpectedFrame> frames;
  } cases[] = {
      {"request line", [](WsPeer& p) { p.SendText("play:rtsp://127.0.0.1:8554/av\n"); },
       {{true, kText, "play:rtsp://127.0.0.1:8554/av\n"}}},
      {"text bytes as given", [](WsPeer& p) { p.SendText(Bytes({0xFF, 0x00, 0xE4, 0x0A})); },
       {{true, kText, Bytes({0xFF, 0x00, 0xE4, 0x0A})}}},
      {"empty text", [](WsPeer& p) { p.SendText(""); }, {{true, kText, ""}}},
      {"two lines in one message", [](WsPeer& p) { p.SendText("keep:\nplay:x\n"); },
       {{true, kText, "keep:\nplay:x\n"}}},
      {"binary", [](WsPeer& p) { p.SendBinary(Bytes({0, 1, 2, 0xFE})); }, {{true, kBinary, Bytes({0, 1, 2, 0xFE})}}},
      {"empty binary", [](WsPeer& p) { p.SendBinary(""); }, {{true, kBinary, ""}}},
      {"filled binary, 64-bit length", [](WsPeer& p) { p.SendBinary(70000, 0xAB); },
       {{true, kBinary, std::string(70000, '\xAB')}}},
      {"one message in two frames",
       [](WsPeer& p) {
         // Passing false leaves FIN clear, so this goes out as a text frame and the next call as a
         // continuation frame (opcode 0) that ends the message.
         p.SendText("pl", false);
         p.SendText("ay:x\n");
       },
       {{false, kText, "pl"}, {true, 0, "ay:x\n"}}},
      {"ping", [](WsPeer& p) { p.Ping("hb"); }, {{true, kPing, "hb"}}},
      {"close without status", [](WsPeer& p) { p.Close(); }, {{true, kClose, ""}}},
      {"close with status and reason", [](WsPeer& p) { p.Close(1000, "bye"); },
       {{true, kClose, Bytes({0x03, 0xE8}) + "bye"}}},
      {"close with status only", [](WsPeer& p) { p.Close(4321); }, {{true, kClose, Bytes({0x10, 0xE1})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked link;
    ASSERT_TRUE(link.conn);
    c.act(*link.peer);
    for (const ExpectedFrame& want : c.frames) {
      std::optional<Frame> got = link.conn->ReadFrame(10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->fin, want.fin);
      EXPECT_EQ(got->opcode, want.opcode);
      // Client frames must be masked; ReadFrame has already removed the mask from the payload.
      EXPECT_TRUE(got->masked);
      EXPECT_EQ(got->payload, want.payload);
    }
    // Nothing else was sent: after a close the peer ends the connection once
    // answered; otherwise the answer to a ping of ours is the next frame.
    if (c.frames.back().opcode == kClose) {
      // Echoing the peer's close completes the closing handshake. WaitEof then fails if any byte
      // arrives before the peer ends the TCP connection.
      link.conn->WriteFrame(kClose, c.frames.back().payload);
      EXPECT_TRUE(link.conn->WaitEof(10s)) << "extra bytes or no end after the close";
    } else {
      // The peer answers a ping with a pong of the same payload, so if the next frame is that
      // pong, no unexpected frame was sent before it.
      link.conn->WriteFrame(kPing, "end");
      std::optional<Frame> next = link.conn->ReadFrame(10s);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->opcode, kPong) << "extra frame";
      EXPECT_EQ(next->payload, "end");
    }
  }
}

// Commands given while still connecting are held and sent once open, in the order given and with
// their opcodes.
TEST(WsPeerSends, CommandsBeforeOpenWaitForIt) {
  FrameServer server;
  WsPeer peer(server.Url());
  peer.SendText("first");
  peer.SendBinary("second");
  std::optional<FrameConnection> conn = server.Accept(10s);
  ASSERT_TRUE(conn);
  std::optional<Frame> a = conn->ReadFrame(10s);
  std::optional<Frame> b = conn->ReadFrame(10s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, "first");
  EXPECT_EQ(b->payload, "second");
  EXPECT_EQ(b->opcode, kBinary);
}

TEST(WsPeerSends, TerminateDropsTcpWithoutCloseFrame) {
  Linked link;
  ASSERT_TRUE(link.conn);
  // Terminate must cut the TCP connection with no close frame; the peer then reports abnormal
  // closure, code 1006.
  link.peer->Terminate();
  EXPECT_TRUE(link.conn->WaitEof(10s)) << "bytes came before the end of the connection";
  auto closed = link.peer->WaitFor(WsPeer::Is("close"), 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
}

// With `full`, every message carries its payload. A binary message starting with four 0x01 bytes
// is tagged video and one with four 0x02 bytes audio. Any other message, including a short or
// mixed marker and an empty one, has no stream and is reported with text equal to its payload.
TEST(WsPeerReports, ServerMessagesAsEvents) {
  const std::string error_text = "\xE8\xBE\x93\xE5\x85\xA5\xE5\x9C\xB0\xE5\x9D\x80\xE4\xB8\xBA\xE7\xA9\xBA";
  const struct {
    const char* name;
    std::uint8_t opcode;
    std::string payload;
    bool binary;
    const char* stream;
    bool has_text;
  } cases[] = {
      {"video block", kBinary, Bytes({1, 1, 1, 1}) + "ftypiso6", true, "video", false},
      {"audio block", kBinary, Bytes({2, 2, 2, 2, 0, 0, 0, 0x18}), true, "audio", false},
      {"error text", kBinary, error_text, true, "", true},
      {"text message", kText, "hello", false, "", true},
      {"short marker is not a block", kBinary, Bytes({1, 1, 1}), true, "", true},
      {"mixed marker is not a block", kBinary, Bytes({1, 1, 2, 2, 9}), true, "", true},
      {"empty binary", kBinary, "", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new peer, so each Next returns the event for that case's single message.
    Linked link(WsPeerOptions{.full = true});
    ASSERT_TRUE(link.conn);
    ASSERT_TRUE(link.conn->WriteFrame(c.opcode, c.payload));
    auto e = link.peer->Next(10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ev, "message");
    EXPECT_EQ(e->binary, c.binary);
    EXPECT_EQ(e->size, static_cast<std::int64_t>(c.payload.size()));
    EXPECT_EQ(e->stream, c.stream);
    ASSERT_TRUE(e->payload);
    EXPECT_EQ(*e->payload, c.payload);
    ASSERT_EQ(e->text.has_value(), c.has_text);
    if (c.has_text) {
      EXPECT_EQ(*e->text, c.payload);
    }
    // `head` is lowercase hex of at most the first 8 bytes. For the 12-byte video block that is
    // 01010101 followed by the hex of "ftyp"; the remaining four bytes are left out.
    std::string head_hex;
    for (unsigned char b : c.payload.substr(0, 8)) {
      static const char* digits = "0123456789abcdef";
      head_hex += digits[b >> 4];
      head_hex += digits[b & 15];
    }
    EXPECT_EQ(e->head, head_hex);
  }
}

TEST(WsPeerReports, DigestAndFragmentedMessage) {
  Linked link;
  ASSERT_TRUE(link.conn);
  // The first message arrives in one frame and is read back by its SHA-1 only.
  ASSERT_TRUE(link.conn->WriteFrame(kBinary, "abc"));
  // One message in three frames reaches the test as one event.
  ASSERT_TRUE(link.conn->WriteFrame(kBinary, Bytes({1, 1}), false));
  ASSERT_TRUE(link.conn->WriteFrame(0, Bytes({1, 1}) + "mo", false));
  ASSERT_TRUE(link.conn->WriteFrame(0, "of"));
  auto digest = link.peer->Next(10s);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");  // SHA-1("abc"), FIPS 180 example
  auto joined = link.peer->Next(10s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size, 8);
  EXPECT_EQ(joined->stream, "video");
  // Without the `full` option, events carry no payload.
  EXPECT_FALSE(joined->payload) << "payload only with --full";
}

TEST(WsPeerReports, ServerPingIsAnsweredAndReported) {
  Linked link;
  ASSERT_TRUE(link.conn);
  // The peer answers a server ping on its own and also reports it as an event.
  ASSERT_TRUE(link.conn->WriteFrame(kPing, "p1"));
  auto ping = link.peer->Next(10s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->ev, "ping");
  EXPECT_EQ(ping->data, "p1");
  auto pong = link.conn->ReadFrame(10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "p1");

  // The reverse direction: the peer's own ping goes out, and the server's pong comes back as a
  // "pong" event with the same data.
  link.peer->Ping("q2");
  auto frame = link.conn->ReadFrame(10s);
  ASSERT_TRUE(frame && frame->opcode == kPing);
  ASSERT_TRUE(link.conn->WriteFrame(kPong, frame->payload));
  auto answer = link.peer->Next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ev, "pong");
  EXPECT_EQ(answer->data, "q2");
}

TEST(WsPeerReports, HowTheConnectionEnded) {
  const struct {
    const char* name;
    std::function<void(FrameConnection&)> server_side;
    int code;
    const char* reason;
  } cases[] = {
      {"TCP dropped, no close frame", [](FrameConnection& c) { c.Drop(); }, 1006, ""},
      {"close frame with status",
       [](FrameConnection& c) {
         // 0x0FA1 = 15 * 256 + 161 = 4001, the status the event must report along with the reason
         // "gone".
         c.WriteFrame(kClose, Bytes({0x0F, 0xA1}) + "gone");  // 4001
         // The peer must echo the close frame with the same status and reason before the server
         // drops the connection.
         std::optional<Frame> echo = c.ReadFrame(10s);
         EXPECT_TRUE(echo && echo->opcode == kClose && echo->payload == Bytes({0x0F, 0xA1}) + "gone");
         c.Drop();
       },
       4001, "gone"},
      {"close frame without status",
       [](FrameConnection& c) {
         // A close frame with no status is reported as code 1005.
         c.WriteFrame(kClose, "");
         std::optional<Frame> echo = c.ReadFrame(10s);
         EXPECT_TRUE(echo && echo->opcode == kClose && echo->payload.empty());
         c.Drop();
       },
       1005, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked link;
    ASSERT_TRUE(link.conn);
    c.server_side(*link.conn);
    auto e = link.peer->Next(10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ev, "close");
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->reason, c.reason);
  }
}

// Each option must appear in the upgrade request only when set; Accept records header names in
// lower case, and the path and query must reach the server unchanged.
TEST(WsPeerHandshake, OptionsReachTheRequest) {
  const struct {
    const char* name;
    WsPeerOptions options;
    const char* header;
    const char* value;  // nullptr: header absent
  } cases[] = {
      {"no Origin by default", {}, "origin", nullptr},
      {"Origin", {.origin = "http://example.test"}, "origin", "http://example.test"},
      {"no subprotocol by default", {}, "sec-websocket-protocol", nullptr},
      {"subprotocol", {.protocol = "chat"}, "sec-websocket-protocol", "chat"},
      {"no compression by default", {}, "sec-websocket-extensions", nullptr},
      {"compression", {.deflate = true}, "sec-websocket-extensions", "permessage-deflate; client_max_window_bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServer server;
    WsPeer peer(server.Url("/some/path?x=1"), c.options);
    peertest::Handshake seen;
    ASSERT_TRUE(server.Accept(10s, &seen));
    EXPECT_EQ(seen.target, "/some/path?x=1");
    auto it = seen.headers.find(c.header);
    if (c.value) {
      ASSERT_NE(it, seen.headers.end());
      EXPECT_EQ(it->second, c.value);
    } else {
      EXPECT_EQ(it, seen.headers.end());
    }
  }
}

TEST(WsPeerHandshake, UpgradeAnswerIsReported) {
  // The frame server grants neither subprotocol nor compression.
  FrameServer server;
  // The peer asks for a subprotocol and for compression; the event check must show neither header
  // in the 101 answer.
  WsPeer peer(server.Url(), {.protocol = "chat", .deflate = true});
  ASSERT_TRUE(server.Accept(10s));
  auto upgrade = peer.Next(10s);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->ev, "upgrade");
  EXPECT_EQ(upgrade->status, 101);
  EXPECT_EQ(upgrade->headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(upgrade->headers.count("sec-websocket-extensions"), 0u);
  // Response header names are reported in lower case.
  EXPECT_EQ(upgrade->headers["upgrade"], "websocket");
  // ws refuses a connection whose asked-for subprotocol was not granted.
  auto error = peer.Next(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ev, "error");
  EXPECT_EQ(error->message, "Server sent no subprotocol");
}

TEST(WsPeerHandshake, RefusedUpgradeIsReportedWithItsAnswer) {
  FrameServer server;
  WsPeer peer(server.Url());
  // Refuse writes this response exactly as given and then ends the connection, so no upgrade ever
  // happens.
  ASSERT_TRUE(server.Refuse(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Why: test\r\n"
      "Content-Length: 12\r\n\r\nBad Request\n",
      10s));
  auto e = peer.WaitFor(WsPeer::Is("unexpected-response"), 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 400);
  // Names in the raw response are mixed case; the event reports them in lower case.
  EXPECT_EQ(e->headers["x-why"], "test");
  EXPECT_EQ(e->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(e->body, "Bad Request\n");
  // A refused upgrade must never report the connection as open.
  EXPECT_FALSE(peer.WaitOpen(1s));
}

TEST(WsPeerHandshake, NobodyListening) {
  int port;
  {
    // Letting the server go out of scope closes its listening socket, so connecting to the port it
    // had is refused.
    FrameServer gone;
    port = gone.port();
  }
  WsPeer peer("ws://127.0.0.1:" + std::to_string(port) + "/");
  std::vector<WsPeer::Event> before;
  // `before` collects the events that come ahead of the close; exactly one error, naming
  // ECONNREFUSED, must be among them.
  auto closed = peer.WaitFor(WsPeer::Is("close"), 10s, &before);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].ev, "error");
  EXPECT_NE(before[0].message.find("ECONNREFUSED"), std::string::npos) << before[0].message;
}

// Paused, the peer leaves the server's writes stuck in the socket buffers; once
// resumed it takes every message whole.
TEST(WsPeerFlow, PauseStopsReadingUntilResume) {
  Linked link;
  ASSERT_TRUE(link.conn);
  link.peer->Pause();
  // Commands run in order, so once this ping reaches the server the pause has taken effect.
  link.peer->Ping("sync");  // commands run in order: once this arrives the peer is paused
  auto sync = link.conn->ReadFrame(10s);
  ASSERT_TRUE(sync && sync->opcode == kPing);

  // Sixty-four 1 MiB messages, 64 MiB in all, so a peer that is not reading cannot take them all
  // into socket buffers.
  constexpr int kMessages = 64;
  constexpr std::size_t kSize = 1 << 20;
  const std::string block(kSize, '\x5A');
  std::string frames;
  for (int i = 0; i < kMessages; ++i) {
    // 0x82 is FIN plus the binary opcode; 127 announces an 8-byte length. The frames are unmasked,
    // as server frames must be.
    frames += static_cast<char>(0x82);
    frames += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frames += static_cast<char>((kSize >> shift) & 0xFF);
    frames += block;
  }
  std::size_t sent = 0;
  auto stalled_since = std::chrono::steady_clock::now();
  // Non-blocking sends continue until no byte has gone out for a full second; each successful send
  // restarts that second.
  while (sent < frames.size() && std::chrono::steady_clock::now() - stalled_since < 1s) {
    ssize_t n = send(link.conn->fd(), frames.data() + sent, frames.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stalled_since = std::chrono::steady_clock::now();
    } else {
      // Only a full buffer or an interrupted call is expected here; any other error ends the test.
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) << std::strerror(errno);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(sent, frames.size()) << "a paused peer took all " << frames.size() << " bytes";
  EXPECT_FALSE(link.peer->Next(200ms)) << "a paused peer reported a message";

  link.peer->Resume();
  // Now that the peer is reading again, blocking sends finish the remaining bytes.
  while (sent < frames.size()) {
    ssize_t n = send(link.conn->fd(), frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    sent += static_cast<std::size_t>(n);
  }
  // Each of the 64 messages must be reported whole, at 1 MiB each.
  for (int i = 0; i < kMessages; ++i) {
    auto e = link.peer->Next(10s);
    ASSERT_TRUE(e) << "message " << i;
    ASSERT_EQ(e->ev, "message");
    EXPECT_EQ(e->size, static_cast<std::int64_t>(kSize));
  }
}

// With `dump_dir`, each video or audio block is written to its file without its 4-byte marker, in
// arrival order. The message with no marker goes to neither file.
TEST(WsPeerFlow, DumpSplitsMediaBlocksByMarker) {
  char tmpl[] = "/tmp/ws-peer-dump-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::filesystem::path dir = tmpl;
  {
    Linked link(WsPeerOptions{.dump_dir = dir.string()});
    ASSERT_TRUE(link.conn);
    const std::string writes[] = {
        Bytes({1, 1, 1, 1}) + "V-init|", Bytes({2, 2, 2, 2}) + "A-init|", Bytes({1, 1, 1, 1, 0, 0xFF}),
        "\xE8\xBE\x93 text", Bytes({2, 2, 2, 2}) + "A-frag", Bytes({1, 1, 1, 1}) + "|V-frag"};
    for (const std::string& w : writes) ASSERT_TRUE(link.conn->WriteFrame(kBinary, w));
    // Waiting for one event per write shows that every message was taken before the peer is
    // destroyed at the end of the block.
    for (std::size_t i = 0; i < std::size(writes); ++i) ASSERT_TRUE(link.peer->Next(10s)) << i;
  }
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The third write is a video block with only two bytes after the marker, so 00 FF lands between
  // the other two video parts.
  EXPECT_EQ(slurp(dir / "video.mp4"), "V-init|" + Bytes({0, 0xFF}) + "|V-frag");
  EXPECT_EQ(slurp(dir / "audio.mp4"), "A-init|A-frag");
  std::filesystem::remove_all(dir);
}

TEST(WsPeerProcess, DestructorReapsTheNodeProcess) {
  FrameServer server;
  pid_t pid;
  {
    WsPeer peer(server.Url());
    pid = peer.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.Accept(10s));
    ASSERT_TRUE(peer.WaitOpen());
    // kill with signal 0 sends nothing; it only checks that the process exists.
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // A zombie would still answer kill, so ESRCH shows that node was killed and also reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "node is still running or was not reaped";
}

// The variables are set only while the peer is created and restored at once. WS_PEER_MARK shows
// the rest of the environment still reaches node, while the four named ones must not.
TEST(WsPeerProcess, SanitizerVariablesDoNotReachNode) {
  const char* names[] = {"LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  setenv("LD_PRELOAD", "/nonexistent/libpreload-test.so", 1);
  setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
  setenv("WS_PEER_MARK", "kept", 1);
  FrameServer server;
  WsPeer peer(server.Url());
  for (auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1);
    else unsetenv(n.c_str());
  }
  ASSERT_TRUE(server.Accept(10s));
  ASSERT_TRUE(peer.WaitOpen());
  // /proc/<pid>/environ holds the environment node started with, as NUL-separated entries.
  std::ifstream in("/proc/" + std::to_string(peer.pid()) + "/environ", std::ios::binary);
  std::string entry;
  std::vector<std::string> env;
  while (std::getline(in, entry, '\0')) env.push_back(entry);
  ASSERT_FALSE(env.empty());
  EXPECT_NE(std::find(env.begin(), env.end(), "WS_PEER_MARK=kept"), env.end());
  for (const std::string& e : env) {
    // rfind with position 0 only matches at the start, so this checks that no entry begins with
    // one of the names followed by '='.
    for (const char* n : names) EXPECT_NE(e.rfind(std::string(n) + "=", 0), 0u) << e;
  }
  unsetenv("WS_PEER_MARK");
}

// A test process that dies without running destructors leaves no node behind.
TEST(WsPeerProcess, NodeDiesWithItsParent) {
  FrameServer server;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  // The child makes a peer, sends node's pid through the pipe and ends with _exit, so no
  // destructor runs.
  if (child == 0) {
    close(report[0]);
    WsPeer* peer = new WsPeer(server.Url());  // never destroyed: the process just ends
    pid_t node = peer->pid();
    if (write(report[1], &node, sizeof node) != sizeof node) _exit(1);
    _exit(0);
  }
  close(report[1]);
  pid_t node = -1;
  ASSERT_EQ(read(report[0], &node, sizeof node), static_cast<ssize_t>(sizeof node));
  close(report[0]);
  int status;
  // Reaping the child leaves node reparented.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(node, 0);
  // node is reparented; it must be gone (killed, then reaped by its new parent).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(node) + "/stat");
    std::string line;
    // The state letter follows ") " in /proc/<pid>/stat; a missing file means the process is gone,
    // and state Z counts as dead because reaping is up to its new parent.
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "node " << node << " outlived its parent";
}

}  // namespace
