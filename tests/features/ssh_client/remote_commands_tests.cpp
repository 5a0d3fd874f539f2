// The shell, exec, login-test, SFTP and forwarding commands against the test sshd, and the
// local file operations of the local pane.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "features/ssh_client/forward.hpp"
#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp.hpp"
#include "features/ssh_client/shell.hpp"
#include "features/ssh_client/store.hpp"
#include "platform/child_process.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/send_all.hpp"
#include "util/text.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "features/ssh_client/commands.hpp"
#include "ipc/command_table.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct InvokeResult {
  bool ok = false;
  json::Json value;
  std::string error;
};

// The SSH commands bound in a table of their own, called as the front end calls them.
class TestApp {
 public:
  TestApp() { register_ssh_client_commands(table_); }
  app::App& app() { return fresh_.app(); }
  testing::EventRecorder& events() { return fresh_.events(); }
  InvokeResult invoke(const std::string& name, const json::Json& args = json::Json::object()) {
    ipc::Payload payload = ipc::Payload::from_json(args);
    ipc::Args call_args(name, payload);
    ipc::Call call{fresh_.app(), call_args, "main"};
    InvokeResult result;
    try {
      result.value = table_.find(name)->handler(call);
      result.ok = true;
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    return result;
  }

 private:
  testing::FreshApp fresh_;
  ipc::CommandTable table_;
};

const std::string kGone = "终端已断开";
const std::string kRootGuard = "不能操作系统根目录";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback listener on a free port; serve() answers each connection with respond().
class TinyServer {
 public:
  explicit TinyServer(std::function<void(int)> respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        respond_(c);
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> respond_;
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// As a new listener would bind it (connections of the old one may linger in TIME_WAIT).
bool port_free(std::uint16_t port) {
  int fd = platform::listen_on_loopback(port, 1);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A port for a forward to listen on, found free and taken by the forward a moment later. It
// is drawn below the kernel's range of ports for outgoing connections (32768 and up), so the
// floods of the tests running beside this one cannot take it as a local port meanwhile.
std::uint16_t free_port() {
  static std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(below_ephemeral(draw));
    if (port_free(port)) return port;
  }
  TinyServer probe([](int) {});
  return probe.port();
}

TEST(SshShellCommands, UnknownSessionsAndTheCommandLimit) {
  TestApp app;
  json::Json size = {{"sessionId", "none"}, {"cols", 80}, {"rows", 24}, {"pixelWidth", 0},
                     {"pixelHeight", 0}};
  EXPECT_EQ(app.invoke("ssh_shell_write", {{"sessionId", "none"}, {"data", "x"}}).error, kGone);
  EXPECT_EQ(app.invoke("ssh_shell_resize", size).error, kGone);
  size["cols"] = 4294967296;
  EXPECT_FALSE(app.invoke("ssh_shell_resize", size).ok);
  // The length counts bytes and is checked before the session is looked up.
  std::string at_limit(16000, 'a');
  std::string over = std::string(15999, 'a') + "é";
  EXPECT_EQ(app.invoke("ssh_shell_exec", {{"sessionId", "none"}, {"command", at_limit}}).error,
            kGone);
  EXPECT_EQ(app.invoke("ssh_shell_exec", {{"sessionId", "none"}, {"command", over}}).error,
            "命令过长");
  EXPECT_EQ(app.invoke("ssh_exec", {{"hostId", "none"}, {"command", over}}).error, "命令过长");
  EXPECT_TRUE(app.invoke("ssh_shell_close", {{"sessionId", "none"}}).value.is_null());
}

TEST(SshLocalFiles, GuardsAndOperations) {
  TestApp app;
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(app.invoke("ssh_local_home").value, dir.path().string());

  for (const std::string& path : std::vector<std::string>{"", "   ", "/", "//"})
    EXPECT_EQ(app.invoke("ssh_local_mkdir", {{"path", path}}).error, kRootGuard) << path;
  std::string nested = (dir.path() / "a" / "b" / "c").string();
  EXPECT_TRUE(app.invoke("ssh_local_mkdir", {{"path", nested}}).ok);
  EXPECT_TRUE(app.invoke("ssh_local_mkdir", {{"path", nested}}).ok);
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  // Removal refuses the home folder itself and paths that depend on the current folder.
  for (const std::string& path : std::vector<std::string>{
           "", " ", "/", dir.path().string(), dir.path().string() + "/", "a", "./a"})
    EXPECT_EQ(app.invoke("ssh_local_remove", {{"path", path}}).error, kRootGuard) << path;

  // A link inside the removed tree goes without its target.
  TempDir outside;
  std::ofstream(outside.path() / "keep.txt") << "keep";
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "a" / "link");
  EXPECT_TRUE(app.invoke("ssh_local_remove", {{"path", (dir.path() / "a").string()}}).ok);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_EQ(slurp(outside.path() / "keep.txt"), "keep");
  auto missing = app.invoke("ssh_local_remove", {{"path", (dir.path() / "a").string()}});
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");

  std::ofstream(dir.path() / "from.txt") << "new";
  std::ofstream(dir.path() / "to.txt") << "old";
  EXPECT_EQ(app.invoke("ssh_local_rename", {{"from", (dir.path() / "from.txt").string()},
                                            {"to", "/"}})
                .error,
            kRootGuard);
  EXPECT_TRUE(app.invoke("ssh_local_rename", {{"from", (dir.path() / "from.txt").string()},
                                              {"to", (dir.path() / "to.txt").string()}})
                  .ok);
  EXPECT_EQ(slurp(dir.path() / "to.txt"), "new");

  ::unsetenv("HOME");
  EXPECT_EQ(app.invoke("ssh_local_home").value, ".");
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
}

class SshRemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
    auto saved = app_.invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env_)}});
    ASSERT_TRUE(saved.ok) << saved.error;
    host_id_ = saved.value.get<std::string>();
  }
  std::optional<std::string> stored_fingerprint() {
    return HostBook::of(app_.app()).get_host(host_id_).fingerprint;
  }
  void pin(const std::string& fingerprint) {
    HostBook::of(app_.app()).set_fingerprint(host_id_, fingerprint);
  }
  InvokeResult exec(const std::string& command) {
    return app_.invoke("ssh_exec", {{"hostId", host_id_}, {"command", command}});
  }
  // Saves and starts a local forward from a free port to 127.0.0.1:target.
  struct StartedForward {
    std::uint16_t listen = 0;
    std::string id;
  };
  StartedForward start_local_forward(const std::string& name, std::uint16_t target);
  std::string remote_dir() {
    std::mt19937_64 random(std::random_device{}());
    return "/tmp/halcyra-sftp-" + std::to_string(random());
  }

  std::map<std::string, std::string> env_;
  TestApp app_;
  std::string host_id_;
};

