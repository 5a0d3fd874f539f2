#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

void change_settings(app::App& app, const std::function<void(RemoteDesktopSettings&)>& change) {
  auto& store = SettingsStore::of(app);
  RemoteDesktopSettings s = store.load();
  change(s);
  store.store(s);
}

void fast(Rendezvous& r) {
  r.timings.settings_poll = 50ms;
  r.timings.bind_retry = 100ms;
  r.timings.registration_pause = 100ms;
  r.timings.server_port = 0;
}

// An instance that runs the rendezvous server on a free loopback port.
struct ServerFixture {
  testing::FreshApp fresh;
  Rendezvous& rendezvous = Rendezvous::of(fresh.app());
  std::string address;
  ServerFixture() {
    change_settings(fresh.app(), [](auto& s) { s.runIdServer = true; });
    fast(rendezvous);
    rendezvous.start();
    for (int i = 0; i < 200 && rendezvous.server_port() == 0; ++i) std::this_thread::sleep_for(10ms);
    address = "127.0.0.1:" + std::to_string(rendezvous.server_port());
  }
};

std::string relay_error(const std::string& server, const std::string& id) {
  try {
    ::close(rd_id_relay_request(server, id));
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

// Sends one request line and answers the server's reply line, or the reading failure.
std::string raw_request(const std::string& server, const std::string& line) {
  int fd = connect_id_server(server);
  send_id_line(fd, line);
  std::string answer;
  try {
    answer = read_id_line(fd);
  } catch (const util::Error& e) {
    answer = e.what();
  }
  ::close(fd);
  return answer;
}

TEST(Rendezvous, RefusalsOfTheServer) {
  ServerFixture server;
  ASSERT_NE(server.rendezvous.server_port(), 0);
  EXPECT_EQ(relay_error(server.address, "123456789"), "对方不在线");
  EXPECT_EQ(raw_request(server.address, R"({"op":"relay","id":""})"), "ID 连接已关闭");
  EXPECT_EQ(raw_request(server.address, R"({"op":"dance","id":"1"})"), "ID 连接已关闭");
  EXPECT_EQ(raw_request(server.address, "not json"), "ID 连接已关闭");
  EXPECT_EQ(relay_error("127.0.0.1:1", "1").rfind("连接 ID 服务器失败: ", 0), 0u);
}

TEST(Rendezvous, ViewerReachesAHostThroughTheServerAndTheIdCannotBeTakenOver) {
  ServerFixture server;
  testing::FreshApp host_app;
  change_settings(host_app.app(), [&](auto& s) {
    s.listenPort = 0;
    s.password = "RELAY123";
    s.unattended = true;
    s.idServer = " " + server.address + " ";
  });
  auto& host = RemoteDesktopService::of(host_app.app());
  host.timings.session_tick = 50ms;
  host.host_start(true);
  auto& host_rendezvous = Rendezvous::of(host_app.app());
  fast(host_rendezvous);
  host_rendezvous.start();
  const std::string id = SettingsStore::of(host_app.app()).load().deviceId;

  // Until the host has registered, the id is offline.
  int fd = -1;
  for (int i = 0; i < 300 && fd < 0; ++i) {
    try {
      fd = rd_id_relay_request(server.address, id);
    } catch (const util::Error& e) {
      ASSERT_STREQ(e.what(), "对方不在线");
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GE(fd, 0);
  FrameReader reader(fd);
  write_desktop_frame(fd, msg::Hello{"999888777", "far viewer", "RELAY123", false});
  auto accepted = reader.read_for(3s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(encode_message(*accepted), R"({"type":"accepted","view_only":false})");
  write_desktop_frame(fd, msg::Chat{"through the relay"});
  auto chat = host_app.events().wait_for("remote-desktop:chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->payload, R"({"text":"through the relay","mine":false})");
  write_desktop_frame(fd, msg::Bye{});
  ::close(fd);

  // Once the host has registered again, an impostor's registration of its id is refused,
  // with or without a secret of its own, and the next viewer still reaches the real host.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(raw_request(server.address, R"({"op":"register","id":")" + id + R"(","name":"x","secret":"guess"})"),
            R"({"op":"error","message":"设备 ID 已被其他主机注册"})");
  EXPECT_EQ(raw_request(server.address, R"({"op":"register","id":")" + id + R"(","name":"x"})"),
            R"({"op":"error","message":"设备 ID 已被其他主机注册"})");
  int again = -1;
  for (int i = 0; i < 300 && again < 0; ++i) {
    try {
      again = rd_id_relay_request(server.address, id);
    } catch (const util::Error& e) {
      ASSERT_STREQ(e.what(), "对方不在线");
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GE(again, 0);
  FrameReader second(again);
  write_desktop_frame(again, msg::Hello{"999888777", "far viewer", "WRONG", false});
  auto refused = second.read_for(3s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(encode_message(*refused), R"({"type":"authFail","reason":"密码不正确"})");
  ::close(again);
}

}  // namespace
}  // namespace halcyra::remote_desktop
