// The front end's session switches through the command table: their control checks and the
// messages they queue for the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::remote_desktop {
namespace {

struct Command {
  const char* name;
  json::Json args;
  const char* queued;  // the message the host receives
  bool changes_host;   // refused in a view-only session
};

const Command kCommands[] = {
    {"remote_desktop_action", {{"name", " lock "}}, R"({"type":"action","name":" lock "})", true},
    {"remote_desktop_audio", {{"on", false}}, R"({"type":"action","name":"audio-off"})", false},
    {"remote_desktop_audio", {{"on", true}}, R"({"type":"action","name":"audio-on"})", false},
    {"remote_desktop_camera", {{"on", true}}, R"({"type":"camera","enabled":true})", true},
    {"remote_desktop_privacy", {{"on", false}}, R"({"type":"privacy","enabled":false})", true},
    {"remote_desktop_quality",
     {{"maxWidth", 0}, {"frameIntervalMs", 0}},
     R"({"type":"quality","max_width":0,"frame_interval_ms":0})",
     false},
    {"remote_desktop_select_display", {{"index", 2}}, R"({"type":"selectDisplay","index":2})", true},
    {"remote_desktop_terminal_open", json::Json::object(), R"({"type":"termOpen"})", true},
    {"remote_desktop_terminal_close", json::Json::object(), R"({"type":"termClose"})", true},
};

struct ClientSession {
  std::shared_ptr<OutgoingQueue> queue = std::make_shared<OutgoingQueue>(64);
  ClientSession(app::App& app, std::string role, bool view_only) {
    RemoteDesktopService::of(app).install_session(
        SessionInfo{std::move(role), "123456789", "peer", view_only, "active"}, queue,
        std::make_shared<SessionStop>());
  }
  std::string next() {
    queue->close();  // what was queued is still handed out
    auto m = queue->pop();
    return m ? encode_message(*m) : "nothing";
  }
};

TEST(RemoteDesktopSessionCommands, ChecksBeforeAnythingIsQueued) {
  testing::TestApp t(false);
  for (const auto& c : kCommands) {
    auto r = t.invoke(c.name, c.args);
    EXPECT_EQ(r.error, "没有进行中的会话") << c.name;
  }
  {
    ClientSession host_side(t.app(), "host", false);
    for (const auto& c : kCommands) {
      auto r = t.invoke(c.name, c.args);
      EXPECT_EQ(r.error, "只有控制端可以发起这个操作") << c.name;
    }
    EXPECT_EQ(host_side.next(), "nothing");
  }
  for (const auto& c : kCommands) {
    ClientSession view_only(t.app(), "client", true);
    auto r = t.invoke(c.name, c.args);
    if (c.changes_host) {
      EXPECT_EQ(r.error, "仅查看不能进行这个操作") << c.name;
      EXPECT_EQ(view_only.next(), "nothing") << c.name;
    } else {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      EXPECT_EQ(view_only.next(), c.queued) << c.name;
    }
  }
}

TEST(RemoteDesktopSessionCommands, QueueTheirMessagesForTheHost) {
  testing::TestApp t(false);
  for (const auto& c : kCommands) {
    ClientSession session(t.app(), "client", false);
    auto r = t.invoke(c.name, c.args);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_TRUE(r.value.is_null()) << c.name;
    EXPECT_EQ(session.next(), c.queued) << c.name;
  }
  ClientSession ended(t.app(), "client", false);
  ended.queue->close();  // the session's task is over, the state not yet cleared
  EXPECT_EQ(t.invoke("remote_desktop_terminal_open").error, "会话已断开");

  struct Bad {
    const char* name;
    json::Json args;
  } bad[] = {
      {"remote_desktop_quality", {{"maxWidth", -1}, {"frameIntervalMs", 0}}},
      {"remote_desktop_quality", {{"maxWidth", 4294967296LL}, {"frameIntervalMs", 0}}},
      {"remote_desktop_select_display", {{"index", 2.5}}},
      {"remote_desktop_camera", json::Json::object()},
  };
  ClientSession session(t.app(), "client", false);
  for (const auto& b : bad) EXPECT_FALSE(t.invoke(b.name, b.args).ok) << b.name;
  EXPECT_EQ(session.next(), "nothing");
}

TEST(RemoteDesktopSessionCommands, SwitchesNeedNoSessionAndGoBackWhenItEnds) {
  testing::TestApp t(false);
  auto& switches = SessionSwitches::of(t.app());
  EXPECT_TRUE(t.invoke("remote_desktop_mute", {{"on", true}}).ok);
  EXPECT_TRUE(t.invoke("remote_desktop_clipboard_enabled", {{"on", false}}).ok);
  EXPECT_TRUE(switches.playback_muted);
  EXPECT_FALSE(switches.clipboard_sync);
  ClientSession session(t.app(), "client", false);
  ASSERT_TRUE(t.invoke("remote_desktop_disconnect").ok);
  EXPECT_FALSE(switches.playback_muted);
  EXPECT_TRUE(switches.clipboard_sync);
  EXPECT_EQ(session.next(), R"({"type":"bye"})");
}

}  // namespace
}  // namespace halcyra::remote_desktop
