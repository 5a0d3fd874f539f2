// The ID server under floods of stalled relayed pairs and of registrations from many addresses:
// the descriptors the back end holds stay under the server's stated budget, and the rest of the
// back end (a file read through its command) goes on working. The flooding peers run in a
// child process, so this process's descriptors are the server's alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "features/system_utils/commands.hpp"
#include "tests/support/area_app.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A blocking connection to 127.0.0.1:port from the loopback address `from`, with a receive
// limit so that no read waits for ever; -1 when it cannot be made.
int dial(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's first answer line; empty when it closed or said nothing in time.
std::string answer_line(int fd) {
  try {
    return read_id_line(fd);
  } catch (const util::Error&) {
    return {};
  }
}

// A registration of id from `from` (no secret: nothing claimed) and a relay to it from the
// same address; both sockets once both read "go", else none.
std::optional<std::pair<int, int>> stalled_pair(int port, const std::string& from, const std::string& id) {
  int host = dial(port, from);
  if (host < 0) return std::nullopt;
  send_id_line(host, R"({"op":"register","id":")" + id + R"(","name":"flood"})");
  for (int attempt = 0; attempt < 50; ++attempt) {
    int viewer = dial(port, from);
    if (viewer < 0) break;
    send_id_line(viewer, R"({"op":"relay","id":")" + id + "\"}");
    if (answer_line(viewer) == R"({"op":"go"})") {
      if (answer_line(host).find("\"go\"") != std::string::npos) return std::pair{host, viewer};
      ::close(viewer);
      break;
    }
    ::close(viewer);  // the registration was not parked yet
    std::this_thread::sleep_for(1ms);
  }
  ::close(host);
  return std::nullopt;
}

// Whether the server ended the connection (or it failed): nothing more will come on it.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Connections a flooding peer holds; those the server closed are let go now and then, so the
// peer's own descriptors last.
struct Held {
  std::vector<int> fds;
  void add(int fd) {
    fds.push_back(fd);
    if (fds.size() % 512 == 0) reap();
  }
  void reap() {
    std::vector<int> open;
    for (int fd : fds) {
      if (closed_by_server(fd))
        ::close(fd);
      else
        open.push_back(fd);
    }
    fds.swap(open);
  }
};

