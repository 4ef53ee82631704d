// Throughput of the WebSocket layer: binary messages written through RichConn
// by one writer thread per connection (as a session's sender does) to Beast
// clients in this process over loopback; and the latency the layer adds to
// one message compared with a bare TCP write of the same bytes.
//
//   ws_throughput_bench [--quick]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http_router.h"
#include "server/listener.h"
#include "server/rich_conn.h"
#include "server/server.h"
#include "server/ws_connection.h"
#include "server/ws_upgrade.h"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Writer stamps and client readings both use this steady clock in one process, so their difference
// is a one-way latency in nanoseconds.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Hands server-side connections from the gateway's session callback thread to the bench thread,
// first in first out.
class ConnQueue {
 public:
  void Push(std::shared_ptr<orvatel::WsConnection> c) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(c));
    // Notifying while the lock is held means a Pop woken here always finds the element pushed.
    cv_.notify_all();
  }
  std::shared_ptr<orvatel::WsConnection> Pop() {
    std::unique_lock lock(mu_);
    // Waits at most 30 s and returns null on timeout; RunWs treats null as a failed run.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !q_.empty(); })) return nullptr;
    auto c = q_.front();
    q_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<orvatel::WsConnection>> q_;
};

// The gateway's side: a listener whose sessions are handed to the bench.
struct Gateway {
  // Members are initialized in declaration order, so router, upgrade and conns exist before server
  // is built with them; the session callback only queues the connection, leaving the bench to
  // drive it.
  Gateway()
      : server(router, upgrade, [this](orvatel::Server*, std::shared_ptr<orvatel::WsConnection> c) {
          return std::function<void()>([this, c] { conns.Push(c); });
        }) {
    upgrade.readBufferSize = 1048576;  // the configuration's default
    upgrade.writeBufferSize = 1048576;
    router.Handle("/", [this](orvatel::HttpExchange& ex) { server.WsHandler(ex); });
    listener = std::make_unique<orvatel::WsListener>("0", router);
    // The port is 0 when the listener reports none within 10 s; main checks for 0 and exits.
    port = listener->WaitListening(std::chrono::seconds(10)).value_or(0);
  }
  orvatel::HttpRouter router;
  orvatel::UpgradeSettings upgrade;
  ConnQueue conns;
  orvatel::Server server;
  std::unique_ptr<orvatel::WsListener> listener;
  uint16_t port = 0;
};

// A client that reads `expect` messages and notes when each arrived and the
// send time stamped in its first 8 bytes.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Reserving expect entries keeps the read handler from reallocating the latency vector mid-run.
  Client(net::io_context& ioc, uint16_t port, size_t expect) : ws_(ioc), port_(port), expect_(expect) {
    lat_.reserve(expect);
  }
  bool Connect() {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
    if (ec) return false;
    // In Beast a limit of 0 means no size limit, so the 4 MB video blocks are accepted.
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1", "/", ec);
    return !ec;
  }
  // left is shared by every client of a run; each client decrements it exactly once, on its first
  // read error or after its last expected message.
  void Start(std::atomic<size_t>* left) {
    left_ = left;
    Read();
  }
  uint64_t bytes() const { return bytes_; }
  const std::vector<int64_t>& latencies() const { return lat_; }
  bool failed() const { return failed_; }

 private:
  void Read() {
    // The handler captures a shared pointer, so the client outlives its pending read; each read
    // starts only after the previous one completes, so one client's fields are never touched by
    // two reader threads at once.
    ws_.async_read(buf_, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) {
        self->failed_ = true;
        --*self->left_;
        return;
      }
      int64_t now = NowNs();
      // Only messages of at least 8 bytes carry a send stamp; memcpy avoids an unaligned read of
      // the stamp.
      if (n >= 8) {
        int64_t sent;
        std::memcpy(&sent, static_cast<const char*>(self->buf_.data().data()), 8);
        self->lat_.push_back(now - sent);
      }
      self->bytes_ += n;
      self->buf_.consume(n);
      // Stopping here leaves this client with no pending work, which lets ioc.run return once
      // every client has stopped.
      if (++self->got_ == self->expect_) {
        --*self->left_;
        return;
      }
      self->Read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  uint16_t port_;
  size_t expect_;
  size_t got_ = 0;
  uint64_t bytes_ = 0;
  std::vector<int64_t> lat_;
  std::atomic<size_t>* left_ = nullptr;
  bool failed_ = false;
};

