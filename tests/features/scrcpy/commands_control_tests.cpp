// The stream, control and OTG commands, and the device console's commands, through the command
// table as the front end calls them (no session and no phone exist here).
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace halcyra::scrcpy {
namespace {

using json::Json;
using testing::TestApp;

TEST(ControlCommands, RepliesWithoutASession) {
  TestApp app(false);
  struct Case {
    const char* command;
    Json args;
    const char* reply;
  } cases[] = {
      {"scrcpy_latest_frame", Json{{"scid", "1"}}, "null"},
      {"scrcpy_control", Json{{"request", Json{{"scid", "1"}, {"kind", "home"}}}},
       R"({"success":false,"error":"投屏还没有控制通道"})"},
      {"scrcpy_control", Json{{"request", Json{{"scid", "1"}, {"kind", "Home"}}}},
       R"({"success":false,"error":"未知控制: Home"})"},
      {"scrcpy_otg_stop", Json::object(), R"({"success":true})"},
      {"scrcpy_otg_input", Json{{"request", Json{{"hidId", 1}, {"report", {1, 2}}}}},
       R"({"success":false,"error":"没有 OTG 会话。"})"},
      {"scrcpy_link_set_follow", Json{{"enabled", true}},
       R"({"success":true,"message":"跟随已打开。","error":null,"output":null,"data":null})"},
      {"scrcpy_link_task_delete", Json{{"id", 4}},
       R"({"success":false,"message":null,"error":"任务不存在。","output":null,"data":null})"},
      {"scrcpy_link_save_groups", Json{{"groups", Json::array()}},
       R"({"success":true,"message":"分组已保存。","error":null,"output":null,"data":null})"},
  };
  for (const auto& c : cases) {
    auto r = app.invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.error;
    EXPECT_EQ(r.dump(), c.reply) << c.command;
  }
  // Ill-typed arguments are refused before anything runs.
  EXPECT_FALSE(app.invoke("scrcpy_control", Json{{"request", Json{{"scid", "1"}, {"kind", "touch"}, {"x", 10.5}}}}).ok);
  EXPECT_FALSE(app.invoke("scrcpy_otg_input", Json{{"request", Json{{"hidId", 1}, {"report", {256}}}}}).ok);
  EXPECT_FALSE(app.invoke("scrcpy_link_save_device",
                          Json{{"serial", "a"}, {"name", "n"}, {"setting", Json{{"maxFps", 60}}}})
                   .ok);
  auto state = app.invoke("scrcpy_link_state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["data"]["follow"], true);
  EXPECT_EQ(json::dump(state.value["data"]["http"]), R"({"running":false,"port":0,"token":""})");
}

}  // namespace
}  // namespace halcyra::scrcpy