SshRemoteCommands::StartedForward SshRemoteCommands::start_local_forward(const std::string& name,
                                                                     std::uint16_t target) {
  StartedForward started{free_port(), ""};
  json::Json rule = {{"hostId", host_id_},
                     {"name", name},
                     {"kind", "local"},
                     {"listenHost", "127.0.0.1"},
                     {"listenPort", started.listen},
                     {"targetHost", "127.0.0.1"},
                     {"targetPort", target}};
  started.id = app_.invoke("ssh_forward_save", {{"rule", rule}}).value.get<std::string>();
  auto run = app_.invoke("ssh_forward_start", {{"id", started.id}});
  EXPECT_TRUE(run.ok) << run.error;
  return started;
}

TEST_F(SshRemoteCommands, ExecOutputCapPinningAndChangedKeys) {
  auto out = exec("echo out; echo err >&2; exit 1");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value, "out\nerr\n");
  // A host met for the first time keeps the key that exec saw.
  auto fingerprint = stored_fingerprint();
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->rfind("SHA256:", 0), 0u);

  std::string cut = exec("head -c 300000 /dev/zero | tr '\\0' x").value.get<std::string>();
  EXPECT_EQ(cut.substr(cut.size() - std::string("\n…输出已截断").size()), "\n…输出已截断");

  pin("SHA256:someone-else");
  EXPECT_EQ(exec("true").error, "HOST_KEY_CHANGED:" + *fingerprint);
  auto login = [&](bool trust) {
    json::Json form = {{"hostId", host_id_}, {"host", env_["SSH_TEST_HOST"]},
                       {"port", std::stoi(env_["SSH_TEST_PORT"])},
                       {"username", env_["SSH_TEST_USER"]}, {"authKind", "key"},
                       {"trustChanged", trust}};
    return app_.invoke("ssh_test_login", {{"login", form}});
  };
  EXPECT_EQ(login(false).error, "HOST_KEY_CHANGED:" + *fingerprint);
  EXPECT_EQ(stored_fingerprint(), "SHA256:someone-else");
  EXPECT_EQ(login(true).value, *fingerprint);
  EXPECT_EQ(stored_fingerprint(), *fingerprint);
}

// How many disconnects with this description (reason 11) the test sshd has logged.
std::size_t disconnects_logged(const std::string& log, const std::string& description) {
  std::size_t count = 0;
  const std::string text = slurp(log);
  for (std::string_view line : util::split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);  // sshd's log ends its lines with CR LF
    if (line.starts_with("Received disconnect from ") && line.ends_with(":11: " + description))
      ++count;
  }
  return count;
}

