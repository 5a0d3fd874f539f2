// The console's HTTP API under `wrk -c 32 -d 10s`: GET "/" and POST "/api/task/list" with 100
// stored tasks, beside nginx answering the same bytes on loopback. Prints requests per second
// and the 99th-percentile latency of each (see README.md, "Android link").
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.hpp"
#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/http_api.hpp"
#include "features/scrcpy_link/tasks.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

struct Figures {
  std::string rps;
  std::string p99;
};

Figures run_wrk(const std::string& url, const fs::path& script) {
  auto r = platform::run_capture({"wrk", "-t", "4", "-c", "32", "-d", "10s", "--latency", "-s", script.string(), url});
  Figures f;
  for (auto& line : util::split(r.stdout_text, '\n')) {
    std::string text(line);
    if (text.find("Requests/sec:") != std::string::npos) f.rps = text.substr(text.find(':') + 1);
    if (text.find(" 99%") != std::string::npos) f.p99 = text.substr(text.find('%') + 1);
  }
  if (f.rps.empty()) f.rps = " (wrk failed: " + r.stderr_text + ")";
  return f;
}

void script(const fs::path& path, const std::string& method, const std::string& token) {
  std::ofstream(path) << "wrk.method = \"" << method << "\"\n"
                      << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n";
}

}  // namespace

int main() {
  const auto dir = fs::temp_directory_path() / ("scrcpy_link_api_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int code = 0;
  {
    app::App app(dir / "data");
    for (int i = 0; i < 100; ++i) {
      scrcpy_link::TaskInput task;
      task.name = "task " + std::to_string(i);
      task.description = "tap the screen";
      task.code = "print(" + std::to_string(i) + ")";
      task.runMode = "manual";
      scrcpy_link::save_link_task(app, task);
    }
    auto started = scrcpy_link::link_http_start(app);
    const auto port = std::to_string((*started.data)["port"].get<int>());
    const auto token = (*started.data)["token"].get<std::string>();
    const auto root_body = R"({"code":0,"msg":"Ferrowind Android HTTP API"})";
    const auto list_body = json::dump(json::Json{{"code", 0}, {"data", scrcpy_link::store_list_tasks(app)}});

    // The same bytes as files: "/" is the folder's index, and a POST to a file is answered
    // with the file as a GET would be.
    const auto web = dir / "nginx";
    fs::create_directories(web / "www" / "api" / "task");
    std::ofstream(web / "www" / "index.html") << root_body;
    std::ofstream(web / "www" / "api" / "task" / "list") << list_body;
    const int nginx_port = 19000 + ::getpid() % 1000;
    {
      std::ofstream conf(web / "nginx.conf");
      if (::geteuid() == 0) conf << "user root;\n";
      conf << "daemon off; worker_processes 1; pid " << (web / "nginx.pid").string() << ";\n"
           << "error_log " << (web / "error.log").string() << ";\n"
           << "events {}\nhttp { access_log off; types {} default_type application/json;\n"
           << "server { listen 127.0.0.1:" << nginx_port << "; root " << (web / "www").string() << ";\n"
           << "location / { error_page 405 =200 $uri; } } }\n";
    }
    platform::ChildOptions options;
    options.argv = {"nginx", "-c", (web / "nginx.conf").string(), "-p", web.string()};
    options.discard_output = true;
    auto nginx = platform::ChildProcess::spawn(options);
    const std::string ours = "http://127.0.0.1:" + port;
    const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port);
    for (int i = 0; i < 50; ++i) {
      if (platform::run_capture({"curl", "-s", "-o", "/dev/null", theirs + "/"}).exit_code == 0) break;
      usleep(100000);
    }
    script(dir / "get.lua", "GET", token);
    script(dir / "post.lua", "POST", token);
    struct Row {
      const char* name;
      std::string url;
      fs::path script;
    } rows[] = {{"ours  GET /", ours + "/", dir / "get.lua"},
                {"nginx GET /", theirs + "/", dir / "get.lua"},
                {"ours  POST /api/task/list", ours + "/api/task/list", dir / "post.lua"},
                {"nginx POST /api/task/list", theirs + "/api/task/list", dir / "post.lua"}};
    std::printf("%-28s %14s %12s\n", "", "requests/s", "p99");
    for (const auto& row : rows) {
      auto f = run_wrk(row.url, row.script);
      std::printf("%-28s %14s %12s\n", row.name, f.rps.c_str(), f.p99.c_str());
    }
    ::kill(nginx.pid(), SIGTERM);
    nginx.wait();
    scrcpy_link::link_http_stop(app);
    app.shutdown();
  }
  fs::remove_all(dir);
  return code;
}
