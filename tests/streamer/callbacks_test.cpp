// The two ways back from the engine, called as the engine calls them.
#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "support/process_log_capture.h"
#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"

namespace streamertest {
using testsupport::ProcessLogCapture;
namespace {

// Where the callback's id points.
enum class Target { Running, Stopped, Released, Unknown };

// How the queued or immediate writer answers.
enum class Answer { Whole, Error, Short, Long, Throws };

// Any error works here; the expected log line is built from this code's message().
const std::error_code kWriteError = std::make_error_code(std::errc::broken_pipe);

// Installs a handler whose reported count is the block size for Whole, zero with kWriteError for
// Error, four fewer for Short and one more for Long; Throws raises, and its message is then looked
// for in the fault line.
void Answering(RecordingWriter& writer, Answer answer) {
  writer.AnswerWith([answer](std::span<const uint8_t> block) -> mp4::WriteResult {
    const auto n = static_cast<int64_t>(block.size());
    switch (answer) {
      case Answer::Whole: return {n, {}};
      case Answer::Error: return {0, kWriteError};
      case Answer::Short: return {n - 4, {}};
      case Answer::Long: return {n + 1, {}};
      case Answer::Throws: throw std::runtime_error("writer blew up");
    }
    return {};
  });
}

// One client made through mp4::ServerWs, with the queued and the immediate writer recorded, and
// the id a callback will be given.
struct Subject {
  std::shared_ptr<RecordingWriter> queued = RecordingWriter::Make();
  std::shared_ptr<RecordingWriter> immediate = RecordingWriter::Make();
  std::shared_ptr<mp4::Client> client;
  int64_t id = 0;

