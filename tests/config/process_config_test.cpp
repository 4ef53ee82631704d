#include <gtest/gtest.h>

#include "config_log/config.h"
#include "config/temp_dir.h"

namespace {

namespace config = orvatel::config;

// The only test of this binary that touches the process-wide document.
TEST(ProcessConfig, SetPathThenReadsShareOneDocument) {
  testsupport::TempDir dir;
  const auto file = dir / "custom.ini";
  testsupport::WriteFile(file, "[ws]\nport=9000\nnetwork_buffer=abc\n");
  config::SetPath(file.string());

  EXPECT_EQ(config::ReadString("WS", "Port", "10086"), "9000");
  EXPECT_EQ(config::ReadInt("ws", "network_buffer", 1048576), 1048576);
  EXPECT_EQ(config::ReadInt("ws", "network_buffer", 204800), 1048576);
  EXPECT_EQ(config::ReadInt("ws", "timeout", 0), 0);

  // Loaded once: later changes to the file are not seen.
  testsupport::WriteFile(file, "[ws]\nport=1\n");
  EXPECT_EQ(config::ReadString("ws", "port", "10086"), "9000");
}

}  // namespace
