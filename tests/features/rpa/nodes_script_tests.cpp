// Script, command and external tool nodes with real python3 and sh, and stand-in sqlcmd,
// sqlplus and mitmdump programs first on PATH that record what they were given, and the real
// mitmdump where it is installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <httplib.h>

#include "features/rpa/runner.hpp"
#include "features/rpa/workflow.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/rpa/env_override.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;

class ScriptNodes : public testing::RpaNodeTest {
 protected:
  ScriptNodes() : RpaNodeTest("exec-script", "wf-script1") {}
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rpa-script-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in program in the test's bin folder.
  void stub(const std::string& name, const std::string& body) {
    fs::path path = dir_ / "bin" / name;
    util::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::string path_with_stubs() { return (dir_ / "bin").string() + ":/usr/bin:/bin"; }

  fs::path dir_;
};

TEST_F(ScriptNodes, PythonAndCommands) {
  ctx_.variables["n"] = 41;
  EXPECT_EQ(out("pythonScript", {{"script", "print(vars['n'] + 1)\n\n"}}), Json("42"));
  EXPECT_EQ(out("runCommand", {{"command", "pwd; echo err >&2"}, {"cwd", dir_.string()}}), Json(dir_.string()));
  EXPECT_EQ(out("runCommand", {{"command", "echo oops >&2; exit 3"}}), Json("failed: 进程退出码 3：oops"));
  EXPECT_EQ(out("runCommand", {{"command", "echo only-out; exit 2"}}), Json("failed: 进程退出码 2：only-out"));
  EXPECT_EQ(out("runCommand", {{"command", "printf 'a\\377b'"}}), Json("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(run("runCommand", {{"command", " "}}), "failed: 命令不能为空");
  EXPECT_EQ(run("pythonScript", {{"script", ""}}), "failed: 脚本代码不能为空");
  EXPECT_EQ(run("runCommand", {{"command", "true"}, {"cwd", (dir_ / "none").string()}}).rfind("failed: 启动进程失败：", 0),
            0u);

  // The time limit (at least one second) and the run's stop both end the child's whole group.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("runCommand", {{"command", "sleep 30 & sleep 30"}, {"timeoutMs", 10}}),
            "failed: 进程执行超时（1000 毫秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.request_stop();
  });
  EXPECT_EQ(run("pythonScript", {{"script", "import time\nwhile True: time.sleep(1)"}}), "failed: 流程已停止");
  stopper.join();
}

// An interpreter that ends at once, leaving a program that holds its input unread: a script of
// more than the pipe holds is written until the interpreter's end, and the node answers its
// output. The holder goes with the test.
TEST_F(ScriptNodes, AScriptLargerThanThePipeEndsWithAnInterpreterThatLeftItsInputHeld) {
  halcyra::testing::InputHolder holder(dir_ / "holder.pid");
  stub("python3", "echo ran; " + holder.script());
  testing::EnvOverride path("PATH", path_with_stubs());
  const std::string script = "# " + std::string(2u << 20, 'x') + "\nprint(1)\n";
  auto answered = std::async(std::launch::async,
                             [&] { return out("pythonScript", {{"script", script}}); });
  const bool ended = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the script's write still waits";
  EXPECT_EQ(::kill(holder.pid(), 0), 0) << "no holder";
  if (!ended) ::kill(holder.pid(), SIGKILL);
  EXPECT_EQ(answered.get(), Json("ran"));
}

TEST_F(ScriptNodes, ExternalToolsThroughStandIns) {
  // The query comes in a file (-i), never on the command line: the stand-in shows its text.
  stub("sqlcmd",
       "while [ $# -gt 0 ]; do if [ \"$1\" = -i ]; then printf '[-i][%s]' \"$(cat \"$2\")\"; shift; "
       "else printf '[%s]' \"$1\"; fi; shift; done; echo \" pw=$SQLCMDPASSWORD\"\n");
  stub("sqlplus", "cat \"${3#@}\"; [ \"$2\" = /nolog ]\n");
  stub("mitmdump", "[ \"$1\" = --version ] && exit 0; echo \"$@\" > \"$HALCYRA_MITM_ARGS\"; sleep 30\n");
  testing::EnvOverride path("PATH", path_with_stubs());
  testing::EnvOverride args("HALCYRA_MITM_ARGS", (dir_ / "mitm.args").string());

  EXPECT_EQ(out("sqlServerQuery", {{"server", "db1"}, {"database", "d"}, {"username", "sa"}, {"password", "s3"},
                                   {"sql", "SELECT 1"}}),
            Json("[-S][db1][-W][-s][\t][-d][d][-U][sa][-i][SELECT 1] pw=s3"));
  EXPECT_EQ(out("sqlServerQuery", {{"server", "db1"}, {"sql", "SELECT 1"}}), Json("[-S][db1][-W][-s][\t][-E][-i][SELECT 1] pw="));
  EXPECT_EQ(out("oracleQuery", {{"connection", "u/p@h"}, {"sql", "SELECT 1 FROM dual"}}),
            Json("connect u/p@h\nset pagesize 50000\nset linesize 32767\nset feedback off\nSELECT 1 FROM dual;\nexit"));
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    for (const char* prefix : {"ferrowind-oracle-", "ferrowind-query-", "ferrowind-command-"})
      EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();

  EXPECT_EQ(run("networkProxyCapture", {{"port", 18081}, {"outputPath", (dir_ / "cap" / "f.flow").string()}}),
            "已启动本机代理抓包：127.0.0.1:18081，输出 " + (dir_ / "cap" / "f.flow").string());
  for (int i = 0; i < 100 && !fs::exists(dir_ / "mitm.args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(util::read_file(dir_ / "mitm.args"),
            "--listen-host 127.0.0.1 --listen-port 18081 -w " + (dir_ / "cap" / "f.flow").string() + "\n");
  EXPECT_EQ(run("networkProxyCapture", {{"port", 80}, {"outputPath", "x"}}), "failed: 代理端口必须在 1024 到 65535");

  testing::EnvOverride bare("PATH", (dir_ / "none").string());
  EXPECT_EQ(run("sqlServerQuery", {{"server", "s"}, {"sql", "q"}}), "failed: 未找到 sqlcmd，请安装 Microsoft sqlcmd 并加入 PATH");
  EXPECT_EQ(run("oracleQuery", {{"connection", "c"}, {"sql", "q"}}),
            "failed: 未找到 sqlplus，请安装 Oracle Instant Client（含 sqlplus）并加入 PATH");
  EXPECT_EQ(run("networkProxyCapture", {{"outputPath", (dir_ / "f").string()}}),
            "failed: 未找到 mitmproxy，请安装 mitmproxy 并将 mitmdump 加入 PATH");
  EXPECT_EQ(run("drissionPageRun", {{"serverUrl", "ftp://x"}, {"script", "a"}}),
            "failed: DrissionPage 服务地址必须以 http:// 或 https:// 开头");
  EXPECT_EQ(run("drissionPageRun", {{"serverUrl", "http://127.0.0.1:1/"}, {"script", std::string(20001, 'a')}}),
            "failed: DrissionPage 脚本超过 20000 字符");
  EXPECT_EQ(run("drissionPageRun", {{"serverUrl", "http://127.0.0.1:1/"}, {"script", "a"}}).rfind(
                "failed: DrissionPage 请求失败：", 0),
            0u);
}

// The DrissionPage service stood in by a loopback server: the script's text picks the answer's
// status, and every status outside 2xx fails with its number and its reason phrase.
TEST_F(ScriptNodes, DrissionPageAnswersFromAStandInService) {
  halcyra::testing::FakeService service;
  std::string posted_path;
  service.on().Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    posted_path = request.path;
    std::string script = json::parse(request.body).at("script").get<std::string>();
    response.status = std::stoi(script.substr(0, 3));
    response.set_content(script.substr(std::min<std::size_t>(script.size(), 4)), "text/plain");
  });
  std::string base = service.start();
  struct Case {
    std::string script;
    Json expected;
  };
  const std::vector<Case> cases{
      {"404 not found", Json("failed: DrissionPage 返回 404 Not Found：not found")},
      {"500 boom", Json("failed: DrissionPage 返回 500 Internal Server Error：boom")},
      {"599 odd", Json("failed: DrissionPage 返回 599 <unknown status code>：odd")},
      {"200 done", Json("done")},
      {"204", Json("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out("drissionPageRun", {{"serverUrl", base + "//"}, {"script", c.script}}), c.expected)
        << c.script;
    EXPECT_EQ(posted_path, "/run");
  }
}

// A loopback port nothing listens on now, outside the back end's fixed ranges.
int free_loopback_port() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    int port = ntohs(address.sin_port);
    bool fixed = (port >= 49330 && port <= 49340) || (port >= 53070 && port <= 53129) ||
                 (port >= 53310 && port <= 53320);
    if (!fixed) return port;
  }
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The node with the real mitmdump: the proxy it starts carries a request to a server of the
// test, and the application's end asks it to stop, so that it writes out what it captured.
TEST(ScriptNodeMitmdump, TheRealProxyCapturesAndWritesItsFileWhenTheAppEnds) {
  if (!platform::find_on_path("mitmdump")) GTEST_SKIP() << "mitmdump is not installed";
  halcyra::testing::TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());  // mitmproxy's own certificates
  httplib::Server server;
  server.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("hi " + request.get_param_value("who"), "text/plain");
  });
  int server_port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const int proxy_port = free_loopback_port();
  const fs::path capture = dir.path() / "cap" / "traffic.flow";
  {
    halcyra::testing::TestApp app(false);
    std::stop_source stop;
    RpaExecutionContext ctx{app.app(), "exec-mitm", "wf-mitm", stop.get_token(), {}, std::nullopt};
    auto started = rpa_execute_node(ctx, testing::node("n", "networkProxyCapture",
                                                       {{"port", proxy_port}, {"outputPath", capture.string()}}));
    EXPECT_EQ(started.message, "已启动本机代理抓包：127.0.0.1:" + std::to_string(proxy_port) + "，输出 " +
                                   capture.string());
    // mitmdump (Python) takes a few seconds to listen; a loaded machine more.
    httplib::Client client("127.0.0.1", server_port);
    client.set_proxy("127.0.0.1", proxy_port);
    client.set_read_timeout(30);
    httplib::Result result = client.Get("/hello?who=proxy");
    for (int i = 0; i < 600 && !result; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      result = client.Get("/hello?who=proxy");
    }
    ASSERT_TRUE(result) << "the proxy never answered";
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "hi proxy");
  }
  // The proxy has ended, and its file holds the exchange.
  EXPECT_FALSE(accepts(proxy_port));
  std::string flows = util::read_file(capture);
  EXPECT_NE(flows.find("/hello?who=proxy"), std::string::npos) << flows.size() << " bytes";
  EXPECT_NE(flows.find("hi proxy"), std::string::npos);
  server.stop();
  serving.join();
}

