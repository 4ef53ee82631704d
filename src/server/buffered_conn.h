#pragma once
// Buffered line reader over a byte connection, sized from the [ws]
// network_buffer setting, and the writer interface the session writes through.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "server/rich_conn.h"

namespace orvatel {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult Read(std::span<uint8_t> buffer) = 0;
};

// Writes straight to the connection: nothing is held back, so the
// connection's own sticky error is the only one.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // One message, now; `limit` bounds it as well as the connection's own limit.
  virtual IoResult Write(std::span<const uint8_t> bytes, std::chrono::nanoseconds limit) = 0;
  // One hand-off: the messages go out in order and the call returns without
  // waiting for them; `written` runs once they are done with, with the first
  // failure or none, unless the call fails.
  virtual IoResult Send(std::vector<OwnedBytes> messages, WriteDone written) = 0;
  // Waits until every hand-off so far is done with; false when `until` passes first.
  virtual bool Flush(std::chrono::steady_clock::time_point until) = 0;
};

// Errors of the buffered reader itself.
enum class BufferedError {
  kLineTooLong = 1,  // no delimiter within the caller's limit
  kNoProgress,       // the source kept returning nothing without an error
};
const boost::system::error_category& BufferedCategory();
boost::system::error_code make_error_code(BufferedError e);

// Reader buffer size for a network_buffer value of n: max(n, 16).
size_t ReaderBufferSize(int64_t n);

class BufferedReader {
 public:
  BufferedReader(std::shared_ptr<ByteReader> source, size_t size);

  // Reads up to and including `delim` into `out` (replacing its contents).
  // Bytes that arrived without their delimiter before an error are dropped.
  // A line longer than `limit` bytes, delimiter included, fails with kLineTooLong.
  boost::system::error_code ReadUntil(uint8_t delim, size_t limit, std::string& out);

  size_t Size() const { return size_; }
  size_t Buffered() const { return end_ - begin_; }

 private:
  void Fill();

  std::shared_ptr<ByteReader> source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte held
  boost::system::error_code pending_;  // from the last read, reported once its bytes are used
};

}  // namespace orvatel

namespace boost::system {
template <>
struct is_error_code_enum<orvatel::BufferedError> : std::true_type {};
}  // namespace boost::system
