// Multicast discovery and the /24 scan, each test in a network namespace of its own (a fresh
// loopback with a multicast route, and a dummy /24 network), so nothing leaves this machine.
// ctest runs every test in its own process; the namespace is entered before any thread of
// the test starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "features/lan_transfer/discovery.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/wake_ups.hpp"

namespace halcyra::lan_transfer {
namespace {

using testing::TestApp;

// Not contained: the namespace's set-up leaves the process no child reaper of its own to count
// in the tests of wake-ups.
bool sh(const std::string& command) {
  platform::ChildOptions options;
  options.argv = {"sh", "-c", command};
  options.contain = false;
  return platform::run_child_to_end(options, std::nullopt).exit_code == 0;
}

// Enters a new network namespace with loopback up, multicast routed over it and a network
// 10.9.8.0/24 in which this machine holds 10.9.8.1 and 10.9.8.7.
bool enter_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // The other hosts of 10.9.8.0/24 are routed into loopback, where nothing answers them.
  return sh("ip link set lo up && ip route add 224.0.0.0/4 dev lo && "
            "ip addr add 10.9.8.1/32 dev lo && ip addr add 10.9.8.7/32 dev lo && "
            "ip route add 10.9.8.0/24 dev lo src 10.9.8.1 && "
            "ip route add default dev lo src 10.9.8.1");
}

#define ENTER_NAMESPACE_OR_SKIP()                                                  \
  if (!enter_namespace()) GTEST_SKIP() << "network namespaces are not available here"

LocalTransferSettings settings_of(TestApp& app, std::uint16_t port, const std::string& alias) {
  auto settings = SettingsStore::of(app.app()).load(app.app());
  settings.port = port;
  settings.alias = alias;
  SettingsStore::of(app.app()).save(app.app(), settings);
  return settings;
}

void send_datagram(const std::string& body, const char* to, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &target.sin_addr);
  ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  ::close(fd);
}

