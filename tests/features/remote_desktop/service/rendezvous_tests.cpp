#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/error.hpp"
#include "tests/support/sanitizer.hpp"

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
  r.timings.bind_retry = 100ms;
  r.timings.registration_pause = 100ms;
  r.timings.server_port = 0;
}

// An instance that runs the rendezvous server on a free loopback port.
struct ServerFixture {
  testing::FreshApp fresh;
  Rendezvous& rendezvous = Rendezvous::of(fresh.app());
  std::string address;
  // adjust changes the server's timings before it starts.
  explicit ServerFixture(const std::function<void(RendezvousTimings&)>& adjust = {}) {
    change_settings(fresh.app(), [](auto& s) { s.runIdServer = true; });
    fast(rendezvous);
    if (adjust) adjust(rendezvous.timings);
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
  // Ids of at most 64 bytes: a longer one is refused for either request.
  for (const char* op : {"register", "relay"})
    EXPECT_EQ(raw_request(server.address, std::string(R"({"op":")") + op + R"(","id":")" +
                                              std::string(kMaxIdBytes + 1, '7') +
                                              R"(","secret":"s"})"),
              R"({"op":"error","message":"设备 ID 过长"})")
        << op;
  EXPECT_EQ(relay_error("127.0.0.1:1", "1").rfind("连接 ID 服务器失败: ", 0), 0u);
}

// Text with a colon is used as it stands: a bare IPv6 address resolves to nothing, and the port
// is a number, never a service name.
TEST(Rendezvous, TheServerAddressRule) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"::1", "连接 ID 服务器失败: could not resolve to any address"},
      {" fe80::1:41217 ", "连接 ID 服务器失败: could not resolve to any address"},
      {"127.0.0.1:http", "连接 ID 服务器失败: invalid port value"},
      {"127.0.0.1:65536", "连接 ID 服务器失败: invalid port value"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_error(c.address, "1"), c.error) << c.address;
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

// A relayed connection to the host registered under id, made from the loopback address
// source; waits until the host has registered (again).
int relay_from(int server_port, const std::string& id, const char* source) {
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(std::uint16_t(server_port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      return -1;
    }
    send_id_line(fd, R"({"op":"relay","id":")" + id + "\"}");
    std::string line;
    try {
      line = read_id_line(fd);
    } catch (const util::Error&) {
    }
    if (line.find("\"go\"") != std::string::npos) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(Rendezvous, EachRelayedViewerWaitsAloneAfterWrongPasswords) {
  ServerFixture server;
  testing::FreshApp host_app;
  change_settings(host_app.app(), [&](auto& s) {
    s.listenPort = 0;
    s.password = "RELAY123";
    s.passwordMode = "fixed";
    s.unattended = true;
    s.idServer = server.address;
  });
  auto& host = RemoteDesktopService::of(host_app.app());
  host.timings.free_attempts = 2;
  host.timings.backoff = 60s;
  host.host_start(true);
  auto& host_rendezvous = Rendezvous::of(host_app.app());
  fast(host_rendezvous);
  host_rendezvous.start();
  const std::string id = SettingsStore::of(host_app.app()).load().deviceId;

  auto attempt = [&](const char* source, const std::string& password) {
    int fd = relay_from(server.rendezvous.server_port(), id, source);
    if (fd < 0) return std::string("no relay");
    FrameReader reader(fd);
    write_desktop_frame(fd, msg::Hello{"999888777", "far viewer", password, false});
    auto answer = reader.read_for(3s);
    if (answer && std::holds_alternative<msg::Accepted>(*answer)) write_desktop_frame(fd, msg::Bye{});
    ::close(fd);
    return answer ? encode_message(*answer) : std::string("elapsed");
  };
  EXPECT_EQ(attempt("127.0.0.1", "WRONG"), R"({"type":"authFail","reason":"密码不正确"})");
  EXPECT_EQ(attempt("127.0.0.1", "WRONG"), R"({"type":"authFail","reason":"密码不正确"})");
  EXPECT_EQ(attempt("127.0.0.1", "RELAY123"),
            R"({"type":"authFail","reason":"密码错误次数过多，请稍后再试"})");
  // Another viewer through the same server is not held up.
  EXPECT_EQ(attempt("127.0.0.2", "RELAY123"), R"({"type":"accepted","view_only":false})");
}

// A registration line sent on a connection whose sending side then closes: the server answers
// a refusal or parks the registration, then sees the end; read until the server closes.
std::string register_and_leave(int port, const std::string& id, const std::string& secret) {
  int fd = connect_id_server("127.0.0.1:" + std::to_string(port));
  send_id_line(fd, R"({"op":"register","id":")" + id + R"(","name":"n","secret":")" + secret + "\"}");
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
  ::close(fd);
  return answer;
}

