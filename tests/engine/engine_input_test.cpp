// Opening an input: argument checks, failed opens, the socket time limit, and
// the report helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"

namespace enginetest {
namespace {

using ::testing::IsEmpty;

// A loopback socket; listening or not, it is closed with the test.
class LoopbackSocket {
 public:
  // Nothing sets addr's port, so it stays zero and bind lets the kernel pick a free loopback port;
  // getsockname then reads back the chosen port.
  explicit LoopbackSocket(bool listen) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A listening socket that never calls accept still lets the kernel finish the TCP handshake
    // into the backlog, so a client connects but never hears a word.
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // Copying is deleted so that two objects never close the same descriptor.
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class EngineInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    ResetRecording();
  }
};

// One row per input that must fail: the format and address handed to the open, the report texts
// expected in order, and the exact stdout.
struct FailureCase {
  const char* name;
  const char* format;        // nullptr stands for a null pointer
  std::string address;       // "<null>" stands for a null pointer
  std::vector<std::string> reports;
  std::string printed;       // everything printed on stdout; kAttempt0: any failed first attempt
};

// Failed first attempts print a code and text that vary with the system, so rows marked with this
// value only check the line's shape through IsCodeLine.
const char* const kAttempt0 = "<attempt 0>";

// A bound but not listening socket refuses every connection on its port.
std::string RefusedAddress(const LoopbackSocket& s) {
  return "rtsp://127.0.0.1:" + std::to_string(s.port()) + "/av";
}

TEST_F(EngineInputTest, BadInputGivesNullWithItsTextsAndPrintedLines) {
  LoopbackSocket closedPort(false);
  const std::string refused = RefusedAddress(closedPort);
  // A 200000-character path on the refused port.
  const std::string huge = "rtsp://127.0.0.1:" + std::to_string(closedPort.port()) + "/" +
                           std::string(200000, 'a');
  const std::string attempt0 = kAttempt0;
  // The first five rows fail the argument checks, so each reports a text and prints nothing; the
  // rest reach the open itself, print one line and report nothing.
  const std::vector<FailureCase> cases = {
      {"null format", nullptr, "rtsp://h/x", {"输入格式为空"}, ""},
      {"empty format and address", "", "", {"输入格式为空"}, ""},
      {"empty address", "rtsp", "", {"输入地址为空"}, ""},
      {"null address", "rtsp", "<null>", {"输入地址为空"}, ""},
      {"unknown format", "no_such_format", "rtsp://h/x", {"输入格式不存在"}, ""},
      {"garbage address", "rtsp", "garbage", {}, attempt0},
      {"scheme only", "rtsp", "rtsp://", {}, attempt0},
      {"unterminated host", "rtsp", "rtsp://[::1", {}, attempt0},
      {"http scheme", "rtsp", "http://127.0.0.1:1/x", {}, attempt0},
      {"refused connection", "rtsp", refused, {}, "open input error: -111 Connection refused 0 \n"},
      {"huge address", "rtsp", huge, {}, attempt0},
      {"missing file", "mp4", MediaDir() + "/missing.mp4", {},
       "open input error: -2 No such file or directory 0 \n"},
      {"not media", "mp4", "/proc/self/status", {}, attempt0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecording();
    testing::internal::CaptureStdout();
    // Turns the "<null>" marker into a real null pointer; every other address is passed as its
    // characters.
    VSCtxs* ctx = vs_open_input(kWideId, c.format, c.address == "<null>" ? nullptr : c.address.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx, nullptr);
    vs_close(ctx);
    EXPECT_EQ(Recorded().ReportTexts(), c.reports);
    for (const Report& r : Recorded().reports) EXPECT_EQ(r.id, kWideId);
    // c.printed is a std::string, so this compares contents with the marker, not pointers.
    if (c.printed == kAttempt0) {
      EXPECT_TRUE(IsCodeLine(printed, "open input error: ", " 0 \n")) << printed;
    } else {
      EXPECT_EQ(printed, c.printed);
    }
    // No output was ever built, so no block may arrive.
    EXPECT_THAT(Recorded().blocks, IsEmpty());
  }
}

TEST_F(EngineInputTest, OpensFileWithItsOwnFormatAndProbesItsStreams) {
  testing::internal::CaptureStdout();
  CtxPtr ctx(vs_open_input(kWideId, "mp4", MediaPath(Media::AvMp4).c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->id, kWideId);
  EXPECT_EQ(ctx->isOpenInput, 1);
  ASSERT_NE(ctx->in_ctx, nullptr);
  // The open sets these probe limits; max_analyze_duration is in AV_TIME_BASE units, so 200000
  // means 0.2 s.
  EXPECT_EQ(ctx->in_ctx->probesize, 2073600);
  EXPECT_EQ(ctx->in_ctx->max_analyze_duration, 200000);
  EXPECT_EQ(ctx->in_ctx->nb_streams, 2u);
  EXPECT_EQ(ctx->in_ctx->streams[0]->codecpar->width, 320);
  EXPECT_EQ(ctx->out_ctx_v, nullptr);
  EXPECT_EQ(ctx->out_ctx_a, nullptr);
  // Both last-DTS fields start unset, which is the state the first packets are read against.
  EXPECT_EQ(ctx->last_dts_v, AV_NOPTS_VALUE);
  EXPECT_EQ(ctx->last_dts_a, AV_NOPTS_VALUE);
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

TEST_F(EngineInputTest, CallerMayReleaseItsTextsOnceTheOpenReturns) {
  auto format = std::make_unique<std::string>("mp4");
  auto address = std::make_unique<std::string>(MediaPath(Media::VideoOnlyMp4));
  CtxPtr ctx(vs_open_input(3, format->c_str(), address->c_str()));
  // Freeing both strings right after the open, then reading a packet, shows the context keeps
  // nothing that points into them.
  format.reset();
  address.reset();
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());
  EXPECT_EQ(vs_read_data(ctx.get()), 1);
}

// A server that takes the connection and never answers: the socket time
// limit must end the open instead of leaving the caller blocked for good.
TEST_F(EngineInputTest, SilentServerEndsTheOpenAtTheSocketTimeLimit) {
  LoopbackSocket silent(true);
  const std::string address = "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/av";
  testing::internal::CaptureStdout();
  // Run on its own thread so the test can stop waiting; capturing address by reference holds
  // because the future's destructor waits for the call to finish.
  auto open = std::async(std::launch::async, [&] { return vs_open_input(5, "rtsp", address.c_str()); });
  // Far beyond the 10 s limit; without the limit the open never returns.
  const bool ended = open.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "open still blocked after 60 s";
  EXPECT_EQ(open.get(), nullptr);
  EXPECT_TRUE(IsCodeLine(printed, "open input error: ", " 0 \n")) << printed;
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

TEST_F(EngineInputTest, ReportHelpersReportOnlyWhenTheirConditionHolds) {
  const int64_t id = (int64_t{1} << 31) + 5;  // would turn negative if narrowed
  // Used only for its address, as a pointer that is not null.
  const int anything = 0;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  };
  // The expected value is 1 exactly when the helper must report, and 0 when it must stay quiet.
  const Case cases[] = {
      {"if true", [&] { return vs_report_if(7, "t", id); }, 1},
      {"if false", [&] { return vs_report_if(0, "t", id); }, 0},
      {"if null, null", [&] { return vs_report_if_null(nullptr, "t", id); }, 1},
      {"if null, set", [&] { return vs_report_if_null(&anything, "t", id); }, 0},
      {"if empty, null", [&] { return vs_report_if_empty(nullptr, "t", id); }, 1},
      {"if empty, empty", [&] { return vs_report_if_empty("", "t", id); }, 1},
      {"if empty, text", [&] { return vs_report_if_empty("x", "t", id); }, 0},
      {"always", [&] { return vs_report_error("t", id); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecording();
    EXPECT_EQ(c.call(), c.result);
    // A result of 1 must come with exactly one report carrying the helper's id and text unchanged.
    if (c.result == 1) {
      ASSERT_EQ(Recorded().reports.size(), 1u);
      EXPECT_EQ(Recorded().reports[0].id, id);
      EXPECT_EQ(Recorded().reports[0].text, "t");
    } else {
      EXPECT_THAT(Recorded().reports, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace enginetest
