// The served program under a limit on its address space (a desktop's cgroup, a container,
// RLIMIT_AS): bodies declared large and still on their way hold about what arrived, a request
// whose memory cannot be had is refused alone while the serve goes on answering, and the end
// after such a refusal is the orderly one.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/connection_flood.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A line of /proc/PID/status in bytes ("VmSize", "VmRSS"); 0 when not there.
std::size_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return static_cast<std::size_t>(std::atoll(line.c_str() + key.size() + 1)) * 1024;
  return 0;
}

constexpr std::size_t kFourGiB = std::size_t{4} << 30;

// The served program's address space is limited to `bytes` from now on (the hard limit 4 GiB,
// so that a test can lower the limit and raise it again).
bool limit_address_space(pid_t pid, std::size_t bytes) {
  rlimit limit{std::min(bytes, kFourGiB), kFourGiB};
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

std::string head_of(const std::string& token, const std::string& command, std::size_t length) {
  return "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         token + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the peer answers until it closes or 60 s pass (the first 64 KiB).
std::string read_answer(int fd) {
  std::string answer;
  char chunk[65536];
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (answer.size() < 65536) answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer;
}

// A body of `length` bytes made of `piece` again and again (`piece` divides it), sent as the
// socket takes it, without the whole held at once; stops early once the peer answers (a
// refusal while the body is on its way). Answers what the peer said.
std::string post_repeated(int port, const std::string& token, const std::string& command,
                          std::string_view first, std::string_view piece, std::size_t times,
                          std::string_view last) {
  int fd = halcyra::testing::connect_loopback(port);
  if (fd < 0) return "";
  std::string chunk;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, kMiB / piece.size()); ++i) chunk += piece;
  const std::size_t per_chunk = chunk.size() / piece.size();
  const std::size_t length = first.size() + piece.size() * times + last.size();
  bool sent = send_all(fd, head_of(token, command, length)) && send_all(fd, first);
  for (std::size_t left = times; sent && left > 0;) {
    pollfd answered{fd, POLLIN, 0};
    if (::poll(&answered, 1, 0) > 0) break;
    const std::size_t now = std::min(left, per_chunk);
    sent = send_all(fd, std::string_view(chunk).substr(0, now * piece.size()));
    left -= now;
  }
  if (sent) send_all(fd, last);
  std::string answer = read_answer(fd);
  ::close(fd);
  return answer;
}

std::string greet(int port, const std::string& token) {
  return post_repeated(port, token, "greet", R"({"name":"Ann"})", " ", 1, "");
}

bool answered_ok(const std::string& answer) {
  return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("Hello, Ann") != std::string::npos;
}

// Connections holding a body on its way toward its declared length: `sent` bytes of zeros
// sent, the rest never.
struct BodiesOnTheirWay {
  std::vector<int> fds;
  ~BodiesOnTheirWay() {
    for (int fd : fds) ::close(fd);
  }
  bool open(int port, const std::string& token, std::size_t declared, std::size_t sent) {
    int fd = halcyra::testing::connect_loopback(port);
    if (fd < 0) return false;
    fds.push_back(fd);
    static const std::string zeros(kMiB, '0');
    if (!send_all(fd, head_of(token, "greet", declared))) return false;
    for (std::size_t at = 0; at < sent; at += zeros.size())
      if (!send_all(fd, std::string_view(zeros).substr(0, std::min(zeros.size(), sent - at))))
        return false;
    return true;
  }
};

class AddressSpaceLimit : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory takes the address space a limit counts";
#endif
    served_ = std::make_unique<halcyra::testing::ServedProgram>(FERROWIND_EXE, scratch_.path());
    auto bridge = served_->bridge();
    ASSERT_TRUE(bridge);
    port_ = bridge->first;
    token_ = bridge->second;
  }

  pid_t pid() const { return served_->pid(); }
  fs::path data() const { return halcyra::testing::ServedProgram::data_dir(scratch_.path()); }

  halcyra::testing::TempDir scratch_;
  std::unique_ptr<halcyra::testing::ServedProgram> served_;
  int port_ = 0;
  std::string token_;
};

// Nine bodies that declare 512 MiB and send 140 MiB each hold about what came, not what they
// declared: under 4 GiB the serve answers meanwhile and after. A tenth, under a limit that
// leaves it no room, is refused as out of memory alone, and the serve still answers.
TEST_F(AddressSpaceLimit, LargeBodiesOnTheirWayLeaveTheServeAnswering) {
  ASSERT_TRUE(limit_address_space(pid(), kFourGiB));
  {
    BodiesOnTheirWay nine;
    for (int i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(nine.open(port_, token_, 512 * kMiB, 140 * kMiB));
    }
    EXPECT_TRUE(answered_ok(greet(port_, token_)));
    ASSERT_EQ(::kill(pid(), 0), 0) << "the serve ended";

    // Little room left beside the nine: a body on its way cannot grow to what it declared
    // (512 MiB in one piece), and is refused alone.
    ASSERT_TRUE(limit_address_space(pid(), status_bytes(pid(), "VmSize") + 256 * kMiB));
    static const std::string zeros(4096, '0');
    std::string refused =
        post_repeated(port_, token_, "greet", "", zeros, 512 * kMiB / zeros.size(), "");
    EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 300);
    EXPECT_NE(refused.find("out of memory: the bridge cannot hold this request now"),
              std::string::npos)
        << refused.substr(0, 300);
    EXPECT_TRUE(answered_ok(greet(port_, token_)));
    ASSERT_TRUE(limit_address_space(pid(), kFourGiB));
  }
  // The nine gone, the serve answers as before.
  std::string after;
  for (int i = 0; i < 50 && !answered_ok(after); ++i) {
    after = greet(port_, token_);
    if (!answered_ok(after)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered_ok(after)) << after.substr(0, 300);
}

// A document refused because it could not be held within the limit leaves the address space
// free again: SIGTERM then ends the serve in order, exit 0, its bridge file and the database's
// write-ahead log gone.
TEST_F(AddressSpaceLimit, TheEndAfterARefusedDocumentIsTheOrderlyOne) {
  ASSERT_TRUE(limit_address_space(pid(), status_bytes(pid(), "VmSize") + (std::size_t{1} << 30)));
  // Ten million one-element arrays (40 MB of text) cost far more than that once read.
  std::string refused =
      post_repeated(port_, token_, "greet", R"({"name":"Ann","more":[)", "[0],", 10'000'000,
                    "[0]]}");
  const bool is_refusal =
      refused.rfind("HTTP/1.1 413", 0) == 0 || refused.rfind("HTTP/1.1 400", 0) == 0;
  EXPECT_TRUE(is_refusal) << refused.substr(0, 300);
  EXPECT_TRUE(answered_ok(greet(port_, token_)));
  ASSERT_TRUE(fs::exists(data() / "bridge.json"));
  ::kill(pid(), SIGTERM);
  // Looked at, not reaped: the served program's holder reaps it.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid()), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended.si_code, CLD_EXITED) << "ended by signal " << ended.si_status;
  EXPECT_EQ(ended.si_status, 0);
  EXPECT_FALSE(fs::exists(data() / "bridge.json"));
  EXPECT_FALSE(fs::exists(data() / "database" / "Halcyra.db-wal"));
}

}  // namespace
}  // namespace halcyra::program
