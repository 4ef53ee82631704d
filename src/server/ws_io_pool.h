#pragma once
// The io_context that carries every listener, HTTP and WebSocket connection,
// run by a small pool of owned threads. Each connection works on a strand of
// its own, so its reader and writer never run its handlers at the same time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace orvatel {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// Shared by the pool and every connection on it, so a connection that
// outlives the pool still has a live io_context under its socket.
class IoCore {
 public:
  IoCore() = default;
  IoCore(const IoCore&) = delete;
  IoCore& operator=(const IoCore&) = delete;

  boost::asio::io_context& Context() { return ctx_; }
  Strand MakeStrand() { return boost::asio::make_strand(ctx_); }

  // Registers how to close a live connection at shutdown. Returns nothing when
  // shutdown has begun; the caller then closes the connection itself.
  std::optional<uint64_t> Track(std::function<void()> close);
  void Untrack(uint64_t id);
  // Refuses new registrations and closes every registered connection.
  void CloseAll();

 private:
  boost::asio::io_context ctx_;
  std::mutex mu_;
  std::map<uint64_t, std::function<void()>> live_;
  uint64_t nextId_ = 1;
  bool closing_ = false;
};

class IoPool {
 public:
  explicit IoPool(size_t threads = DefaultThreads());
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  ~IoPool();  // Shutdown

  const std::shared_ptr<IoCore>& Core() const { return core_; }
  // Closes every connection, lets their operations finish, joins the threads.
  // Must not be called from a pool thread.
  void Shutdown();

  static size_t DefaultThreads();

 private:
  std::shared_ptr<IoCore> core_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::once_flag shutdown_;
};

}  // namespace orvatel
