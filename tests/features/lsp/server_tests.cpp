#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <future>
#include <mutex>
#include <cstdio>
#include <utility>

#include "app/app.hpp"
#include "features/lsp/protocol.hpp"
#include "features/lsp/servers.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/core_support.hpp"
#include "util/unique_fd.hpp"
#include "json/json.hpp"
#include "tests/features/lsp/lsp_fixture.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::lsp {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::LspApp;

class ScriptedServers : public ::testing::Test {
 protected:
  void SetUp() override { script_ = testing::write_scripted_server(dir_.path()); }

  // Installs a plug-in running the scripted server in that mode; answers its message log.
  fs::path install(const std::string& id, const std::string& mode) {
    fs::path log = dir_.path() / (id + ".log");
    t_.install(id, "python3", {script_.string(), mode, log.string()});
    return log;
  }

  // Waits for an "lsp:server-notification" whose method is that text.
  std::optional<Json> wait_for_event(const std::string& method) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& event : t_.events().events()) {
        if (event.name != "lsp:server-notification") continue;
        Json payload = json::parse(event.payload);
        if (payload["method"] == method) return payload;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  LspApp t_;
  fs::path script_;
};

bool has_method(const Json& m, const char* method) {
  return m.contains("method") && m["method"] == method;
}
bool has_id(const Json& m, const Json& id) {
  return m.contains("id") && m["id"] == id && !m.contains("method");
}

TEST_F(ScriptedServers, FailedStartsAnswerTheirTextsAndRegisterNothing) {
  struct Case {
    const char* mode;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"exit", "启动插件失败: LSP 初始化失败: LSP 进程在初始化前退出"},
           {"error", "启动插件失败: LSP 初始化失败: boom"},
           {"silent", "启动插件失败: LSP 初始化超时：building the index"},
       }) {
    install(c.mode, c.mode);
    auto r = t_.invoke("plugin_start", {{"pluginId", c.mode}});
    EXPECT_FALSE(r.ok) << c.mode;
    EXPECT_EQ(r.error, c.error) << c.mode;
    EXPECT_EQ(t_.invoke("plugin_is_running", {{"pluginId", c.mode}}).dump(), "false");
  }
  EXPECT_EQ(t_.invoke("plugin_get_status").value["running"], Json::array());

  t_.install("missing", "/nonexistent/server", {"--stdio"});
  auto r = t_.invoke("plugin_start", {{"pluginId", "missing"}});
  EXPECT_EQ(r.error,
            "启动插件失败: No such file or directory (os error 2); command=/nonexistent/server; "
            "args=[\"--stdio\"]");
}

