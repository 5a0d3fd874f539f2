#include <gtest/gtest.h>

#include <string>

#include "remote_desktop/service/settings.hpp"
#include "support/test_support.hpp"

namespace halcyra::remote_desktop {
namespace {

TEST(RemoteDesktopCommands, StateHostSwitchAndPasswordThroughTheCommandTable) {
  testing::TestApp t(false);
  auto& store = SettingsStore::of(t.app());
  auto s = store.load();
  s.listenPort = 0;  // any free port: the default one may be in use on this machine
  store.store(s);

  auto state = t.invoke("remote_desktop_get_state");
  ASSERT_TRUE(state.ok) << state.error;
  std::string keys;
  for (auto it = state.value.begin(); it != state.value.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "settings,hostOnline,peers,incoming,session,serviceError,");
  EXPECT_EQ(state.value["settings"]["password"], s.password);  // the host's user reads it here
  EXPECT_EQ(state.value["hostOnline"], false);
  EXPECT_TRUE(state.value["incoming"].is_null());

  struct Case {
    const char* command;
    json::Json args;
    const char* error;
  } refusals[] = {
      {"remote_desktop_accept", json::Json::object(), "没有待确认的连接"},
      {"remote_desktop_reject", json::Json::object(), "没有待确认的连接"},
      {"remote_desktop_wake", {{"mac", "12:34"}}, "MAC 地址无效"},
  };
  for (const auto& c : refusals) {
    auto r = t.invoke(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error, c.error) << c.command;
  }

  auto online = t.invoke("remote_desktop_set_host", {{"online", true}});
  ASSERT_TRUE(online.ok) << online.error;
  EXPECT_EQ(online.value["hostOnline"], true);
  auto refreshed = t.invoke("remote_desktop_refresh_password");
  ASSERT_TRUE(refreshed.ok) << refreshed.error;
  EXPECT_NE(refreshed.value["settings"]["password"], s.password);
  EXPECT_EQ(store.load().password, refreshed.value["settings"]["password"]);
  auto offline = t.invoke("remote_desktop_set_host", {{"online", false}});
  ASSERT_TRUE(offline.ok) << offline.error;
  EXPECT_EQ(offline.value["hostOnline"], false);
  EXPECT_TRUE(t.events().wait_for("remote-desktop:state"));
}

}  // namespace
}  // namespace halcyra::remote_desktop
