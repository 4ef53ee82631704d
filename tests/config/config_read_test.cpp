/*
 * Drives Config through tables of INI texts and reads. Each row writes one file and performs its
 * reads in order on a single Config, so earlier reads can shape later ones. The cases pin down
 * case-insensitive names, last-wins repeated keys, merged repeated sections and decimal-only
 * integers. They also cover defaults for missing or unusable files, and a first reader's default
 * being kept for every later reader. Further tests check that the file is never changed or
 * created, that oversized files and directories give defaults, and that a FIFO does not block
 * loading.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "config_log/config_document.h"
#include "config_log/unique_fd.h"
#include "config/temp_dir.h"

namespace {

using orvatel::config::Config;
using testsupport::TempDir;
using Value = std::variant<std::string, int64_t>;

// The type of def picks ReadString or ReadInt, and expected has the type that read returns.
struct Read {
  const char* section;
  const char* key;
  Value def;
  Value expected;
};

struct ReadCase {
  const char* name;
  std::string ini;  // written to the file; "<none>" means no file at all
  std::vector<Read> reads;  // in this order, on one document
};

// A text default means ReadString and anything else means ReadInt. The result goes back into a
// Value so text and integer expectations compare alike.
Value DoRead(Config& cfg, const Read& r) {
  if (const auto* s = std::get_if<std::string>(&r.def)) return cfg.ReadString(r.section, r.key, *s);
  return cfg.ReadInt(r.section, r.key, std::get<int64_t>(r.def));
}

// Text is quoted so an empty or number-like string is told apart from an integer in failure
// messages.
std::string Show(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  return std::to_string(std::get<int64_t>(v));
}

void RunCase(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const auto file = dir / "orvatel.ini";
  if (c.ini != "<none>") testsupport::WriteFile(file, c.ini);
  // One Config per case lets reads in a case share stored defaults while keeping cases
  // independent.
  Config cfg(file);
  for (const Read& r : c.reads) {
    Value got = DoRead(cfg, r);
    EXPECT_EQ(got, r.expected) << "[" << r.section << "] " << r.key << " default " << Show(r.def)
                               << " gave " << Show(got);
  }
}

std::string S(const char* s) { return s; }
int64_t I(int64_t v) { return v; }

// The readers of the system, with their defaults, on a file that sets nothing.
const std::vector<Read> kDefaultsInEffect = {
    {"service", "name", S("Orvatel_Service"), S("Orvatel_Service")},
    {"service", "display_name", S("Orvatel_Service"), S("Orvatel_Service")},
    {"service", "description", S("Orvatel_Service"), S("Orvatel_Service")},
    {"ws", "port", S("10086"), S("10086")},
    {"ws", "network_buffer", I(1048576), I(1048576)},
    {"ws", "network_buffer", I(204800), I(1048576)},
    {"ws", "timeout", I(0), I(0)},
};

TEST(ConfigRead, UnusableFilesGiveTheDefaults) {
  // A fixed seed gives the same garbage bytes on every run.
  std::mt19937 rng(7);
  std::string garbage(4096, '\0');
  for (char& ch : garbage) ch = static_cast<char>(rng());
  const ReadCase cases[] = {
      {"no file", "<none>", kDefaultsInEffect},
      {"empty file", "", kDefaultsInEffect},
      {"binary garbage", garbage, kDefaultsInEffect},
      {"other sections only", "[other]\nport=1\nname=x\n", kDefaultsInEffect},
      {"keys before any section", "port=1\nname=x\ntimeout=9\n", kDefaultsInEffect},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(ConfigRead, ValuesAndNamesFromTheFile) {
  const ReadCase cases[] = {
      {"names in any case",
       "[WS]\nPort = 1234\nNETWORK_Buffer=4096\n[Service]\nDisplay_Name=Gate\n",
       {{"ws", "port", S("10086"), S("1234")},
        {"ws", "network_buffer", I(1048576), I(4096)},
        {"SERVICE", "display_name", S("Orvatel_Service"), S("Gate")}}},
      {"empty port gives the default", "[ws]\nport=\n", {{"ws", "port", S("10086"), S("10086")}}},
      {"port stays text", "[ws]\nport=0x2766\n", {{"ws", "port", S("10086"), S("0x2766")}}},
      {"repeated key keeps its last value", "[ws]\nport=1\nport=2\n",
       {{"ws", "port", S("10086"), S("2")}}},
      {"repeated section adds to the first", "[ws]\nport=1\n[service]\nname=n\n[WS]\ntimeout=7\n",
       {{"ws", "port", S("10086"), S("1")},
        {"ws", "timeout", I(0), I(7)},
        {"service", "name", S("Orvatel_Service"), S("n")}}},
      {"UTF-8 text byte for byte", "[service]\ndescription=网关 服务\n",
       {{"service", "description", S("Orvatel_Service"), S("网关 服务")}}},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[service]\nname=svc\n",
       {{"service", "name", S("Orvatel_Service"), S("svc")}}},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(ConfigRead, IntegersAreDecimalOnly) {
  struct IntCase {
    const char* text;
    int64_t expected;  // with the default 1048576
  };
  // Outside-range values, hex, exponents, doubled signs, inner spaces and empty text fall back to
  // the default. Surrounding spaces, a leading plus and leading zeros are accepted.
  const IntCase cases[] = {
      {"10", 10},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"  42  ", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 1048576},
      {"-9223372036854775809", 1048576},
      {"abc", 1048576},
      {"5s", 1048576},
      {"1 0", 1048576},
      {"0x10", 1048576},
      {"1e3", 1048576},
      {"1.5", 1048576},
      {"-", 1048576},
      {"+-5", 1048576},
      {"", 1048576},
  };
  for (const IntCase& c : cases) {
    // The second read, with default 204800, checks that a failed parse stored 1048576 instead of
    // applying its own default.
    RunCase({c.text,
             std::string("[ws]\nnetwork_buffer=") + c.text + "\n",
             // A second reader with another default must see the same value.
             {{"ws", "network_buffer", I(1048576), I(c.expected)},
              {"ws", "network_buffer", I(204800), I(c.expected)}}});
  }
}

// A key that fails to parse keeps its first reader's default, while a valid key beside it is
// unaffected.
TEST(ConfigRead, SessionValuesFollowTheServersFirstRead) {
  const ReadCase cases[] = {
      {"network_buffer abc", "[ws]\nnetwork_buffer=abc\ntimeout=250\n",
       {{"ws", "network_buffer", I(1048576), I(1048576)},
        {"ws", "network_buffer", I(204800), I(1048576)},
        {"ws", "timeout", I(0), I(250)},
        {"ws", "timeout", I(0), I(250)}}},
      {"timeout 5s", "[ws]\ntimeout=5s\n",
       {{"ws", "timeout", I(0), I(0)}, {"ws", "timeout", I(0), I(0)}}},
  };
  for (const auto& c : cases) RunCase(c);
}

// Stored values are text. An integer read storing -1048576 returns "-1048576" to a later text
// read. A text read of timeout=5s gives "5s"; an integer read then replaces it with 3, and a text
// read afterwards sees "3".
TEST(ConfigRead, FirstReadersDefaultIsStoredForEveryLaterReader) {
  const ReadCase cases[] = {
      {"text default stored", "<none>",
       {{"service", "name", S("first"), S("first")},
        {"service", "name", S("second"), S("first")},
        {"SERVICE", "NAME", S("third"), S("first")}}},
      {"integer default stored in decimal", "<none>",
       {{"ws", "network_buffer", I(-1048576), I(-1048576)},
        {"ws", "network_buffer", I(204800), I(-1048576)},
        {"ws", "network_buffer", S("text"), S("-1048576")}}},
      {"a bad integer is replaced by the default", "[ws]\ntimeout=5s\n",
       {{"ws", "timeout", S("x"), S("5s")},
        {"ws", "timeout", I(3), I(3)},
        {"ws", "timeout", S("x"), S("3")}}},
      {"an empty text is replaced by the default", "[ws]\nport=\n",
       {{"ws", "port", I(99), I(99)}, {"ws", "port", S("10086"), S("99")}}},
      {"a value from the file is never replaced", "[ws]\nport=8080\ntimeout=12\n",
       {{"ws", "port", S("1"), S("8080")},
        {"ws", "port", S("2"), S("8080")},
        {"ws", "timeout", I(1), I(12)},
        {"ws", "timeout", I(2), I(12)}}},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(ConfigRead, TheFileIsNeverWritten) {
  TempDir dir;
  const auto file = dir / "orvatel.ini";
  const std::string content = "[ws]\nport=\ntimeout=5s\n";
  testsupport::WriteFile(file, content);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    Config cfg(file);
    EXPECT_EQ(cfg.ReadString("ws", "port", "10086"), "10086");
    EXPECT_EQ(cfg.ReadInt("ws", "timeout", 0), 0);
    EXPECT_EQ(cfg.ReadString("new", "key", "v"), "v");
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(testsupport::ReadFile(file), content);
  // The modification time is compared to the nanosecond as well as the content, so even a rewrite
  // of identical bytes would be caught.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Nor is a missing one created.
  const auto missing = dir / "missing.ini";
  // Reading from a missing path must not create the file.
  Config(missing).ReadString("ws", "port", "10086");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ConfigRead, OddFilesGiveTheDefaults) {
  TempDir dir;
  const Read port{"ws", "port", S("10086"), S("10086")};

  // Bigger than any real configuration: not read at all.
  std::string huge = "[ws]\nport=1\n" + std::string(17u << 20, ';') + "\n";
  // huge is just over 17 MiB and large is about 8 MiB. The size limit lies between them, so huge
  // is ignored even though it sets port=1 at the start.
  testsupport::WriteFile(dir / "huge.ini", huge);
  // Large but plausible: read.
  std::string large = std::string(8u << 20, '\n') + "[ws]\nport=2\n";
  testsupport::WriteFile(dir / "large.ini", large);
  // A directory at the configuration path gives the same defaults as a missing file.
  std::filesystem::create_directories(dir / "dir.ini");

  struct PathCase {
    const char* name;
    Value expected;
  };
  const PathCase cases[] = {
      {"huge.ini", S("10086")}, {"large.ini", S("2")}, {"dir.ini", S("10086")}};
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg(dir / c.name);
    EXPECT_EQ(DoRead(cfg, port), c.expected);
  }
}

TEST(ConfigRead, AFifoGivesTheDefaultsWithoutWaitingForAWriter) {
  TempDir dir;
  const auto fifo = dir / "fifo.ini";
  // A FIFO without a writer can block a reading open, so the load runs on another thread under a
  // time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto port = std::async(std::launch::async, [&] {
    Config cfg(fifo);
    return cfg.ReadString("ws", "port", "10086");
  });
  if (port.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the stuck open and read finish so the test can end.
    orvatel::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "loading the configuration waited on a FIFO";
  }
  EXPECT_EQ(port.get(), "10086");
}

}  // namespace