TEST(Rendezvous, RegistrationsOfOneAddressStayBounded) {
  ServerFixture server;
  const auto file = server.fresh.data_dir() / "remote-desktop" / "id-owners.json";
  const int port = server.rendezvous.server_port();
  const std::string refused = "{\"op\":\"error\",\"message\":\"这个地址注册的设备 ID 过多\"}\n";
  int refusals = 0;
  for (int i = 0; i < 10'000; ++i) {
    const std::string answer = register_and_leave(port, std::to_string(100'000'000 + i), "s" + std::to_string(i));
    if (answer == refused) ++refusals;
    else ASSERT_EQ(answer, "") << i;
  }
  const std::size_t cap = server.rendezvous.timings.ids_per_address;
  EXPECT_EQ(refusals, 10'000 - int(cap));
  EXPECT_EQ(server.rendezvous.owned_ids(), cap);
  for (int i = 0; i < 200 && server.rendezvous.waiting_registrations() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.rendezvous.waiting_registrations(), 0u);
  // One line per owned id: the file grows with the owners, not with the registrations.
  EXPECT_LT(util::read_file(file).size(), cap * 200);
  // Owners registering again are still admitted and the ids stay theirs.
  EXPECT_EQ(register_and_leave(port, "100000000", "s0"), "");
  EXPECT_EQ(register_and_leave(port, "100000000", "other"),
            "{\"op\":\"error\",\"message\":\"设备 ID 已被其他主机注册\"}\n");
}

std::string read_to_end(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, std::size_t(n));
  return got;
}