TEST_F(ScriptedServers, HandshakeAnswersServerRequestsAndSyncsDocuments) {
  fs::path root = dir_.path() / "my ws";
  fs::create_directories(root);
  fs::path log = install("demo", "normal");
  auto started = t_.invoke("plugin_start", {{"pluginId", "demo"}, {"workspaceRoot", "  " + root.string() + " "}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.dump(), R"({"success":true,"message":"插件 demo 已启动"})");

  std::string uri = path_to_uri(root.string());
  EXPECT_NE(uri.find("my%20ws"), std::string::npos);
  auto init = testing::wait_for_received(log, [](const Json& m) { return has_method(m, "initialize"); });
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["params"]["rootUri"], uri);
  EXPECT_EQ(json::dump((*init)["params"]["workspaceFolders"]),
            R"([{"uri":")" + uri + R"(","name":"my ws"}])");

  // The answers to the server's own requests, split and combined frames alike.
  auto config = testing::wait_for_received(log, [](const Json& m) { return has_id(m, "c1"); });
  ASSERT_TRUE(config);
  EXPECT_EQ(json::dump((*config)["result"]),
            R"([{"validate":true,"lint":{"unknownProperties":"warning"}},{},{}])");
  auto folders = testing::wait_for_received(log, [](const Json& m) { return has_id(m, 7); });
  ASSERT_TRUE(folders);
  EXPECT_EQ(json::dump(*folders), R"({"jsonrpc":"2.0","id":7,"result":[{"uri":")" + uri +
                                      R"(","name":"my ws"}]})");
  auto unknown = testing::wait_for_received(log, [](const Json& m) { return has_id(m, "s1"); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::dump((*unknown)["error"]),
            R"({"code":-32601,"message":"Request not supported by Ferrowind LSP bridge"})");
  // initialized comes before the configuration notification.
  std::vector<std::string> order;
  testing::wait_for_received(log, [](const Json& m) {
    return has_method(m, "workspace/didChangeConfiguration");
  });
  for (const auto& m : testing::received_messages(log))
    if (m.contains("method")) order.push_back(m["method"]);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[1], "initialized");
  EXPECT_EQ(order[2], "workspace/didChangeConfiguration");

  // The server's requests reach the front end too.
  auto event = wait_for_event("workspace/configuration");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["requestId"], "c1");
  EXPECT_EQ((*event)["pluginId"], "demo");

  // The same root is reused; the document calls reach the server in order.
  auto again = t_.invoke("plugin_start", {{"pluginId", "demo"}, {"workspaceRoot", root.string()}});
  EXPECT_EQ(again.dump(), R"({"success":true,"message":"插件 demo 已在运行"})");
  EXPECT_EQ(t_.invoke("plugin_is_running", {{"pluginId", "demo"}}).dump(), "true");

  auto opened = t_.invoke("lsp_did_open", {{"pluginId", "demo"}, {"uri", "file:///a.txt"},
                                           {"languageId", "plaintext"}, {"version", -3},
                                           {"text", "héllo"}});
  EXPECT_EQ(opened.dump(), R"({"success":true})");
  auto diagnostics = wait_for_event("textDocument/publishDiagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ((*diagnostics)["params"]["uri"], "file:///a.txt");
  EXPECT_TRUE((*diagnostics)["requestId"].is_null());
  EXPECT_EQ(t_.invoke("lsp_did_change", {{"pluginId", "demo"}, {"uri", "file:///a.txt"},
                                         {"version", 4}, {"text", ""}})
                .dump(),
            R"({"success":true})");
  EXPECT_TRUE(t_.invoke("lsp_did_close", {{"pluginId", "demo"}, {"uri", "file:///a.txt"}}).ok);
  auto closed = testing::wait_for_received(
      log, [](const Json& m) { return has_method(m, "textDocument/didClose"); });
  ASSERT_TRUE(closed);
  std::vector<std::string> documents;
  for (const auto& m : testing::received_messages(log))
    if (m.contains("method") && m["method"].get<std::string>().starts_with("textDocument/"))
      documents.push_back(json::dump(m));
  EXPECT_EQ(documents, (std::vector<std::string>{
                           R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///a.txt","languageId":"plaintext","version":-3,"text":"héllo"}}})",
                           R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"file:///a.txt","version":4},"contentChanges":[{"text":""}]}})",
                           R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":"file:///a.txt"}}})"}));

  // Another root restarts the server; stopping twice answers stopped, then not running.
  EXPECT_EQ(t_.invoke("plugin_start", {{"pluginId", "demo"}, {"workspaceRoot", nullptr}}).dump(),
            R"({"success":true,"message":"插件 demo 已启动"})");
  EXPECT_EQ(t_.invoke("plugin_get_status").value["running"], Json::array({"demo"}));
  EXPECT_EQ(t_.invoke("plugin_stop", {{"pluginId", "demo"}}).dump(),
            R"({"success":true,"message":"插件 demo 已停止"})");
  EXPECT_EQ(t_.invoke("plugin_stop", {{"pluginId", "demo"}}).value["error"], "NOT_RUNNING");
  EXPECT_EQ(t_.invoke("lsp_did_close", {{"pluginId", "demo"}, {"uri", "u"}}).value["error"],
            "LSP 插件 demo 未在运行");
}

