#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "features/remote_desktop/service/discovery.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "features/remote_desktop/service/wake.hpp"
#include "util/error.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

TEST(Announcements, ParsedOnlyWhenWhole) {
  RemoteDesktopSettings s;
  s.deviceId = "123456789";
  s.deviceName = "书房";
  s.listenPort = 41216;
  EXPECT_EQ(write_announcement(s, "AA-BB-CC-DD-EE-FF"),
            R"(FWRD1{"id":"123456789","name":"书房","port":41216,"mac":"AA-BB-CC-DD-EE-FF"})");
  auto host = parse_announcement(R"(FWRD1{"id":"1","name":"","port":5,"x":[1]})", "10.0.0.7");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->name, "10.0.0.7");
  EXPECT_EQ(host->host, "10.0.0.7");
  EXPECT_EQ(host->mac, "");
  EXPECT_TRUE(parse_announcement(R"(FWRD1["1","n",5])", "10.0.0.7"));
  for (std::string bad : {std::string("FWRD1?"), std::string(R"(FWRD2{"id":"1","name":"","port":5})"),
                          std::string(R"(FWRD1{"id":"","name":"","port":5})"),
                          std::string(R"(FWRD1{"id":"1","name":"","port":0})"),
                          std::string(R"(FWRD1{"id":"1","name":"","port":70000})"),
                          std::string(R"(FWRD1{"id":"1","id":"1","name":"","port":5})"),
                          std::string(R"(FWRD1{"id":"1","name":"","port":5} x)"),
                          std::string("FWRD1\xff")}) {
    EXPECT_FALSE(parse_announcement(bad, "10.0.0.7")) << bad;
  }
  EXPECT_FALSE(parse_announcement(R"(FWRD1{"id":"1","name":"","port":5})", "0.0.0.0"));
}

// Runs check in a child process inside a network namespace of its own, so that the fixed
// discovery port is free and nothing leaves the machine. Answers the child's report.
std::string in_network_namespace(const std::function<std::string()>& check) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      report = "skip";
    } else {
      // Root inside the namespace, so that programs started there keep its rights.
      auto put = [](const char* file, const std::string& text) {
        int fd = ::open(file, O_WRONLY);
        if (fd >= 0) {
          (void)!::write(fd, text.data(), text.size());
          ::close(fd);
        }
      };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq request{};
      std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
      ::ioctl(s, SIOCGIFFLAGS, &request);
      request.ifr_flags |= IFF_UP;
      report = ::ioctl(s, SIOCSIFFLAGS, &request) == 0 ? check() : "skip";
      ::close(s);
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  pollfd p{pipe_fds[0], POLLIN, 0};
  while (::poll(&p, 1, 30'000) > 0) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return report;
}

std::string send_and_wait(int fd, const std::string& datagram, bool expect_answer) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (!expect_answer) return "";
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) <= 0) return "no answer";
  char buffer[2048];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "no answer";
}