struct Result {
  // Every time field of Result is in microseconds except seconds, the wall time from starting the
  // writers until all reader threads finish.
  double callP50us = 0;  // how long one Write call blocks
  double seconds = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  double p50us = 0;
  double p99us = 0;
  bool ok = true;
};

Result Failed() {
  Result r;
  r.ok = false;
  return r;
}

// Takes the sorted element at index p*(n-1), rounded down, and converts nanoseconds to
// microseconds; for 100 samples, p = 0.99 picks index 98. An empty vector gives 0.
double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

// Each of `clients` connections gets `count` messages of `size` bytes,
// written back to back (gapNs = 0) or paced; the clients read on `readers`
// threads.
Result RunWs(Gateway& gw, size_t clients, size_t size, size_t count, int64_t gapNs = 0,
             int readers = 4) {
  net::io_context ioc;
  std::vector<std::shared_ptr<Client>> cs;
  std::vector<std::shared_ptr<orvatel::WsConnection>> conns;
  // Connecting one client and then popping one connection, in turn, pairs each client with the
  // server-side session its own handshake created, because the next client connects only after the
  // pop.
  for (size_t i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>(ioc, gw.port, count);
    if (!c->Connect()) return Failed();
    cs.push_back(c);
    auto conn = gw.conns.Pop();
    if (!conn) return Failed();
    conns.push_back(conn);
  }
  std::atomic<size_t> left{clients};
  for (auto& c : cs) c->Start(&left);
  std::vector<std::thread> ioThreads;
  // These threads return from run only when every client's read chain has ended.
  for (int i = 0; i < readers; ++i) ioThreads.emplace_back([&] { ioc.run(); });

  auto start = Clock::now();
  std::vector<std::thread> writers;
  std::atomic<bool> writeFailed{false};
  // Only the first writer thread pushes to calls, so it needs no lock.
  std::vector<int64_t> calls;  // of the first writer only
  calls.reserve(count);
  for (auto& conn : conns) {
    const bool first = conn == conns.front();
    writers.emplace_back([&, conn, first] {
      // Each writer owns its RichConn and writes to its connection from this one thread only.
      orvatel::RichConn rc(conn, std::chrono::nanoseconds(0));
      std::vector<uint8_t> block(size, 0x5a);
      for (size_t i = 0; i < count; ++i) {
        int64_t now = NowNs();
        // The first 8 bytes carry the send time; min keeps the copy inside blocks shorter than 8
        // bytes.
        std::memcpy(block.data(), &now, std::min<size_t>(8, size));
        if (rc.Write(block).error) {
          writeFailed = true;
          return;
        }
        // Measures how long a single Write call blocks the writer, which is separate from the
        // arrival latency.
        if (first) calls.push_back(NowNs() - now);
        if (gapNs > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(gapNs));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Joining the readers after the writers ends the timed span when the last message has been read,
  // not when it was written.
  for (auto& t : ioThreads) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int64_t> lat;
  for (auto& c : cs) {
    r.bytes += c->bytes();
    // messages counts stamped messages, which equals every message here since all sizes are at
    // least 8 bytes.
    r.messages += c->latencies().size();
    lat.insert(lat.end(), c->latencies().begin(), c->latencies().end());
    r.ok = r.ok && !c->failed();
  }
  r.ok = r.ok && !writeFailed;
  r.p50us = Percentile(lat, 0.5);
  r.p99us = Percentile(lat, 0.99);
  r.callP50us = Percentile(calls, 0.5);
  // Connections are closed only after the statistics are gathered, so closing costs stay out of
  // the measurement.
  for (auto& conn : conns) conn->Close();
  return r;
}

// The same paced single-client run over a bare TCP socket, written from the
// writer thread and read the way the clients read (async on an io_context):
// the floor the WebSocket layer adds to.
Result RunTcp(size_t size, size_t count, int64_t gapNs) {
  net::io_context ioc;
  // Port 0 lets the system choose a free loopback port; the synchronous connect completes against
  // the listen backlog before accept is called.
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  // No-delay on the sending socket stops Nagle's algorithm from holding back a write while earlier
  // data is unacknowledged.
  server.set_option(tcp::no_delay(true));
  std::vector<int64_t> lat;
  std::vector<uint8_t> buf(size);
  // async_read completes only after exactly size bytes arrive, so each message is rebuilt from the
  // byte stream whatever the segmenting; the chain re-arms until count messages are in and stops
  // on any error.
  std::function<void()> readOne = [&] {
    net::async_read(client, net::buffer(buf), [&](boost::system::error_code ec, size_t) {
      if (ec) return;
      int64_t sent;
      std::memcpy(&sent, buf.data(), 8);
      lat.push_back(NowNs() - sent);
      if (lat.size() < count) readOne();
    });
  };
  readOne();
  std::thread io([&] { ioc.run(); });
  std::vector<uint8_t> block(size, 0x5a);
  for (size_t i = 0; i < count; ++i) {
    int64_t now = NowNs();
    std::memcpy(block.data(), &now, 8);
    net::write(server, net::buffer(block));
    std::this_thread::sleep_for(std::chrono::nanoseconds(gapNs));
  }
  // Returns once count messages are read, because the read chain then leaves the io_context
  // without work.
  io.join();
  Result r;
  r.messages = lat.size();
  r.p50us = Percentile(lat, 0.5);
  r.p99us = Percentile(lat, 0.99);
  return r;
}

// Reports throughput only; the latency figures of the paced comparison are printed directly by
// main.
void Print(const char* name, const Result& r) {
  if (!r.ok) {
    std::printf("%-28s FAILED\n", name);
    return;
  }
  std::printf("%-28s %9.0f msg/s %9.1f MB/s  (%llu msgs, %.2f s)\n", name,
              static_cast<double>(r.messages) / r.seconds,
              static_cast<double>(r.bytes) / r.seconds / 1e6,
              static_cast<unsigned long long>(r.messages), r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // With --quick every message count is divided by 10.
  const size_t scale = quick ? 10 : 1;
  Gateway gw;
  if (gw.port == 0) {
    std::fprintf(stderr, "listener did not start\n");
    return 1;
  }
  constexpr size_t kVideo = 4147204;  // the largest media block
  constexpr size_t kSmall = 10 * 1024;

  std::printf("throughput (RichConn writers -> Beast clients, loopback)\n");
  Print("4 MB   x 1 client", RunWs(gw, 1, kVideo, 400 / scale));
  Print("4 MB   x 200 clients", RunWs(gw, 200, kVideo, 10 / scale));
  Print("10 KB  x 1 client", RunWs(gw, 1, kSmall, 100000 / scale));
  Print("10 KB  x 200 clients", RunWs(gw, 200, kSmall, 2000 / scale));

  const size_t n = 2000 / scale;
  const int64_t gap = 200'000;  // 0.2 ms between messages: no queueing
  // A single reader thread matches the one io thread of RunTcp, so both latency figures are
  // measured the same way.
  auto ws = RunWs(gw, 1, kSmall, n, gap, 1);
  auto raw = RunTcp(kSmall, n, gap);
  std::printf("\nlatency of one 10 KB message, write call to arrival (%zu msgs, paced)\n", n);
  std::printf("  websocket  p50 %7.1f us   p99 %7.1f us\n", ws.p50us, ws.p99us);
  std::printf("  bare tcp   p50 %7.1f us   p99 %7.1f us\n", raw.p50us, raw.p99us);
  std::printf("  added      p50 %7.1f us   p99 %7.1f us\n", ws.p50us - raw.p50us, ws.p99us - raw.p99us);
  std::printf("  one Write call blocks for p50 %.1f us\n", ws.callP50us);
  // The exit status depends only on the paced WebSocket run; failures in the throughput runs are
  // only printed.
  return ws.ok ? 0 : 1;
}
