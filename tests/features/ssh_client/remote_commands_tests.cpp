// The shell, exec, login-test and SFTP commands against the test sshd, and the local file
// operations of the local pane.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp.hpp"
#include "features/ssh_client/shell.hpp"
#include "features/ssh_client/store.hpp"
#include "util/text.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kGone = "终端已断开";
const std::string kRootGuard = "不能操作系统根目录";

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

// A host that is not in the book is answered at once, with a terminal's session named or not:
// no terminal of it can be on its way (the wait for one being opened is 30 s).
TEST(SshSftpCommands, AnUnknownHostIsAnsweredAtOnceWhateverTheSession) {
  TestApp app;
  for (json::Json args :
       {json::Json{{"hostId", "not-a-host"}, {"path", "/"}},
        json::Json{{"hostId", "not-a-host"}, {"path", "/"}, {"sessionId", "t-9"}}}) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app.invoke("ssh_sftp_list", args).error, "主机不存在") << args.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << args.dump();
  }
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
  EXPECT_EQ(testing::read_file(outside.path() / "keep.txt"), "keep");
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
  EXPECT_EQ(testing::read_file(dir.path() / "to.txt"), "new");

  // A path is known by its type, whatever its key: a NUL in "to" (the system would read
  // "precious.txt") is refused before anything is renamed.
  std::ofstream(dir.path() / "draft.txt") << "draft";
  std::ofstream(dir.path() / "precious.txt") << "precious";
  for (const char* key : {"from", "to"}) {
    json::Json args = {
        {"from", (dir.path() / "draft.txt").string()},
        {"to", (dir.path() / "precious.txt").string() + std::string(1, '\0') + "-copy"}};
    if (std::string(key) == "from") std::swap(args["from"], args["to"]);
    EXPECT_EQ(app.invoke("ssh_local_rename", args).error,
              std::string("invalid args `") + key +
                  "` for command `ssh_local_rename`: a path cannot contain a NUL character "
                  "(\\u0000)");
    EXPECT_EQ(testing::read_file(dir.path() / "draft.txt"), "draft");
    EXPECT_EQ(testing::read_file(dir.path() / "precious.txt"), "precious");
  }

  ::unsetenv("HOME");
  EXPECT_EQ(app.invoke("ssh_local_home").value, ".");
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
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
  const std::string text = testing::read_file(log);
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
    SftpWorkers::of(app_.app()).close_all();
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

// Also a command that closed its output and runs on.
TEST_F(SshRemoteCommands, ExecStopsAtItsTimeLimit) {
  SshConnectTarget target = HostBook::of(app_.app()).get_host(host_id_);
  SshConnection connection = ssh_connect(target, false, std::make_shared<SessionStops>());
  for (const char* command :
       {"sleep 30", "echo started; exec >/dev/null 2>&1 </dev/null; sleep 30"}) {
    SCOPED_TRACE(command);
    try {
      run_exec(*connection.session, command, std::chrono::milliseconds(500));
      ADD_FAILURE() << "the command was not stopped";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "命令运行超过 0 秒，已中止");
    }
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
  EXPECT_TRUE(testing::read_file(local.path() / "back" / "big.bin") == bytes);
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
    EXPECT_TRUE(testing::read_file(local.path() / "back" / name) == part) << size;
  }

  // A missing remote file: the SFTP status name once, with the path (the server's message
  // only repeats the name).
  EXPECT_EQ(call("ssh_sftp_download", {{"remotePath", dir + "/nope"},
                                       {"localPath", (local.path() / "nope").string()}})
                .error,
            "No such file: " + dir + "/nope");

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

}  // namespace
}  // namespace halcyra::ssh_client
