#include "features/rpa/nodes_system.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "features/rpa/app_lookup.hpp"
#include "features/rpa/clipboard_files.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/paths.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

void rpa_lock_screen(int stop_fd) {
  const std::vector<std::vector<std::string>> ways = {{"loginctl", "lock-session"},
                                                      {"xdg-screensaver", "lock"}};
  std::string failures;  // each program tried that failed: its name and its words
  for (const auto& argv : ways) {
    if (!platform::find_on_path(argv[0])) continue;
    platform::ChildOptions options;
    options.argv = argv;
    options.group = platform::ChildOptions::Group::NewGroup;
    options.terminate_grace = kLockScreenEndGrace;
    options.output_limit = platform::kReasonsOutputLimit;
    options.keep_reasons_past_limit = true;
    platform::ChildResult result;
    try {
      result = platform::run_child_to_end(options, std::nullopt, kLockScreenLimit, stop_fd);
    } catch (const std::system_error& e) {
      throw util::Error("锁定屏幕失败：" + util::os_error_text(e.code()));
    }
    if (result.stopped)
      throw platform::ChildStoppedError(kRpaStopped, argv[0], std::move(result.stderr_bytes),
                                        std::move(result.stdout_bytes));
    if (result.timed_out)
      throw util::Error("锁定屏幕失败：" + argv[0] + " 运行" +
                        platform::time_limit_failure_text(kLockScreenLimit, result.stderr_bytes,
                                                          result.stdout_bytes));
    if (result.exit_code == 0) return;
    if (!failures.empty()) failures += "；";
    const std::string said = platform::child_said_text(result.stderr_bytes, result.stdout_bytes);
    failures += said.empty() ? argv[0] + " 退出码 " + std::to_string(result.exit_code)
                             : argv[0] + "：" + said;
  }
  if (failures.empty()) throw util::Error("锁定屏幕失败：program not found");
  throw util::Error("锁定屏幕失败：" + failures);
}

namespace {

// The application name of appPath and quitApp: a name, not a path or an option.
std::string app_name_param(RpaExecutionContext& context, const RpaNode& node) {
  std::string name(util::trim_unicode(rpa_text_param(context, node, "name")));
  if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos ||
      name.starts_with("-") || text_has_control_chars(name))
    throw util::Error("应用名称不合法");
  return name;
}

json::Json path_list(const std::vector<std::string>& paths) {
  json::Json out = json::Json::array();
  for (const std::string& path : paths) out.push_back(path);
  return out;
}

std::optional<RpaNodeOutput> run_app_and_clipboard(RpaExecutionContext& context,
                                                   const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "appPath") {
    std::string name = app_name_param(context, node);
    std::string path = rpa_run_blocking(context, [name] { return rpa_app_path_lookup(name); });
    return rpa_write_output(context, node, json::Json(path));
  }
  if (kind == "quitApp") {
    std::string name = app_name_param(context, node);
    rpa_run_blocking(context, [name] {
      rpa_app_close_windows(name);
      return 0;
    });
    return rpa_node_output_from_message("已请求退出应用 " + name);
  }
  if (kind == "clipboardFiles") {
    auto paths = rpa_run_blocking(context, [] { return rpa_clipboard_file_list(); });
    return rpa_write_output(context, node, path_list(paths));
  }
  if (kind != "clipboardFile" && kind != "pasteClipboard") return std::nullopt;
  std::string path = rpa_expand_home_path(rpa_required_path_param(context, node, "path", "路径"));
  if (kind == "pasteClipboard") {
    auto created = rpa_run_blocking(context, [path] { return rpa_paste_clipboard_files(path); });
    return rpa_write_output(context, node, path_list(created));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw util::Error("路径 " + path + " 不存在");
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) throw util::Error("路径必须是文件或文件夹");
  rpa_run_blocking(context, [path] {
    rpa_clipboard_files(path);
    return 0;
  });
  return rpa_node_output_from_message("已复制到剪贴板：" + path);
}

}  // namespace

std::optional<RpaNodeOutput> rpa_system_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (auto output = run_app_and_clipboard(context, node)) return output;
  if (node.kind == "lockScreen") {
    // The node's stop (its limit, the run's stop) ends the program, and is answered only once
    // it has gone, with what it said.
    rpa_run_blocking(
        context,
        [stop = context.node_stop_token()] {
          platform::StopFd stopped(stop);
          rpa_lock_screen(stopped.get());
          return 0;
        },
        RpaStopAnswer::once_work_ended);
    return rpa_node_output_from_message("屏幕已锁定");
  }
  return std::nullopt;
}

}  // namespace halcyra::rpa
