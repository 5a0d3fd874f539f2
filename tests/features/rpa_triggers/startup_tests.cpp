// The built program restores the stored triggers at start-up: the webhook answers curl and
// fires through the event stream, an interval fires each second, triggers that cannot be
// armed are logged and skipped, a malformed file is logged and start-up goes on.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/features/rpa_triggers/support.hpp"
#include "tests/support/event_stream.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::rpa_triggers {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// `ferrowind serve` over a data folder holding the given triggers file.
class Serve : public halcyra::testing::ServedProgram {
 public:
  Serve(const fs::path& scratch, const std::string& triggers)
      : ServedProgram(FERROWIND_EXE, with_triggers(scratch, triggers), {"TZ=UTC"}) {}

 private:
  static const fs::path& with_triggers(const fs::path& scratch, const std::string& triggers) {
    write_triggers(data_dir(scratch), triggers);
    return scratch;
  }
};

TEST(TriggerRestore, StoredTriggersAreArmedAtStartUp) {
  halcyra::testing::TempDir scratch;
  const int port = free_port();
  Serve serve(scratch.path(), R"([
    {"kind": "interval", "workflow_id": "wf-bad", "seconds": 0},
    {"kind": "webhook", "workflow_id": "wf-hook", "port": )" + std::to_string(port) + R"(, "token": "restored-token"},
    {"kind": "webhook", "workflow_id": "wf-second", "port": 1025, "token": "restored-token"},
    {"kind": "interval", "workflow_id": "wf-tick", "seconds": 1}
  ])");
  auto bridge = serve.bridge();
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(serve.log_contains("[WARN] 恢复 RPA 触发器失败：定时间隔必须在 1 到 86400 秒"));
  EXPECT_TRUE(serve.log_contains("[WARN] 恢复 RPA 触发器失败：本机 Webhook 已在端口 " +
                                 std::to_string(port) + " 启动，请先停用后再修改"));
  halcyra::testing::EventStreamReader events(bridge->first, bridge->second);
  ASSERT_EQ(events.wait_open(), 200);

  const std::string url = trigger_url(port);
  auto post = [&](const std::string& token) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                 "Authorization: Bearer " + token, "--data-binary", "{}", url});
  };
  CurlAnswer good;
  for (int i = 0; i < 100 && good.status != 200; ++i) {
    good = post("restored-token");
    if (good.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, R"({"ok":true,"workflowId":"wf-hook"})");
  auto bad = post("wrong-token");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"ok":false,"error":"令牌错误"})");

  std::size_t ticks = 0, hooks = 0;
  for (int i = 0; i < 50 && (ticks < 2 || hooks < 1); ++i) {
    auto frame = events.next();
    if (!frame) break;
    if (frame->event != "rpa:file-trigger") continue;
    if (frame->payload == R"("wf-tick")") ++ticks;
    if (frame->payload == R"("wf-hook")") ++hooks;
  }
  EXPECT_GE(ticks, 2u);
  EXPECT_EQ(hooks, 1u);
}

TEST(TriggerRestore, AMalformedFileIsLoggedAndStartUpGoesOn) {
  halcyra::testing::TempDir scratch;
  Serve serve(scratch.path(), R"([{"kind": "timer", "workflow_id": "w"}])");
  ASSERT_TRUE(serve.bridge());
  EXPECT_TRUE(serve.log_contains("[WARN] restore RPA triggers failed: 触发器配置格式错误："))
      << serve.log();
  EXPECT_TRUE(serve.log_contains("global shortcuts initialized"));
}

}  // namespace
}  // namespace halcyra::rpa_triggers
