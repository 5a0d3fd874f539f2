// The remote-desktop servers (the ID server, the host's listener) against peers that connect
// and send nothing, and under a descriptor shortage: each row starts one server, floods it and
// checks that a valid request is still answered while the process stays small.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

struct Row {
  const char* name;
  // Starts the server in the application and gives its port.
  std::function<int(testing::FreshApp&)> start;
  std::string request;  // a valid request
  std::string answer;   // what its answer holds
};

void change_settings(app::App& app, const std::function<void(RemoteDesktopSettings&)>& change) {
  auto& store = SettingsStore::of(app);
  RemoteDesktopSettings s = store.load();
  change(s);
  store.store(s);
}

int start_id_server(testing::FreshApp& fresh) {
  change_settings(fresh.app(), [](auto& s) { s.runIdServer = true; });
  auto& rendezvous = Rendezvous::of(fresh.app());
  rendezvous.timings.settings_poll = 50ms;
  rendezvous.timings.server_port = 0;
  rendezvous.start();
  for (int i = 0; i < 300 && rendezvous.server_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return rendezvous.server_port();
}

int start_host(testing::FreshApp& fresh) {
  change_settings(fresh.app(), [](auto& s) {
    s.listenPort = 0;
    s.password = "FLOOD123";
    s.passwordMode = "fixed";
  });
  auto& host = RemoteDesktopService::of(fresh.app());
  host.stream_screen = false;
  host.host_start(true);
  return host.listening_port();
}

std::vector<Row> rows() {
  return {
      {"ID server", start_id_server, "{\"op\":\"relay\",\"id\":\"123456789\"}\n", "对方不在线"},
      {"host", start_host, encode_frame(msg::Hello{"111222333", "viewer", "WRONG", false}),
       "密码不正确"},
  };
}

// Run first, while the process has no threads of earlier tests: the servers run in forked
// children, each under a limit of 64 descriptors.
TEST(RemoteDesktopServerFlood, DescriptorShortageCostsNoCpuAndPasses) {
  struct Running {
    Row row;
    std::unique_ptr<testing::ChildServer> child;
    std::unique_ptr<testing::Flood> flood;
    double cpu_before = 0;
  };
  std::vector<Running> running;
  for (Row& row : rows()) {
    auto start = row.start;
    auto child = std::make_unique<testing::ChildServer>(64, [start](std::string&) {
      static testing::FreshApp* fresh = new testing::FreshApp();  // lives until the child is killed
      return start(*fresh);
    });
    ASSERT_GT(child->port(), 0) << row.name;
    running.push_back({row, std::move(child), nullptr, 0});
  }
  for (Running& r : running) {
    r.flood = std::make_unique<testing::Flood>(r.child->port(), 300);
    r.cpu_before = testing::cpu_seconds(r.child->pid());
  }
  std::this_thread::sleep_for(5s);
  for (Running& r : running) {
    SCOPED_TRACE(r.row.name);
    EXPECT_LT(testing::cpu_seconds(r.child->pid()) - r.cpu_before, 0.25);  // 5% of a core
    r.flood->close_all();
  }
  for (Running& r : running) {
    SCOPED_TRACE(r.row.name);
    std::string got;
    for (int i = 0; i < 50 && got.find(r.row.answer) == std::string::npos; ++i)
      got = testing::exchange(r.child->port(), r.row.request, r.row.answer, 1s);
    EXPECT_NE(got.find(r.row.answer), std::string::npos);
  }
}

TEST(RemoteDesktopServerFlood, SilentConnectionsHoldNoThreadsAndDelayNobody) {
  for (Row& row : rows()) {
    SCOPED_TRACE(row.name);
    testing::FreshApp fresh;
    const int port = row.start(fresh);
    ASSERT_GT(port, 0);
    const long memory_before = testing::resident_kb();
    testing::Flood flood(port, 1000);
    EXPECT_EQ(flood.fds.size(), 1000u);
    const auto asked = std::chrono::steady_clock::now();
    const std::string got = testing::exchange(port, row.request, row.answer, 1s);
    EXPECT_NE(got.find(row.answer), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_LT(testing::thread_count(), 100);
    EXPECT_LT(testing::resident_kb() - memory_before, 50 * 1024);
  }
}

}  // namespace
}  // namespace halcyra::remote_desktop