// Waits (bounded) until the log holds more such disconnects than `before`.
bool disconnect_arrives(const std::string& log, const std::string& description,
                        std::size_t before) {
  for (int i = 0; i < 100; ++i) {
    if (disconnects_logged(log, description) > before) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(SshRemoteCommands, EachSessionEndsWithItsDisconnectDescription) {
  const std::string log = env_["SSH_TEST_SSHD_LOG"];
  if (log.empty()) GTEST_SKIP() << "the test sshd writes no log (scripts/test-services)";
  auto expect_after = [&](const std::string& description, const std::function<void()>& work) {
    std::size_t before = disconnects_logged(log, description);
    work();
    EXPECT_TRUE(disconnect_arrives(log, description, before)) << description;
  };

  expect_after("exec done", [&] { ASSERT_TRUE(exec("echo hi").ok); });
  expect_after("test done", [&] {
    json::Json form = {{"hostId", host_id_}, {"host", env_["SSH_TEST_HOST"]},
                       {"port", std::stoi(env_["SSH_TEST_PORT"])},
                       {"username", env_["SSH_TEST_USER"]}, {"authKind", "key"},
                       {"trustChanged", nullptr}};
    auto login = app_.invoke("ssh_test_login", {{"login", form}});
    ASSERT_TRUE(login.ok) << login.error;
  });
  expect_after("closed", [&] {
    json::Json open = {{"sessionId", "d-1"}, {"hostId", host_id_}, {"cols", 80},
                       {"rows", 24},         {"pixelWidth", 0},    {"pixelHeight", 0}};
    ASSERT_TRUE(app_.invoke("ssh_open_shell", open).ok);
    EXPECT_EQ(app_.invoke("ssh_shell_exec", {{"sessionId", "d-1"}, {"command", "echo x"}}).value,
              "x\n");
    ASSERT_TRUE(app_.invoke("ssh_shell_close", {{"sessionId", "d-1"}}).ok);
  });
  expect_after("sftp closed", [&] {
    ASSERT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", "/"}}).ok);
    SftpWorkers::of(app_.app()).stop_all();
  });
  expect_after("forward closed", [&] {
    json::Json rule = {{"hostId", host_id_},        {"name", "f"},
                       {"kind", "dynamic"},          {"listenHost", "127.0.0.1"},
                       {"listenPort", free_port()}};
    std::string id = app_.invoke("ssh_forward_save", {{"rule", rule}}).value.get<std::string>();
    ASSERT_TRUE(app_.invoke("ssh_forward_start", {{"id", id}}).ok);
    ASSERT_TRUE(app_.invoke("ssh_forward_stop", {{"id", id}}).ok);
  });
}

TEST_F(SshRemoteCommands, ExecStopsAtItsTimeLimit) {
  SshConnectTarget target = HostBook::of(app_.app()).get_host(host_id_);
  SshConnection connection = ssh_connect(target, false);
  try {
    run_exec(*connection.session, "sleep 30", std::chrono::milliseconds(500));
    FAIL() << "the command was not stopped";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "命令运行超过 0 秒，已中止");
  }
}

TEST_F(SshRemoteCommands, ShellOpensWritesExecsAndCloses) {
  json::Json open = {{"sessionId", "t-1"}, {"hostId", host_id_}, {"cols", 0},
                     {"rows", 0},          {"pixelWidth", 0},    {"pixelHeight", 0}};
  auto opened = app_.invoke("ssh_open_shell", open);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(stored_fingerprint(), opened.value.get<std::string>());
  EXPECT_EQ(app_.invoke("ssh_open_shell", open).value, "");  // already open

  EXPECT_TRUE(app_.invoke("ssh_shell_write", {{"sessionId", "t-1"}, {"data", "echo hi\n"}}).ok);
  auto output = app_.invoke("ssh_shell_exec", {{"sessionId", "t-1"}, {"command", "echo e >&2"}});
  EXPECT_EQ(output.value, "e\n");
  // A listing bound to the terminal runs on the terminal's connection.
  auto listing = app_.invoke("ssh_sftp_list", {{"hostId", "not-a-host"}, {"path", "/"},
                                               {"sessionId", "t-1"}});
  ASSERT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(listing.value["path"], "/");
  EXPECT_TRUE(app_.invoke("ssh_shell_write", {{"sessionId", "t-1"}, {"data", "echo hi\n"}}).ok);
  EXPECT_TRUE(app_.invoke("ssh_shell_close", {{"sessionId", "t-1"}}).ok);
  EXPECT_EQ(app_.invoke("ssh_shell_write", {{"sessionId", "t-1"}, {"data", "x"}}).error, kGone);

  pin("SHA256:someone-else");
  open["sessionId"] = "t-2";
  EXPECT_EQ(app_.invoke("ssh_open_shell", open).error, "HOST_KEY_CHANGED:" + opened.value.get<std::string>());
  open["trustChanged"] = true;
  EXPECT_EQ(app_.invoke("ssh_open_shell", open).value, opened.value);
  app_.invoke("ssh_shell_close", {{"sessionId", "t-2"}});
}

TEST_F(SshRemoteCommands, SftpListingTransfersAndTheReusedWorker) {
  std::string dir = remote_dir();
  auto call = [&](const std::string& name, json::Json args) {
    args["hostId"] = host_id_;
    return app_.invoke(name, args);
  };
  ASSERT_TRUE(call("ssh_sftp_mkdir", {{"path", dir}}).ok);
  ASSERT_TRUE(exec("cd " + dir + " && mkdir Docs && echo a > a.txt && echo b > B.txt && " +
                   "ln -s Docs zlink && ln -s missing dangling").ok);
  auto listing = call("ssh_sftp_list", {{"path", dir}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::vector<std::string> order;
  for (const auto& e : listing.value["entries"]) order.push_back(e["name"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"Docs", "zlink", "a.txt", "B.txt", "dangling"}));
  EXPECT_EQ(listing.value["entries"][2]["size"], 2);
  EXPECT_EQ(listing.value["entries"][2]["owner"], env_["SSH_TEST_USER"]);
  EXPECT_EQ(listing.value["entries"][2]["permissions"].get<std::string>().size(), 9u);

  // A 1 MiB round trip with progress every 256 KiB and one final event.
  TempDir local;
  std::string bytes(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(local.path() / "big.bin", std::ios::binary) << bytes;
  ASSERT_TRUE(call("ssh_sftp_upload", {{"localPath", (local.path() / "big.bin").string()},
                                       {"remotePath", dir + "/big.bin"}})
                  .ok);
  ASSERT_TRUE(call("ssh_sftp_download", {{"remotePath", dir + "/big.bin"},
                                         {"localPath", (local.path() / "back" / "big.bin").string()}})
                  .ok);
  EXPECT_TRUE(slurp(local.path() / "back" / "big.bin") == bytes);
  int progress = 0, finals = 0;
  for (const app::Event& e : app_.events().events()) {
    if (e.name != "ssh:transfer") continue;
    json::Json p = json::parse(e.payload);
    EXPECT_EQ(p["name"], "big.bin");
    EXPECT_EQ(p["total"], 1 << 20);
    (p["done"] == true ? finals : progress)++;
    if (p["done"] == true) {
      EXPECT_TRUE(p["error"].is_null());
    }
  }
  EXPECT_EQ(progress, 8);
  EXPECT_EQ(finals, 2);

  // Sizes at the edges of a request's chunk, and one of many chunks with a short last one,
  // come back byte for byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{32769},
                           std::size_t{3 * 32768 * 17 + 5}}) {
    std::string part = bytes.substr(0, std::min(size, bytes.size()));
    while (part.size() < size) part += bytes.substr(0, size - part.size());
    std::string name = "edge" + std::to_string(size) + ".bin";
    std::ofstream(local.path() / name, std::ios::binary) << part;
    ASSERT_TRUE(call("ssh_sftp_upload", {{"localPath", (local.path() / name).string()},
                                         {"remotePath", dir + "/" + name}})
                    .ok)
        << size;
    ASSERT_TRUE(call("ssh_sftp_download", {{"remotePath", dir + "/" + name},
                                           {"localPath", (local.path() / "back" / name).string()}})
                    .ok)
        << size;
    EXPECT_TRUE(slurp(local.path() / "back" / name) == part) << size;
  }

  // A missing remote file: the SFTP status text.
  EXPECT_EQ(call("ssh_sftp_download", {{"remotePath", dir + "/nope"},
                                       {"localPath", (local.path() / "nope").string()}})
                .error,
            "No such file: No such file");

  // The worker stays open; its key is compared with the pinned one on every reuse.
  std::string live = *stored_fingerprint();
  pin("SHA256:someone-else");
  EXPECT_EQ(call("ssh_sftp_list", {{"path", dir}}).error, "HOST_KEY_CHANGED:" + live);
  EXPECT_TRUE(call("ssh_sftp_list", {{"path", dir}, {"trustChanged", true}}).ok);
  EXPECT_EQ(stored_fingerprint(), live);

  EXPECT_TRUE(call("ssh_sftp_rename", {{"from", dir + "/a.txt"}, {"to", dir + "/c.txt"}}).ok);
  EXPECT_TRUE(call("ssh_sftp_remove", {{"path", dir}}).ok);
  EXPECT_FALSE(call("ssh_sftp_list", {{"path", dir}}).ok);
}

TEST_F(SshRemoteCommands, UploadSkipsALinkBackToAFolderOnItsPath) {
  TempDir local;
  std::filesystem::create_directories(local.path() / "tree" / "sub");
  std::ofstream(local.path() / "tree" / "sub" / "f.txt") << "f";
  std::filesystem::create_directory_symlink(local.path() / "tree", local.path() / "tree" / "sub" / "up");
  std::string dir = remote_dir();
  auto up = app_.invoke("ssh_sftp_upload", {{"hostId", host_id_},
                                            {"localPath", (local.path() / "tree").string()},
                                            {"remotePath", dir}});
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(exec("cat " + dir + "/sub/f.txt").value, "f");
  EXPECT_TRUE(exec("rm -rf " + dir).ok);
}

TEST_F(SshRemoteCommands, LocalForwardRunsAndFreesItsPort) {
  TinyServer echo([](int c) {
    char buffer[64];
    ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n > 0) ::send(c, buffer, static_cast<std::size_t>(n), 0);
  });
  const auto [listen, id] = start_local_forward("echo", echo.port());
  EXPECT_TRUE(stored_fingerprint());  // the forward start pins a new host's key
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][0]["running"], true);

  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  ::send(fd, "ping", 4, 0);
  char buffer[8] = {};
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ::close(fd);

  EXPECT_TRUE(app_.invoke("ssh_forward_stop", {{"id", id}}).ok);
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][0]["running"], false);
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = port_free(listen);
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

