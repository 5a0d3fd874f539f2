// The controlling end against a real host of this project on loopback: connecting, the
// session's events, the tools and files both ways (port forwarding in forward_tests.cpp); and a
// scripted host for what a real one never sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "features/remote_desktop/service/client.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "features/remote_desktop/service/host_files.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/secure_channel.hpp"
#include "tests/features/remote_desktop/client/client_fixture.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/wake_ups.hpp"
#include "tests/support/xvfb.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::size_t count_events(testing::EventRecorder& events, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : events.events())
    if (e.name == name) ++n;
  return n;
}

// The payload of the first event of that name after `skip` earlier ones; empty on time-out.
std::string next_event(testing::EventRecorder& events, const std::string& name, std::size_t skip = 0) {
  for (int i = 0; i < 500; ++i) {
    std::size_t seen = 0;
    for (const auto& e : events.events())
      if (e.name == name && seen++ == skip) return e.payload;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST(RemoteDesktopClient, AddressesAndGuardsWithoutASession) {
  Client c;
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"   ", "请填写地址"},
      {"myhost", "地址无效: myhost"},
      {"::1", "地址无效: ::1"},
      {" 12345678 ", "地址无效: 12345678"},
      {"1234567890", "地址无效: 1234567890"},
      {"1.2.3.4:70000", "地址无效: 1.2.3.4:70000"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.connect(k.address, "x").error, k.error) << k.address;
  // Port 1 on loopback refuses at once.
  EXPECT_EQ(c.connect("127.0.0.1:1", "x").error.rfind("连接失败: ", 0), 0u);

  EXPECT_EQ(rd_parse_client_address(" 192.168.1.20 ").text, "192.168.1.20:41216");
  EXPECT_EQ(rd_parse_client_address("192.168.1.20:5000").text, "192.168.1.20:5000");
  EXPECT_EQ(rd_parse_client_address("[::1]:41216").text, "[::1]:41216");
  EXPECT_TRUE(rd_is_device_id("123456789"));
  EXPECT_FALSE(rd_is_device_id("12345678a"));

  const std::pair<const char*, json::Json> guarded[] = {
      {"remote_desktop_list_dir", {{"path", ""}}},
      {"remote_desktop_file_op", {{"op", "mkdir"}, {"path", "/tmp/x"}, {"name", ""}}},
      {"remote_desktop_download", {{"path", "/etc/hostname"}}},
      {"remote_desktop_screenshot", json::Json::object()},
      {"remote_desktop_record", {{"on", true}}},
      {"remote_desktop_set_view_only", {{"enabled", true}}},
      {"remote_desktop_terminal_input", {{"text", "ls\r"}}},
      {"remote_desktop_whiteboard", {{"points", json::Json::array()}, {"clear", true}}},
      {"remote_desktop_chat", {{"text", "hi"}}},
      {"remote_desktop_port_forward", {{"localPort", 0}, {"host", "127.0.0.1"}, {"port", 22}}},
      {"remote_desktop_send_input",
       {{"payload", {{"action", "move"}, {"x", 0.5}, {"y", 0.5}, {"button", ""}, {"key", ""}, {"text", ""}}}}},
  };
  for (const auto& [name, args] : guarded)
    EXPECT_EQ(c.t.invoke(name, args).error, "没有进行中的会话") << name;
  EXPECT_EQ(c.t.invoke("remote_desktop_chat", {{"text", "   "}}).error, "消息不能为空");

  // With any session present the address is not even looked at.
  auto queue = std::make_shared<OutgoingQueue>(8);
  RemoteDesktopService::of(c.t.app()).install_session(
      SessionInfo{"host", "1", "peer", false, "active"}, queue, std::make_shared<SessionStop>());
  EXPECT_EQ(c.connect("", "x").error, "已有远程会话");
  for (const char* name :
       {"remote_desktop_screenshot", "remote_desktop_download"})
    EXPECT_EQ(c.t.invoke(name, {{"path", "x"}}).error, "只有控制端可以发起这个操作") << name;
  RemoteDesktopService::of(c.t.app()).disconnect();
}

TEST(RemoteDesktopClient, DeviceIdWithoutAndWithAnIdServer) {
  Client c;
  change_settings(c.t.app(), [](auto& s) { s.idServer = ""; });
  EXPECT_EQ(c.connect("987654321", "x").error,
            "局域网里没有这台设备。让对方打开接受控制后再试。跨网络时，双方在设置里填写同一台 ID 服务器。");

  // A saved peer is dialled without a scan.
  HostFixture host(true, "temporary", kOpening);
  change_settings(c.t.app(), [&](auto& s) {
    s.peers.push_back(SavedPeer{"555444333", "office", "127.0.0.1", host.service.listening_port(), "", ""});
  });
  auto r = c.connect("555444333", kPassword);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.dump(), R"({"role":"client","peerId":")" + host_address(host) + R"(","peerName":")" +
                          host_address(host) + R"(","viewOnly":false,"status":"active"})");
  // The connection heads the recent list, named after the saved peer.
  auto recent = SettingsStore::of(c.t.app()).load().recent;
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front().id, "555444333");
  EXPECT_EQ(recent.front().name, "office");
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
  ASSERT_TRUE(wait_until([&] { return !host.service.session_snapshot(); }));

  // Through an ID server: the session is named by the device id.
  testing::FreshApp server_app;
  change_settings(server_app.app(), [](auto& s) { s.runIdServer = true; });
  auto& server = Rendezvous::of(server_app.app());
  server.timings.server_port = 0;
  server.start();
  ASSERT_TRUE(wait_until([&] { return server.server_port() != 0; }));
  const std::string server_address = "127.0.0.1:" + std::to_string(server.server_port());
  change_settings(host.fresh.app(), [&](auto& s) { s.idServer = server_address; });
  auto& host_rendezvous = Rendezvous::of(host.fresh.app());
  host_rendezvous.timings.registration_pause = 100ms;
  host_rendezvous.start();
  const std::string id = SettingsStore::of(host.fresh.app()).load().deviceId;
  change_settings(c.t.app(), [&](auto& s) {
    s.idServer = " " + server_address + " ";
    s.peers.clear();
    s.recent.clear();
  });
  testing::InvokeResult relayed;
  for (int i = 0; i < 100; ++i) {
    relayed = c.connect(id, host.password());  // a temporary one, renewed after each session
    if (relayed.ok || relayed.error != "对方不在线") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(relayed.ok) << relayed.error;
  EXPECT_EQ(relayed.value["peerId"].get<std::string>(), id);
  EXPECT_TRUE(c.t.invoke("remote_desktop_chat", {{"text", " relayed "}}).ok);
  auto chat = host.fresh.events().wait_for("remote-desktop:chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->payload, R"({"text":"relayed","mine":false})");
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
}

TEST(RemoteDesktopClient, RefusedAndTimedOutConnections) {
  HostFixture host(false, "temporary", kOpening);
  host.service.timings.decision = 5s;
  Client c;
  EXPECT_EQ(c.connect(host_address(host), "wrong").error, "密码不正确");
  EXPECT_FALSE(c.session());

  // The host's user refuses: the pending record shows, then goes.
  std::thread decide([&] {
    wait_until([&] { return host.service.host_busy(); });
    std::this_thread::sleep_for(100ms);
    host.service.decide_pending(false);
  });
  EXPECT_EQ(c.connect(host_address(host), kPassword).error, "对方拒绝了连接");
  decide.join();
  EXPECT_NE(c.t.events().wait_for("remote-desktop:state")->payload.find(R"("status":"pending")"),
            std::string::npos);
  EXPECT_FALSE(c.session());

  // Nobody answers within the client's wait.
  RemoteDesktopClient::of(c.t.app()).timings.decision = 300ms;
  EXPECT_EQ(c.connect(host_address(host), kPassword).error, "等待对方接受超时");
  EXPECT_FALSE(c.session());
}

TEST(RemoteDesktopClient, SessionToolsChatScreenshotAndDisconnect) {
  HostFixture host(true, "temporary", kOpening);
  Client c;
  auto r = c.connect(host_address(host), kPassword);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(wait_until([&] { return host.service.session_snapshot().has_value(); }));

  // Chat both ways.
  EXPECT_TRUE(c.t.invoke("remote_desktop_chat", {{"text", "  hello host "}}).ok);
  EXPECT_EQ(host.fresh.events().wait_for("remote-desktop:chat")->payload,
            R"({"text":"hello host","mine":false})");
  host.service.send_to_active_session(msg::Chat{"hello viewer"});
  EXPECT_EQ(next_event(c.t.events(), "remote-desktop:chat"), R"({"text":"hello viewer","mine":false})");

  // Pictures: the screenshot is the last picture that decoded; a damaged one still reaches
  // the front end but changes nothing.
  EXPECT_EQ(c.t.invoke("remote_desktop_screenshot").error, "还没有画面");
  host.service.send_to_active_session(msg::Frame{util::base64_encode("JPEG-ONE"), 4, 3});
  host.service.send_to_active_session(msg::Frame{"%%%not base64", 4, 3});
  host.service.send_to_active_session(msg::Displays{});
  EXPECT_EQ(next_event(c.t.events(), "remote-desktop:displays"), R"({"items":[]})");
  EXPECT_EQ(next_event(c.t.events(), "remote-desktop:frame", 1),
            R"({"jpegBase64":"%%%not base64","width":4,"height":3})");
  auto shot = c.t.invoke("remote_desktop_screenshot");
  ASSERT_TRUE(shot.ok) << shot.error;
  EXPECT_EQ(read_file(shot.value.get<std::string>()), "JPEG-ONE");

  // Terminal output with a cut-off UTF-8 sequence ends in U+FFFD.
  host.service.send_to_active_session(msg::TermData{util::base64_encode("ok \xe4\xb8")});
  EXPECT_EQ(next_event(c.t.events(), "remote-desktop:terminal"), "{\"text\":\"ok \xef\xbf\xbd\"}");

  // A recording with no frame leaves nothing; a second start is refused.
  EXPECT_EQ(c.t.invoke("remote_desktop_record", {{"on", true}}).dump(), R"("")");
  EXPECT_EQ(c.t.invoke("remote_desktop_record", {{"on", true}}).error, "已经在录制");
  EXPECT_EQ(c.t.invoke("remote_desktop_record", {{"on", false}}).dump(), R"("")");

  // Disconnecting ends both sides.
  const std::size_t states = count_events(c.t.events(), "remote-desktop:state");
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
  EXPECT_FALSE(c.session());
  EXPECT_TRUE(wait_until([&] { return !host.service.session_snapshot(); }));
  EXPECT_TRUE(wait_until([&] { return count_events(c.t.events(), "remote-desktop:state") >= states + 2; }));
  EXPECT_EQ(c.t.invoke("remote_desktop_chat", {{"text", "late"}}).error, "没有进行中的会话");
}

TEST(RemoteDesktopClient, HostEndingTheSessionEndsTheClient) {
  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  ASSERT_TRUE(wait_until([&] { return host.service.session_snapshot().has_value(); }));
  host.service.disconnect();
  EXPECT_TRUE(wait_until([&] { return !c.session(); }));
  EXPECT_EQ(count_events(c.t.events(), "remote-desktop:error"), 0u);
}

// An idle session between two instances (both in this process): the TLS pumps and the
// session's readers sleep on their sockets and the session's stop, so over 6 s both sides
// together wake at most twice a second (each woke 8 times a second on 250 ms ticks). Then a
// message each way still arrives at once, and a disconnect still ends both sides.
TEST(RemoteDesktopClient, AnIdleSessionSleepsOnBothSides) {
  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  ASSERT_TRUE(wait_until([&] { return host.service.session_snapshot().has_value(); }));
  std::this_thread::sleep_for(1s);  // the opening's late steps settle
  constexpr auto kSpan = 6s;
  auto woke = testing::wake_ups_over(kSpan);
  std::printf("an idle remote-desktop session (host and viewer) over 6 s: %.2f wake-ups a "
              "second (%zu threads)%s\n",
              woke.per_second(kSpan), woke.threads, woke.busiest.c_str());
  EXPECT_LE(woke.total, 2 * 6) << woke.busiest;

  EXPECT_TRUE(c.t.invoke("remote_desktop_chat", {{"text", "after the quiet"}}).ok);
  EXPECT_EQ(host.fresh.events().wait_for("remote-desktop:chat")->payload,
            R"({"text":"after the quiet","mine":false})");
  host.service.send_to_active_session(msg::Chat{"still here"});
  EXPECT_EQ(next_event(c.t.events(), "remote-desktop:chat"),
            R"({"text":"still here","mine":false})");
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
  EXPECT_TRUE(wait_until([&] { return !host.service.session_snapshot(); }));
}

TEST(RemoteDesktopClient, ViewOnlySessionSeesButDoesNotTouch) {
  HostFixture host(true, "temporary", kOpening);
  Client c;
  auto r = c.connect(host_address(host), kPassword, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value["viewOnly"].get<bool>());
  ASSERT_TRUE(wait_until([&] { return host.service.session_snapshot().has_value(); }));
  EXPECT_EQ(c.t.invoke("remote_desktop_terminal_input", {{"text", "ls\r"}}).error,
            "仅查看不能进行这个操作");
  EXPECT_EQ(c.t.invoke("remote_desktop_port_forward", {{"localPort", 0}, {"host", "127.0.0.1"}, {"port", 9}}).error,
            "仅查看不能进行这个操作");
  // Input is dropped here; what reaches the host is the chat sent after it.
  EXPECT_TRUE(c.t.invoke("remote_desktop_send_input",
                         {{"payload", {{"action", "key"}, {"x", 0}, {"y", 0}, {"button", ""}, {"key", "a"}, {"text", ""}}}})
                  .ok);
  EXPECT_TRUE(c.t.invoke("remote_desktop_chat", {{"text", "watching"}}).ok);
  EXPECT_TRUE(host.fresh.events().wait_for("remote-desktop:chat"));
  EXPECT_EQ(count_events(host.fresh.events(), "remote-desktop:error"), 0u);
  // Listing still works in a view-only session; changes are refused by the host.
  testing::TempDir dir;
  auto listing = c.t.invoke("remote_desktop_list_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(c.t.invoke("remote_desktop_file_op", {{"op", "mkdir"}, {"path", (dir.path() / "n").string()}, {"name", ""}}).error,
            "仅查看不能进行这个操作");
}

TEST(RemoteDesktopClient, ViewOnlyViewerReceivesTheHostsScreen) {
  testing::Xvfb x;
  if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
  HostFixture host(true, "temporary", kOpening);
  host.service.stream_screen = true;
  Client c;
  auto r = c.connect(host_address(host), kPassword, true);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string displays = next_event(c.t.events(), "remote-desktop:displays");
  EXPECT_NE(displays.find(R"("width":1920,"height":1080)"), std::string::npos) << displays;
  const std::string frame = next_event(c.t.events(), "remote-desktop:frame");
  ASSERT_FALSE(frame.empty());
  const json::Json event = json::parse(frame);
  EXPECT_GT(event["width"].get<int>(), 0);
  // An unchanged screen is sent once: the screenshot is exactly that picture.
  auto shot = c.t.invoke("remote_desktop_screenshot");
  ASSERT_TRUE(shot.ok) << shot.error;
  EXPECT_EQ(read_file(shot.value.get<std::string>()),
            util::base64_decode(event["jpegBase64"].get<std::string>()));
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
  EXPECT_TRUE(wait_until([&] { return !host.service.session_snapshot(); }));
}

TEST(RemoteDesktopClient, FilesListOperateDownloadAndUpload) {
  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  testing::TempDir dir;
  const fs::path root = dir.path() / "share";
  fs::create_directories(root / "sub");
  write_file(root / "b.txt", "bee");
  write_file(root / "A.bin", pattern(50'000));

  auto listing = c.t.invoke("remote_desktop_list_dir", {{"path", root.string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(listing.dump(),
            R"({"path":")" + root.string() + R"(","entries":[{"name":"..","path":")" + dir.path().string() +
                R"(","isDir":true,"size":0},{"name":"sub","path":")" + (root / "sub").string() +
                R"(","isDir":true,"size":0},{"name":"A.bin","path":")" + (root / "A.bin").string() +
                R"(","isDir":false,"size":50000},{"name":"b.txt","path":")" + (root / "b.txt").string() +
                R"(","isDir":false,"size":3}]})");
  EXPECT_EQ(c.t.invoke("remote_desktop_list_dir", {{"path", (root / "none").string()}}).error.rfind("打开目录失败: ", 0), 0u);

  // Operations and their texts.
  struct Op {
    const char* op;
    std::string path;
    const char* name;
    const char* error;
  };
  const Op ops[] = {
      {"mkdir", root.string(), " made ", ""},
      {"mkdir", root.string(), "a/b", "名称无效"},
      {"rename", (root / " made ").string(), "..", "名称无效"},
      {"rename", (root / " made ").string(), "renamed", ""},
      {"delete", "/", "", "不能操作这个目录"},
      {"delete", rd_files_home().string(), "", "不能操作这个目录"},
      {"chmod", root.string(), "", "不认识的文件操作"},
      {"delete", (root / "sub").string(), "", ""},
  };
  for (const auto& o : ops) {
    auto res = c.t.invoke("remote_desktop_file_op", {{"op", o.op}, {"path", o.path}, {"name", o.name}});
    EXPECT_EQ(res.error, o.error) << o.op << " " << o.path;
  }
  EXPECT_TRUE(fs::is_directory(root / "renamed"));
  EXPECT_FALSE(fs::exists(root / " made "));
  EXPECT_FALSE(fs::exists(root / "made"));
  EXPECT_FALSE(fs::exists(root / "sub"));

  // Download: three full chunks and a short one, saved under the file's name.
  auto got = c.t.invoke("remote_desktop_download", {{"path", (root / "A.bin").string()}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(fs::path(got.value.get<std::string>()).filename(), "A.bin");
  EXPECT_EQ(read_file(got.value.get<std::string>()), pattern(50'000));
  EXPECT_EQ(c.t.invoke("remote_desktop_download", {{"path", (root / "gone").string()}}).error.rfind("打开文件失败: ", 0), 0u);
  // A download of the same name that fails (a missing file, a folder) leaves the earlier one
  // whole, with nothing beside it.
  const fs::path saved = got.value.get<std::string>();
  for (const fs::path& failing : {root / "none" / "A.bin", root / "sub2" / "A.bin"}) {
    if (failing.parent_path().filename() == "sub2") fs::create_directories(failing);
    const std::string error =
        c.t.invoke("remote_desktop_download", {{"path", failing.string()}}).error;
    EXPECT_TRUE(error.starts_with("打开文件失败: ") || error.starts_with("读取文件失败: "))
        << failing << ": " << error;
    EXPECT_EQ(read_file(saved), pattern(50'000)) << failing;
    EXPECT_EQ(std::distance(fs::directory_iterator(saved.parent_path()), fs::directory_iterator()), 1);
  }

  // Upload through the (stub) file picker; cancelling sends nothing.
  testing::StubDialog dialog(dir.path());
  EXPECT_EQ(c.t.invoke("remote_desktop_upload", {{"directory", root.string()}}).error, "已取消选择");
  const fs::path local = dir.path() / "up.bin";
  write_file(local, pattern(24'577));
  dialog.choose(local.string());
  auto sent = c.t.invoke("remote_desktop_upload", {{"directory", root.string() + "/"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value.get<std::string>(), root.string() + "/up.bin");
  EXPECT_EQ(read_file(root / "up.bin"), pattern(24'577));
  const fs::path empty = dir.path() / "empty.txt";
  write_file(empty, "");
  dialog.choose(empty.string());
  ASSERT_TRUE(c.t.invoke("remote_desktop_upload", {{"directory", root.string()}}).ok);
  EXPECT_TRUE(fs::exists(root / "empty.txt"));

  // With file access switched off on the host the download is refused with its text.
  change_settings(host.fresh.app(), [](auto& s) { s.allowFile = false; });
  EXPECT_EQ(c.t.invoke("remote_desktop_download", {{"path", (root / "b.txt").string()}}).error,
            "对方关闭了这项权限");
  c.t.invoke("remote_desktop_disconnect");
}

// A host written out by hand on `listener`: admits the viewer and answers its first download
// with `answer` (the frame socket and the request's id), then waits for the viewer's "bye".
std::thread scripted_download_host(int listener, testing::FreshApp& identity,
                                   std::function<void(int, const std::string&)> answer) {
  return std::thread([listener, &identity, answer = std::move(answer)] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int tcp = ::accept(listener, nullptr, nullptr);
    try {
      auto link = SecureTransport::of(identity.app()).accept(tcp, 5s);
      const int fd = link->fd();
      FrameReader reader(fd);
      auto hello = reader.read_for(5s);
      if (!hello) return;
      write_desktop_frame(fd, msg::Accepted{false});
      std::optional<DesktopMessage> m;
      while ((m = reader.read_for(5s)) && !std::holds_alternative<msg::Download>(*m)) {
      }
      if (!m) return;
      answer(fd, std::get<msg::Download>(*m).request_id);
      while ((m = reader.read_for(5s)) && !std::holds_alternative<msg::Bye>(*m)) {
      }
    } catch (const util::Error&) {
    }
    ::close(tcp);
  });
}

// The chunks of a download in reverse order, each carrying the position just past it.
TEST(RemoteDesktopClient, DownloadChunksOutOfOrderLandInPlace) {
  std::uint16_t listener_port = 0;
  const int listener = listen_on_loopback(1, listener_port);
  ASSERT_GE(listener, 0);
  const std::string content = pattern(60'000);
  testing::FreshApp identity;  // the scripted host's certificate
  std::thread scripted = scripted_download_host(listener, identity, [&](int fd, const std::string& id) {
    write_desktop_frame(fd, msg::FileChunk{id, 60'000, "", true});
    for (std::size_t start : {49'152u, 24'576u, 0u}) {
      const std::size_t n = std::min<std::size_t>(kFileChunkBytes, content.size() - start);
      write_desktop_frame(fd, msg::FileChunk{id, start + n, util::base64_encode(content.substr(start, n)), false});
    }
  });
  Client c;
  ASSERT_TRUE(c.connect("127.0.0.1:" + std::to_string(listener_port), "pw").ok);
  auto got = c.t.invoke("remote_desktop_download", {{"path", "C:\\data\\r.bin"}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(fs::path(got.value.get<std::string>()).filename(), "r.bin");
  EXPECT_EQ(read_file(got.value.get<std::string>()), content);
  c.t.invoke("remote_desktop_disconnect");
  scripted.join();
  ::close(listener);
}

// A download that runs past the size its host announced is ended, its partial file removed:
// a chunk past the announced end, and an end announced before what was sent already.
TEST(RemoteDesktopClient, ADownloadLongerThanItsAnnouncedSizeEnds) {
  const std::string piece = util::base64_encode(pattern(100));
  struct Case {
    const char* what;
    std::vector<msg::FileChunk> chunks;  // request ids filled in
  } cases[] = {
      {"a chunk past the end", {{"", 100, piece, false}, {"", 150, "", true},
                                {"", 200, piece, false}}},
      {"an end before the data", {{"", 200, piece, false}, {"", 150, "", true}}},
  };
  for (const auto& k : cases) {
    std::uint16_t listener_port = 0;
    const int listener = listen_on_loopback(1, listener_port);
    ASSERT_GE(listener, 0);
    testing::FreshApp identity;
    std::thread scripted =
        scripted_download_host(listener, identity, [&](int fd, const std::string& id) {
          for (msg::FileChunk chunk : k.chunks) {
            chunk.request_id = id;
            write_desktop_frame(fd, chunk);
          }
        });
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1:" + std::to_string(listener_port), "pw").ok);
    EXPECT_EQ(c.t.invoke("remote_desktop_download", {{"path", "/data/long.bin"}}).error,
              kDownloadTooLong) << k.what;
    EXPECT_FALSE(fs::exists(c.t.data_dir() / "remote-desktop" / "downloads" / "long.bin")) << k.what;
    c.t.invoke("remote_desktop_disconnect");
    scripted.join();
    ::close(listener);
  }
}

// A host serving a file too large to take within the limit (a sparse terabyte; a device such as
// /dev/zero is refused at once): the download ends at its time limit, its partial file (the
// temporary beside the name it would have taken) is removed, and the chunks still coming are
// dropped without making it again.
TEST(RemoteDesktopClient, AnEndlessDownloadEndsAtItsLimitWithItsPartialFileGone) {
  HostFixture host(true, "temporary", kOpening);
  Client c;
  FileWaiters::of(c.t.app()).timings.download = 1500ms;
  halcyra::testing::TempDir served;
  const fs::path endless = served.path() / "zero";
  { std::ofstream(endless) << ""; }
  fs::resize_file(endless, std::uintmax_t(1) << 40);
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  const fs::path folder = c.t.data_dir() / "remote-desktop" / "downloads";
  const fs::path saved = folder / "zero";
  // The download's partial file, when there is one: unnamed in the folder.
  auto partial = [&] { return halcyra::testing::unnamed_file_size(folder, ::getpid()) >= 0; };
  std::atomic<bool> grew{false};
  std::thread watch([&] {
    for (int i = 0; i < 100 && !grew; ++i) {
      if (halcyra::testing::unnamed_file_size(folder, ::getpid()) > 0) grew = true;
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.t.invoke("remote_desktop_download", {{"path", endless.string()}}).error, "下载超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  watch.join();
  EXPECT_TRUE(grew);  // it was being written before its limit
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(partial());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(partial());
  c.t.invoke("remote_desktop_disconnect");
}

// A loopback relay between the viewer and a host that records what the viewer sends; its
// target can change between connections, as an impostor would make it.
struct Recorder {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<std::uint16_t> target{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string sent;
  std::thread thread;
  Recorder() {
    listener = listen_on_loopback(4, port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int in = ::accept(listener, nullptr, nullptr);
        int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_port = htons(target);
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t);
        // One connection at a time, until either side closes.
        while (!stop) {
          pollfd q[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
          if (::poll(q, 2, 50) <= 0) continue;
          char buf[65536];
          bool closed = false;
          for (int i = 0; i < 2 && !closed; ++i) {
            if (!(q[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(q[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
              closed = true;
              break;
            }
            if (i == 0) {
              std::lock_guard lock(mutex);
              sent.append(buf, static_cast<std::size_t>(n));
            }
            ::send(i == 0 ? out : in, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          }
          if (closed) break;
        }
        ::close(in);
        ::close(out);
      }
    });
  }
  ~Recorder() {
    stop = true;
    thread.join();
    ::close(listener);
  }
  std::string captured() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

TEST(RemoteDesktopClient, PasswordOnlyInsideTlsAndAChangedHostIsRefused) {
  HostFixture host(true, "temporary", kOpening);
  Recorder wire;
  wire.target = host.service.listening_port();
  Client c;
  const std::string address = "127.0.0.1:" + std::to_string(wire.port);
  auto r = c.connect(address, kPassword);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(c.t.invoke("remote_desktop_chat", {{"text", "secret chat"}}).ok);
  EXPECT_TRUE(host.fresh.events().wait_for("remote-desktop:chat"));
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
  ASSERT_TRUE(wait_until([&] { return !host.service.session_snapshot(); }));
  const std::string bytes = wire.captured();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16);  // a TLS handshake record
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find("secret chat"), std::string::npos);
  EXPECT_EQ(bytes.find("hello"), std::string::npos);

  // The same address now leads to another host (its own certificate): refused before the
  // password leaves, and that host never hears a hello.
  HostFixture impostor(true, "temporary", kOpening);
  wire.target = impostor.service.listening_port();
  EXPECT_EQ(c.connect(address, kPassword).error, kChangedCertificate);
  EXPECT_FALSE(impostor.service.session_snapshot());
  EXPECT_FALSE(c.session());
  // Forgetting the device takes the new certificate.
  SecureTransport::of(c.t.app()).forget_pin(address);
  auto again = c.connect(address, kPassword);
  ASSERT_TRUE(again.ok) << again.error;
  c.t.invoke("remote_desktop_disconnect");
}

TEST(RemoteDesktopClient, IdOwnershipSurvivesAServerRestart) {
  std::filesystem::path owners;
  std::string id = "246813579";
  auto start_server = [](testing::FreshApp& app) {
    change_settings(app.app(), [](auto& s) { s.runIdServer = true; });
    auto& server = Rendezvous::of(app.app());
    server.timings.server_port = 0;
    server.start();
    wait_until([&] { return server.server_port() != 0; });
    return "127.0.0.1:" + std::to_string(server.server_port());
  };
  auto register_line = [&](const std::string& server, const std::string& secret) {
    int fd = connect_id_server(server);
    send_id_line(fd, R"({"op":"register","id":")" + id + R"(","name":"h","secret":")" + secret + R"("})");
    // A registration that is taken is answered at once; an accepted one waits for a viewer.
    pollfd p{fd, POLLIN, 0};
    std::string answer = ::poll(&p, 1, 500) > 0 ? read_id_line(fd) : "waiting";
    ::close(fd);
    return answer;
  };
  std::string saved;
  {
    testing::FreshApp first;
    const std::string server = start_server(first);
    EXPECT_EQ(register_line(server, "owner-secret"), "waiting");
    saved = read_file(first.data_dir() / "remote-desktop" / "id-owners.json");
  }
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.find("owner-secret"), std::string::npos);  // only a digest is kept
  // The restarted server, over the same stored owners.
  testing::FreshApp second([&](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "remote-desktop");
    write_file(dir / "remote-desktop" / "id-owners.json", saved);
  });
  const std::string server = start_server(second);
  EXPECT_EQ(register_line(server, "impostor"), R"({"op":"error","message":"设备 ID 已被其他主机注册"})");
  EXPECT_EQ(register_line(server, "owner-secret"), "waiting");
}

TEST(RemoteDesktopClient, HostRunsActionsThroughItsPrograms) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path calls = dir.path() / "calls";
  for (const char* program : {"loginctl", "systemctl"}) {
    write_file(bin / program, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + calls.string() + "'\n");
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  {
    HostFixture host(true, "temporary", kOpening);
    change_settings(host.fresh.app(), [](auto& s) { s.lockAfterSession = true; });
    Client c;
    ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
    EXPECT_TRUE(c.t.invoke("remote_desktop_action", {{"name", "lock"}}).ok);
    EXPECT_TRUE(c.t.invoke("remote_desktop_action", {{"name", "restart"}}).ok);
    // Each action runs on a thread of its own: the two programs may run in either order.
    auto lines = [&] {
      std::multiset<std::string> out;
      std::istringstream in(read_file(calls));
      for (std::string line; std::getline(in, line);) out.insert(line);
      return out;
    };
    const std::multiset<std::string> both = {"loginctl lock-session", "systemctl reboot"};
    EXPECT_TRUE(wait_until([&] { return lines() == both; })) << read_file(calls);
    EXPECT_TRUE(c.t.invoke("remote_desktop_action", {{"name", "Lock"}}).ok);
    EXPECT_EQ(next_event(c.t.events(), "remote-desktop:error"), R"("不认识的操作: Lock")");
    EXPECT_TRUE(c.t.invoke("remote_desktop_action", {{"name", "cad"}}).ok);
    EXPECT_EQ(next_event(c.t.events(), "remote-desktop:error", 1), R"("Ctrl+Alt+Del 在这个系统上不可用")");
    // The session's end locks the host when its settings say so.
    EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
    std::multiset<std::string> after_end = both;
    after_end.insert("loginctl lock-session");
    EXPECT_TRUE(wait_until([&] { return lines() == after_end; })) << read_file(calls);
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(RemoteDesktopClient, FileNamesAndRemotePaths) {
  const std::pair<const char*, const char*> downloads[] = {
      {"/srv/report.pdf", "report.pdf"}, {"C:\\", "download.bin"}, {"/a/..", "download.bin"},
      {"/", "download.bin"},             {"D:\\in\\x.txt", "x.txt"}, {"dir/", "dir"},
  };
  for (const auto& [path, name] : downloads) EXPECT_EQ(rd_download_file_name(path), name) << path;
  const std::pair<const char*, const char*> uploads[] = {
      {"", "x.bin"}, {"  ", "x.bin"}, {"/srv/in/", "/srv/in/x.bin"}, {"/", "/x.bin"}, {"D:\\in\\", "D:\\in/x.bin"},
  };
  for (const auto& [dir, path] : uploads) EXPECT_EQ(rd_upload_remote_path(dir, "x.bin"), path) << dir;
}

}  // namespace
}  // namespace halcyra::remote_desktop
