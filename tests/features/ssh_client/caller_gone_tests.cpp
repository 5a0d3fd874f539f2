// Work against the test sshd that ends with its caller: a remote command ended (its process
// gone on the server), a listing stopped without making an answer nobody reads; a command
// answered at its end, not at its output's; and the sockets every SSH action gives back when
// it ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/ssh_client/session.hpp"
#include "tests/support/within.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/child_listeners.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether a process whose command line holds `marker` (its words joined by blanks) runs on
// this machine, where the test sshd runs its commands.
bool process_running(const std::string& marker) {
  return testing::count_processes([&](std::string line) {
           std::replace(line.begin(), line.end(), '\0', ' ');
           return line.find(marker) != std::string::npos;
         }) > 0;
}

using testing::within;

// The process's descriptors, and how many of its sockets are in CLOSE-WAIT (the peer closed,
// this end never did).
struct Descriptors {
  std::size_t count = 0;
  std::size_t close_wait = 0;
};

Descriptors descriptors() {
  Descriptors d;
  const std::set<std::string> waiting = testing::tcp_inodes_in_state("08");
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++d.count;
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0 &&
        waiting.count(target.substr(8, target.size() - 9)))
      ++d.close_wait;
  }
  return d;
}

// A call made on a thread of its own by a caller the test makes leave.
class LeavingCall {
 public:
  LeavingCall(TestApp& app, std::string command, json::Json args)
      : thread_([this, &app, command = std::move(command), args = std::move(args)] {
          result_ = app.invoke(command, args, &caller_);
          answered_ = true;
        }) {}
  ~LeavingCall() {
    leave();
    result();
  }
  LeavingCall(const LeavingCall&) = delete;
  LeavingCall& operator=(const LeavingCall&) = delete;
  bool answered() const { return answered_; }
  void leave() { caller_.leave(); }
  // Waits for the call's answer.
  const InvokeResult& result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  LeavingCaller caller_;
  InvokeResult result_;
  std::atomic<bool> answered_{false};
  std::thread thread_;  // last: started once the rest is ready
};

// A folder of the test's, removed with everything in it when the test ends.
struct RemovedAtEnd {
  std::string dir;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string unique_number() {
  std::mt19937_64 random(std::random_device{}());
  return std::to_string(random() % 900000 + 100000);
}

// A remote `sleep` whose caller leaves is gone from the server soon after, by the one-off
// command and by a terminal's: neither runs on until its ten-minute limit.
TEST_F(SshRemoteCommands, ARemoteCommandEndsWhenItsCallerLeaves) {
  json::Json open = {{"sessionId", "gone-1"}, {"hostId", host_id_}, {"cols", 80},
                     {"rows", 24},            {"pixelWidth", 0},    {"pixelHeight", 0}};
  ASSERT_TRUE(app_.invoke("ssh_open_shell", open).ok);
  struct Case {
    const char* what;
    std::string command;
    json::Json args;
    std::string before;  // what the remote shell runs ahead of the sleep
  };
  // A shell that ignores TERM passes that on to its sleep: the two are killed after the grace.
  for (Case c : {Case{"ssh_exec", "ssh_exec", {{"hostId", host_id_}}, ""},
                 Case{"ssh_shell_exec", "ssh_shell_exec", {{"sessionId", "gone-1"}}, ""},
                 Case{"ssh_exec ignoring TERM", "ssh_exec", {{"hostId", host_id_}},
                      "trap '' TERM; "},
                 Case{"ssh_shell_exec ignoring TERM", "ssh_shell_exec",
                      {{"sessionId", "gone-1"}}, "trap '' TERM; "},
                 Case{"ssh_exec ignoring TERM and writing on", "ssh_exec",
                      {{"hostId", host_id_}},
                      "trap '' TERM; while :; do echo on; sleep 0.01; done; "},
                 // Its output closed, the command is still running: still reached.
                 Case{"ssh_exec closing its output", "ssh_exec", {{"hostId", host_id_}},
                      "echo started; exec >/dev/null 2>&1 </dev/null; "},
                 Case{"ssh_exec closing its output and ignoring TERM", "ssh_exec",
                      {{"hostId", host_id_}},
                      "echo started; exec >/dev/null 2>&1 </dev/null; trap '' TERM; "},
                 Case{"ssh_shell_exec closing its output", "ssh_shell_exec",
                      {{"sessionId", "gone-1"}},
                      "echo started; exec >/dev/null 2>&1 </dev/null; trap '' TERM; "}}) {
    SCOPED_TRACE(c.what);
    const std::string marker = "sleep 600." + unique_number();
    c.args["command"] = c.before + marker;
    LeavingCall call(app_, c.command, c.args);
    const bool started = within(10s, [&] { return process_running(marker); });
    call.leave();
    const InvokeResult& result = call.result();
    ASSERT_TRUE(started) << "the remote command never ran";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, kCallerGoneText);
    EXPECT_TRUE(within(20s, [&] { return !process_running(marker); }))
        << "the remote command runs on after its caller left";
  }
  // The terminal goes on serving after its command was ended.
  EXPECT_EQ(app_.invoke("ssh_shell_exec", {{"sessionId", "gone-1"}, {"command", "echo on"}}).value,
            "on\n");
  app_.invoke("ssh_shell_close", {{"sessionId", "gone-1"}});
}