TEST_F(SshRemoteCommands, SocksForwardServesCurlAndRefusesPasswordOnlyClients) {
  TinyServer web([](int c) {
    char buffer[1024];
    (void)::recv(c, buffer, sizeof buffer, 0);
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    ::send(c, reply, sizeof reply - 1, 0);
  });
  std::uint16_t listen = free_port();
  json::Json rule = {{"hostId", host_id_},        {"name", "socks"},
                     {"kind", "dynamic"},          {"listenHost", "127.0.0.1"},
                     {"listenPort", listen}};
  auto saved = app_.invoke("ssh_forward_save", {{"rule", rule}});
  ASSERT_TRUE(saved.ok) << saved.error;
  std::string id = saved.value.get<std::string>();
  ASSERT_TRUE(app_.invoke("ssh_forward_start", {{"id", id}}).ok);

  auto curl = platform::run_capture(
      {"curl", "-s", "--max-time", "10", "--socks5-hostname",
       "127.0.0.1:" + std::to_string(listen), "http://localhost:" + std::to_string(web.port()) + "/"});
  EXPECT_EQ(curl.stdout_text, "hello");

  // A client offering only username/password is told that no method fits, then closed.
  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  const char greeting[] = {5, 1, 2};
  ::send(fd, greeting, 3, 0);
  unsigned char answer[4] = {};
  EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 2);
  EXPECT_EQ(answer[0], 5);
  EXPECT_EQ(answer[1], 0xFF);
  ::close(fd);

  // Deleting the host stops its forwards.
  EXPECT_TRUE(app_.invoke("ssh_delete_host", {{"id", host_id_}}).ok);
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"].size(), 0u);
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = port_free(listen);
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