TEST(LanDiscovery, OnlineHostAnswersProbesAndHeardHostsReachTheState) {
  std::string report = in_network_namespace([]() -> std::string {
    std::string out;
    auto fail = [&](const std::string& what) { out += what + "\n"; };
    testing::FreshApp fresh;
    // The namespace has the default ports to itself.
    const auto s = SettingsStore::of(fresh.app()).load();
    auto& discovery = LanDiscovery::of(fresh.app());
    discovery.announce_interval = 100ms;
    discovery.ensure();
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Offline hosts keep quiet.
    if (send_and_wait(probe, "FWRD1?", true) != "no answer") fail("offline host answered");
    auto& host = RemoteDesktopService::of(fresh.app());
    host.host_start(true);
    const std::string answer = send_and_wait(probe, "FWRD1?", true);
    const std::string port = std::to_string(host.listening_port());
    if (port != "41216") fail("listening on " + port);
    if (answer.rfind("FWRD1{\"id\":\"" + s.deviceId + "\",\"name\":", 0) != 0 ||
        answer.find("\"port\":" + port + ",\"mac\":") == std::string::npos)
      fail("probe answer: " + answer);
    // Another host's announcement (and our own coming back) as they arrive on the LAN.
    send_and_wait(probe, R"(FWRD1{"id":"222333444","name":"","port":5000,"mac":"m"})", false);
    send_and_wait(probe, "FWRD1{\"id\":\"" + s.deviceId + "\",\"name\":\"me\",\"port\":1}", false);
    std::string peers;
    for (int i = 0; i < 100; ++i) {
      peers = json::dump(host.state_view()["peers"]);
      if (peers != "[]") break;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    peers = json::dump(host.state_view()["peers"]);
    if (peers.rfind(R"([{"id":"222333444","name":"127.0.0.1","host":"127.0.0.1","port":5000,"mac":"m","lastSeen":)", 0) != 0 ||
        peers.find("\"id\":\"" + s.deviceId + "\"") != std::string::npos)
      fail("peers: " + peers);
    // A second instance in the same place cannot have the port and says so in its state.
    testing::FreshApp other;
    try {
      LanDiscovery::of(other.app()).ensure();
      fail("second bind succeeded");
    } catch (const std::exception& e) {
      if (std::string(e.what()).rfind("局域网发现不可用: ", 0) != 0) fail(e.what());
    }
    auto error = RemoteDesktopService::of(other.app()).state_view()["serviceError"];
    if (!error.is_string()) fail("no service error");
    // A scan from a second instance hears the online host answer its broadcast probe.
    if (std::system("PATH=/usr/sbin:/sbin:$PATH ip route add 255.255.255.255/32 dev lo") != 0) {
      fail("no broadcast route");
    } else {
      std::string scanned = json::dump(LanDiscovery::of(other.app()).scan());
      if (scanned.find("\"id\":\"" + s.deviceId + "\",\"name\":") == std::string::npos ||
          scanned.find("\"host\":\"127.0.0.1\",\"port\":41216") == std::string::npos)
        fail("scan: " + scanned);
    }
    ::close(probe);
    host.host_stop();
    return out.empty() ? "ok" : out;
  });
  if (report == "skip") GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(report, "ok");
}

// Two first calls at once both find discovery running: the second waits for the first's bind
// instead of failing on the port it holds and marking discovery broken.
TEST(LanDiscovery, OverlappingFirstCallsBothStartIt) {
  std::string report = in_network_namespace([]() -> std::string {
    for (int round = 0; round < 20; ++round) {
      testing::FreshApp fresh;
      auto& discovery = LanDiscovery::of(fresh.app());
      std::atomic<int> ready{0};
      std::string failures[2];
      std::thread callers[2];
      for (int i = 0; i < 2; ++i)
        callers[i] = std::thread([&, i] {
          ++ready;
          while (ready < 2) {
          }
          try {
            discovery.ensure();
          } catch (const std::exception& e) {
            failures[i] = e.what();
          }
        });
      for (auto& caller : callers) caller.join();
      for (const auto& failure : failures)
        if (!failure.empty()) return "round " + std::to_string(round) + ": " + failure;
      if (discovery.service_error()) return "service error: " + *discovery.service_error();
    }
    return "ok";
  });
  if (report == "skip") GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(report, "ok");
}

TEST(WakeOnLan, MagicPacketReachesTheBroadcastDiscardPort) {
  std::string packet = wake_packet("aa-BB:cc.dd ee ff");
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(packet.substr(0, 6), std::string(6, '\xff'));
  EXPECT_EQ(packet.substr(96), "\xaa\xbb\xcc\xdd\xee\xff");
  for (std::string bad : {"", "aa-bb-cc-dd-ee", "aa-bb-cc-dd-ee-ff-00", "gg-bb-cc-dd-ee-ff"}) {
    try {
      wake_packet(bad);
      ADD_FAILURE() << bad;
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "MAC 地址无效");
    }
  }
  std::string report = in_network_namespace([]() -> std::string {
    if (std::system("PATH=/usr/sbin:/sbin:$PATH ip route add 255.255.255.255/32 dev lo") != 0)
      return "no broadcast route";
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "cannot bind port 9";
    try {
      remote_desktop_wake("01:02:03:04:05:06");
    } catch (const std::exception& e) {
      return e.what();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return "nothing arrived";
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    std::string got(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return got == wake_packet("010203040506") ? "ok" : "wrong packet";
  });
  if (report == "skip") GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace halcyra::remote_desktop
