// Browser downloads: the browser is told (on its own DevTools link: its pipe, or a socket) to
// save into a private folder of the data folder, the element is clicked, the file that appeared there is found on
// disk, and it is moved into the chosen folder without replacing anything.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "app/app.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/web_nodes.hpp"
#include "features/rpa/web_scripts.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using browser_cdp::CdpChannel;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::string name_text(const fs::path& path) {
  return util::to_valid_utf8(path.filename().string());
}

std::string text_or(const Json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Reads the browser's events until the first completed download: its final path.
std::string await_download(CdpChannel& socket, const fs::path& staging, const fs::path& folder,
                           const std::set<std::string>& snapshot, const std::string& new_name,
                           Clock::time_point deadline, std::stop_token stop) {
  std::map<std::string, std::string> names;
  for (;;) {
    if (stop.stop_requested()) throw util::Error(kRpaStopped);
    Clock::time_point now = Clock::now();
    if (now >= deadline) throw util::Error("等待下载超时");
    auto read = socket.read(deadline, stop);
    if (read.status == CdpChannel::Status::kTimedOut) continue;
    if (read.status == CdpChannel::Status::kClosed) throw util::Error("浏览器连接已关闭");
    if (read.status == CdpChannel::Status::kFailed) throw util::Error("浏览器响应读取失败：" + read.data);
    if (!read.text) continue;
    Json message;
    if (read.parsed) {
      message = std::move(*read.parsed);  // a pipe's channel parsed it to route it
    } else {
      try {
        message = json::parse(read.data);
      } catch (const json::ParseError&) {
        continue;
      }
    }
    if (!message.is_object() || message.contains("id")) continue;
    std::string method = text_or(message, "method", "");
    Json params = message.contains("params") ? message["params"] : Json();
    if (method == "Browser.downloadWillBegin") {
      std::string guid = text_or(params, "guid", "");
      if (!guid.empty())
        names[guid] = safe_download_name(text_or(params, "suggestedFilename", "download"));
    } else if (method == "Browser.downloadProgress") {
      std::string state = text_or(params, "state", "");
      if (state == "canceled") throw util::Error("下载已取消");
      if (state == "completed") {
        auto it = names.find(text_or(params, "guid", ""));
        std::string name = it == names.end() ? "download" : it->second;
        fs::path located = locate_downloaded_file(staging, snapshot, name);
        return finish_download_file(folder, located, new_name);
      }
    }
  }
}

}  // namespace

bool has_forbidden_name_char(std::string_view text) {
  return text.find_first_of("/\\\r\n") != std::string_view::npos;
}

std::string safe_download_name(std::string_view text) {
  std::size_t cut = text.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (last.empty() || !util::is_valid_utf8(last)) return "download";
  std::string_view trimmed = util::trim_unicode(last);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "download";
  // The one way a name of data becomes a file's: no NUL or control character, at most 255
  // bytes cut on a character boundary, its extension kept.
  return util::file_name_from_data(trimmed);
}

std::set<std::string> list_folder_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_os_error(ec, "读取下载目录失败：");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) util::throw_os_error(ec, "读取下载目录失败：");
    names.insert(name_text(it->path()));
  }
  if (ec) util::throw_os_error(ec, "读取下载目录失败：");
  return names;
}

fs::path locate_downloaded_file(const fs::path& folder, const std::set<std::string>& snapshot,
                                const std::string& name) {
  fs::path candidate = folder / name;
  if (is_regular(candidate) && !snapshot.count(name)) return candidate;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_os_error(ec, "读取下载目录失败：");
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) util::throw_os_error(ec, "读取下载目录失败：");
    std::string entry = name_text(it->path());
    if (snapshot.count(entry) || (entry.size() >= 11 && entry.ends_with(".crdownload")) ||
        entry.starts_with("."))
      continue;
    if (!is_regular(it->path())) continue;
    std::error_code time_error;
    auto time = fs::last_write_time(it->path(), time_error);
    if (time_error) util::throw_os_error(time_error, "读取下载目录失败：");
    if (!best || time > best_time) {
      best = it->path();
      best_time = time;
    }
  }
  if (ec) util::throw_os_error(ec, "读取下载目录失败：");
  if (!best) throw util::Error("下载文件没有落地");
  return *best;
}

