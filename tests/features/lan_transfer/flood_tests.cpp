// The receive server and discovery flooded from many loopback addresses (127.0.0.0/8 gives a
// test thousands of source addresses): large registrations, announcements by the thousand and
// wrong PINs tried from every address. Memory, threads, outgoing registrations and the tries
// that get through stay bounded, and the application's task pool stays free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/lan_transfer/discovery.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "json/json.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::lan_transfer {
namespace {

using test::Receiver;
using test::register_body;
using Clock = std::chrono::steady_clock;

// The loopback address number n (0 ... 62,499) of the network 127.<net>.0.0/16.
std::string loopback_address(int net, int n) {
  return "127." + std::to_string(net) + "." + std::to_string(n / 250) + "." +
         std::to_string(n % 250 + 1);
}

// Sends a whole request from the address `from` and reads the answer until the server closes
// (the request asks it to) or 10 s pass; the status, or 0 with nothing read.
struct RawAnswer {
  int status = 0;
  std::string body;
};
RawAnswer post_from(int port, const std::string& from, const std::string& path,
                    const std::string& body, std::size_t declared = std::string::npos) {
  int fd = testing::connect_loopback(port, from.c_str());
  if (fd < 0) return {};
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(declared == std::string::npos ? body.size() : declared) +
                        "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[8192];
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  ::close(fd);
  RawAnswer answer;
  if (got.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(got.c_str() + 9);
  auto blank = got.find("\r\n\r\n");
  if (blank != std::string::npos) answer.body = got.substr(blank + 4);
  return answer;
}

// A UDP port free on every address a moment ago.
std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A socket bound to the loopback address `from`, sending datagrams to 127.0.0.1:port.
class DatagramSource {
 public:
  DatagramSource(const std::string& from, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~DatagramSource() { ::close(fd_); }
  void send(const std::string& body) {
    (void)::sendto(fd_, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&target_),
                   sizeof target_);
  }

 private:
  int fd_ = -1;
  sockaddr_in target_{};
};

// A TCP server on every address at a port of its own that counts the connections made to it
// and the address each was made to, closing each at once.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 1024);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&local), &size);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        ::close(peer);
        std::lock_guard<std::mutex> lock(mutex_);
        ++made_[text];
      }
    });
  }
  ~ConnectionCounter() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::map<std::string, int> made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  int total() {
    int sum = 0;
    for (const auto& [address, count] : made()) sum += count;
    return sum;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::map<std::string, int> made_;
  std::thread thread_;
};

std::string announcement(const std::string& fingerprint, std::uint16_t port, bool announce) {
  return R"({"alias":"Flood","version":"2.1","deviceModel":"Linux","deviceType":"desktop",)"
         R"("fingerprint":")" + fingerprint + R"(","port":)" + std::to_string(port) +
         R"(,"protocol":"http","download":false,"announce":)" + (announce ? "true" : "false") +
         "}";
}

bool has_device(Receiver& r, const std::string& fingerprint) {
  for (const auto& device : NearbyDevices::of(r.app.app()).sorted())
    if (device.fingerprint == fingerprint) return true;
  return false;
}