TEST(Rendezvous, RelayedPairCarriesEarlyBytesBulkAndHalfCloses) {
  ServerFixture server;
  int host = connect_id_server(server.address);
  send_id_line(host, R"({"op":"register","id":"424242424","name":"h","secret":"s"})");
  for (int i = 0; i < 200 && server.rendezvous.waiting_registrations() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  int viewer = connect_id_server(server.address);
  // The viewer's first bytes right behind its request line reach the host after its "go".
  const std::string early = "{\"op\":\"relay\",\"id\":\"424242424\"}\nearly";
  ASSERT_EQ(::send(viewer, early.data(), early.size(), MSG_NOSIGNAL), ssize_t(early.size()));
  EXPECT_EQ(read_id_line(host), R"({"op":"go","peer":"127.0.0.1"})");
  EXPECT_EQ(read_id_line(viewer), R"({"op":"go"})");
  char five[5];
  ASSERT_EQ(::recv(host, five, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(five, 5), "early");
  // Four megabytes one way while the reader starts late, then the end of that direction; the
  // other direction still carries bytes afterwards.
  const std::string bulk(4 << 20, 'x');
  std::thread writer([&] {
    ::send(host, bulk.data(), bulk.size(), MSG_NOSIGNAL);
    ::shutdown(host, SHUT_WR);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_to_end(viewer).size(), bulk.size());
  writer.join();
  ::send(viewer, "back", 4, MSG_NOSIGNAL);
  ::shutdown(viewer, SHUT_WR);
  EXPECT_EQ(read_to_end(host), "back");
  ::close(viewer);
  ::close(host);
}

// A registered host and its relayed viewer, both past their "go" lines.
struct RelayedPair {
  int host = -1, viewer = -1;
  RelayedPair(ServerFixture& server, const std::string& id) {
    host = connect_id_server(server.address);
    send_id_line(host, R"({"op":"register","id":")" + id + R"(","name":"h"})");
    for (int i = 0; i < 300 && viewer < 0; ++i) {
      try {
        viewer = rd_id_relay_request(server.address, id);
      } catch (const util::Error&) {
        std::this_thread::sleep_for(10ms);  // not parked yet
      }
    }
    EXPECT_GE(viewer, 0);
    EXPECT_EQ(read_id_line(host), R"({"op":"go","peer":"127.0.0.1"})");
  }
  ~RelayedPair() {
    ::close(host);
    ::close(viewer);
  }
};

// Whether the server closed the connection within `limit`, whatever it sent before.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(Rendezvous, APairThroughWhichNothingPassesIsClosedOneInUseIsNot) {
  ServerFixture server([](RendezvousTimings& t) { t.pair_idle = 1s; });
  RelayedPair idle(server, "515151515");
  RelayedPair busy(server, "626262626");
  // The server sends "go" before it starts copying: the count follows a moment later.
  for (int i = 0; i < 200 && server.rendezvous.relayed_pairs() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.rendezvous.relayed_pairs(), 2u);
  // Bytes one way or the other every 100 ms keep the busy pair for three idle spans.
  const auto until = std::chrono::steady_clock::now() + 3s;
  char byte;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const int from = i % 2 ? busy.host : busy.viewer, to = i % 2 ? busy.viewer : busy.host;
    ASSERT_EQ(::send(from, "b", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::recv(to, &byte, 1, 0), 1);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed_within(idle.host, 100ms));
  EXPECT_TRUE(closed_within(idle.viewer, 100ms));
  EXPECT_EQ(server.rendezvous.relayed_pairs(), 1u);
  // Silent from now on, the busy one goes too.
  EXPECT_TRUE(closed_within(busy.viewer, 10s));
  EXPECT_TRUE(closed_within(busy.host, 1s));
}

// Past the pairs one address may take part in, the one through which nothing has passed for
// longest goes, not one in use.
TEST(Rendezvous, PastItsPairsAnAddressLosesItsIdlestPair) {
  ServerFixture server([](RendezvousTimings& t) { t.pairs_per_address = 3; });
  RelayedPair used(server, "700000000");
  RelayedPair quiet1(server, "700000001");
  RelayedPair quiet2(server, "700000002");
  char byte;
  ASSERT_EQ(::send(used.viewer, "u", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(used.host, &byte, 1, 0), 1);
  RelayedPair fourth(server, "700000003");
  EXPECT_TRUE(closed_within(quiet1.viewer, 3s));
  EXPECT_FALSE(closed_within(used.viewer, 200ms));
  EXPECT_FALSE(closed_within(quiet2.viewer, 10ms));
  for (int i = 0; i < 200 && server.rendezvous.relayed_pairs() != 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.rendezvous.relayed_pairs(), 3u);
  ASSERT_EQ(::send(fourth.host, "f", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(fourth.viewer, &byte, 1, 0), 1);
}

// A registration of id from the loopback address `source`, left waiting.
int register_from(int port, const char* source, const std::string& id) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(std::uint16_t(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  send_id_line(fd, R"({"op":"register","id":")" + id + R"(","name":"n"})");
  return fd;
}

// Once the server holds all the registrations it may, the address holding the most makes
// room for a quieter one; an address holding about as many is refused.
TEST(Rendezvous, AFullServerTakesRegistrationsFromTheAddressHoldingTheMost) {
  // 64 descriptors: 24 waiting registrations in all.
  ServerFixture server([](RendezvousTimings& t) {
    t.max_descriptors = 64;
    t.ids_per_address = 16;
  });
  const int port = server.rendezvous.server_port();
  std::vector<int> crowd, others;
  // One at a time, each parked before the next (the server reads only four lines at once).
  auto park = [&](std::vector<int>& into, const char* source, int id) {
    const std::size_t had = server.rendezvous.waiting_registrations();
    into.push_back(register_from(port, source, std::to_string(id)));
    for (int k = 0; k < 400 && server.rendezvous.waiting_registrations() == had; ++k)
      std::this_thread::sleep_for(5ms);
  };
  for (int i = 0; i < 16; ++i) park(crowd, "127.0.0.5", 810'000'000 + i);
  for (int i = 0; i < 8; ++i) park(others, "127.0.0.6", 820'000'000 + i);
  ASSERT_EQ(server.rendezvous.waiting_registrations(), 24u);
  // A newcomer: the crowd's oldest registration goes.
  int newcomer = register_from(port, "127.0.0.7", "830000000");
  EXPECT_TRUE(closed_within(crowd.front(), 3s));
  EXPECT_FALSE(closed_within(newcomer, 200ms));
  EXPECT_EQ(server.rendezvous.waiting_registrations(), 24u);
  // The crowd, holding the most already, gets no more.
  int more = register_from(port, "127.0.0.5", "810000099");
  EXPECT_EQ(read_id_line(more), R"({"op":"error","message":"ID 服务器等待的注册已满"})");
  for (int fd : crowd) ::close(fd);
  for (int fd : others) ::close(fd);
  ::close(newcomer);
  ::close(more);
}

// The owners' file read back as a later start reads it.
TEST(IdOwners, OwnersOutliveARestartUntilTheyExpire) {
  testing::TempDir dir;
  const auto file = dir.path() / "id-owners.json";
  RendezvousTimings timings;
  using V = IdOwners::Verdict;
  {
    IdOwners owners(file, timings);
    EXPECT_EQ(owners.admit("111", "proof-a", "10.0.0.1"), V::admitted);
    EXPECT_EQ(owners.admit("222", "proof-b", "10.0.0.2"), V::admitted);
    EXPECT_EQ(owners.admit("333", "", "10.0.0.3"), V::admitted);  // no secret: nothing claimed
    EXPECT_EQ(owners.admit("111", "proof-x", "10.0.0.9"), V::taken);
    EXPECT_EQ(owners.size(), 2u);
  }
  {
    IdOwners owners(file, timings);
    EXPECT_EQ(owners.size(), 2u);
    EXPECT_EQ(owners.admit("111", "proof-x", "10.0.0.9"), V::taken);
    EXPECT_EQ(owners.admit("222", "", "10.0.0.9"), V::taken);
    EXPECT_EQ(owners.admit("111", "proof-a", "10.0.0.5"), V::admitted);  // moved: still its own
  }
  // Past the keeping time an id is free again, and a start forgets it.
  timings.owner_keep = 150ms;
  {
    IdOwners owners(file, timings);
    EXPECT_EQ(owners.admit("222", "proof-c", "10.0.0.9"), V::taken);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(owners.admit("222", "proof-c", "10.0.0.9"), V::admitted);
  }
  std::this_thread::sleep_for(200ms);
  IdOwners later(file, timings);
  EXPECT_EQ(later.size(), 0u);
  EXPECT_EQ(later.admit("111", "proof-z", "10.0.0.9"), V::admitted);
}

TEST(IdOwners, TheFileGrowsByLinesAndIsCompacted) {
  testing::TempDir dir;
  const auto file = dir.path() / "id-owners.json";
  RendezvousTimings timings;
  timings.owner_refresh = 0ms;  // every registration writes its time
  timings.ids_per_address = 1'000;
  // A file of the earlier form, one object of id → digest, is taken over.
  util::write_file(file, R"({"555":"proof-old"})");
  IdOwners owners(file, timings);
  EXPECT_EQ(owners.admit("555", "proof-new", "10.0.0.1"), IdOwners::Verdict::taken);
  EXPECT_EQ(util::read_file(file).find("\"id\":\"555\""), 1u);
  std::size_t largest = 0;
  for (int i = 0; i < 2'000; ++i) {
    owners.admit("555", "proof-old", "10.0.0.1");
    largest = std::max(largest, util::read_file(file).size());
  }
  // Renewals were appended and the file rewritten with the one live line now and then.
  const std::string text = util::read_file(file);
  EXPECT_LT(largest, 70u * 120);
  EXPECT_EQ(util::split(text, '\n').back(), "");
  IdOwners again(file, timings);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again.admit("555", "proof-new", "10.0.0.1"), IdOwners::Verdict::taken);
}

// The resident memory of this process, from /proc/self/statm.
std::size_t resident_bytes() {
  const std::string statm = util::read_file("/proc/self/statm");
  const std::vector<std::string_view> fields = util::split(statm, ' ');
  return std::stoull(std::string(fields.at(1))) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 32 ids of 64 bytes from each of 1,000 loopback addresses: the table keeps its cap, the owner
// that registered longest ago going first unless its host waits under its id, and the file and
// the memory stay bounded; a start reads back what was kept.
TEST(IdOwners, ManyAddressesKeepTheTableAndItsFileBounded) {
  testing::TempDir dir;
  const auto file = dir.path() / "id-owners.json";
  RendezvousTimings timings;
  using V = IdOwners::Verdict;
  auto id_of = [](int address, int n) {
    std::string id = std::to_string(address) + "-" + std::to_string(n) + "-";
    return id + std::string(kMaxIdBytes - id.size(), 'x');
  };
  const std::size_t resident = resident_bytes();
  std::size_t largest = 0;
  const auto waiting = [](const std::string& id) { return id == "111111111"; };
  {
    IdOwners owners(file, timings);
    EXPECT_EQ(owners.admit("111111111", "proof-waiting", "127.9.0.1"), V::admitted);
    for (int a = 0; a < 1'000; ++a) {
      const std::string from = "127." + std::to_string(a / 250 + 10) + "." +
                               std::to_string(a % 250) + ".1";
      for (int n = 0; n < 32; ++n)
        EXPECT_EQ(owners.admit(id_of(a, n), "proof-" + std::to_string(a), from, waiting),
                  V::admitted);
      if (a % 50 == 0) largest = std::max(largest, util::read_file(file).size());
      // An address past its ids is still refused.
      if (a == 0) {
        EXPECT_EQ(owners.admit(id_of(a, 32), "proof-0", from), V::too_many);
      }
    }
    largest = std::max(largest, util::read_file(file).size());
    EXPECT_EQ(owners.size(), timings.max_owners);
    // The newest owners kept theirs, the oldest gave theirs up.
    EXPECT_EQ(owners.admit(id_of(999, 31), "proof-other", "127.200.0.1"), V::taken);
    EXPECT_EQ(owners.admit("111111111", "proof-other", "127.200.0.1"), V::taken);
    EXPECT_EQ(owners.admit(id_of(0, 0), "proof-other", "127.200.0.1", waiting), V::admitted);
  }
  EXPECT_LT(largest, 2u << 20) << largest;  // about 180 bytes a line, at most twice the cap
  if (!halcyra::testing::running_under_sanitizer()) {  // its shadow memory and quarantine swamp a resident size
    EXPECT_LT(resident_bytes() - std::min(resident, resident_bytes()), 32u << 20);
  }
  IdOwners again(file, timings);
  EXPECT_EQ(again.size(), timings.max_owners);
  EXPECT_EQ(again.admit(id_of(999, 31), "proof-other", "127.200.0.1"), V::taken);
}

}  // namespace
}  // namespace halcyra::remote_desktop