// A command that closes its output and runs on is answered when it ends, as OpenSSH's client
// answers at the command's exit status, by the one-off command and by a terminal's: with what
// it printed, and nothing of it left on the server.
TEST_F(SshRemoteCommands, ACommandIsAnsweredAtItsEndNotAtItsOutputs) {
  json::Json open = {{"sessionId", "end-1"}, {"hostId", host_id_}, {"cols", 80},
                     {"rows", 24},           {"pixelWidth", 0},    {"pixelHeight", 0}};
  ASSERT_TRUE(app_.invoke("ssh_open_shell", open).ok);
  for (const auto& [command, args] :
       {std::pair<std::string, json::Json>{"ssh_exec", {{"hostId", host_id_}}},
        std::pair<std::string, json::Json>{"ssh_shell_exec", {{"sessionId", "end-1"}}}}) {
    SCOPED_TRACE(command);
    const std::string marker = "sleep 5." + unique_number();
    json::Json call = args;
    call["command"] = "echo started; exec >/dev/null 2>&1 </dev/null; " + marker;
    const auto start = Clock::now();
    const InvokeResult result = app_.invoke(command, call);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value, "started\n");
    EXPECT_GE(took, 4500ms) << "answered before the command ended";
    EXPECT_LT(took, 9s);
    EXPECT_FALSE(process_running(marker)) << "answered with the command still running";
  }
  app_.invoke("ssh_shell_close", {{"sessionId", "end-1"}});

  // A job the command leaves in the background holding its output is not waited for: the
  // answer comes a moment after the command's own end, with what it printed.
  const std::string pid_file = "/tmp/halcyra-left-job-" + unique_number();
  const auto start = Clock::now();
  const InvokeResult left = exec("sleep 60." + unique_number() + " & echo $! > " + pid_file +
                                 "; echo done");
  const auto took = Clock::now() - start;
  const pid_t job = testing::written_pid(pid_file, 1s);
  if (job > 0) ::kill(job, SIGKILL);
  std::filesystem::remove(pid_file);
  ASSERT_TRUE(left.ok) << left.error;
  EXPECT_EQ(left.value, "done\n");
  EXPECT_LT(took, 8s);
}

// A listing of a million entries whose caller leaves stops reading and builds no answer: the
// back end spends under a second of processor time after the leaving, and the worker serves
// the next listing.
TEST_F(SshRemoteCommands, AListingWhoseCallerLeavesStopsReadingAndBuilding) {
  const passwd* login = ::getpwnam(env_["SSH_TEST_USER"].c_str());
  if (::geteuid() != 0 || !login) GTEST_SKIP() << "needs root to make the folder for the login";
  // In memory where the machine has it (the sshd runs here): a million names are made and
  // removed in a few seconds there, against half a minute on a disk's file system.
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string dir = base + remote_dir().substr(4) + "-many";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const RemovedAtEnd remove{dir};
  {
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // One file under a million names: the names are what a listing reads.
    const int fd = ::openat(folder, "entry-0000000", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    char name[32];
    for (int i = 1; i < 1000000; ++i) {
      std::snprintf(name, sizeof name, "entry-%07d", i);
      ASSERT_EQ(::linkat(folder, "entry-0000000", folder, name, 0), 0) << name;
    }
    ::close(folder);
  }
  // The worker is open before the listing, so the time counted is the listing's.
  ASSERT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", "/"}}).ok);
  LeavingCall call(app_, "ssh_sftp_list", {{"hostId", host_id_}, {"path", dir}});
  std::this_thread::sleep_for(1500ms);
  const bool left_in_time = !call.answered();
  const auto at_leaving = testing::cpu_time();
  call.leave();
  const InvokeResult& result = call.result();
  const double after = std::chrono::duration<double>(testing::cpu_time() - at_leaving).count();
  if (!left_in_time) GTEST_SKIP() << "the listing was over before its caller left";
  std::printf("a 1M-entry listing whose caller left: %.2f s of CPU after the leaving\n", after);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kCallerGoneText);
  EXPECT_LT(after, 1.0);
  auto next = app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", "/"}});
  EXPECT_TRUE(next.ok) << next.error;
}