// The bytes a SOCKS5 client sends to reach 127.0.0.1:port.
std::string socks_connect(std::uint16_t port) {
  std::string bytes = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  bytes += static_cast<char>(port >> 8);
  bytes += static_cast<char>(port & 0xFF);
  return bytes;
}
// The same, then "ping".
std::string socks_request(std::uint16_t port) { return socks_connect(port) + "ping"; }

// A loopback echo server on one thread over all its connections: a forward's silent
// clients reach it as silent connections and hold up nobody. With a greeting it speaks first,
// as an SSH, SMTP or MySQL server does.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = {}) {
    listener_ = platform::listen_on_loopback(0, SOMAXCONN);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    thread_ = std::thread([this, greeting] {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      while (::poll(fds.data(), fds.size(), -1) >= 0 && !(fds[0].revents & POLLIN)) {
        if (fds[1].revents & POLLIN)
          if (int c = ::accept(listener_, nullptr, nullptr); c >= 0) {
            if (!greeting.empty()) (void)::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            fds.push_back({c, POLLIN, 0});
          }
        for (std::size_t i = 2; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          char buffer[4096];
          ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            (void)::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          } else {
            ::close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
        std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
      }
      for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
    });
  }
  ~EchoServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(SshRemoteCommands, ForwardsHoldSilentClientsWithoutThreadsAndSurviveADescriptorShortage) {
  EchoServer echo;
  // A local forward cannot tell a silent client from one waiting for the far side to speak,
  // so each gets its channel; a client that has spoken goes ahead of them. A SOCKS5 client is
  // silent before it names a target and gets no channel.
  struct Row {
    const char* kind;
    std::string request;
    std::chrono::milliseconds answered_within;
  } rows[] = {{"local", "ping", 1s}, {"dynamic", socks_request(echo.port()), 1s}};
  auto start = [&](TestApp& app, const std::string& host_id, const char* kind) {
    std::uint16_t listen = free_port();
    json::Json rule = {{"hostId", host_id}, {"name", kind}, {"kind", kind},
                       {"listenHost", "127.0.0.1"}, {"listenPort", listen}};
    if (std::string(kind) == "local") {
      rule["targetHost"] = "127.0.0.1";
      rule["targetPort"] = echo.port();
    }
    std::string id = app.invoke("ssh_forward_save", {{"rule", rule}}).value.get<std::string>();
    auto started = app.invoke("ssh_forward_start", {{"id", id}});
    return started.ok ? int(listen) : -1;
  };
  // Under 64 descriptors, in a child each: 300 waiting clients cost no CPU, the forward keeps
  // running and serves once they are gone.
  const auto env = env_;
  std::vector<std::unique_ptr<testing::ChildServer>> children;
  std::vector<std::unique_ptr<testing::Flood>> floods;
  std::vector<double> before;
  for (const Row& row : rows) {
    children.push_back(std::make_unique<testing::ChildServer>(64, [&](std::string&) {
      static TestApp* app = new TestApp();  // lives until the child is killed
      auto id = app->invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env)}})
                    .value.get<std::string>();
      return start(*app, id, row.kind);
    }));
    ASSERT_GT(children.back()->port(), 0) << row.kind;
  }
  for (auto& child : children) {
    floods.push_back(std::make_unique<testing::Flood>(child->port(), 300));
    before.push_back(testing::cpu_seconds(child->pid()));
  }
  std::this_thread::sleep_for(5s);
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(rows[i].kind);
    EXPECT_LT(testing::cpu_seconds(children[i]->pid()) - before[i], 0.25);  // 5% of a core
    floods[i]->close_all();
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(rows[i].kind);
    std::string got;
    for (int n = 0; n < 50 && got.find("ping") == std::string::npos; ++n)
      got = testing::exchange(children[i]->port(), rows[i].request, "ping", 1s);
    EXPECT_NE(got.find("ping"), std::string::npos);
  }
  // In this process: 1,000 silent clients hold no threads and hold up no one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const int port = start(app_, host_id_, row.kind);
    ASSERT_GT(port, 0);
    const long memory_before = testing::resident_kb();
    testing::Flood flood(port, 1000);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_NE(testing::exchange(port, row.request, "ping", row.answered_within).find("ping"),
              std::string::npos);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, row.answered_within);
    std::printf("%s forward: answered after %lld ms behind 1000 silent clients\n", row.kind,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(testing::thread_count(), 100);
    EXPECT_LT(testing::resident_kb() - memory_before, 50 * 1024);
  }
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][0]["running"], true);
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][1]["running"], true);
}