// How long a job handed to the application's task pool waits before it runs, or an
// asynchronous command (which runs there) takes, whichever is longer.
std::chrono::milliseconds task_pool_delay(Receiver& r) {
  auto start = Clock::now();
  auto ran = std::make_shared<std::promise<Clock::time_point>>();
  auto when = ran->get_future();
  r.app.app().spawn([ran] { ran->set_value(Clock::now()); });
  if (when.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::chrono::seconds(10);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(when.get() - start);
  start = Clock::now();
  auto state = r.app.invoke("local_transfer_get_receive_state");
  EXPECT_TRUE(state.ok) << state.error;
  return std::max(waited,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
}

// 400 peers registering with 1.5 MB aliases, and 400 with aliases just inside the bound of a
// registration's body: the first are refused on the head, the others stored with their alias
// cut short, and the list holds the newest devices only.
TEST(LanFlood, RegistrationsCannotGrowTheDeviceList) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  long memory = testing::resident_kb();
  const std::string huge(1500 * 1000, 'a');
  const std::string large(60 * 1000, 'b');
  std::vector<std::thread> peers;
  std::atomic<int> refused{0}, stored{0};
  for (int t = 0; t < 8; ++t)
    peers.emplace_back([&, t] {
      for (int i = t; i < 400; i += 8) {
        auto from = loopback_address(3, i + 1);
        auto big = post_from(port, from, "/api/localsend/v2/register",
                             register_body("huge-" + std::to_string(i), huge));
        if (big.status == 413) ++refused;
        auto fits = post_from(port, from, "/api/localsend/v2/register",
                              register_body("large-" + std::to_string(i), large));
        if (fits.status == 200) ++stored;
      }
    });
  for (auto& peer : peers) peer.join();
  long grown = testing::resident_kb() - memory;
  std::printf("800 registrations: %d refused, %d stored, the process grew by %ld kB\n",
              refused.load(), stored.load(), grown);
  EXPECT_EQ(refused.load(), 400);
  EXPECT_EQ(stored.load(), 400);
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(grown, 64 * 1024); }  // its shadow swamps a resident size

  auto devices = NearbyDevices::of(r.app.app()).sorted();
  EXPECT_EQ(devices.size(), NearbyDevices::kMaxDevices);
  for (const auto& device : devices) {
    EXPECT_EQ(device.alias, std::string(NearbyDevices::kMaxTextBytes, 'b'));
    EXPECT_EQ(device.fingerprint.rfind("large-", 0), 0u) << device.fingerprint;
  }
  // The newest device is kept; storing it again makes it the newest once more, so the next
  // new one drops another.
  std::set<std::string> kept;
  for (const auto& device : devices) kept.insert(device.fingerprint);
  EXPECT_EQ(kept.size(), NearbyDevices::kMaxDevices);
  auto again = post_from(port, "127.0.0.1", "/api/localsend/v2/register",
                         register_body(*kept.begin(), "Again"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(post_from(port, "127.0.0.1", "/api/localsend/v2/register",
                      register_body("newest", "Newest")).status, 200);
  EXPECT_TRUE(has_device(r, *kept.begin()));
  EXPECT_TRUE(has_device(r, "newest"));
  EXPECT_EQ(NearbyDevices::of(r.app.app()).sorted().size(), NearbyDevices::kMaxDevices);

  // A character is never cut in half.
  std::string wide;
  while (wide.size() < 1000) wide += "端";
  ASSERT_EQ(post_from(port, "127.0.0.1", "/api/localsend/v2/register",
                      register_body("wide", wide)).status, 200);
  for (const auto& device : NearbyDevices::of(r.app.app()).sorted()) {
    if (device.fingerprint == "wide") {
      EXPECT_EQ(device.alias.size(), 255u);
    }
  }
  EXPECT_LT(task_pool_delay(r), std::chrono::seconds(1));
}

// 10,000 announcements from 100 source addresses, each naming another device and asking for an
// answer: a bounded number is taken in, answers go only to the address each came from, at most
// as many as the limits let through, threads stay few and the task pool free.
TEST(LanFlood, AnnouncementsAreRateLimitedAndAnsweredOnlyAtTheirSource) {
  Receiver r;
  ConnectionCounter peers;
  auto settings = r.settings;
  settings.port = free_udp_port();
  AnnouncementLimits limits;
  DiscoveryListener::of(r.app.app()).start(r.app.app(), settings, limits);
  {
    // The listener hears: a probe from 127.0.0.1 (no answer asked) is stored.
    DatagramSource probe("127.0.0.1", settings.port);
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      probe.send(announcement("probe", peers.port(), false));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      heard = has_device(r, "probe");
    }
    ASSERT_TRUE(heard);
  }
  long threads = testing::thread_count();
  std::set<std::string> sources;
  auto start = Clock::now();
  long most_threads = threads;
  std::chrono::milliseconds slowest{0};
  {
    std::vector<std::unique_ptr<DatagramSource>> senders;
    for (int s = 0; s < 100; ++s) {
      sources.insert(loopback_address(4, s + 1));
      senders.push_back(std::make_unique<DatagramSource>(loopback_address(4, s + 1), settings.port));
    }
    for (int round = 0; round < 100; ++round) {
      for (int s = 0; s < 100; ++s)
        senders[std::size_t(s)]->send(
            announcement("fp-" + std::to_string(round * 100 + s), peers.port(), true));
      if (round % 10 == 0) {
        most_threads = std::max(most_threads, testing::thread_count());
        slowest = std::max(slowest, task_pool_delay(r));
      }
    }
  }
  // The answers in flight end (each is bounded by its time limit) within a few seconds.
  int made = -1;
  for (int i = 0; i < 100 && made != peers.total(); ++i) {
    made = peers.total();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    most_threads = std::max(most_threads, testing::thread_count());
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto answered = peers.made();
  std::printf("10,000 announcements in %.1f s: %d registrations made, at most %ld threads "
              "(%ld before), the task pool waited at most %lld ms\n",
              elapsed, made, most_threads, threads, (long long)slowest.count());
  EXPECT_GT(made, 0);
  double allowed = double(limits.all_burst) +
                   elapsed * 1000.0 / double(limits.all_interval.count()) + 1;
  EXPECT_LE(made, allowed);
  for (const auto& [address, count] : answered) {
    EXPECT_TRUE(sources.count(address)) << address << " was never an announcing address";
    EXPECT_LE(count, int(limits.per_source_burst + elapsed + 1)) << address;
  }
  EXPECT_LE(most_threads - threads, long(limits.registering) + 8);
  EXPECT_LT(slowest, std::chrono::seconds(1));
  EXPECT_LE(NearbyDevices::of(r.app.app()).sorted().size(), NearbyDevices::kMaxDevices);

  // One device announcing itself again and again is answered once.
  DatagramSource again(loopback_address(5, 1), settings.port);
  int before = peers.total();
  for (int i = 0; i < 5; ++i) {
    again.send(announcement("repeated", peers.port(), true));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 100 && peers.total() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peers.made()[loopback_address(5, 1)], 1);
  DiscoveryListener::of(r.app.app()).stop();
}

// 5 PINs from each of 2,000 addresses cover all 10,000 four-digit PINs in order: once the wrong
// ones of all addresses together pass their bound, every address waits, so the PIN is never
// found, and the refusal is the one a single address gets.
TEST(LanFlood, WrongPinsFromManyAddressesNeverFindThePin) {
  for (std::string route : {"/pin", "/prepare-upload"}) {
    SCOPED_TRACE(route);
    Receiver r(true, "7391");
    int port = ReceiveServerSlot::of(r.app.app()).port();
    auto prepare = test::prepare_body("peer", "{" + test::file_entry("f", "a.bin", 1) + "}");
    std::atomic<int> found{0}, wrong{0}, waiting{0}, other{0};
    std::vector<std::thread> peers;
    for (int t = 0; t < 8; ++t)
      peers.emplace_back([&, t] {
        for (int a = t; a < 2000; a += 8) {
          auto from = loopback_address(6, a + 1);
          for (int k = 0; k < 5; ++k) {
            char pin[16];
            std::snprintf(pin, sizeof pin, "%04d", a * 5 + k);
            auto answer = route == "/pin"
                              ? post_from(port, from, "/api/localsend/v2/pin",
                                          std::string(R"({"pin":")") + pin + "\"}")
                              : post_from(port, from,
                                          std::string("/api/localsend/v2/prepare-upload?pin=") + pin,
                                          prepare);
            if (answer.status == 200) ++found;
            else if (answer.status == 401) ++wrong;
            else if (answer.status == 429 &&
                     answer.body == R"({"message":"Too many wrong PINs, try again later"})")
              ++waiting;
            else ++other;
          }
        }
      });
    for (auto& peer : peers) peer.join();
    EXPECT_EQ(found.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(wrong.load(), ReceiveLimits{}.pin_free_attempts_all);
    EXPECT_EQ(wrong.load() + waiting.load(), 10000);
    // While all wait, so does the right PIN from an address that never tried.
    auto right = route == "/pin"
                     ? post_from(port, "127.7.0.1", "/api/localsend/v2/pin", R"({"pin":"7391"})")
                     : post_from(port, "127.7.0.1", "/api/localsend/v2/prepare-upload?pin=7391",
                                 prepare);
    EXPECT_EQ(right.status, 429);
  }
}

}  // namespace
}  // namespace halcyra::lan_transfer
