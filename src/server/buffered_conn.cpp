/*
 * Reads delimited lines from a byte source through one fixed buffer. ReadUntil searches the held
 * bytes for the delimiter and calls Fill when it needs more. Fill moves the unread bytes to the
 * front and reads once into the free tail. A read error is parked in pending_ and reported only
 * after the held bytes have been searched, so a line that was completed before the failure is
 * still returned.
 */
#include "server/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace orvatel {
namespace {

// A source that keeps answering with nothing is given up after this many tries.
constexpr int kMaxEmptyReads = 100;
constexpr size_t kMinReaderSize = 16;

class BufferedCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "buffered"; }
  std::string message(int ev) const override {
    switch (static_cast<BufferedError>(ev)) {
      case BufferedError::kLineTooLong:
        return "line too long";
      case BufferedError::kNoProgress:
        return "multiple empty reads";
    }
    return "unknown buffered error";
  }
};

}  // namespace

const boost::system::error_category& BufferedCategory() {
  static const BufferedCategoryImpl category;
  return category;
}

boost::system::error_code make_error_code(BufferedError e) {
  return {static_cast<int>(e), BufferedCategory()};
}

size_t ReaderBufferSize(int64_t n) {
  return n < static_cast<int64_t>(kMinReaderSize) ? kMinReaderSize : static_cast<size_t>(n);
}

BufferedReader::BufferedReader(std::shared_ptr<ByteReader> source, size_t size)
    : source_(std::move(source)),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(std::max(size, kMinReaderSize))),
      size_(std::max(size, kMinReaderSize)) {}

void BufferedReader::Fill() {
  // Keep what is still held at the front, then one read into the rest.
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    std::span<uint8_t> room(buf_.get() + end_, size_ - end_);
    IoResult r = source_->Read(room);
    // A negative count, or one larger than the room offered, cannot be used; it becomes
    // invalid_argument and end_ is left unchanged.
    if (r.count < 0 || static_cast<uint64_t>(r.count) > room.size()) {
      pending_ = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
      return;
    }
    // Bytes that arrived together with an error are kept before the error is parked, so they are
    // still searched.
    end_ += static_cast<size_t>(r.count);
    if (r.error) {
      pending_ = r.error;
      return;
    }
    if (r.count > 0) return;
  }
  pending_ = BufferedError::kNoProgress;
}

boost::system::error_code BufferedReader::ReadUntil(uint8_t delim, size_t limit, std::string& out) {
  out.clear();
  for (;;) {
    const uint8_t* held = buf_.get() + begin_;
    size_t count = end_ - begin_;
    if (const void* hit = std::memchr(held, delim, count)) {
      size_t n = static_cast<const uint8_t*>(hit) - held + 1;
      // Example: limit 10, out already holds 6 bytes, and the delimiter is the fifth held byte, so
      // n is 5 and 11 exceeds 10. The bytes are skipped up to and including the delimiter, so the
      // next call starts on a fresh line.
      if (out.size() + n > limit) {
        begin_ += n;
        out.clear();
        return BufferedError::kLineTooLong;
      }
      out.append(reinterpret_cast<const char*>(held), n);
      begin_ += n;
      return {};
    }
    if (out.size() + count >= limit) {
      // Even a delimiter in the very next byte would exceed the limit.
      begin_ = end_ = 0;
      out.clear();
      return BufferedError::kLineTooLong;
    }
    // The parked error comes out only when no delimiter is held; the partial line is dropped with
    // it.
    if (pending_) {
      boost::system::error_code err = pending_;
      pending_.clear();
      begin_ = end_ = 0;
      out.clear();
      return err;
    }
    if (count == size_) {
      // A full buffer without the delimiter: hand its bytes over and keep gathering.
      out.append(reinterpret_cast<const char*>(held), count);
      begin_ = end_ = 0;
    }
    Fill();
  }
}

}  // namespace orvatel