TEST(Socks5Exchange, StepsOverWhatTheClientSentSoFar) {
  using S = Socks5Step::Status;
  const std::string greeting("\x05\x01\x00", 3);
  const std::string v6_request = std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') +
                                 std::string("\x01\x00\x50", 3);
  struct Case {
    const char* what;
    std::string in;
    bool chosen;
    S status;
    std::string reply, host;
    std::uint16_t port;
    std::size_t consumed;
  } cases[] = {
      {"half a greeting", "\x05", false, S::need_more, "", "", 0, 0},
      {"a greeting", greeting, false, S::need_more, std::string("\x05\x00", 2), "", 0, 0},
      {"the greeting answered", greeting, true, S::need_more, "", "", 0, 0},
      {"SOCKS4", "\x04\x01", false, S::fail, "", "", 0, 0},
      {"password only", "\x05\x01\x02", false, S::fail, "\x05\xFF", "", 0, 0},
      {"greeting and BIND at once", greeting + std::string("\x05\x02\x00\x01", 4), false, S::fail,
       std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12), "", 0, 0},
      {"a name, then data", greeting + std::string("\x05\x01\x00\x03\x04host\x01\xBB", 11) + "GET",
       true, S::done, "", "host", 443, 14},
      {"a name cut short", greeting + std::string("\x05\x01\x00\x03\x04ho", 7), true, S::need_more,
       "", "", 0, 0},
      {"a name not UTF-8", greeting + std::string("\x05\x01\x00\x03\x01\xFF\x00\x50", 8), true,
       S::fail, "", "", 0, 0},
      {"IPv6 in its short form", greeting + v6_request, true, S::done, "", "::1", 80, 25},
      {"an unknown address type", greeting + std::string("\x05\x01\x00\x09", 4), true, S::fail, "",
       "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Socks5Step step = socks5_step(c.in, c.chosen);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.reply, c.reply);
    if (c.status != S::done) continue;
    EXPECT_EQ(step.target.host, c.host);
    EXPECT_EQ(step.target.port, c.port);
    EXPECT_EQ(step.consumed, c.consumed);
  }
}

