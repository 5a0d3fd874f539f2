// SFTP requests on a session whose server stops answering (its SFTP process stopped on the
// test sshd): the request in flight fails at the response limit with a text that names what it
// asked, the session is given up, and the requests queued behind it are served by a fresh one,
// each answered within about one limit instead of one limit after another.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/child_listeners.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TcpRow {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::string inode;
};

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

// The established IPv4 TCP connections of this machine (the test sshd listens on 127.0.0.1).
std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "01") rows.push_back({port_of(local), port_of(remote), inode});
  }
  return rows;
}

// The socket inodes a process holds.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// This process's connections to the sshd's port, by their local ports.
std::vector<std::uint16_t> own_connections_to(std::uint16_t port) {
  const std::set<std::string> own = sockets_of(::getpid());
  std::vector<std::uint16_t> ports;
  for (const TcpRow& row : tcp_rows())
    if (row.remote_port == port && own.count(row.inode)) ports.push_back(row.local_port);
  return ports;
}

// The SFTP process of the session our connection from `client_port` reaches: internal-sftp
// runs in a child of the session's sshd, which holds no socket of the connection itself.
std::optional<pid_t> sftp_process_of(std::uint16_t sshd_port, std::uint16_t client_port) {
  std::string server_socket;
  for (const TcpRow& row : tcp_rows())
    if (row.local_port == sshd_port && row.remote_port == client_port) server_socket = row.inode;
  if (server_socket.empty()) return std::nullopt;
  std::vector<pid_t> holders;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (sockets_of(std::stoi(id)).count(server_socket)) holders.push_back(std::stoi(id));
  }
  for (pid_t holder : holders)
    for (const auto& [pid, name] : testing::descendants_of(holder))
      if (!sockets_of(pid).count(server_socket)) return pid;
  return std::nullopt;
}

// A stopped process, killed when the test ends (a stopped process takes SIGKILL at once), so
// the requests it holds are never carried out later.
struct Stopped {
  pid_t pid;
  ~Stopped() {
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    testing::gone_within(pid, 5s);
  }
};

TEST_F(SshRemoteCommands, RequestsOnAStalledSessionAreEachAnsweredWithinTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stop the test sshd's SFTP process";
  const std::string dir = remote_dir() + "-stalled";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{dir};
  std::ofstream(dir + "/from.txt") << "x";
  std::ofstream(dir + "/gone.txt") << "x";
  ::chmod((dir + "/from.txt").c_str(), 0666);
  ::chmod((dir + "/gone.txt").c_str(), 0666);

  // The host's worker is open; its connection is this process's only one to the sshd.
  ASSERT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", dir}}).ok);
  const auto sshd_port = static_cast<std::uint16_t>(std::stoi(env_["SSH_TEST_PORT"]));
  const std::vector<std::uint16_t> before = own_connections_to(sshd_port);
  ASSERT_EQ(before.size(), 1u);
  const std::optional<pid_t> sftp = sftp_process_of(sshd_port, before[0]);
  ASSERT_TRUE(sftp) << "the session's SFTP process was not found";
  ASSERT_EQ(::kill(*sftp, SIGSTOP), 0);
  const Stopped stopped{*sftp};

  struct Request {
    const char* command;
    json::Json args;
  };
  const std::vector<Request> requests = {
      {"ssh_sftp_mkdir", {{"hostId", host_id_}, {"path", dir + "/new"}}},
      {"ssh_sftp_rename", {{"hostId", host_id_}, {"from", dir + "/from.txt"}, {"to", dir + "/to.txt"}}},
      {"ssh_sftp_remove", {{"hostId", host_id_}, {"path", dir + "/gone.txt"}}},
  };
  struct Answer {
    InvokeResult result;
    Clock::duration took{};
  };
  std::vector<std::future<Answer>> answers;
  for (const Request& request : requests) {
    answers.push_back(std::async(std::launch::async, [this, request] {
      const auto start = Clock::now();
      Answer answer;
      answer.result = app_.invoke(request.command, request.args);
      answer.took = Clock::now() - start;
      return answer;
    }));
    std::this_thread::sleep_for(200ms);
  }
  std::vector<Answer> got;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "a request never answered";
    got.push_back(answer.get());
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(requests[i].command);
    EXPECT_LT(got[i].took, 12s);
  }
  // The first was in flight on the stalled session: its text says what it asked.
  EXPECT_FALSE(got[0].result.ok);
  EXPECT_EQ(got[0].result.error,
            "Timeout: mkdir " + dir + "/new (no answer within 10 s)");
  EXPECT_GE(got[0].took, 9s);
  // The two queued behind it were never sent there: a fresh session carried them out.
  EXPECT_TRUE(got[1].result.ok) << got[1].result.error;
  EXPECT_TRUE(got[2].result.ok) << got[2].result.error;
  EXPECT_TRUE(std::filesystem::exists(dir + "/to.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/gone.txt"));

  // The stalled session was let go: its connection is closed (the two requests that found no
  // worker may each have opened one; the later stays registered).
  auto stalled_left = [&] {
    for (std::uint16_t port : own_connections_to(sshd_port))
      if (port == before[0]) return true;
    return false;
  };
  for (auto until = Clock::now() + 5s; stalled_left() && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stalled_left()) << "the stalled session's connection stays open";
  EXPECT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", dir}}).ok);
}

}  // namespace
}  // namespace halcyra::ssh_client