// A transfer whose caller leaves stops at its next chunk, as a failure does: nothing is
// published on the other side and the worker serves the next request.
TEST_F(SshRemoteCommands, ATransferWhoseCallerLeavesStopsAtItsNextChunk) {
  testing::TempDir local;
  const std::string dir = remote_dir() + "-transfers";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  const RemovedAtEnd remove{dir};
  // 1 GiB of nothing on either side (sparse), far more than goes through before the leaving.
  for (const std::string& big : {(local.path() / "big.bin").string(), dir + "/big.bin"}) {
    std::ofstream(big, std::ios::binary).close();
    std::filesystem::resize_file(big, std::uint64_t{1} << 30);
    ::chmod(big.c_str(), 0644);
  }
  struct Case {
    const char* command;
    json::Json args;
    std::string left_out;  // what must not be there afterwards
  };
  for (const Case& c :
       {Case{"ssh_sftp_upload",
             {{"hostId", host_id_}, {"localPath", (local.path() / "big.bin").string()},
              {"remotePath", dir + "/up.bin"}},
             dir + "/up.bin"},
        Case{"ssh_sftp_download",
             {{"hostId", host_id_}, {"remotePath", dir + "/big.bin"},
              {"localPath", (local.path() / "down.bin").string()}},
             (local.path() / "down.bin").string()}}) {
    SCOPED_TRACE(c.command);
    LeavingCall call(app_, c.command, c.args);
    // The leaving comes once this transfer has moved its first quarter MiB.
    const std::string direction =
        std::string(c.command) == "ssh_sftp_upload" ? "\"upload\"" : "\"download\"";
    const bool moving = within(20s, [&] {
      for (const app::Event& e : app_.events().events())
        if (e.name == "ssh:transfer" && e.payload.find(direction) != std::string::npos)
          return true;
      return false;
    });
    call.leave();
    const InvokeResult& result = call.result();
    ASSERT_TRUE(moving) << "no progress before the leaving";
    EXPECT_EQ(result.error, kCallerGoneText);
    EXPECT_FALSE(std::filesystem::exists(c.left_out));
    // Its final event says it failed so.
    bool final_seen = false;
    for (const app::Event& e : app_.events().events())
      if (e.name == "ssh:transfer" && e.payload.find(direction) != std::string::npos &&
          e.payload.find(kCallerGoneText) != std::string::npos)
        final_seen = true;
    EXPECT_TRUE(final_seen);
  }
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary stayed beside the upload's target";
  EXPECT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", dir}}).ok);
}

// A removal of a tree whose caller leaves stops before its next entry, as a cancelled `rm -r`
// does: what was removed stays removed, the rest stays, and nothing is removed afterwards.
TEST_F(SshRemoteCommands, ATreeRemovalWhoseCallerLeavesStopsBeforeItsNextEntry) {
  const passwd* login = ::getpwnam(env_["SSH_TEST_USER"].c_str());
  if (::geteuid() != 0 || !login) GTEST_SKIP() << "needs root to give the tree to the login";
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string dir = base + remote_dir().substr(4) + "-tree";
  const RemovedAtEnd remove{dir};
  constexpr int kFiles = 20000;
  for (const char* sub : {"", "/a", "/b"}) {
    const std::string folder = dir + sub;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), login->pw_uid, login->pw_gid), 0);
    if (*sub == '\0') continue;
    for (int i = 0; i < kFiles / 2; ++i) {
      const std::string file = folder + "/f" + std::to_string(i);
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  auto left = [&] {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec))
      ++count;
    return count;
  };
  const std::size_t all = left();
  LeavingCall call(app_, "ssh_sftp_remove", {{"hostId", host_id_}, {"path", dir}});
  // The leaving comes once the removal is under way.
  const bool started = within(30s, [&] { return left() < all - 100; });
  const bool left_in_time = !call.answered();
  call.leave();
  const InvokeResult& result = call.result();
  ASSERT_TRUE(started) << "the removal never began";
  if (!left_in_time) GTEST_SKIP() << "the removal was over before its caller left";
  EXPECT_EQ(result.error, kCallerGoneText);
  const std::size_t at_answer = left();
  EXPECT_GT(at_answer, 0u);
  // The worker serves the next request, and the tree is as the answer left it.
  EXPECT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", dir}}).ok);
  EXPECT_EQ(left(), at_answer);
}