// The far side speaks first and the client says nothing until it has: every client of a local
// forward gets its channel, the silent ones too, so each is greeted, also behind 200 others
// that never speak.
TEST_F(SshRemoteCommands, ALocalForwardCarriesAProtocolWhoseServerSpeaksFirst) {
  EchoServer greeter("220 ready\r\n");
  const std::uint16_t listen = start_local_forward("greet", greeter.port()).listen;
  auto greeted_then_echoed = [](int fd) {
    std::string got(11, '\0');
    if (::recv(fd, got.data(), got.size(), MSG_WAITALL) != 11 || got != "220 ready\r\n")
      return "greeting: " + got;
    ::send(fd, "HELO", 4, MSG_NOSIGNAL);
    got.assign(4, '\0');
    if (::recv(fd, got.data(), got.size(), MSG_WAITALL) != 4) return std::string("no echo");
    return got;
  };
  int alone = connect_to(listen);  // 5 s receive limit
  ASSERT_GE(alone, 0);
  EXPECT_EQ(greeted_then_echoed(alone), "HELO");
  ::close(alone);

  // Each of the 201 clients behind needs a channel opened through the SSH server, which
  // connects to the greeter: on a loaded machine that takes seconds, so these two wait longer.
  testing::Flood silent(listen, 200);
  ASSERT_EQ(silent.fds.size(), 200u);
  timeval limit{30, 0};
  int last = connect_to(listen);
  ASSERT_GE(last, 0);
  ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(greeted_then_echoed(last), "HELO");
  ::close(last);
  ::setsockopt(silent.fds.front(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(greeted_then_echoed(silent.fds.front()), "HELO");
}

// Clients through which nothing has gone either way are held up to a cap (512): past it the
// one held longest is closed, the newest and those that speak are served.
TEST_F(SshRemoteCommands, ALocalForwardClosesTheLongestSilentClientsPastItsCap) {
  EchoServer echo;
  const std::uint16_t listen = start_local_forward("cap", echo.port()).listen;
  testing::Flood silent(listen, 600);
  ASSERT_EQ(silent.fds.size(), 600u);
  pollfd oldest{silent.fds.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&oldest, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(silent.fds.front(), &byte, 1, 0), 0);  // closed by the forward
  const int newest = connect_to(listen);
  ASSERT_GE(newest, 0);
  for (int fd : {silent.fds.back(), newest}) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, "ping", 4, MSG_NOSIGNAL);
    char buffer[4] = {};
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
  }
  ::close(newest);
}

long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