TEST_F(ScriptNodes, JavaScript) {
  ctx_.variables["n"] = 2;
  ctx_.variables["name"] = "a";
  EXPECT_EQ(out("jsScript", {{"script", "vars.total = vars.n * 21; delete vars.name; vars.total + 0.5"}}), Json(42.5));
  EXPECT_EQ(ctx_.variables["total"], Json(42));
  EXPECT_EQ(ctx_.variables["name"], Json("a"));  // deleting from vars keeps the variable
  EXPECT_EQ(out("jsScript", {{"script", "var x = 1;"}}), Json(nullptr));
  EXPECT_EQ(out("jsScript", {{"script", "({a: [1, '\u4e2d'], b: null})"}}).dump(), R"({"a":[1,"中"],"b":null})");
  EXPECT_EQ(out("jsScript", {{"script", "throw new Error('boom')"}}).get<std::string>().rfind("failed: 脚本执行失败：", 0), 0u);
  EXPECT_NE(out("jsScript", {{"script", "throw new Error('boom')"}}).get<std::string>().find("boom"), std::string::npos);
  EXPECT_EQ(out("jsScript", {{"script", "1 +"}}).get<std::string>().rfind("failed: 脚本执行失败：SyntaxError", 0), 0u);
  EXPECT_EQ(out("jsScript", {{"script", "10n"}}).get<std::string>().rfind("failed: 脚本返回值无法转换：", 0), 0u);
  EXPECT_EQ(run("jsScript", {{"script", "vars['bad name'] = 1; 0"}}), "failed: 变量名「bad name」不合法");
  EXPECT_EQ(run("jsScript", {{"script", "vars = 5; 1"}}), "结果：1");
  EXPECT_EQ(run("jsScript", {{"script", " "}}), "failed: 脚本代码不能为空");

  // An endless loop ends at the time limit, and at the run's stop.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("jsScript", {{"script", "while (true) {}"}, {"timeoutMs", 1000}}),
            "failed: 脚本执行失败：脚本运行超过 1000 毫秒");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.request_stop();
  });
  // The wait for the script ends with the stop itself; the interrupt ends the script behind it.
  EXPECT_EQ(run("jsScript", {{"script", "while (true) {}"}, {"timeoutMs", 60000}}), "failed: 流程已停止");
  stopper.join();
}