TEST_F(ScriptedServers, AnExitedServerIsNoticedAndUninstallStopsARunningOne) {
  install("demo", "normal");
  testing::LogCapture logs(dir_.path() / "run.log");
  ASSERT_TRUE(t_.invoke("plugin_start", {{"pluginId", "demo"}}).ok);
  std::vector<std::string> running = running_ids(t_.app());
  ASSERT_EQ(running, std::vector<std::string>{"demo"});
  {
    auto guard = LspServerRegistry::of(t_.app()).servers.lock();
    (*guard)["demo"]->process->kill_group(SIGTERM);
  }
  // The write to a dead server fails with the writer's text once the pipe is gone.
  std::string failure;
  for (int i = 0; i < 100 && failure.empty(); ++i) {
    auto r = t_.invoke("lsp_did_close", {{"pluginId", "demo"}, {"uri", "u"}});
    if (!r.ok) failure = r.error;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(failure.starts_with("写入 LSP 消息失败: Broken pipe")) << failure;
  // A failed write leaves the writer's lock sound: the next call fails the same way.
  EXPECT_EQ(t_.invoke("lsp_did_close", {{"pluginId", "demo"}, {"uri", "u"}}).error, failure);
  EXPECT_EQ(t_.invoke("plugin_is_running", {{"pluginId", "demo"}}).dump(), "false");
  EXPECT_NE(logs.text().find("[LSP] plugin process exited: plugin=demo status=exit code: 143"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(t_.invoke("plugin_get_status").value["running"], Json::array());

  ASSERT_TRUE(t_.invoke("plugin_start", {{"pluginId", "demo"}}).ok);
  pid_t pid;
  {
    auto guard = LspServerRegistry::of(t_.app()).servers.lock();
    pid = (*guard)["demo"]->process->pid();
  }
  EXPECT_EQ(t_.invoke("plugin_uninstall", {{"pluginId", "demo"}}).dump(),
            R"({"success":true,"message":"插件 demo 已卸载"})");
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, gone
  EXPECT_EQ(t_.invoke("plugin_get_status").dump(), R"({"running":[],"installed":[],"errors":{}})");
  EXPECT_NE(logs.text().find("[LSP] responded server request: plugin=demo method=x/unknown"),
            std::string::npos);
}

// A message announcing 1 GiB is refused on its header: nothing of it is held, the server goes
// and the user is told, by an event and by the plug-in's status.
TEST_F(ScriptedServers, AHugeMessageIsRefusedOnItsHeaderAndEndsTheServer) {
  install("demo", "normal");
  ASSERT_TRUE(t_.invoke("plugin_start", {{"pluginId", "demo"}}).ok);
  pid_t pid;
  {
    auto guard = LspServerRegistry::of(t_.app()).servers.lock();
    pid = (*guard)["demo"]->process->pid();
  }
  testing::reset_peak_resident();
  const std::uint64_t before = testing::resident_kib();
  ASSERT_TRUE(t_.invoke("lsp_did_open", {{"pluginId", "demo"}, {"uri", "file:///big"},
                                         {"languageId", "huge"}, {"version", 1}, {"text", ""}})
                  .ok);
  auto shown = wait_for_event("window/showMessage");
  ASSERT_TRUE(shown);
  const std::string text = lsp_refused_message_text(1ull << 30);
  EXPECT_EQ(text, "LSP 服务器的消息 (1073741824 字节) 超过 32 MB 上限，已断开连接");
  EXPECT_EQ(json::dump(*shown), R"({"pluginId":"demo","method":"window/showMessage","params":)"
                                R"({"type":1,"message":")" + text + R"("},"requestId":null})");
  Json status = t_.invoke("plugin_get_status").value;
  EXPECT_EQ(status["running"], Json::array());
  EXPECT_EQ(status["errors"], Json::object({{"demo", text}}));
  // Ended and reaped: the kill and the reap follow the event, on the reaper (bounded wait).
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_LT(testing::peak_resident_kib(), before + 300 * 1024) << "the message was held";
  // A new start clears the error.
  ASSERT_TRUE(t_.invoke("plugin_start", {{"pluginId", "demo"}}).ok);
  EXPECT_EQ(t_.invoke("plugin_get_status").value["errors"], Json::object());
}

// A server that sends notifications as fast as it can for 10 s, read as a started server's
// stdout is: the log stays small and says what it left out, the front end gets at most its
// share of events a second and a line says how many were not forwarded, memory stays flat.
TEST(LspFlood, TenSecondsOfNotificationsCostABoundedLogEventsAndMemory) {
  halcyra::testing::TempDir dir;
  fs::path script = testing::write_scripted_server(dir.path());
  fs::path log_file = dir.path() / "flood.log";
  testing::LogCapture logs(log_file);
  fs::create_directories(dir.path() / "data");
  app::App app(dir.path() / "data");
  std::atomic<long> seen{0};
  app.events().listen("lsp:server-notification", [&](const Json&) { ++seen; });
  platform::ChildOptions options;
  options.argv = {"python3", script.string(), "flood", (dir.path() / "received").string()};
  options.pipe_stdin = true;
  platform::ChildProcess child = platform::ChildProcess::spawn(options);
  auto watch = platform::ChildEndWatch::of(child.pid());
  auto writer =
      std::make_shared<SharedStdin>(util::UniqueFd(::dup(child.stdin_fd())), watch);
  auto [out, err] = child.release_output_fds();
  ::close(err);
  ServerReader reader{app, "flood", writer, std::nullopt, true, std::nullopt, nullptr,
                      MessageLog()};
  testing::reset_peak_resident();
  const std::uint64_t before = testing::resident_kib();
  const auto cpu_before = halcyra::testing::cpu_time();
  const auto begun = std::chrono::steady_clock::now();
  lsp_read_server_messages(reader, out, watch);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const double cpu = std::chrono::duration<double>(halcyra::testing::cpu_time() - cpu_before).count();
  EXPECT_EQ(child.wait(), 0);
  const std::string text = logs.text();
  // How many the lines say were not forwarded: far more than were.
  std::uint64_t dropped = 0;
  for (std::size_t at = text.find("notifications not forwarded"); at != std::string::npos;
       at = text.find("notifications not forwarded", at + 1)) {
    const std::size_t start = text.rfind(' ', text.rfind(' ', at) - 1) + 1;
    dropped += std::stoull(text.substr(start, at - start));
  }
  std::printf("flood: %.1f s, %ld events, %llu not forwarded, %.2f s of CPU\n", seconds,
              seen.load(), static_cast<unsigned long long>(dropped), cpu);
  EXPECT_GT(seen.load(), 0);
  EXPECT_LE(seen.load(), static_cast<long>((seconds + 2) * MessageLog::kEventsPerSecond));
  EXPECT_GT(dropped, static_cast<std::uint64_t>(seen.load())) << "not a flood";
  EXPECT_LT(cpu, seconds / 4) << "the flood cost " << cpu << " s of CPU in " << seconds << " s";
  EXPECT_LT(fs::file_size(log_file), 5u << 20);
  EXPECT_NE(text.find("more log lines left out"), std::string::npos);
  EXPECT_LT(testing::peak_resident_kib(), before + 64 * 1024);
  app.shutdown();
}

// A notification of 31 MiB of [0,0,…] costs a small multiple of its size, not a tree of it:
// it is forwarded as the text it came as, and the messages after it are read.
TEST(LspLargeMessage, ThirtyOneMebibytesOfZerosCostASmallMultipleOfTheirSize) {
  halcyra::testing::TempDir dir;
  fs::path script = testing::write_scripted_server(dir.path());
  fs::create_directories(dir.path() / "data");
  app::App app(dir.path() / "data");
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::string>> seen;  // size and start of each payload
  const int sink = app.events().subscribe([&](const app::Event& event) {
    if (event.name != "lsp:server-notification") return;
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(event.payload.size(), event.payload.substr(0, 96));
  });
  platform::ChildOptions options;
  options.argv = {"python3", script.string(), "zeros", (dir.path() / "received").string()};
  options.pipe_stdin = true;
  platform::ChildProcess child = platform::ChildProcess::spawn(options);
  auto watch = platform::ChildEndWatch::of(child.pid());
  auto writer =
      std::make_shared<SharedStdin>(util::UniqueFd(::dup(child.stdin_fd())), watch);
  auto [out, err] = child.release_output_fds();
  ::close(err);
  ServerReader reader{app, "zeros", writer, std::nullopt, true, std::nullopt, nullptr,
                      MessageLog()};
  testing::reset_peak_resident();
  const std::uint64_t before = testing::resident_kib();
  lsp_read_server_messages(reader, out, watch);
  const std::uint64_t peak = testing::peak_resident_kib();
  std::printf("31 MiB message: peak %llu MiB above the start\n",
              static_cast<unsigned long long>((peak - before) >> 10));
  EXPECT_LT(peak, before + 200 * 1024);
  EXPECT_EQ(child.wait(), 0);
  app.events().unsubscribe(sink);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[0].first, 31u << 19);
  EXPECT_EQ(seen[0].second.substr(0, 52), R"({"pluginId":"zeros","method":"x/zeros","params":[0,0)");
  EXPECT_EQ(seen[1].second, R"({"pluginId":"zeros","method":"x/after","params":{},"requestId":null})");
  app.shutdown();
}

// Header blocks without a Content-Length cannot be cut into messages: the server is ended with
// an error the user sees (an event, the plug-in's error), not read on without end.
TEST_F(ScriptedServers, HeaderBlocksWithoutALengthEndTheServerWithAnError) {
  install("demo", "normal");
  ASSERT_TRUE(t_.invoke("plugin_start", {{"pluginId", "demo"}}).ok);
  pid_t pid;
  {
    auto guard = LspServerRegistry::of(t_.app()).servers.lock();
    pid = (*guard)["demo"]->process->pid();
  }
  ASSERT_TRUE(t_.invoke("lsp_did_open", {{"pluginId", "demo"}, {"uri", "file:///n"},
                                         {"languageId", "nolength"}, {"version", 1}, {"text", ""}})
                  .ok);
  auto shown = wait_for_event("window/showMessage");
  ASSERT_TRUE(shown);
  const std::string text = lsp_missing_length_text();
  EXPECT_EQ(text, "LSP 服务器的消息头没有 Content-Length，已断开连接");
  EXPECT_EQ((*shown)["params"], Json::object({{"type", 1}, {"message", text}}));
  Json status = t_.invoke("plugin_get_status").value;
  EXPECT_EQ(status["running"], Json::array());
  EXPECT_EQ(status["errors"], Json::object({{"demo", text}}));
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
}

// A server that floods its error output: the reader keeps only the tail for the log.
TEST(LspStderr, OnlyTheTailOfAFloodReachesTheLog) {
  halcyra::testing::TempDir dir;
  testing::LogCapture logs(dir.path() / "stderr.log");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([out = fds[1]] {
    std::string block(1 << 20, 'e');
    for (int i = 0; i < 32; ++i) EXPECT_EQ(::write(out, block.data(), block.size()), ssize_t(block.size()));
    const char* last = "\u540e the last words\n";
    EXPECT_GT(::write(out, last, std::strlen(last)), 0);
    ::close(out);
  });
  lsp_read_server_stderr("flood", fds[0]);
  writer.join();
  std::string log = logs.text();
  EXPECT_NE(log.find("the last words"), std::string::npos);
  EXPECT_NE(log.find("earlier bytes left out"), std::string::npos);
  EXPECT_LT(log.size(), 64u * 1024) << "the whole flood was logged";
}

TEST(LspPaths, ThePathGainsTheUsualFoldersOnceAndBareNamesAreFoundExactly) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  std::ofstream(dir.path() / "b" / "srv") << "";
  std::ofstream(dir.path() / "a" / "only.cmd") << "";
  std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  testing::EnvSetting path("PATH", a + ":/usr/bin/:" + b);
  EXPECT_EQ(lsp_compose_path_env(), a + ":/usr/bin/:" + b +
                                        ":/opt/homebrew/bin:/usr/local/bin:/bin:"
                                        "/opt/homebrew/sbin:/usr/local/sbin");
  EXPECT_EQ(lsp_resolve_command("srv"), b + "/srv");
  EXPECT_EQ(lsp_resolve_command("only"), "only");
  EXPECT_EQ(lsp_resolve_command("./srv"), "./srv");
  EXPECT_EQ(lsp_resolve_command("/abs/srv"), "/abs/srv");
}

// The handler on its own, writing into a pipe the test reads.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_end_.reset(fds[0]);
    writer_ = std::make_shared<SharedStdin>(util::UniqueFd(fds[1]));
    reader_ = std::make_unique<ServerReader>(
        ServerReader{app_.app(), "p", writer_, std::nullopt, false, InitReply(),
                     nullptr, MessageLog()});
    outcome_ = reader_->init_reply->get_future();
  }
  // What the handler wrote so far (the pipe is never left full here).
  std::string written() {
    std::string out;
    char chunk[4096];
    ::fcntl(read_end_.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(read_end_.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
  }
  testing::FreshApp app_;
  util::UniqueFd read_end_;
  std::shared_ptr<SharedStdin> writer_;
  std::unique_ptr<ServerReader> reader_;
  std::future<std::optional<std::string>> outcome_;
};

TEST_F(Handler, OnlyTheIntegerIdOneAnswersInitializeAndItsErrorIsPassedOn) {
  for (const char* other : {R"({"id":"1","result":{}})", R"({"id":1.0,"result":{}})",
                            R"([{"id":1,"result":{}}])", R"({"id":2,"result":{}})"})
    lsp_handle_server_message(*reader_, json::parse(other));
  EXPECT_FALSE(reader_->initialize_handled);
  lsp_handle_server_message(*reader_, json::parse(R"({"id":1,"error":{"message":"nope"}})"));
  EXPECT_TRUE(reader_->initialize_handled);
  ASSERT_EQ(outcome_.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(outcome_.get(), std::optional<std::string>("nope"));
  lsp_handle_server_message(*reader_, json::parse(R"({"id":1,"result":{}})"));
  EXPECT_EQ(written(), "");
  EXPECT_TRUE(app_.events().events().empty());

  // Requests are answered with the id they came with, null included.
  lsp_handle_server_message(*reader_, json::parse(R"({"id":null,"method":"client/registerCapability"})"));
  lsp_handle_server_message(*reader_, json::parse(R"({"id":3,"method":"workspace/workspaceFolders"})"));
  lsp_handle_server_message(*reader_, json::parse(R"({"method":"workspace/configuration"})"));
  EXPECT_EQ(written(),
            "Content-Length: 41\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}"
            "Content-Length: 36\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":[]}");
  auto events = app_.events().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].payload,
            R"({"pluginId":"p","method":"workspace/configuration","params":{},"requestId":null})");
}