TEST_F(SshRemoteCommands, AnIdleRelayWaitsWithoutWakingUp) {
  EchoServer echo;
  const std::uint16_t listen = start_local_forward("idle", echo.port()).listen;
  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  ::send(fd, "ping", 4, 0);
  char buffer[8] = {};
  ASSERT_EQ(::recv(fd, buffer, 4, MSG_WAITALL), 4);
  // The relay stays open and quiet: its thread sleeps on its sockets (a wake-up every 2 ms
  // would be some 500 switches in this second).
  const long before = context_switches();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(context_switches() - before, 100);
  ::send(fd, "pong", 4, 0);
  ASSERT_EQ(::recv(fd, buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  ::close(fd);
}

// The far side says its last word and stops sending while the client still uploads: the
// upload arrives whole, and the relay, whose channel has had its end, still sleeps.
TEST_F(SshRemoteCommands, AHalfClosedRelayCarriesTheUploadAndStaysQuiet) {
  std::atomic<std::size_t> received{0};
  TinyServer target([&](int c) {
    ::send(c, "bye", 3, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) received += std::size_t(n);
  });
  const std::uint16_t listen = start_local_forward("half", target.port()).listen;
  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  ASSERT_EQ(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 3);  // "bye", then the end
  const std::string upload(1 << 20, 'u');
  ASSERT_EQ(::send(fd, upload.data(), upload.size(), MSG_NOSIGNAL), ssize_t(upload.size()));
  for (int i = 0; i < 300 && received < upload.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received.load(), upload.size());
  std::this_thread::sleep_for(100ms);
  const long before = context_switches();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(context_switches() - before, 60);
  ::close(fd);
}

// The byte at offset i of every stream of a StreamServer.
char stream_byte(std::size_t i) { return static_cast<char>(i % 251); }

// A loopback server on a thread per connection: each client names a byte count ("N\n") and
// gets that many bytes of the stream pattern, then the end. A client that does not read holds
// up only the thread sending to it.
class StreamServer {
 public:
  StreamServer() {
    listener_ = platform::listen_on_loopback(0, SOMAXCONN);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (int c; (c = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(c);
        senders_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~StreamServer() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : senders_) t.join();
    for (int c : connections_) ::close(c);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    std::string line;
    char byte = 0;
    while (line.size() < 32 && ::recv(c, &byte, 1, 0) == 1 && byte != '\n') line += byte;
    const std::size_t total = std::strtoull(line.c_str(), nullptr, 10);
    std::string chunk(65536, '\0');
    for (std::size_t at = 0; at < total;) {
      const std::size_t n = std::min(chunk.size(), total - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = stream_byte(at + i);
      if (!platform::send_all(c, std::string_view(chunk.data(), n))) return;
      at += n;
    }
    ::shutdown(c, SHUT_WR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> senders_;
  std::thread accepting_;
};

// What a client of a StreamServer read: the bytes in order, whether the end came after them.
struct StreamRead {
  std::size_t bytes = 0;
  bool in_order = true;
  bool ended = false;
};
StreamRead read_stream(int fd, std::chrono::seconds limit) {
  StreamRead got;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 16);
  while (!got.ended && got.in_order) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      got.ended = n == 0;
      break;
    }
    for (ssize_t i = 0; i < n && got.in_order; ++i)
      got.in_order = buffer[static_cast<std::size_t>(i)] == stream_byte(got.bytes + std::size_t(i));
    got.bytes += static_cast<std::size_t>(n);
  }
  return got;
}

// Clients stop reading (a whole stream and the channel's end may arrive meanwhile); another
// client of the same forward moves 100 MiB beside them at full speed, and the stopped ones,
// once they read again, get every byte in order and then the end. The same for a SOCKS5
// forward, whose relays are the same.
TEST_F(SshRemoteCommands, AClientThatStopsReadingHoldsUpOnlyItsOwnRelay) {
  StreamServer source;
  constexpr std::size_t kMoved = std::size_t{100} << 20;
  for (const char* kind : {"local", "dynamic"}) {
    SCOPED_TRACE(kind);
    const bool socks = std::string(kind) == "dynamic";
    std::uint16_t listen = 0;
    if (socks) {
      listen = free_port();
      json::Json rule = {{"hostId", host_id_},        {"name", "socks-stall"},
                         {"kind", "dynamic"},          {"listenHost", "127.0.0.1"},
                         {"listenPort", listen}};
      auto saved = app_.invoke("ssh_forward_save", {{"rule", rule}});
      ASSERT_TRUE(saved.ok) << saved.error;
      auto started = app_.invoke("ssh_forward_start", {{"id", saved.value.get<std::string>()}});
      ASSERT_TRUE(started.ok) << started.error;
    } else {
      listen = start_local_forward("stall", source.port()).listen;
    }
    // A client asks for `bytes` and, for SOCKS5, reads the two answers of its exchange first.
    auto open_stream = [&](std::size_t bytes, int receive_buffer) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(listen);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const std::string ask = std::to_string(bytes) + "\n";
      EXPECT_TRUE(platform::send_all(fd, socks ? socks_connect(source.port()) + ask : ask));
      if (socks) {
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char answers[12] = {};
        EXPECT_EQ(::recv(fd, answers, sizeof answers, MSG_WAITALL), 12);
        EXPECT_EQ(std::string(answers, 4), std::string("\x05\x00\x05\x00", 4));
      }
      return fd;
    };
    // The stopped clients have said all they will. Their streams are of several sizes, so
    // that whatever the kernel's buffers take, for some the whole stream and the channel's end
    // arrive while part of it still waits in the relay and in the channel's buffer.
    const std::size_t stopped_sizes[] = {1 << 20, 2 << 20, 7 << 19, 5 << 20, 32 << 20};
    std::vector<int> stopped;
    for (std::size_t bytes : stopped_sizes) {
      stopped.push_back(open_stream(bytes, 4096));
      ::shutdown(stopped.back(), SHUT_WR);
    }
    std::this_thread::sleep_for(500ms);  // their relays fill up

    const long memory_before = testing::resident_kb();
    const auto asked = std::chrono::steady_clock::now();
    const int mover = open_stream(kMoved, 0);
    const StreamRead moved = read_stream(mover, 60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(moved.bytes, kMoved);
    EXPECT_TRUE(moved.in_order);
    EXPECT_TRUE(moved.ended);
    std::printf("%s forward: 100 MiB beside clients that do not read in %lld ms\n", kind,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // What the stopped relays hold is bounded by their buffers and windows.
    EXPECT_LT(testing::resident_kb() - memory_before, 64 * 1024);
    ::close(mover);

    for (std::size_t i = 0; i < stopped.size(); ++i) {
      SCOPED_TRACE(stopped_sizes[i]);
      const StreamRead late = read_stream(stopped[i], 60s);
      EXPECT_EQ(late.bytes, stopped_sizes[i]);
      EXPECT_TRUE(late.in_order);
      EXPECT_TRUE(late.ended);
      ::close(stopped[i]);
    }
  }
}

}  // namespace
}  // namespace halcyra::ssh_client
