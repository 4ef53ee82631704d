#pragma once
// Buffered line reader and buffered writer over a byte connection, sized from
// the [ws] network_buffer setting.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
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

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult Write(std::span<const uint8_t> bytes) = 0;
  // Each message as one Write, in order. A sink that can keep the messages
  // until they are written may return before; `written` runs once they are
  // done with, with the first failure or none, unless the call fails.
  virtual IoResult Send(std::vector<OwnedBytes> messages, WriteDone written);
};

// Errors of the buffered reader and writer themselves.
enum class BufferedError {
  kLineTooLong = 1,  // no delimiter within the caller's limit
  kNoProgress,       // the source kept returning nothing without an error
  kShortWrite,       // the sink took fewer bytes than asked, without an error
};
const boost::system::error_category& BufferedCategory();
boost::system::error_code make_error_code(BufferedError e);

// Buffer sizes for a network_buffer value of n.
size_t ReaderBufferSize(int64_t n);  // max(n, 16)
size_t WriterBufferSize(int64_t n);  // n, or 4096 when n <= 0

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

class BufferedWriter {
 public:
  BufferedWriter(std::shared_ptr<ByteWriter> sink, size_t size);

  // Takes all of `bytes` or fails; bytes that do not fit the buffer while it is
  // empty go straight to the sink from the caller's storage.
  IoResult Write(std::span<const uint8_t> bytes);
  // Flushes what is held, then hands all of `bytes` to one sink write from
  // the caller's storage, whatever their size: no copy of its own.
  IoResult WriteThrough(std::span<const uint8_t> bytes);
  // Flushes what is held, then hands the messages and their storage to the
  // sink in one call.
  IoResult Send(std::vector<OwnedBytes> messages, WriteDone written);
  boost::system::error_code Flush();

  size_t Size() const { return size_; }
  size_t Buffered() const { return used_; }
  boost::system::error_code Error() const { return err_; }

 private:
  std::shared_ptr<ByteWriter> sink_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t used_ = 0;
  boost::system::error_code err_;  // the first failure; every later call returns it
};

}  // namespace orvatel

namespace boost::system {
template <>
struct is_error_code_enum<orvatel::BufferedError> : std::true_type {};
}  // namespace boost::system
