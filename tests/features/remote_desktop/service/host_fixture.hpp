// A host over a fresh data folder listening on a free loopback port, and the viewer's end of
// a connection to it, speaking the framed protocol.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {

using namespace std::chrono_literals;

inline constexpr const char* kPassword = "SECRET12";

inline void change_settings(app::App& app, const std::function<void(RemoteDesktopSettings&)>& change) {
  auto& store = SettingsStore::of(app);
  RemoteDesktopSettings s = store.load();
  change(s);
  store.store(s);
}

// A host over a fresh data folder, listening on a free loopback port.
struct HostFixture {
  testing::FreshApp fresh;
  RemoteDesktopService& service;

  // hello: how long a connection's opening may take (short, so silent peers go quickly).
  explicit HostFixture(bool unattended = false, std::string mode = "temporary",
                       std::chrono::milliseconds hello = std::chrono::milliseconds(300))
      : service(RemoteDesktopService::of(fresh.app())) {
    auto& store = SettingsStore::of(fresh.app());
    RemoteDesktopSettings s = store.load();
    s.listenPort = 0;
    s.password = kPassword;
    s.passwordMode = mode;
    s.unattended = unattended;
    store.store(s);
    service.timings.hello = hello;
    service.timings.decision = 5s;
    service.stream_screen = false;  // these tests read the answers to their own requests
    service.host_start(true);
  }
  std::string password() { return SettingsStore::of(fresh.app()).load().password; }
  std::string state() { return json::dump(service.state_view()); }
};

// The viewer's end of one connection.
struct Viewer {
  int fd = -1;
  std::unique_ptr<FrameReader> reader;

  // from: the loopback address the connection comes from (127.0.0.1 when none).
  explicit Viewer(std::uint16_t port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, from, &source.sin_addr), 1);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    reader = std::make_unique<FrameReader>(fd);
  }
  ~Viewer() { ::close(fd); }
  void send(const DesktopMessage& m) { write_desktop_frame(fd, m); }
  void hello(const std::string& password, bool view_only = false) {
    send(msg::Hello{"111222333", "viewer", password, view_only});
  }
  // The next message as JSON, or the reading failure's text.
  std::string next(std::chrono::milliseconds timeout = 3s) {
    try {
      auto m = reader->read_for(timeout);
      return m ? encode_message(*m) : "elapsed";
    } catch (const util::Error& e) {
      return e.what();
    }
  }
};

inline bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace halcyra::remote_desktop