std::string finish_download_file(const fs::path& folder, const fs::path& located,
                                 const std::string& new_name) {
  const bool keeps_name = new_name.empty();
  if (keeps_name && located.parent_path() == folder) return util::to_valid_utf8(located.string());
  fs::path target = folder / (keeps_name ? located.filename().string() : safe_download_name(new_name));
  if (target == located) return util::to_valid_utf8(target.string());
  // The name is taken in the same step that checks it is free: a file made there meanwhile is
  // never replaced. A download that keeps its own name takes the first free numbered form of it
  // ("NAME (1).EXT"), as the browser does beside a file of that name.
  try {
    target = util::move_file_without_replacing(located, target, keeps_name);
  } catch (const util::FileError& e) {
    if (e.error_number() == EEXIST) throw util::Error("目标文件已存在");
    util::throw_os_error(e.error_number(), "重命名下载文件失败：");
  }
  return util::to_valid_utf8(target.string());
}

namespace {

// The private folder of one download in the data folder, which the browser saves into: nothing
// of the user's is where the browser writes, and the whole file is moved into the user's folder
// at the end. Removed with whatever the browser left in it when the node ends, and by the next
// start should the back end be killed meanwhile.
class DownloadStaging {
 public:
  explicit DownloadStaging(const fs::path& data_dir) : folder_(made(data_dir / "rpa" / "downloads")) {}
  const fs::path& path() const { return folder_.path(); }

 private:
  static util::ScratchFolder made(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) util::throw_os_error(ec, "创建下载目录失败：");
    try {
      return util::ScratchFolder(parent, "");
    } catch (const util::FileError& e) {
      util::throw_os_error(e.error_number(), "创建下载目录失败：");
    }
  }
  util::ScratchFolder folder_;
};

}  // namespace

RpaNodeOutput rpa_browser_download(RpaExecutionContext& context, const RpaNode& node,
                                   std::uint64_t timeout_ms) {
  std::string selector = rpa_css_selector_param(context, node);
  std::string new_name = rpa_path_param(context, node, "newName");
  if (rpa_char_count(new_name) > 180 || has_forbidden_name_char(new_name))
    throw util::Error("文件名不合法");
  fs::path folder = rpa_expand_home_path(rpa_required_path_param(context, node, "path", "路径"));
  if (is_regular(folder)) throw util::Error("保存位置必须是文件夹");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) util::throw_os_error(ec, "创建下载目录失败：");
  folder = fs::canonical(folder, ec);
  if (ec) util::throw_os_error(ec, "无法确定下载目录：");

  wait_for_element(context, selector, "visible", timeout_ms);
  Json point = run_element_script(context, element_script_frame(selector, kElementCenterBody));
  const DownloadStaging staging(context.app.paths().data_dir());
  std::set<std::string> snapshot = list_folder_names(staging.path());
  browser_cdp::CdpSession& session = rpa_browser_session(context);

  std::unique_ptr<browser_cdp::CdpChannel> socket = browser_cdp::open_browser_channel(
      session, std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 30000)));
  Json params = Json::object();
  params["behavior"] = "allow";
  params["downloadPath"] = util::to_valid_utf8(staging.path().string());
  params["eventsEnabled"] = true;
  browser_cdp::cdp_browser_call(*socket, 1, "Browser.setDownloadBehavior", std::move(params),
                                session.bounds);

  std::stop_token stop = context.node_stop_token();
  click_at_point(context, point, 1);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string saved = await_download(*socket, staging.path(), folder, snapshot,
                                     std::string(util::trim_unicode(new_name)), deadline, stop);
  return rpa_write_output(context, node, Json(saved));
}

}  // namespace halcyra::rpa
