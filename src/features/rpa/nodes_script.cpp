// Scripts, commands, external tools and reports: pythonScript and runCommand (python3 and sh,
// the Linux forms), sqlServerQuery (sqlcmd), oracleQuery (sqlplus), drissionPageRun (an HTTP
// script service), networkProxyCapture (mitmdump), exportExecutionLog and allureGenerateReport.
// Every program runs as a contained child in a session of its own with its output collected,
// bounded by the node's time limit and ended by the run's stop, with all it started. A script
// (into which credentials may have been put) never stands on a command line, which every local
// user can read: it goes to its interpreter on standard input or, for a tool that takes only a
// file, in a file of the owner's alone in the data folder, removed after the run and, should the
// back end be killed first, at its next start.
#include "features/rpa/nodes_script.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_http.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/values.hpp"
#include "features/rpa/workflow.hpp"
#include "net/http/response_record.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

namespace fs = std::filesystem;

std::uint32_t time_limit_ms(RpaExecutionContext& context, const RpaNode& node) {
  double ms = rpa_number_param(context, node, "timeoutMs", 60000);
  if (std::isnan(ms)) ms = 1000;
  return static_cast<std::uint32_t>(std::clamp(ms, 1000.0, 3600000.0));
}

std::string trim_end(std::string text) {
  std::string_view trimmed = util::trim_unicode(text);
  return std::string(text.data(),
                     static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

struct ProcessOutcome {
  int exit_code = 0;
  std::string out, err;  // decoded; out without trailing, err without surrounding white space
};

// Starts the child and waits for its end, the time limit or the run's stop; for the last two
// the child and everything it started are killed, whatever they did to their environment or
// session. The output is
// what the child wrote until it ended: a descendant still holding its pipes is not waited for.
// start_failure: the prefix of a failed start.
// input, when given, goes to the child's standard input, which is then closed (a script its
// interpreter reads whole before it runs it).
ProcessOutcome run_process(std::stop_token stop, platform::ChildOptions options,
                           std::uint32_t limit_ms, const std::string& start_failure,
                           const std::optional<std::string>& input = std::nullopt) {
  options.group = platform::ChildOptions::Group::NewSession;
  // What the script left running lives on (its server started with "&") until the exit.
  options.keep_left_running = true;
  options.pipe_stdin = input.has_value();
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    throw util::Error(start_failure + e.code().message());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // Raised by the run's stop, so the wait wakes on the stop as on the child's end.
  std::optional<platform::StopFd> stopped;
  try {
    stopped.emplace(stop);
  } catch (const std::system_error& e) {
    throw util::Error(std::string("进程执行失败：") + std::strerror(e.code().value()));
  }
  if (input) {
    // The interpreter reads it all before it writes anything: a failed write (it ended at
    // once, or left a program holding its input unread) shows in its exit and output; one cut
    // short by the limit or the stop ends in the wait below as theirs.
    (void)platform::write_to_child_input(*child, *input, deadline, stopped->get());
    child->close_stdin();
  }
  platform::OutputDrain drain(*child);
  std::optional<int> ended;
  try {
    ended = child->wait_until(deadline, stopped->get());
  } catch (const std::system_error&) {
    ended = -1;
    drain.finish();
  }
  if (!ended) {
    child->kill_tree();
    child->wait();
    drain.finish();
    // What it said before it was ended, for the limit's failure (the node's own, or the
    // runner's when its stop came first): finish() ends the drain once it has read what the
    // pipes hold, so its end is waited for, not a clock.
    drain.wait();
    auto [out, err] = drain.take();
    const std::string program = fs::path(options.argv.front()).filename().string();
    if (stop.stop_requested())
      throw platform::ChildStoppedError(kRpaStopped, program, std::move(err), std::move(out));
    const std::string said = platform::child_said_text(err, out);
    throw platform::ChildStoppedError(
        "进程执行超时（" + std::to_string(limit_ms) + " 毫秒）" + (said.empty() ? "" : "：" + said),
        program, std::move(err), std::move(out));
  }
  drain.wait();
  ProcessOutcome outcome;
  try {
    outcome.exit_code = child->wait();
  } catch (const std::system_error& e) {
    throw util::Error(std::string("进程执行失败：") + e.what());
  }
  if (drain.overflowed()) throw util::Error("进程执行失败：输出过多");
  auto [out, err] = drain.take();
  outcome.out = trim_end(util::to_valid_utf8(out));
  outcome.err = std::string(util::trim_unicode(util::to_valid_utf8(err)));
  return outcome;
}

// A script in a file of the owner's alone (created anew, never one found in its place) in the
// data folder's owner-only folder of tool scripts, removed when the object goes; what a killed
// back end left there goes at the next start (rpa_clear_tool_scripts).
class ScriptFile {
 public:
  ScriptFile(const fs::path& data_dir, const std::string& prefix, const std::string& suffix,
             std::string_view text) {
    const fs::path folder = rpa_tool_scripts_folder(data_dir);
    app::create_private_folder(folder);  // a failure shows at the open
    path_ = folder / (prefix + util::new_uuid_v4() + suffix);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw util::Error(std::string("创建临时脚本失败：") + std::strerror(errno));
    std::error_code ec;
    try {
      util::write_all(fd, text);
    } catch (const std::exception& e) {
      ::close(fd);
      fs::remove(path_, ec);
      throw util::Error(std::string("创建临时脚本失败：") + app::failure_text(e));
    }
    ::close(fd);
  }
  ~ScriptFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether the name is one the query files of earlier builds had in the system's temporary
// folder: the prefix, a UUID, ".sql".
bool is_former_query_file(const std::string& name) {
  for (std::string_view prefix : {"ferrowind-query-", "ferrowind-oracle-"}) {
    if (name.size() == prefix.size() + 36 + 4 && name.starts_with(prefix) &&
        name.ends_with(".sql"))
      return true;
  }
  return false;
}

// The node's work, whose stop ends the programs it started: a stop (or time limit) is answered
// only once they have gone (bounded by the kill's own bound).
template <class Work>
auto run_to_its_end(RpaExecutionContext& context, Work work) {
  return rpa_run_blocking(context, std::move(work), RpaStopAnswer::once_work_ended);
}

std::string process_output(const ProcessOutcome& outcome) {
  if (outcome.exit_code != 0)
    throw util::Error("进程退出码 " + std::to_string(outcome.exit_code) + "：" +
                      (outcome.err.empty() ? outcome.out : outcome.err));
  return outcome.out;
}

Json variables_json(const RpaExecutionContext& context) {
  Json vars = Json::object();
  for (const auto& [name, value] : context.variables) vars[name] = value;
  return vars;
}

RpaNodeOutput python_script(RpaExecutionContext& context, const RpaNode& node) {
  std::string script = rpa_required_text_param(context, node, "script", "脚本代码");
  std::string vars = json::dump(variables_json(context));
  std::uint32_t limit = time_limit_ms(context, node);
  auto python = platform::find_on_path("python3");
  if (!python) python = platform::find_on_path("python");
  platform::ChildOptions options;
  // The script on standard input ("-"), as -c would run it (the working folder first on the
  // module path), but off the command line.
  options.argv = {python ? python->string() : "python3", "-"};
  const std::string program =
      "import json, os\nvars = json.loads(os.environ.get('RPA_VARS', '{}'))\n" + script;
  options.env = {{"RPA_VARS", vars}};
  std::stop_token stop = context.node_stop_token();
  std::string out = run_to_its_end(context, [=] {
    return process_output(run_process(stop, options, limit, "启动进程失败：", program));
  });
  return rpa_write_output(context, node, out);
}

RpaNodeOutput run_command(RpaExecutionContext& context, const RpaNode& node) {
  std::string command = rpa_required_text_param(context, node, "command", "命令");
  std::string cwd = rpa_path_param(context, node, "cwd");
  platform::ChildOptions options;
  if (!util::trim_unicode(cwd).empty()) options.cwd = rpa_expand_home_path(cwd);
  std::uint32_t limit = time_limit_ms(context, node);
  std::stop_token stop = context.node_stop_token();
  // The command on standard input, read whole into the shell's memory before it runs (so it
  // never stands on a command line nor in a file), and run with the null device for its input,
  // as -c would run it.
  options.argv = {"/bin/sh", "-c",
                  "halcyra_command=$(cat); exec </dev/null; eval \"$halcyra_command\""};
  std::string out = run_to_its_end(context, [=] {
    return process_output(run_process(stop, options, limit, "启动进程失败：", command));
  });
  return rpa_write_output(context, node, out);
}

// A tool run to its end: "未找到 program，hint" when it is not installed, "program 执行失败："
// and its error output on a failing exit.
std::string run_tool(std::stop_token stop, platform::ChildOptions options, std::uint32_t limit,
                     const std::string& program, const std::string& hint) {
  if (!platform::find_on_path(program)) throw util::Error("未找到 " + program + "，" + hint);
  ProcessOutcome outcome =
      run_process(stop, std::move(options), limit, "未找到 " + program + "，" + hint + "：");
  if (outcome.exit_code != 0)
    throw util::Error(program + " 执行失败：" + (outcome.err.empty() ? outcome.out : outcome.err));
  return std::string(util::trim_unicode(outcome.out));
}

RpaNodeOutput sql_server_query(RpaExecutionContext& context, const RpaNode& node) {
  std::string server = rpa_required_text_param(context, node, "server", "SQL Server 地址");
  std::string database = rpa_text_param(context, node, "database");
  std::string user = rpa_text_param(context, node, "username");
  std::string password = rpa_text_param(context, node, "password");
  std::string sql = rpa_required_text_param(context, node, "sql", "SQL");
  platform::ChildOptions options;
  // The query from a file (-i), not the command line: a credential put into it stays private.
  options.argv = {"sqlcmd", "-S", server, "-W", "-s", "\t"};
  if (!util::trim_unicode(database).empty())
    options.argv.insert(options.argv.end(), {"-d", database});
  if (!util::trim_unicode(user).empty()) {
    // The password goes through the environment, never the command line others can read.
    options.argv.insert(options.argv.end(), {"-U", user});
    options.env = {{"SQLCMDPASSWORD", password}};
  } else {
    options.argv.push_back("-E");
  }
  std::uint32_t limit = time_limit_ms(context, node);
  std::stop_token stop = context.node_stop_token();
  const fs::path data_dir = context.app.paths().data_dir();
  std::string out = run_to_its_end(context, [=]() mutable {
    ScriptFile query(data_dir, "ferrowind-query-", ".sql", sql + "\n");
    options.argv.insert(options.argv.end(), {"-i", query.path().string()});
    return run_tool(stop, options, limit, "sqlcmd", "请安装 Microsoft sqlcmd 并加入 PATH");
  });
  return rpa_write_output(context, node, out);
}

RpaNodeOutput oracle_query(RpaExecutionContext& context, const RpaNode& node) {
  std::string connection = rpa_text_param(context, node, "connection");
  if (util::trim_unicode(connection).empty()) throw util::Error("Oracle 连接串不能为空");
  std::string sql = rpa_required_text_param(context, node, "sql", "SQL");
  std::uint32_t limit = time_limit_ms(context, node);
  std::stop_token stop = context.node_stop_token();
  std::string login(util::trim_unicode(connection));
  const fs::path data_dir = context.app.paths().data_dir();
  std::string out = run_to_its_end(context, [=] {
    if (!platform::find_on_path("sqlplus"))
      throw util::Error("未找到 sqlplus，请安装 Oracle Instant Client（含 sqlplus）并加入 PATH");
    // The login is the script's first line ("connect …"), so it never shows on a command line.
    ScriptFile script(data_dir, "ferrowind-oracle-", ".sql",
                      "connect " + login + "\nset pagesize 50000\nset linesize 32767\n"
                      "set feedback off\n" + sql + ";\nexit\n");
    platform::ChildOptions options;
    options.argv = {"sqlplus", "-S", "/nolog", "@" + script.path().string()};
    return run_tool(stop, options, limit, "sqlplus",
                    "请安装 Oracle Instant Client（含 sqlplus）并加入 PATH");
  });
  return rpa_write_output(context, node, out);
}

RpaNodeOutput drission_page_run(RpaExecutionContext& context, const RpaNode& node) {
  std::string server = rpa_required_text_param(context, node, "serverUrl", "DrissionPage 服务地址");
  std::string script = rpa_required_text_param(context, node, "script", "脚本");
  if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0)
    throw util::Error("DrissionPage 服务地址必须以 http:// 或 https:// 开头");
  std::size_t characters = 0;
  for (std::size_t at = 0; at < script.size(); ++characters) util::decode_utf8(script, at);
  if (characters > 20000) throw util::Error("DrissionPage 脚本超过 20000 字符");
  std::uint32_t timeout = rpa_http_timeout_ms(rpa_number_param(context, node, "timeoutMs", 60000));
  while (!server.empty() && server.back() == '/') server.pop_back();
  std::string url = server + "/run";
  std::string body = json::dump(Json{{"script", script}});
  net::http::TransferResult result = rpa_run_blocking(context, [=] {
    net::http::CurlHandle curl;
    rpa_http_client(curl, timeout);
    curl.set_url(url);
    curl.set_body(body);
    curl.add_header("Content-Type: application/json");
    curl.add_header("Expect:");
    return curl.perform();
  });
  if (result.code != CURLE_OK && !result.head_received)
    throw util::Error("DrissionPage 请求失败：" + result.error);
  std::string text = result.code == CURLE_OK ? util::to_valid_utf8(result.body) : std::string();
  if (result.status < 200 || result.status > 299)
    throw util::Error("DrissionPage 返回 " + net::http::status_with_reason(result.status) + "：" +
                      text);
  return rpa_write_output(context, node, text);
}

// Capture proxies run on after their node; the application keeps them so that its end ends
// them too. Ended ones are reaped.
class CaptureProxies {
 public:
  static CaptureProxies& of(app::App& app) { return app.state_or_make<CaptureProxies>(); }
  // mitmdump writes its capture file out when it ends: each proxy is asked to stop and given
  // a while to finish; one still running then is killed with its session (and its capture).
  ~CaptureProxies() {
    for (auto& child : running_) child->kill_group(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& child : running_) {
      try {
        child->wait_until(until);
      } catch (const std::system_error&) {
      }
    }
  }
  void keep(platform::ChildProcess child) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [](const auto& c) { return c->try_wait().has_value(); });
    running_.push_back(std::make_unique<platform::ChildProcess>(std::move(child)));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::ChildProcess>> running_;
};

RpaNodeOutput network_proxy_capture(RpaExecutionContext& context, const RpaNode& node) {
  std::int64_t port = rpa_round_to_int(rpa_number_param(context, node, "port", 18080));
  if (port < 1024 || port > 65535) throw util::Error("代理端口必须在 1024 到 65535");
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "抓包文件路径"));
  rpa_ensure_parent_dir(path);
  std::stop_token stop = context.node_stop_token();
  CaptureProxies& proxies = CaptureProxies::of(context.app);
  run_to_its_end(context, [=, &proxies] {
    platform::ChildOptions check;
    check.argv = {"mitmdump", "--version"};
    if (!platform::find_on_path("mitmdump"))
      throw util::Error("未找到 mitmproxy，请安装 mitmproxy 并将 mitmdump 加入 PATH");
    ProcessOutcome version = run_process(
        stop, check, 60000, "未找到 mitmproxy，请安装 mitmproxy 并将 mitmdump 加入 PATH：");
    if (version.exit_code != 0) throw util::Error("mitmdump 无法运行，请检查 mitmproxy 安装");
    platform::ChildOptions capture;
    capture.argv = {
        "mitmdump", "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port), "-w",
        path};
    capture.discard_output = true;
    capture.group = platform::ChildOptions::Group::NewSession;
    try {
      // The proxy outlives the node: its process is let go, and its session keeps it apart.
      proxies.keep(platform::ChildProcess::spawn(capture));
    } catch (const std::system_error& e) {
      throw util::Error(std::string("启动 mitmdump 失败：") + e.code().message());
    }
    return 0;
  });
  return rpa_node_output_from_message("已启动本机代理抓包：127.0.0.1:" + std::to_string(port) +
                                      "，输出 " + path);
}