// Runs the floods in a child process, which then holds what the server left it until it is
// killed; what the floods achieved comes back through a pipe.
class Flooder {
 public:
  struct Counts {
    int pairs = 0;          // stalled pairs relayed, both ends at 127.0.0.1
    int spread_pairs = 0;   // the same from 40 addresses
    int registrations = 0;  // sent from 500 addresses
  };
  explicit Flooder(int port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      Counts counts;
      Held held;
      auto keep = [&](const std::optional<std::pair<int, int>>& pair, int& count) {
        if (!pair) return;
        held.add(pair->first);
        held.add(pair->second);
        ++count;
      };
      for (int i = 0; i < 10'000; ++i)
        keep(stalled_pair(port, "127.0.0.1", std::to_string(300'000'000 + i)), counts.pairs);
      for (int a = 0; a < 40; ++a)
        for (int i = 0; i < 32; ++i)
          keep(stalled_pair(port, "127.1.0." + std::to_string(a + 1),
                            std::to_string(400'000'000 + a * 100 + i)),
               counts.spread_pairs);
      for (int a = 0; a < 500; ++a) {
        const std::string from = "127.2." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        for (int i = 0; i < 32; ++i) {
          int fd = dial(port, from);
          if (fd < 0) continue;
          send_id_line(fd, R"({"op":"register","id":")" + std::to_string(500'000'000 + a * 100 + i) +
                               R"(","name":"flood"})");
          held.add(fd);
          ++counts.registrations;
        }
      }
      (void)!::write(fds[1], &counts, sizeof counts);
      ::close(fds[1]);
      while (true) ::pause();
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  ~Flooder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  // The counts once the floods are done; none when the child ends or `limit` passes first.
  // `each` runs about every 20 ms meanwhile.
  std::optional<Counts> wait(std::chrono::seconds limit, const std::function<void()>& each) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (report_ >= 0 && std::chrono::steady_clock::now() < until) {
      each();
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      Counts counts;
      if (::read(report_, &counts, sizeof counts) != sizeof counts) return std::nullopt;
      return counts;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

TEST(IdServerFlood, StalledPairsAndRegistrationsFromManyAddressesKeepTheDescriptorsBounded) {
  testing::AreaApp area(system_utils::register_system_utils_commands);
  auto& store = SettingsStore::of(area.app());
  RemoteDesktopSettings settings = store.load();
  settings.runIdServer = true;
  store.store(settings);
  auto& rendezvous = Rendezvous::of(area.app());
  rendezvous.timings.server_port = 0;
  // The bound stated here: the server holds at most 2,048 descriptors whatever its peers do.
  rendezvous.timings.max_descriptors = 2048;
  const std::size_t bound = id_server_descriptors(rendezvous.timings);
  ASSERT_EQ(bound, 2048u);
  rendezvous.start();
  for (int i = 0; i < 300 && rendezvous.server_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  const int port = rendezvous.server_port();
  ASSERT_NE(port, 0);
  const std::size_t before = open_descriptors();

  std::size_t most = before;
  Flooder flooder(port);
  auto counts = flooder.wait(300s, [&] { most = std::max(most, open_descriptors()); });
  ASSERT_TRUE(counts);
  most = std::max(most, open_descriptors());
  // The pairs were relayed (both ends read "go") and the registrations sent, and yet the
  // server held no more than its share.
  EXPECT_GT(counts->pairs, 9'900);
  EXPECT_GT(counts->spread_pairs, 1'200);
  EXPECT_EQ(counts->registrations, 16'000);
  EXPECT_LE(most - before, bound) << most << " descriptors at most, " << before << " before";
  EXPECT_LE(rendezvous.relayed_pairs(), bound / 4);
  EXPECT_LE(rendezvous.waiting_registrations(), bound * 3 / 8);

  // The rest of the back end works: a file is read through its command.
  const auto file = area.data_dir() / "still-readable.txt";
  util::write_file(file, "读得到");
  auto read = area.invoke("read_text_file", {{"path", file.string()}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, json::Json("读得到"));

  // A host of a quiet address still registers beside the flood, and its viewer reaches it. As
  // the back end's own host does, it registers again once the server let its connection go (a
  // request line that came while the server's queue was still full of the flood's is closed).
  int host = -1;
  int viewer = -1;
  for (int i = 0; i < 300 && viewer < 0; ++i) {
    if (host >= 0 && closed_by_server(host)) {
      ::close(host);
      host = -1;
    }
    if (host < 0) {
      host = dial(port, "127.3.0.1");
      ASSERT_GE(host, 0);
      send_id_line(host, R"({"op":"register","id":"987654321","name":"quiet","secret":"own"})");
    }
    viewer = dial(port, "127.3.0.2");
    ASSERT_GE(viewer, 0);
    send_id_line(viewer, R"({"op":"relay","id":"987654321"})");
    if (answer_line(viewer) != R"({"op":"go"})") {
      ::close(viewer);
      viewer = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GE(viewer, 0);
  EXPECT_EQ(answer_line(host), R"({"op":"go","peer":"127.3.0.2"})");
  ASSERT_EQ(::send(viewer, "ping", 4, MSG_NOSIGNAL), 4);
  char got[4];
  ASSERT_EQ(::recv(host, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(viewer);
  ::close(host);
}

std::size_t resident_bytes() {
  const std::string statm = util::read_file("/proc/self/statm");
  const auto fields = util::split(statm, ' ');
  return static_cast<std::size_t>(std::stoull(std::string(fields.at(1)))) *
         static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 32 registrations with secrets from each of 1,000 loopback addresses, each id 64 bytes long:
// the server keeps its cap of owners, and its file and memory stay bounded.
TEST(IdServerFlood, OwnerRegistrationsFromManyAddressesKeepTheTableBounded) {
  if (halcyra::testing::running_under_sanitizer())
    GTEST_SKIP() << "the sanitizer's checks slow the flood below the rate that fills the table, and swamp resident sizes";
  testing::AreaApp area(system_utils::register_system_utils_commands);
  auto& store = SettingsStore::of(area.app());
  RemoteDesktopSettings settings = store.load();
  settings.runIdServer = true;
  store.store(settings);
  auto& rendezvous = Rendezvous::of(area.app());
  rendezvous.timings.server_port = 0;
  rendezvous.start();
  for (int i = 0; i < 300 && rendezvous.server_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  const int port = rendezvous.server_port();
  ASSERT_NE(port, 0);
  const auto file = area.data_dir() / "remote-desktop" / "id-owners.json";
  const std::size_t resident = resident_bytes();

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int sent = 0;
    for (int a = 0; a < 1'000; ++a) {
      const std::string from = "127.4." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
      for (int n = 0; n < 32; ++n) {
        const int fd = dial(port, from);
        if (fd < 0) continue;
        std::string id = std::to_string(600'000'000 + a * 100 + n) + "-";
        id += std::string(kMaxIdBytes - id.size(), 'x');
        send_id_line(fd, R"({"op":"register","id":")" + id + R"(","name":"flood","secret":"s)" +
                             std::to_string(a) + "\"}");
        ::close(fd);  // the registration is read all the same; its wait ends with it
        ++sent;
      }
    }
    (void)!::write(report[1], &sent, sizeof sent);
    ::_exit(0);
  }
  ::close(report[1]);
  std::size_t most_owners = 0, largest_file = 0, most_resident = resident;
  auto look = [&] {
    most_owners = std::max(most_owners, rendezvous.owned_ids());
    std::error_code ec;
    largest_file = std::max<std::size_t>(largest_file, std::filesystem::file_size(file, ec) * !ec);
    most_resident = std::max(most_resident, resident_bytes());
  };
  int sent = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    look();
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    if (::read(report[0], &sent, sizeof sent) != sizeof sent) sent = -1;
    break;
  }
  ::close(report[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // What was still on its way is served within a moment.
  for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(50ms)) look();
  EXPECT_EQ(sent, 32'000);
  EXPECT_EQ(most_owners, rendezvous.timings.max_owners);  // reached, never passed
  EXPECT_LT(largest_file, 2u << 20) << largest_file;      // it took 260 MB with 8 KB ids
  EXPECT_LT(most_resident - resident, 64u << 20) << (most_resident - resident) / (1 << 20) << " MB";
}

}  // namespace
}  // namespace halcyra::remote_desktop
