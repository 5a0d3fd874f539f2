#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/test_support.hpp"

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

TEST(RemoteDesktopCommands, SavedSettingsAreCheckedAndKeepTheIdentityAndLists) {
  testing::TestApp t(false);
  auto& store = SettingsStore::of(t.app());
  const auto stored = store.load();
  auto settings = [&](const std::function<void(json::Json&)>& change) {
    json::Json s = json::encode(stored);
    change(s);
    return json::Json{{"settings", s}};
  };
  struct Case {
    std::function<void(json::Json&)> change;
    std::string error;
  } refusals[] = {
      {[](json::Json& s) { s["listenPort"] = 80; }, "端口需要大于等于 1024"},
      {[](json::Json& s) { s["deviceName"] = "  "; }, "设备名不能为空"},
      {[](json::Json& s) { s["password"] = " 密码 "; }, "密码至少 4 位"},
      {[](json::Json& s) { s["unattended"] = "true"; }, "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : refusals) {
    auto r = t.invoke("remote_desktop_save_settings", settings(c.change));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  EXPECT_EQ(store.load(), stored);

  auto peer = t.invoke("remote_desktop_save_peer",
                       {{"peer", {{"id", ""}, {"alias", ""}, {"host", " 10.0.0.9 "}, {"port", 41216}}}});
  ASSERT_TRUE(peer.ok) << peer.error;
  auto saved = t.invoke("remote_desktop_save_settings", settings([](json::Json& s) {
                          s["deviceName"] = " 书房 ";
                          s["deviceId"] = "999999999";
                          s["maxWidth"] = 10;
                          s["frameIntervalMs"] = 5000;
                          s["passwordMode"] = "Fixed";
                          s["peers"] = json::Json::array();
                        }));
  ASSERT_TRUE(saved.ok) << saved.error;
  auto now = store.load();
  EXPECT_EQ(now.deviceName, "书房");
  EXPECT_EQ(now.deviceId, stored.deviceId);
  EXPECT_EQ(now.maxWidth, 320u);
  EXPECT_EQ(now.frameIntervalMs, 1000u);
  EXPECT_EQ(now.passwordMode, "temporary");
  ASSERT_EQ(now.peers.size(), 1u);
  EXPECT_EQ(now.peers[0].id, "10.0.0.9");
  EXPECT_EQ(now.peers[0].alias, "10.0.0.9");

  auto bad = t.invoke("remote_desktop_save_peer",
                      {{"peer", {{"id", "x"}, {"alias", ""}, {"host", " "}, {"port", 1}}}});
  EXPECT_EQ(bad.error, "地址无效");
  ASSERT_TRUE(t.invoke("remote_desktop_save_peer",
                       {{"peer", {{"id", "10.0.0.9"}, {"alias", "new"}, {"host", "h"}, {"port", 2}}}})
                  .ok);
  ASSERT_EQ(store.load().peers.size(), 1u);
  EXPECT_EQ(store.load().peers[0].alias, "new");
  ASSERT_TRUE(t.invoke("remote_desktop_remove_peer", {{"id", "10.0.0.9"}}).ok);
  EXPECT_TRUE(store.load().peers.empty());
}

}  // namespace
}  // namespace halcyra::remote_desktop