  explicit Subject(Target target) {
    client = mp4::ServerWs("rtsp://127.0.0.1/x", queued->Handler(), immediate->Handler());
    id = client->Id;
    // A stopped client is still registered; only its flag is set.
    if (target == Target::Stopped) client->Stoped.store(true);
    if (target == Target::Released) mp4::CleanupClient(client);
    // No client ever gets a negative id, so -7 finds nothing.
    if (target == Target::Unknown) id = -7;  // never given out
  }
  // Releases the client in every case, including one already released in the constructor.
  ~Subject() { mp4::CleanupClient(client); }
};

// A position-dependent byte, so a shifted or truncated copy fails the payload check.
uint8_t PayloadByte(size_t offset) { return static_cast<uint8_t>(offset * 31 + 7); }

// What the media library would have written behind the marker.
void FillPayload(mp4::OutBuffer& buffer, int32_t size) {
  // Over-size, zero and negative sizes leave the buffer as it is; only sizes that fit behind the
  // four-byte marker are written.
  if (buffer.empty() || size <= 0 || static_cast<size_t>(size) + 4 > buffer.size) return;
  // Writes from offset 4, so the marker in the first four bytes is left alone.
  for (size_t i = 0; i < static_cast<size_t>(size); ++i) buffer.data[4 + i] = PayloadByte(i);
}

// The largest payloads the cases expect delivered; with the marker a video block is 4147204 bytes
// and an audio block 2073604, and one byte more is refused.
constexpr int32_t kVideoMax = 4147200;
constexpr int32_t kAudioMax = 2073600;

struct DataCase {
  const char* name;
  Target target;
  int32_t size;
  int32_t kind;
  Answer answer;
  // What the callback returns, compared exactly.
  int32_t result;
  bool delivered;     // one block reaches the queued writer
  bool audioBuffer;   // ... from the audio buffer (else the video one)
  const char* logged; // "error", "short" or nullptr
  bool fault;         // one line on standard output
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DataCallback : public StreamerTest, public testing::WithParamInterface<DataCase> {};

TEST_P(DataCallback, DeliversInPlaceOrDrops) {
  const DataCase& c = GetParam();
  Subject s(c.target);
  Answering(*s.queued, c.answer);
  // Kind 1 uses the video buffer; kind 2 and the other kinds the cases try, 0 and 3, use the audio
  // one.
  mp4::OutBuffer& chosen = c.audioBuffer ? s.client->OutBuffs_a : s.client->OutBuffs_v;
  FillPayload(chosen, c.size);

  ProcessLogCapture log;
  testing::internal::CaptureStdout();
  // The data pointer is null: the block comes from the client's own buffer, as the address check
  // below shows.
  const int32_t result = vs_data_callBack(s.id, nullptr, c.size, c.kind);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(s.immediate->Count(), 0u);
  const auto blocks = s.queued->Blocks();
  if (c.delivered) {
    ASSERT_EQ(blocks.size(), 1u);
    const RecordedBlock& block = blocks[0];
    // Delivered in place: the writer sees the buffer's own address, not a copy.
    EXPECT_EQ(block.where, chosen.data.get()) << "the block must be the buffer itself";
    // The block is the payload plus the four-byte marker, e.g. 1000 bytes give 1004.
    ASSERT_EQ(block.bytes.size(), static_cast<size_t>(c.size) + 4);
    EXPECT_EQ(FirstFour(block.bytes), c.audioBuffer ? kAudioMarker : kVideoMarker);
    size_t wrong = 0;
    for (size_t i = 0; i < static_cast<size_t>(c.size); ++i) wrong += block.bytes[4 + i] != PayloadByte(i);
    EXPECT_EQ(wrong, 0u) << "payload bytes differ from what stood behind the marker";
  } else {
    EXPECT_TRUE(blocks.empty());
  }

  std::vector<std::string> expectedLog;
  const std::string_view logged = c.logged ? c.logged : "";
  if (logged == "error") {
    // An error answer logs the error's message and the payload size, e.g. 77.
    expectedLog.push_back("mp4 data write error: " + kWriteError.message() + ", " + std::to_string(c.size));
  } else if (logged == "short") {
    // Both a short and a long count log this same line.
    expectedLog.push_back("mp4 data write");
  }
  EXPECT_EQ(log.Texts(), expectedLog);

  if (c.fault) {
    ASSERT_FALSE(printed.empty());
    // The only newline is the last character, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: " << printed;
    if (c.answer == Answer::Throws) {
      EXPECT_NE(printed.find("writer blew up"), std::string::npos) << printed;
    }
  } else {
    EXPECT_EQ(printed, "");
  }
}

// Over-size sizes return 0 with a fault line; size zero returns 0 silently; a negative size, an
// unknown, stopped or released client, and a writer error or wrong count all still return the
// size; only a throwing writer also returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataCallback,
    testing::Values(
        DataCase{"VideoBlock", Target::Running, 1000, 1, Answer::Whole, 1000, true, false, nullptr, false},
        DataCase{"AudioBlock", Target::Running, 1000, 2, Answer::Whole, 1000, true, true, nullptr, false},
        DataCase{"KindZeroTakesAudio", Target::Running, 9, 0, Answer::Whole, 9, true, true, nullptr, false},
        DataCase{"KindThreeTakesAudio", Target::Running, 9, 3, Answer::Whole, 9, true, true, nullptr, false},
        DataCase{"OneByte", Target::Running, 1, 1, Answer::Whole, 1, true, false, nullptr, false},
        DataCase{"VideoExactFit", Target::Running, kVideoMax, 1, Answer::Whole, kVideoMax, true, false, nullptr, false},
        DataCase{"VideoOneOver", Target::Running, kVideoMax + 1, 1, Answer::Whole, 0, false, false, nullptr, true},
        DataCase{"AudioExactFit", Target::Running, kAudioMax, 2, Answer::Whole, kAudioMax, true, true, nullptr, false},
        DataCase{"AudioOneOver", Target::Running, kAudioMax + 1, 2, Answer::Whole, 0, false, true, nullptr, true},
        DataCase{"OtherKindOverAudioSize", Target::Running, kAudioMax + 1, 3, Answer::Whole, 0, false, true, nullptr, true},
        DataCase{"LargestSize", Target::Running, INT32_MAX, 1, Answer::Whole, 0, false, false, nullptr, true},
        DataCase{"SizeZero", Target::Running, 0, 1, Answer::Whole, 0, false, false, nullptr, false},
        DataCase{"SizeNegative", Target::Running, -5, 2, Answer::Whole, -5, false, true, nullptr, false},
        DataCase{"UnknownId", Target::Unknown, 50, 1, Answer::Whole, 50, false, false, nullptr, false},
        DataCase{"StoppedClient", Target::Stopped, 50, 1, Answer::Whole, 50, false, false, nullptr, false},
        DataCase{"ReleasedClient", Target::Released, 50, 2, Answer::Whole, 50, false, true, nullptr, false},
        DataCase{"ReleasedClientOverSize", Target::Released, kVideoMax + 1, 1, Answer::Whole, kVideoMax + 1, false, false, nullptr, false},
        DataCase{"WriterError", Target::Running, 77, 1, Answer::Error, 77, true, false, "error", false},
        DataCase{"WriterShortCount", Target::Running, 77, 2, Answer::Short, 77, true, true, "short", false},
        DataCase{"WriterLongCount", Target::Running, 77, 2, Answer::Long, 77, true, true, "short", false},
        DataCase{"WriterThrows", Target::Running, 77, 1, Answer::Throws, 0, true, false, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  Target target;
  Answer answer;
  bool sent;
  bool fault;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorCallback : public StreamerTest, public testing::WithParamInterface<ErrorCase> {};

// Whatever the client's state, the text is logged; only a running client's immediate writer
// receives it.
TEST_P(ErrorCallback, LogsAlwaysAndSendsOnlyToARunningClient) {
  const ErrorCase& c = GetParam();
  Subject s(c.target);
  Answering(*s.immediate, c.answer);
  const std::string text = "输入流已关闭，可能是网络不稳定";

  ProcessLogCapture log;
  testing::internal::CaptureStdout();
  ReportError(s.id, text.c_str());
  const std::string printed = testing::internal::GetCapturedStdout();

  // The log line is the id, a space and the text, e.g. "-7 " followed by the text for the Unknown
  // case.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{std::to_string(s.id) + " " + text});
  EXPECT_EQ(s.queued->Count(), 0u);
  const auto blocks = s.immediate->Blocks();
  if (c.sent) {
    ASSERT_EQ(blocks.size(), 1u);
    // 45 bytes is the text's UTF-8 length, so nothing is added before or after it.
    EXPECT_EQ(blocks[0].bytes.size(), 45u);
    // A writer that fails or throws still received the text once, so the block is checked in those
    // cases too.
    EXPECT_EQ(AsText(blocks[0].bytes), text) << "bare text: no marker, no zero, no line end";
  } else {
    EXPECT_TRUE(blocks.empty());
  }
  if (c.fault) {
    // A throwing writer is caught and reported on one line instead of escaping the callback.
    EXPECT_NE(printed.find("writer blew up"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: " << printed;
  } else {
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorCallback,
                         testing::Values(ErrorCase{"Running", Target::Running, Answer::Whole, true, false},
                                         ErrorCase{"WriterFails", Target::Running, Answer::Error, true, false},
                                         ErrorCase{"WriterThrows", Target::Running, Answer::Throws, true, true},
                                         ErrorCase{"Stopped", Target::Stopped, Answer::Whole, false, false},
                                         ErrorCase{"Released", Target::Released, Answer::Whole, false, false},
                                         ErrorCase{"Unknown", Target::Unknown, Answer::Whole, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer must see a different address from the caller's array, yet the same bytes.
TEST_F(StreamerTest, ErrorTextIsTheCallbacksOwnCopy) {
  Subject s(Target::Running);
  char text[] = "初始化失败";
  ReportError(s.id, text);
  ASSERT_EQ(s.immediate->Count(), 1u);
  EXPECT_NE(reinterpret_cast<const char*>(s.immediate->Blocks()[0].where), text);
  EXPECT_EQ(AsText(s.immediate->Blocks()[0].bytes), "初始化失败");
}

// A null message and a message with null text each print one fault line, log nothing and reach no
// writer.
TEST_F(StreamerTest, ReportWithoutTextIsAFaultNotACrash) {
  Subject s(Target::Running);
  ProcessLogCapture log;
  testing::internal::CaptureStdout();
  vs_error_callBack(s.id, nullptr);
  VSMsg empty{nullptr};
  vs_error_callBack(s.id, &empty);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(s.immediate->Count(), 0u);
}

// With no handlers given, each call prints one fault line instead of crashing.
TEST_F(StreamerTest, MissingWriterIsAFaultNotACrash) {
  auto client = mp4::ServerWs("rtsp://127.0.0.1/x", nullptr, nullptr);
  testing::internal::CaptureStdout();
  // The data callback reports 0 bytes written when there is no writer to take them.
  EXPECT_EQ(vs_data_callBack(client->Id, nullptr, 10, VS_KIND_VIDEO), 0);
  ReportError(client->Id, "输入地址为空");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  mp4::CleanupClient(client);
}

}  // namespace
}  // namespace streamertest