TEST_F(ScriptNodes, Reports) {
  fs::path logs = rpa_data_dirs(app_.app()) / "logs";
  fs::create_directories(logs);
  util::write_file(logs / "exec-script.jsonl", "{\"line\":1}\n");
  std::string target = (dir_ / "new" / "log.jsonl").string();
  EXPECT_EQ(out("exportExecutionLog", {{"outputPath", target}}), Json(target));
  EXPECT_EQ(util::read_file(target), "{\"line\":1}\n");
  EXPECT_EQ(run("exportExecutionLog", {{"executionId", " exec-script"}, {"outputPath", target}}), "failed: 执行编号不合法");
  EXPECT_EQ(run("exportExecutionLog", {{"executionId", "never-ran"}, {"outputPath", target}}), "failed: 运行日志不存在");
  EXPECT_EQ(run("exportExecutionLog", {{"outputPath", " "}}), "failed: 输出路径不能为空");

  fs::create_directories(dir_ / "results");
  std::string report = (dir_ / "report").string();
  EXPECT_EQ(run("allureGenerateReport", {{"resultsPath", target}, {"outputPath", report}}), "failed: Allure 结果目录不存在");
  {
    testing::EnvOverride bare("PATH", (dir_ / "none").string());
    EXPECT_EQ(run("allureGenerateReport", {{"resultsPath", (dir_ / "results").string()}, {"outputPath", report}}).rfind(
                  "failed: 未找到 Allure CLI，请安装后重试", 0),
              0u);
  }
  stub("allure", "[ \"$1\" = --version ] && exit 0; echo \"$@\" > \"$5.args\"; [ \"$4\" != fail ]\n");
  testing::EnvOverride path("PATH", path_with_stubs());
  EXPECT_EQ(run("allureGenerateReport", {{"resultsPath", (dir_ / "results").string()}, {"outputPath", report}}),
            "已生成 Allure 报告：" + report);
  EXPECT_EQ(util::read_file(report + ".args"), "generate --clean " + (dir_ / "results").string() + " -o " + report + "\n");
}

}  // namespace
}  // namespace halcyra::rpa
