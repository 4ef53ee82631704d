/*
 * Drives BufferedReader and ReaderBufferSize from a scripted ByteReader that plays back fixed
 * chunks and errors and records how much room each Read was offered. ReadUntil must return each
 * complete line with its delimiter, keep carriage returns and NUL bytes, drop bytes that never got
 * a line feed, and report the source's error only after the lines already buffered. A line over
 * the limit fails with kLineTooLong, and a source that keeps returning nothing fails with
 * kNoProgress. The recorded rooms show how held bytes are compacted and that the buffer never
 * drops below 16 bytes.
 */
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
  // Bytes and an error in one step come back from the same Read, as DataAndErrorTogether relies
  // on.
  struct Step {
    std::string bytes;
    error_code error;
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // Each call consumes one step; once the script runs out it answers 0 bytes with eof, which is
  // the final error most cases expect.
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

// Sizes below 16, including zero and negatives, are raised to 16; larger ones are used as given.
TEST(BufferSizes, FollowNetworkBufferSetting) {
  struct Case {
    int64_t n;
    size_t reader;
  };
  const Case cases[] = {
      {-1, 16}, {0, 16}, {1, 16}, {10, 16}, {15, 16}, {16, 16}, {204800, 204800}, {1048576, 1048576},
  };
  for (const auto& c : cases) EXPECT_EQ(ReaderBufferSize(c.n), c.reader) << "n=" << c.n;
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

// Each expected line must come back whole, line feed included, with no error; the next call must
// then return the scripted final error and leave the line empty.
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
  // Counts every Read, including the one that hits the end of the script: OneLineOneRead needs 2,
  // one for the line and one that returns eof.
  EXPECT_EQ(source->rooms.size(), c.reads);
}

const error_code kEof = boost::asio::error::eof;
const error_code kReset = boost::asio::error::connection_reset;
const error_code kTooLong = make_error_code(BufferedError::kLineTooLong);
const std::string k40(40, 'x');

// Traced limits: in ExactlyAtLimit 16 'a' plus "bbb\n" is 20 bytes and a limit of 20 accepts it,
// while a limit of 19 fails after the same 2 reads; OneOverLimitInOneRead fails a complete 6-byte
// line with limit 5 after one read; DataAndErrorTogether returns "keep:\n" and then the reset
// without another Read.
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

// The second line joins the 4 bytes left over from the first read with the 3 of the second, so the
// remainder of a read must survive a returned line.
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

// 150 empty reads are scripted but the reader stops after 100, so kNoProgress comes before the
// source could ever report eof.
TEST(BufferedReader, GivesUpOnSourceThatNeverDeliversNorFails) {
  std::vector<ScriptedSource::Step> empties(150, {"", {}});
  auto source = std::make_shared<ScriptedSource>(empties);
  BufferedReader reader(source, 16);
  std::string line;
  EXPECT_EQ(reader.ReadUntil('\n', 1024, line), make_error_code(BufferedError::kNoProgress));
  EXPECT_EQ(source->rooms.size(), 100u);
}

// The return value is ignored; only the room offered to the first Read matters, which is 16 for
// requests of 0 or 10 and the requested size above that.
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

}  // namespace
}  // namespace orvatel
