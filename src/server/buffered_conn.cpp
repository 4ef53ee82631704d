#include "server/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace orvatel {
namespace {

// A source that keeps answering with nothing is given up after this many tries.
constexpr int kMaxEmptyReads = 100;
constexpr size_t kMinReaderSize = 16;
constexpr size_t kDefaultWriterSize = 4096;

class BufferedCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "buffered"; }
  std::string message(int ev) const override {
    switch (static_cast<BufferedError>(ev)) {
      case BufferedError::kLineTooLong:
        return "line too long";
      case BufferedError::kNoProgress:
        return "multiple empty reads";
      case BufferedError::kShortWrite:
        return "short write";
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

size_t WriterBufferSize(int64_t n) {
  return n <= 0 ? kDefaultWriterSize : static_cast<size_t>(n);
}

IoResult ByteWriter::Send(std::vector<OwnedBytes> messages, WriteDone written) {
  int64_t total = 0;
  for (const auto& m : messages) {
    IoResult r = Write(m.Bytes());
    if (r.error) return {total, r.error};
    total += r.count;
    if (static_cast<size_t>(r.count) < m.size) return {total, BufferedError::kShortWrite};
  }
  if (written) written({});
  return {total, {}};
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
    if (r.count < 0 || static_cast<uint64_t>(r.count) > room.size()) {
      pending_ = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
      return;
    }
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

BufferedWriter::BufferedWriter(std::shared_ptr<ByteWriter> sink, size_t size)
    : sink_(std::move(sink)),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size, 1))),
      size_(std::max<size_t>(size, 1)) {}

IoResult BufferedWriter::Write(std::span<const uint8_t> bytes) {
  int64_t taken = 0;
  while (bytes.size() > size_ - used_ && !err_) {
    size_t n;
    if (used_ == 0) {
      // Too big for the empty buffer: write it from the caller's storage.
      IoResult r = sink_->Write(bytes);
      n = r.count < 0 ? 0 : std::min(static_cast<size_t>(r.count), bytes.size());
      if (r.error) {
        err_ = r.error;
      } else if (n < bytes.size()) {
        err_ = BufferedError::kShortWrite;
      }
    } else {
      n = size_ - used_;
      std::memcpy(buf_.get() + used_, bytes.data(), n);
      used_ += n;
      Flush();
    }
    taken += static_cast<int64_t>(n);
    bytes = bytes.subspan(n);
  }
  if (err_) return {taken, err_};
  if (!bytes.empty()) {
    std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    taken += static_cast<int64_t>(bytes.size());
  }
  return {taken, {}};
}

IoResult BufferedWriter::WriteThrough(std::span<const uint8_t> bytes) {
  if (auto err = Flush()) return {0, err};
  if (bytes.empty()) return {0, {}};
  IoResult r = sink_->Write(bytes);
  size_t n = r.count < 0 ? 0 : std::min(static_cast<size_t>(r.count), bytes.size());
  if (r.error) {
    err_ = r.error;
  } else if (n < bytes.size()) {
    err_ = BufferedError::kShortWrite;
  }
  return {static_cast<int64_t>(n), err_};
}

IoResult BufferedWriter::Send(std::vector<OwnedBytes> messages, WriteDone written) {
  if (auto err = Flush()) return {0, err};
  IoResult r = sink_->Send(std::move(messages), std::move(written));
  if (r.error) err_ = r.error;
  return r;
}

boost::system::error_code BufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  IoResult r = sink_->Write(std::span<const uint8_t>(buf_.get(), used_));
  size_t n = r.count < 0 ? 0 : std::min(static_cast<size_t>(r.count), used_);
  boost::system::error_code err = r.error;
  if (!err && n < used_) err = BufferedError::kShortWrite;
  if (err) {
    // Keep what was not written; nothing more goes out after a failure.
    std::memmove(buf_.get(), buf_.get() + n, used_ - n);
    used_ -= n;
    err_ = err;
    return err_;
  }
  used_ = 0;
  return {};
}

}  // namespace orvatel
