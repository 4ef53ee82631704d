#include "server/buffered_conn.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace orvatel {
namespace {

using boost::system::error_code;

// Answers each Read with the next scripted chunk; records the room offered.
class ScriptedSource : public ByteReader {
 public:
  struct Step {
    std::string bytes;
    error_code error;
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  IoResult Read(std::span<uint8_t> buffer) override {
    rooms.push_back(buffer.size());
    if (steps_.empty()) return {0, boost::asio::error::eof};
    Step step = steps_.front();
    steps_.pop_front();
    EXPECT_LE(step.bytes.size(), buffer.size()) << "script gives more than one read can take";
    size_t n = std::min(step.bytes.size(), buffer.size());
    std::memcpy(buffer.data(), step.bytes.data(), n);
    return {static_cast<int64_t>(n), step.error};
  }

  std::vector<size_t> rooms;

 private:
  std::deque<Step> steps_;
};

// Records every Write; fails or writes short on request.
class RecordingSink : public ByteWriter {
 public:
  IoResult Write(std::span<const uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    pointers.push_back(bytes.data());
    if (failAt == writes.size()) return {0, boost::asio::error::broken_pipe};
    if (shortAt == writes.size()) return {static_cast<int64_t>(bytes.size() / 2), {}};
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  std::string Text(size_t i) const { return std::string(writes[i].begin(), writes[i].end()); }

  std::vector<std::vector<uint8_t>> writes;
  std::vector<const uint8_t*> pointers;
  size_t failAt = 0;   // 1-based call number that fails, 0 for none
  size_t shortAt = 0;  // 1-based call number that writes half, 0 for none
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BufferSizes, FollowNetworkBufferSetting) {
  struct Case {
    int64_t n;
    size_t reader;
    size_t writer;
  };
  const Case cases[] = {
      {-1, 16, 4096},      {0, 16, 4096},       {1, 16, 1},
      {10, 16, 10},        {15, 16, 15},        {16, 16, 16},
      {204800, 204800, 204800}, {1048576, 1048576, 1048576},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReaderBufferSize(c.n), c.reader) << "n=" << c.n;
    EXPECT_EQ(WriterBufferSize(c.n), c.writer) << "n=" << c.n;
  }
}

struct ReaderCase {
  const char* name;
  size_t bufferSize;
  size_t limit;
  std::vector<ScriptedSource::Step> script;
  std::vector<std::string> lines;  // delivered in order before the final error
  error_code finalError;
  size_t reads;  // Read calls made in all
};

class BufferedReaderLines : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BufferedReaderLines, DeliversLinesThenError) {
  const ReaderCase& c = GetParam();
  auto source = std::make_shared<ScriptedSource>(c.script);
  BufferedReader reader(source, c.bufferSize);
  std::string line;
  for (const auto& want : c.lines) {
    ASSERT_FALSE(reader.ReadUntil('\n', c.limit, line)) << "before line " << want;
    EXPECT_EQ(line, want);
  }
  error_code err = reader.ReadUntil('\n', c.limit, line);
  EXPECT_EQ(err, c.finalError) << err.message();
  EXPECT_TRUE(line.empty()) << "bytes without their line feed must be dropped";
  EXPECT_EQ(source->rooms.size(), c.reads);
}

const error_code kEof = boost::asio::error::eof;
const error_code kReset = boost::asio::error::connection_reset;
const error_code kTooLong = make_error_code(BufferedError::kLineTooLong);
const std::string k40(40, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedReaderLines,
    ::testing::Values(
        ReaderCase{"OneLineOneRead", 64, 1024, {{"play:rtsp://h:554/a\n", {}}}, {"play:rtsp://h:554/a\n"}, kEof, 2},
        ReaderCase{"SplitInsideCommand", 64, 1024, {{"pl", {}}, {"ay:x\n", {}}}, {"play:x\n"}, kEof, 3},
        ReaderCase{"TwoLinesOneRead", 64, 1024, {{"keep:\nplay:a\n", {}}}, {"keep:\n", "play:a\n"}, kEof, 2},
        ReaderCase{"CarriageReturnKept", 64, 1024, {{"play:a\r\n", {}}}, {"play:a\r\n"}, kEof, 2},
        ReaderCase{"NulBytesKept", 64, 1024, {{std::string("play:a\0b\n", 9), {}}},
                   {std::string("play:a\0b\n", 9)}, kEof, 2},
        ReaderCase{"LineLongerThanBuffer", 16, 1024,
                   {{"play:" + k40.substr(0, 11), {}}, {k40.substr(0, 16), {}}, {k40.substr(0, 13) + "\n", {}}},
                   {"play:" + k40.substr(0, 11) + k40.substr(0, 16) + k40.substr(0, 13) + "\n"}, kEof, 4},
        ReaderCase{"LastLineWithoutFeedDropped", 64, 1024, {{"keep:\nplay:a", {}}}, {"keep:\n"}, kEof, 2},
        ReaderCase{"DataAndErrorTogether", 64, 1024, {{"keep:\nplay", kReset}}, {"keep:\n"}, kReset, 1},
        ReaderCase{"EmptyLine", 64, 1024, {{"\n", {}}}, {"\n"}, kEof, 2},
        ReaderCase{"ExactlyAtLimit", 16, 20, {{std::string(16, 'a'), {}}, {"bbb\n", {}}},
                   {std::string(16, 'a') + "bbb\n"}, kEof, 3},
        ReaderCase{"OneOverLimitAcrossReads", 16, 19, {{std::string(16, 'a'), {}}, {"bbb\n", {}}}, {}, kTooLong, 2},
        ReaderCase{"OneOverLimitInOneRead", 64, 5, {{"play:\n", {}}}, {}, kTooLong, 1},
        ReaderCase{"NoFeedWithinLimit", 16, 32, {{std::string(16, 'a'), {}}, {std::string(16, 'a'), {}}}, {}, kTooLong,
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BufferedReader, RefillMovesHeldBytesToFrontAndReadsIntoTheRest) {
  auto source = std::make_shared<ScriptedSource>(
      std::vector<ScriptedSource::Step>{{"ab\ncdef", {}}, {"gh\n", {}}});
  BufferedReader reader(source, 16);
  std::string line;
  ASSERT_FALSE(reader.ReadUntil('\n', 1024, line));
  EXPECT_EQ(line, "ab\n");
  ASSERT_FALSE(reader.ReadUntil('\n', 1024, line));
  EXPECT_EQ(line, "cdefgh\n");
  // The second read is offered the whole buffer less the 4 bytes still held.
  EXPECT_EQ(source->rooms, (std::vector<size_t>{16, 12}));
}

TEST(BufferedReader, GivesUpOnSourceThatNeverDeliversNorFails) {
  std::vector<ScriptedSource::Step> empties(150, {"", {}});
  auto source = std::make_shared<ScriptedSource>(empties);
  BufferedReader reader(source, 16);
  std::string line;
  EXPECT_EQ(reader.ReadUntil('\n', 1024, line), make_error_code(BufferedError::kNoProgress));
  EXPECT_EQ(source->rooms.size(), 100u);
}

TEST(BufferedReader, SizeIsAtLeastSixteen) {
  struct Case {
    size_t asked, got;
  };
  for (Case c : {Case{0, 16}, Case{10, 16}, Case{16, 16}, Case{100, 100}}) {
    auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Step>{});
    BufferedReader reader(source, c.asked);
    std::string line;
    reader.ReadUntil('\n', 1024, line);
    ASSERT_FALSE(source->rooms.empty());
    EXPECT_EQ(source->rooms[0], c.got) << "asked " << c.asked;
  }
}

TEST(BufferedWriter, WriteThenFlushIsOneSinkWrite) {
  struct Case {
    const char* name;
    size_t bufferSize;
    size_t length;
    size_t sinkWrites;
  };
  const Case cases[] = {
      {"fits", 16, 5, 1},
      {"exactly the buffer", 16, 16, 1},
      {"one more than the buffer", 16, 17, 1},
      {"a video block over the default buffer", 1048576, 4147204, 1},
      {"nothing", 16, 0, 0},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    BufferedWriter writer(sink, c.bufferSize);
    std::string bytes(c.length, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    IoResult r = writer.Write(Bytes(bytes));
    EXPECT_EQ(r.count, static_cast<int64_t>(c.length)) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_FALSE(writer.Flush()) << c.name;
    ASSERT_EQ(sink->writes.size(), c.sinkWrites) << c.name;
    if (c.sinkWrites == 1) {
      EXPECT_EQ(sink->Text(0), bytes) << c.name;
    }
    EXPECT_EQ(writer.Buffered(), 0u) << c.name;
  }
}

TEST(BufferedWriter, BlockBiggerThanEmptyBufferGoesFromCallerStorage) {
  auto sink = std::make_shared<RecordingSink>();
  BufferedWriter writer(sink, 16);
  std::string big(100, 'v');
  writer.Write(Bytes(big));
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->pointers[0], reinterpret_cast<const uint8_t*>(big.data()));
}

TEST(BufferedWriter, SmallWritesWaitForFlush) {
  auto sink = std::make_shared<RecordingSink>();
  BufferedWriter writer(sink, 16);
  writer.Write(Bytes("abc"));
  writer.Write(Bytes("def"));
  EXPECT_TRUE(sink->writes.empty());
  EXPECT_FALSE(writer.Flush());
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->Text(0), "abcdef");
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(sink->writes.size(), 1u) << "an empty flush writes nothing";
}

TEST(BufferedWriter, OverflowingHeldBytesFillsFlushesThenWritesDirect) {
  auto sink = std::make_shared<RecordingSink>();
  BufferedWriter writer(sink, 8);
  writer.Write(Bytes("abc"));
  std::string rest = "defghijklmnopqrstuvwxyz";
  IoResult r = writer.Write(Bytes(rest));
  EXPECT_EQ(r.count, static_cast<int64_t>(rest.size()));
  ASSERT_EQ(sink->writes.size(), 2u);
  EXPECT_EQ(sink->Text(0), "abcdefgh");
  EXPECT_EQ(sink->Text(1), "ijklmnopqrstuvwxyz");
}

TEST(BufferedWriter, FirstFailureIsRememberedAndNothingMoreIsWritten) {
  struct Case {
    const char* name;
    size_t failAt, shortAt;
    error_code want;
  };
  const Case cases[] = {
      {"sink error", 1, 0, boost::asio::error::broken_pipe},
      {"short write", 0, 1, make_error_code(BufferedError::kShortWrite)},
  };
  for (const auto& c : cases) {
    for (size_t length : {size_t{5}, size_t{50}}) {  // through the buffer, and direct
      auto sink = std::make_shared<RecordingSink>();
      sink->failAt = c.failAt;
      sink->shortAt = c.shortAt;
      BufferedWriter writer(sink, 16);
      std::string bytes(length, 'q');
      IoResult r = writer.Write(Bytes(bytes));
      error_code first = r.error ? r.error : writer.Flush();
      EXPECT_EQ(first, c.want) << c.name << " length " << length;
      EXPECT_EQ(sink->writes.size(), 1u);

      EXPECT_EQ(writer.Write(Bytes("more\n")).error, c.want) << c.name;
      EXPECT_EQ(writer.Write(Bytes(std::string(40, 'z'))).error, c.want) << c.name;
      EXPECT_EQ(writer.Flush(), c.want) << c.name;
      EXPECT_EQ(sink->writes.size(), 1u) << c.name << ": wrote after a failure";
    }
  }
}

TEST(BufferedWriter, WriteThroughIsOneSinkWriteFromCallerStorage) {
  struct Case {
    const char* name;
    std::string held;  // written through the buffer first
    size_t length;
    std::vector<std::string> sinkWrites;  // all but the last; the last is the caller's bytes
  };
  const Case cases[] = {
      {"small", "", 5, {}},
      {"bigger than the buffer", "", 40, {}},
      {"after held bytes", "abc", 5, {"abc"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    BufferedWriter writer(sink, 16);
    if (!c.held.empty()) writer.Write(Bytes(c.held));
    std::string bytes(c.length, 'm');
    IoResult r = writer.WriteThrough(Bytes(bytes));
    EXPECT_EQ(r.count, static_cast<int64_t>(c.length)) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    ASSERT_EQ(sink->writes.size(), c.sinkWrites.size() + 1) << c.name;
    for (size_t i = 0; i < c.sinkWrites.size(); ++i) EXPECT_EQ(sink->Text(i), c.sinkWrites[i]) << c.name;
    EXPECT_EQ(sink->pointers.back(), reinterpret_cast<const uint8_t*>(bytes.data())) << c.name << ": copied";
    EXPECT_EQ(sink->Text(sink->writes.size() - 1), bytes) << c.name;
    EXPECT_FALSE(writer.Flush());
    EXPECT_EQ(sink->writes.size(), c.sinkWrites.size() + 1) << c.name << ": flush wrote again";
  }
}

TEST(BufferedWriter, WriteThroughOfNothingWritesNothing) {
  auto sink = std::make_shared<RecordingSink>();
  BufferedWriter writer(sink, 16);
  IoResult r = writer.WriteThrough({});
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(sink->writes.empty());
}

TEST(BufferedWriter, WriteThroughRemembersTheFirstFailure) {
  struct Case {
    const char* name;
    size_t failAt, shortAt;
    error_code want;
  };
  const Case cases[] = {
      {"sink error", 1, 0, boost::asio::error::broken_pipe},
      {"short write", 0, 1, make_error_code(BufferedError::kShortWrite)},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    sink->failAt = c.failAt;
    sink->shortAt = c.shortAt;
    BufferedWriter writer(sink, 16);
    EXPECT_EQ(writer.WriteThrough(Bytes("first block")).error, c.want) << c.name;
    EXPECT_EQ(writer.WriteThrough(Bytes("second")).error, c.want) << c.name;
    EXPECT_EQ(writer.Write(Bytes("third")).error, c.want) << c.name;
    EXPECT_EQ(writer.Flush(), c.want) << c.name;
    EXPECT_EQ(sink->writes.size(), 1u) << c.name << ": wrote after a failure";
  }
}

}  // namespace
}  // namespace orvatel