// A server that refuses initialize with a message of a megabyte is told by the message's head.
TEST_F(Handler, AnInitializeErrorOfAMegabyteIsKeptAsItsHead) {
  Json reply = json::parse(R"({"id":1,"error":{"message":""}})");
  reply["error"]["message"] = std::string(1u << 20, 'n');
  lsp_handle_server_message(*reader_, reply);
  ASSERT_EQ(outcome_.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(outcome_.get(),
            std::optional<std::string>(std::string(1024, 'n') + "… (1048576 bytes)"));
}

TEST_F(Handler, AClosedInputFailsTheHandshakeWithTheWriteError) {
  read_end_.reset();
  lsp_handle_server_message(*reader_, json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  auto outcome = outcome_.get();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->starts_with("写入 LSP 消息失败: Broken pipe")) << *outcome;
}

TEST(Clangd, StartsReusesAndAnswersADidOpenWithDiagnostics) {
  if (!fs::exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed";
  testing::TempDir dir;
  LspApp t;
  fs::path root = dir.path() / "proj";
  fs::create_directories(root);
  std::ofstream(root / "main.cpp") << "int main() { return undefined_name; }\n";
  t.install("clangd", "clangd", {});
  auto r = t.invoke("plugin_start", {{"pluginId", "clangd"}, {"workspaceRoot", root.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["message"], "插件 clangd 已启动");
  EXPECT_EQ(t.invoke("plugin_start", {{"pluginId", "clangd"}, {"workspaceRoot", root.string()}})
                .value["message"],
            "插件 clangd 已在运行");
  std::string uri = path_to_uri((root / "main.cpp").string());
  ASSERT_TRUE(t.invoke("lsp_did_open", {{"pluginId", "clangd"}, {"uri", uri},
                                        {"languageId", "cpp"}, {"version", 1},
                                        {"text", "int main() { return undefined_name; }\n"}})
                  .ok);
  std::optional<Json> diagnostics;
  for (int i = 0; i < 600 && !diagnostics; ++i) {
    for (const auto& event : t.events().events()) {
      if (event.name != "lsp:server-notification") continue;
      Json payload = json::parse(event.payload);
      if (payload["method"] == "textDocument/publishDiagnostics" && payload["params"]["uri"] == uri)
        diagnostics = payload;
    }
    if (!diagnostics) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(diagnostics);
  ASSERT_FALSE((*diagnostics)["params"]["diagnostics"].empty());
  EXPECT_NE(json::dump((*diagnostics)["params"]["diagnostics"]).find("undefined_name"),
            std::string::npos);
  EXPECT_TRUE(t.invoke("plugin_stop", {{"pluginId", "clangd"}}).value["success"].get<bool>());
}

}  // namespace
}  // namespace halcyra::lsp