RpaNodeOutput export_execution_log(RpaExecutionContext& context, const RpaNode& node) {
  std::string id = rpa_text_param(context, node, "executionId");
  if (util::trim_unicode(id).empty()) id = context.execution_id;
  rpa_check_execution_id(id);
  fs::path log = rpa_data_dirs(context.app) / "logs" / (id + ".jsonl");
  std::error_code ec;
  if (!fs::is_regular_file(log, ec)) throw util::Error("运行日志不存在");
  std::string output =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "输出路径"));
  rpa_ensure_parent_dir(output);
  rpa_run_blocking(context, [log, output] {
    try {
      util::copy_file_atomically(log, output);
    } catch (const util::FileError& e) {
      throw util::Error("导出运行日志失败：" + std::error_code(e.error_number(), std::generic_category()).message());
    }
    return 0;
  });
  return rpa_write_output(context, node, output);
}

RpaNodeOutput allure_report(RpaExecutionContext& context, const RpaNode& node) {
  std::string results = rpa_expand_home_path(
      rpa_required_path_param(context, node, "resultsPath", "Allure 结果目录"));
  std::string output =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "报告目录"));
  std::error_code ec;
  if (!fs::is_directory(results, ec)) throw util::Error("Allure 结果目录不存在");
  std::stop_token stop = context.node_stop_token();
  std::uint32_t limit = time_limit_ms(context, node);
  run_to_its_end(context, [=] {
    const char* missing =
        "未找到 Allure CLI，请安装后重试：macOS 可用 brew install allure；Windows 请安装 Allure "
        "并加入 PATH";
    if (!platform::find_on_path("allure")) throw util::Error(missing);
    platform::ChildOptions version;
    version.argv = {"allure", "--version"};
    if (run_process(stop, version, limit, std::string(missing) + "：").exit_code != 0)
      throw util::Error("Allure CLI 无法运行，请检查安装");
    platform::ChildOptions generate;
    generate.argv = {"allure", "generate", "--clean", results, "-o", output};
    int code = run_process(stop, generate, limit, "启动 Allure 失败：").exit_code;
    if (code != 0) throw util::Error("Allure 生成失败，退出码 " + std::to_string(code));
    return 0;
  });
  return rpa_node_output_from_message("已生成 Allure 报告：" + output);
}

}  // namespace