// A connect whose caller leaves is given up at once, whichever command makes it, not at its
// 30 s limit: against a server that never sends its banner, the answer says the caller left
// and the connection is closed.
TEST_F(SshRemoteCommands, AConnectWhoseCallerLeavesIsGivenUp) {
  testing::SilentServer silent;
  json::Json host = testing::ssh_test_saved_host(env_);
  host["name"] = "silent";
  host["host"] = "127.0.0.1";
  host["port"] = silent.port();
  const std::string silent_id =
      app_.invoke("ssh_save_host", {{"host", host}}).value.get<std::string>();
  json::Json rule = {{"hostId", silent_id},         {"name", "silent"},
                     {"kind", "local"},             {"listenHost", "127.0.0.1"},
                     {"listenPort", free_port()},   {"targetHost", "127.0.0.1"},
                     {"targetPort", 9}};
  const std::string rule_id =
      app_.invoke("ssh_forward_save", {{"rule", rule}}).value.get<std::string>();
  json::Json login = host;
  login.erase("name");
  struct Case {
    const char* command;
    json::Json args;
  };
  for (const Case& c :
       {Case{"ssh_exec", {{"hostId", silent_id}, {"command", "true"}}},
        Case{"ssh_open_shell",
             {{"sessionId", "silent-1"}, {"hostId", silent_id}, {"cols", 80}, {"rows", 24},
              {"pixelWidth", 0}, {"pixelHeight", 0}}},
        Case{"ssh_test_login", {{"login", login}}},
        Case{"ssh_forward_start", {{"id", rule_id}}}}) {
    SCOPED_TRACE(c.command);
    LeavingCall call(app_, c.command, c.args);
    const bool connected = within(10s, [&] { return silent.open_connections() == 1; });
    call.leave();
    // Well inside the connect's own limit of 30 s.
    const bool in_time = within(10s, [&] { return call.answered(); });
    const InvokeResult& result = call.result();
    ASSERT_TRUE(connected) << "the connect never reached the server";
    EXPECT_TRUE(in_time) << "the connect went on after its caller left";
    EXPECT_EQ(result.error, kCallerGoneText);
    EXPECT_TRUE(within(5s, [&] { return silent.open_connections() == 0; }))
        << "the connection stays open";
  }
}

// One-off commands, terminals, listings and forwards give their sockets back: afterwards the
// process holds at most the listing worker's connection more, and no socket the server has
// closed.
TEST_F(SshRemoteCommands, EverySshActionGivesItsSocketBack) {
  // The host's first connection pins its key; the workers' stops exist from here on.
  ASSERT_TRUE(exec("true").ok);
  TinyServer target([](int fd) {
    char byte;
    (void)!::read(fd, &byte, 1);
  });
  const Descriptors before = descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(exec("echo " + std::to_string(i)).ok);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "fd-" + std::to_string(i);
    json::Json open = {{"sessionId", id}, {"hostId", host_id_}, {"cols", 80},
                       {"rows", 24},      {"pixelWidth", 0},    {"pixelHeight", 0}};
    ASSERT_TRUE(app_.invoke("ssh_open_shell", open).ok);
    ASSERT_TRUE(app_.invoke("ssh_shell_exec", {{"sessionId", id}, {"command", "true"}}).ok);
    ASSERT_TRUE(app_.invoke("ssh_shell_close", {{"sessionId", id}}).ok);
  }
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", "/"}}).ok);
  // A terminal closes on its own thread after its close is asked for.
  Descriptors after;
  within(10s, [&] {
    after = descriptors();
    return after.count <= before.count + 2 && after.close_wait == 0;
  });
  std::printf("descriptors: %zu before, %zu after (%zu in CLOSE-WAIT)\n", before.count,
              after.count, after.close_wait);
  EXPECT_LE(after.count, before.count + 2);
  EXPECT_EQ(after.close_wait, 0u);

  // Forwards started and stopped, a client through each: a stopped forward's session goes
  // with it, not when the next start sweeps it.
  const StartedForward forward = start_local_forward("fd", target.port());
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      ASSERT_TRUE(app_.invoke("ssh_forward_start", {{"id", forward.id}}).ok);
    }
    const int client = connect_to(forward.listen);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "x", 1), 1);
    ::close(client);
    ASSERT_TRUE(app_.invoke("ssh_forward_stop", {{"id", forward.id}}).ok);
  }
  // The last run's wake stays until the next start sweeps it: no socket does.
  Descriptors then;
  within(10s, [&] {
    then = descriptors();
    return then.count <= after.count + 1 && then.close_wait == 0;
  });
  std::printf("after the forwards: %zu (%zu in CLOSE-WAIT)\n", then.count, then.close_wait);
  EXPECT_LE(then.count, after.count + 1);
  EXPECT_EQ(then.close_wait, 0u);
}

}  // namespace
}  // namespace halcyra::ssh_client