template <class Check>
bool eventually(Check check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<NearbyDevice> find_device(TestApp& app, const std::string& fingerprint) {
  for (auto& device : NearbyDevices::of(app.app()).sorted())
    if (device.fingerprint == fingerprint) return device;
  return std::nullopt;
}

TEST(Discovery, AnnouncementsAreHeardAndAnsweredByRegistering) {
  ENTER_NAMESPACE_OR_SKIP();
  TestApp a(false), b(false);
  auto a_settings = settings_of(a, 53317, "A");
  auto b_settings = settings_of(b, 53400, "B");
  auto on = a.invoke("local_transfer_set_receive_server", {{"online", true}});
  ASSERT_TRUE(on.ok) << on.error;
  ReceiveServerSlot::of(b.app()).start(b.app(), b_settings);

  // B announces itself to the group on A's port, as a peer on the network would.
  auto announcement = build_multicast_dto(b_settings, true);
  send_datagram(json::dump(json::encode(announcement)), "224.0.0.167", 53317);
  ASSERT_TRUE(eventually([&] { return find_device(a, b_settings.fingerprint).has_value(); }));
  auto heard = *find_device(a, b_settings.fingerprint);
  EXPECT_EQ(heard.discovery_method, "multicast");
  EXPECT_EQ(heard.port, 53400);
  EXPECT_EQ(heard.alias, "B");
  // A answered by registering with B's server.
  ASSERT_TRUE(eventually([&] { return find_device(b, a_settings.fingerprint).has_value(); }));
  EXPECT_EQ(find_device(b, a_settings.fingerprint)->discovery_method, "http");

  // Our own announcement, a reply without the flag and a datagram over 4096 bytes.
  send_datagram(json::dump(json::encode(build_multicast_dto(a_settings, true))), "224.0.0.167", 53317);
  auto reply = build_multicast_dto(b_settings, false);
  reply.fingerprint = "replier";
  reply.protocol = "HTTPS";
  send_datagram(json::dump(json::encode(reply)), "224.0.0.167", 53317);
  auto big = build_multicast_dto(b_settings, false);
  big.fingerprint = "too-big";
  big.alias = std::string(4200, 'x');
  send_datagram(json::dump(json::encode(big)), "224.0.0.167", 53317);
  ASSERT_TRUE(eventually([&] { return find_device(a, "replier").has_value(); }));
  EXPECT_FALSE(find_device(a, "replier")->https);
  EXPECT_FALSE(find_device(a, a_settings.fingerprint));
  EXPECT_FALSE(find_device(a, "too-big"));

  // Switched off, the listener stops hearing.
  a.invoke("local_transfer_set_receive_server", {{"online", false}});
  EXPECT_FALSE(DiscoveryListener::of(a.app()).running());
}

// The receiver sleeps on its socket and its stop: discovery alone wakes the process well under
// once a second, with the receive server on too at most twice a second (a 500 ms receive
// time-out woke it twice a second); after the idle span an announcement is still heard at
// once, and the stop ends the receiver without waiting for a time-out.
TEST(Discovery, AnIdleReceiverSleepsUntilADatagramOrItsStop) {
  ENTER_NAMESPACE_OR_SKIP();
  TestApp a(false), b(false);
  auto a_settings = settings_of(a, 53317, "A");
  auto b_settings = settings_of(b, 53400, "B");
  DiscoveryListener::of(a.app()).start(a.app(), a_settings);
  ASSERT_TRUE(DiscoveryListener::of(a.app()).running());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  constexpr std::chrono::seconds kSpan{6};
  auto alone = testing::wake_ups_over(kSpan);
  std::printf("discovery alone over 6 s: %.2f wake-ups a second%s\n", alone.per_second(kSpan),
              alone.busiest.c_str());
  EXPECT_LE(alone.total, 3) << alone.busiest;

  // The receive server too (its start announces this machine three times within 2.6 s).
  DiscoveryListener::of(a.app()).stop();
  auto on = a.invoke("local_transfer_set_receive_server", {{"online", true}});
  ASSERT_TRUE(on.ok) << on.error;
  ASSERT_TRUE(DiscoveryListener::of(a.app()).running());
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto serving = testing::wake_ups_over(kSpan);
  std::printf("receive server and discovery over 6 s: %.2f wake-ups a second%s\n",
              serving.per_second(kSpan), serving.busiest.c_str());
  EXPECT_LE(serving.total, 2 * 6) << serving.busiest;

  send_datagram(json::dump(json::encode(build_multicast_dto(b_settings, false))), "224.0.0.167",
                53317);
  EXPECT_TRUE(eventually([&] { return find_device(a, b_settings.fingerprint).has_value(); }));
  a.invoke("local_transfer_set_receive_server", {{"online", false}});
  EXPECT_FALSE(DiscoveryListener::of(a.app()).running());
}

TEST(Discovery, ScanProbesTheLocal24AndListsWhatAnswers) {
  ENTER_NAMESPACE_OR_SKIP();
  EXPECT_EQ(local_ipv4_addresses(), std::vector<std::string>{"10.9.8.1"});
  TestApp a(false), b(false);
  settings_of(a, 53318, "A");
  auto b_settings = settings_of(b, 53317, "B");
  auto empty = a.invoke("local_transfer_scan_nearby_devices");
  EXPECT_EQ(empty.error, "LOCAL_TRANSFER_NO_DEVICES|10.9.8.1|53317, 53318");

  ReceiveServerSlot::of(b.app()).start(b.app(), b_settings);
  auto found = a.invoke("local_transfer_scan_nearby_devices");
  ASSERT_TRUE(found.ok) << found.error;
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0]["ip"], "10.9.8.7");
  EXPECT_EQ(found.value[0]["fingerprint"], b_settings.fingerprint);
  EXPECT_EQ(found.value[0]["port"], 53317);
}

}  // namespace
}  // namespace halcyra::lan_transfer