fs::path rpa_tool_scripts_folder(const fs::path& data_dir) {
  return data_dir / "rpa" / "tool-scripts";
}

void rpa_clear_tool_scripts(const fs::path& data_dir) {
  // One back end per data folder: nothing in the folder belongs to a running node.
  std::error_code ec;
  fs::remove_all(rpa_tool_scripts_folder(data_dir), ec);
  // Earlier builds put them in the system's temporary folder, shared with other users and with
  // the other data folders' back ends: only the process's own files of that name form go, an
  // hour old (longer than a node may run).
  const fs::path temp = util::system_temporary_folder();
  const auto now = std::chrono::system_clock::now();
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_former_query_file(it->path().filename().string())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < std::chrono::hours(1)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::optional<RpaNodeOutput> rpa_script_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "jsScript") return rpa_js_script_node(context, node);
  if (kind == "pythonScript") return python_script(context, node);
  if (kind == "runCommand") return run_command(context, node);
  if (kind == "sqlServerQuery") return sql_server_query(context, node);
  if (kind == "oracleQuery") return oracle_query(context, node);
  if (kind == "drissionPageRun") return drission_page_run(context, node);
  if (kind == "networkProxyCapture") return network_proxy_capture(context, node);
  if (kind == "exportExecutionLog") return export_execution_log(context, node);
  if (kind == "allureGenerateReport") return allure_report(context, node);
  return std::nullopt;
}

}  // namespace halcyra::rpa
