#include "features/rpa/nodes_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "features/cleanup/removal.hpp"
#include "features/rpa/clipboard_files.hpp"
#include "features/rpa/file_trigger.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/nodes_textfile.hpp"
#include "features/rpa/values.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "json/json.hpp"
#include "platform/system/digest.hpp"
#include "platform/system/dir_watch.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/files_tree.hpp"
#include "util/glob.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListLimit = 5000;

std::string shown(const fs::path& path) { return util::to_valid_utf8(path.string()); }

std::string plain_path(RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  return rpa_expand_home_path(rpa_path_param(context, node, key));
}

std::string required_path(RpaExecutionContext& context, const RpaNode& node) {
  return rpa_expand_home_path(rpa_required_path_param(context, node, "path", "路径"));
}

std::string validated_path(RpaExecutionContext& context, const RpaNode& node) {
  std::string text = rpa_required_path_param(context, node, "path", "路径");
  if (!path_text_valid(text)) throw util::Error("路径不合法");
  return rpa_expand_home_path(text);
}

std::string local_time_text(std::time_t seconds) {
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string stat_failed(const std::string& path, int error) {
  return "读取 " + path + " 信息失败：" + util::os_error_text(error);
}

// The extension after the last dot of a name; none for a name whose only dot leads it.
std::optional<std::string> name_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> last_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return shown(name);
}

RpaNodeOutput run_write_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  std::string text = rpa_text_param(context, node, "text");
  rpa_ensure_parent_dir(path);
  bool append = rpa_bool_param(context, node, "append", false);
  if (!append) {
    // A new text replaces the file whole or not at all.
    std::optional<util::AtomicReplacement> file;
    try {
      file.emplace(path);
    } catch (const util::FileError& e) {
      throw util::Error("打开 " + path + " 失败：" + e.what());
    }
    try {
      file->commit(text);
    } catch (const util::FileError& e) {
      throw util::Error("写入失败：" + util::os_error_text(e.error_number()));
    }
    return rpa_node_output_from_message("已写入 " + path);
  }
  // Opened without waiting: a named pipe nobody reads, a socket or a device is refused at once
  // instead of holding the run's own task, which no stop could then end.
  util::UniqueFd fd;
  try {
    fd = util::open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  } catch (const util::FileError& e) {
    throw util::Error("打开 " + path + " 失败：" + e.what());
  }
  try {
    util::append_to_open_file(std::move(fd), text);  // a failed append is cut back
  } catch (const util::FileError& e) {
    throw util::Error("写入失败：" + util::os_error_text(e.error_number()));
  }
  return rpa_node_output_from_message("已写入 " + path);
}

RpaNodeOutput run_read_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const util::FileError& e) {
    throw util::Error("读取 " + path + " 失败：" + e.what());
  }
  if (!util::is_valid_utf8(bytes))
    throw util::Error("读取 " + path + " 失败：stream did not contain valid UTF-8");
  return rpa_write_output(context, node, json::Json(std::move(bytes)));
}

RpaNodeOutput run_copy_move(RpaExecutionContext& context, const RpaNode& node, bool move) {
  std::string source = plain_path(context, node, "source");
  std::string target = plain_path(context, node, "target");
  fs::path destination = target;
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    fs::path name = fs::path(source).lexically_normal().filename();
    if (name.empty()) name = fs::path(source).lexically_normal().parent_path().filename();
    if (name.empty() || name == "." || name == "..") throw util::Error("源路径没有文件名");
    destination = fs::path(target) / name;
  }
  rpa_ensure_parent_dir(destination);
  std::string destination_text = destination.string();
  rpa_run_blocking(context, [source, destination_text, move, stop = context.node_stop_token()] {
    rpa_copy_or_move(source, destination_text, move, stop);
    return 0;
  });
  return rpa_node_output_from_message(source + " → " + shown(destination));
}

RpaNodeOutput run_rename(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  std::string name = rpa_required_path_param(context, node, "newName", "新名称");
  if (name.find_first_of("/\\") != std::string::npos)
    throw util::Error("新名称不能包含路径分隔符");
  fs::path from(path);
  fs::path to = from.has_filename() ? from.parent_path() / name : from / name;
  try {
    // A name that is taken (a dangling link included) is refused, in one step with the rename:
    // what another program put there is never replaced.
    util::rename_without_replacing(from, to);
  } catch (const util::FileError& e) {
    throw util::Error("重命名失败：" + util::os_error_text(e.error_number()));
  }
  return rpa_node_output_from_message("已重命名为 " + shown(to));
}

RpaNodeOutput run_create_folder(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw util::Error("创建文件夹失败：" + util::os_error_text(ec));
  return rpa_node_output_from_message("已创建 " + path);
}

RpaNodeOutput run_path_parts(RpaExecutionContext& context, const RpaNode& node) {
  fs::path path = validated_path(context, node);
  auto name = last_component(path);
  if (!name) throw util::Error("路径没有名称");
  std::string extension = name_extension(*name).value_or("");
  std::string stem =
      extension.empty() ? *name : name->substr(0, name->size() - extension.size() - 1);
  json::Json out = json::Json::object();
  out["parent"] = shown(path.parent_path());
  out["name"] = *name;
  out["stem"] = stem;
  out["extension"] = extension;
  return rpa_write_output(context, node, std::move(out));
}

RpaNodeOutput run_path_join(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = rpa_required_path_param(context, node, "path", "路径");
  std::string name = rpa_required_text_param(context, node, "name", "名称");
  if (rpa_char_count(path) > 4000 || rpa_char_count(name) > 4000 ||
      text_has_control_chars(path) || text_has_control_chars(name))
    throw util::Error("路径不合法");
  std::string joined = (fs::path(rpa_expand_home_path(path)) / name).string();
  if (rpa_char_count(joined) > 4000) throw util::Error("路径过长");
  return rpa_write_output(context, node, shown(joined));
}

RpaNodeOutput run_abs_path(RpaExecutionContext& context, const RpaNode& node) {
  fs::path path = validated_path(context, node);
  std::error_code ec;
  if (!path.is_absolute()) {
    fs::path current = fs::current_path(ec);
    if (ec) throw util::Error("无法确定当前目录：" + util::os_error_text(ec));
    path = current / path;
  }
  if (fs::exists(path, ec)) {
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) path = canonical;
  }
  return rpa_write_output(context, node, shown(path));
}

RpaNodeOutput run_file_created(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = required_path(context, node);
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0)
    throw util::Error(stat_failed(path, errno));
  if (!(info.stx_mask & STATX_BTIME)) throw util::Error("当前系统不能读取创建时间");
  return rpa_write_output(context, node,
                          local_time_text(static_cast<std::time_t>(info.stx_btime.tv_sec)));
}

RpaNodeOutput run_file_info(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw util::Error(stat_failed(path, errno));
  auto name = last_component(path);
  json::Json out = json::Json::object();
  out["path"] = shown(path);
  out["name"] = name ? json::Json(*name) : json::Json(nullptr);
  auto extension = name ? name_extension(*name) : std::nullopt;
  out["extension"] = extension ? json::Json(*extension) : json::Json(nullptr);
  out["size"] = static_cast<std::uint64_t>(info.st_size);
  out["isDir"] = S_ISDIR(info.st_mode);
  out["modified"] = local_time_text(info.st_mtime);
  return rpa_write_output(context, node, std::move(out));
}

// ---- listings ----

enum class Keep { matching_entries, folders, files, name_contains };

std::vector<std::string> walk(const std::string& folder, bool recursive, Keep keep,
                              const util::Glob* glob, const std::string& search) {
  std::vector<std::string> out;
  std::error_code ec;
  // A file is a tree of one entry, itself, which the listing leaves out.
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) return out;
  auto consider = [&](const fs::directory_entry& entry) {
    std::string name = util::to_valid_utf8(entry.path().filename().string());
    std::error_code type_ec;
    bool is_link = entry.is_symlink(type_ec);
    switch (keep) {
      case Keep::matching_entries:
        if (!glob->matches(name)) return;
        break;
      case Keep::folders:
        if (is_link || !entry.is_directory(type_ec)) return;
        break;
      case Keep::files:
        if (is_link || !entry.is_regular_file(type_ec) || !glob->matches(name)) return;
        break;
      case Keep::name_contains:
        if (is_link || !entry.is_regular_file(type_ec) || name.find(search) == std::string::npos)
          return;
        break;
    }
    if (keep != Keep::matching_entries && out.size() >= kListLimit)
      throw util::Error(keep == Keep::folders ? "文件夹过多" : "文件过多");
    out.push_back(shown(entry.path()));
  };
  auto failed = [](const std::error_code& error) {
    throw util::Error("读取目录失败：" + util::os_error_text(error));
  };
  if (recursive) {
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) failed(ec);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) failed(ec);
      consider(*it);
    }
    if (ec) failed(ec);
  } else {
    fs::directory_iterator it(folder, ec);
    if (ec) failed(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) failed(ec);
      consider(*it);
    }
    if (ec) failed(ec);
  }
  if (keep != Keep::matching_entries) std::sort(out.begin(), out.end());
  return out;
}

util::Glob compile_pattern(const std::string& pattern) {
  util::GlobOptions options;
  options.literal_separator = false;
  try {
    return util::Glob::compile(util::trim_unicode(pattern).empty() ? "*" : pattern, options);
  } catch (const util::Error& e) {
    throw util::Error(std::string("匹配模式不合法：") + e.what());
  }
}

void require_folder(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) throw util::Error("目录 " + path + " 不存在");
}

json::Json texts_to_json(std::vector<std::string> texts) {
  json::Json out = json::Json::array();
  for (auto& text : texts) out.push_back(std::move(text));
  return out;
}

RpaNodeOutput run_listing(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  std::string path;
  std::string pattern;
  std::string search;
  Keep keep = Keep::matching_entries;
  if (kind == "listFiles") {
    path = plain_path(context, node, "path");
    pattern = rpa_text_param(context, node, "pattern");
  } else {
    path = required_path(context, node);
    require_folder(path);
    if (kind == "listFolders") {
      keep = Keep::folders;
    } else if (kind == "listOnlyFiles") {
      keep = Keep::files;
      pattern = rpa_text_param(context, node, "pattern");
    } else {
      keep = Keep::name_contains;
      search = rpa_required_text_param(context, node, "search", "查找内容");
      if (rpa_char_count(search) > 200 || text_has_control_chars(search))
        throw util::Error("查找内容不合法");
    }
  }
  bool recursive = rpa_bool_param(context, node, "recursive", false);
  std::vector<std::string> found = rpa_run_blocking(context, [=] {
    std::optional<util::Glob> glob;
    if (keep == Keep::matching_entries || keep == Keep::files) glob = compile_pattern(pattern);
    return walk(path, recursive, keep, glob ? &*glob : nullptr, search);
  });
  return rpa_write_output(context, node, texts_to_json(std::move(found)));
}

RpaNodeOutput run_list_export(RpaExecutionContext& context, const RpaNode& node) {
  json::Json list = rpa_value_as_list(rpa_raw_param(context, node, "list"));
  if (list.size() > 10000) throw util::Error("列表超过 10000 项");
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "文件路径"));
  std::string separator = rpa_text_param(context, node, "separator");
  if (separator.empty() || separator == "\\n") separator = "\n";
  else if (separator == "\\t") separator = "\t";
  else if (separator == "\\r\\n") separator = "\r\n";
  net::http::TextEncoding encoding = rpa_encoding_param(rpa_text_param(context, node, "encoding"));
  bool append = rpa_bool_param(context, node, "append", false);
  std::string body;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) body += separator;
    const json::Json& item = list[i];
    body += item.is_array() || item.is_object() ? json::dump(item) : json_value_to_text(item);
  }
  rpa_run_blocking(context, [path, body = std::move(body), separator, encoding, append] {
    std::string content = body;
    struct stat info {};
    if (append && ::stat(path.c_str(), &info) == 0) {
      std::string old_bytes = rpa_read_limited_file(path, "文件超过 32MB");
      auto old_text = rpa_decode_text(old_bytes, encoding);
      if (!old_text) throw util::Error("原文件不是合法的 " + std::string(encoding.name));
      if (!old_text->empty()) content = *old_text + separator + body;
    }
    std::string bytes = rpa_encode_text(content, encoding);
    if (bytes.size() > 33554432) throw util::Error("文件超过 32MB");
    rpa_ensure_parent_dir(path);
    try {
      util::replace_file_atomically(path, bytes);
    } catch (const util::FileError& e) {
      throw util::Error("写入 " + path + " 失败：" + e.what());
    }
    return 0;
  });
  return rpa_node_output_from_message("已导出 " + std::to_string(list.size()) + " 项到 " + path);
}

// ---- waiting and watching ----

std::chrono::milliseconds wait_limit(RpaExecutionContext& context, const RpaNode& node) {
  double ms = rpa_number_param(context, node, "timeoutMs", 30000);
  if (std::isnan(ms)) ms = 500;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(ms, 500.0, 600000.0)));
}

bool path_present(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Sleeps up to the time given; true when the run was stopped meanwhile.
bool sleep_or_stop(RpaExecutionContext& context, std::chrono::milliseconds time) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, context.node_stop_token(), time, [] { return false; });
  return context.node_stop_token().stop_requested();
}

RpaNodeOutput run_wait_file(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  bool want_missing = rpa_text_param(context, node, "state") == "missing";
  auto deadline = std::chrono::steady_clock::now() + wait_limit(context, node);
  while (true) {
    if (context.node_stop_token().stop_requested()) throw util::Error(kRpaStopped);
    if (path_present(path) != want_missing)
      return rpa_node_output_from_message(path + " " + (want_missing ? "已消失" : "已出现"));
    if (std::chrono::steady_clock::now() >= deadline)
      throw util::Error("等待文件 " + path + " 超时");
    if (sleep_or_stop(context, std::chrono::milliseconds(200))) throw util::Error(kRpaStopped);
  }
}

RpaNodeOutput run_watch_file(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  if (!path_present(path)) throw util::Error("文件不存在");
  auto limit = wait_limit(context, node);
  fs::path target = fs::absolute(fs::path(path)).lexically_normal();
  std::error_code ec;
  bool folder = fs::is_directory(target, ec);
  std::string name = folder ? std::string() : target.filename().string();
  struct Seen {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool changed = false;
    std::optional<std::string> ended;  // the watch's end: its error text, empty when cut off
  };
  auto seen = std::make_shared<Seen>();
  platform::DirWatchOptions options;
  options.recursive = false;
  options.on_end = [seen](const std::string& error) {
    std::lock_guard lock(seen->mutex);
    seen->ended = error;
    seen->wake.notify_all();
  };
  std::unique_ptr<platform::DirWatcher> watcher;
  try {
    watcher = std::make_unique<platform::DirWatcher>(
        folder ? target.string() : target.parent_path().string(), options,
        [seen, name](const platform::DirChange& change) {
          if (!name.empty() && change.kind != platform::DirChangeKind::Overflow) {
            bool ours = false;
            for (const std::string& changed : change.paths)
              if (fs::path(changed).filename() == name) ours = true;
            if (!ours) return;
          }
          std::lock_guard lock(seen->mutex);
          seen->changed = true;
          seen->wake.notify_all();
        });
  } catch (const util::Error& e) {
    throw util::Error(std::string("无法监听文件：") + e.what());
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(seen->mutex);
  while (true) {
    if (context.node_stop_token().stop_requested()) throw util::Error(kRpaStopped);
    if (seen->wake.wait_for(lock, context.node_stop_token(), std::chrono::milliseconds(200),
                            [&] { return seen->changed || seen->ended; })) {
      if (seen->changed) return rpa_node_output_from_message(path + " 已变化");
      if (!seen->ended->empty()) throw util::Error("监听文件失败：" + *seen->ended);
      throw util::Error("文件监听已断开");
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw util::Error("等待文件 " + path + " 变化超时");
  }
}

RpaNodeOutput run_arm_file_trigger(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = plain_path(context, node, "path");
  if (!path_present(path)) throw util::Error("路径不存在");
  std::string workflow_id = rpa_required_text_param(context, node, "workflowId", "子流程 ID");
  bool blank_inside = false;
  for (std::size_t pos = 0; pos < workflow_id.size();) {
    std::size_t start = pos;
    util::decode_utf8(workflow_id, pos);
    if (util::trim_unicode(std::string_view(workflow_id).substr(start, pos - start)).empty())
      blank_inside = true;
  }
  if (workflow_id.size() > 80 || blank_inside) throw util::Error("流程编号不合法");
  RpaFileTriggers::of(context.app).arm(path, workflow_id);
  return rpa_node_output_from_message("已在后台监听 " + path);
}

}  // namespace

bool path_text_valid(std::string_view text) {
  return rpa_char_count(text) <= 4000 && !text_has_control_chars(text);
}

void rpa_delete_path(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec).lexically_normal();
  if (!ec && !absolute.has_filename()) absolute = absolute.parent_path();
  try {
    if (ec) util::throw_os_error(ec);
    // Links above the entry are the user's way to it; the entry itself is never followed.
    fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec) util::throw_os_error(ec);
    cleanup::remove_permanently(parent.string(), (parent / absolute.filename()).string());
  } catch (const util::Error& e) {
    throw util::Error("删除 " + path + " 失败：" + e.what());
  }
}

void rpa_copy_or_move(const std::string& source, const std::string& destination, bool move,
                      std::stop_token stop) {
  if (!move) return rpa_copy_path_recursive(source, destination, stop);
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (!ec) return;
  // Where no rename can (onto another file system, a folder that holds entries): copied as a
  // copy would (links kept as links), and then each source entry removed only while it is still
  // what was copied, so whatever another program writes or adds meanwhile stays, and the node
  // says what stayed.
  try {
    util::move_merging(source, destination);
  } catch (const util::MovePartlyDoneError&) {
    throw;
  } catch (const util::FileError& e) {
    throw util::Error("复制 " + source + " 失败：" + util::os_error_text(e.error_number()));
  } catch (const util::Error& e) {
    throw util::Error("复制 " + source + " 失败：" + e.what());
  }
}

std::string rpa_hash_file(const std::string& path, std::string_view algorithm,
                          std::stop_token stop) {
  // A pipe or a device (/dev/zero, a link to it) is refused at the open: one would hold the
  // worker, the other would be read without end.
  util::UniqueFd fd;
  try {
    fd = util::open_regular_file(path, O_RDONLY);
  } catch (const util::FileError& e) {
    throw util::Error("打开 " + path + " 失败：" + e.what());
  }
  std::optional<platform::StreamingDigest> digest;
  try {
    digest.emplace(algorithm == "md5" ? platform::DigestKind::md5 : platform::DigestKind::sha256);
  } catch (const util::Error&) {
    throw util::Error("读取文件失败：digest could not be set up");
  }
  std::string buffer(65536, '\0');
  while (true) {
    if (stop.stop_requested()) throw util::Error(kRpaStopped);
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw util::Error("读取文件失败：" + util::os_error_text(errno));
    }
    if (got == 0) break;
    digest->add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return digest->hex();
}

std::optional<RpaNodeOutput> rpa_file_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "fileExists") {
    std::string path = plain_path(context, node, "path");
    bool exists = path_present(path);
    return rpa_node_output_with_branch(path + " " + (exists ? "存在" : "不存在"), exists);
  }
  if (kind == "folderExists") {
    std::string path = plain_path(context, node, "path");
    std::error_code ec;
    bool folder = fs::is_directory(path, ec);
    return rpa_node_output_with_branch(path + " " + (folder ? "是文件夹" : "不是文件夹"), folder);
  }
  if (kind == "readTextFile") return run_read_text(context, node);
  if (kind == "writeTextFile") return run_write_text(context, node);
  if (kind == "copyFile") return run_copy_move(context, node, false);
  if (kind == "moveFile") return run_copy_move(context, node, true);
  if (kind == "deleteFile") {
    std::string path = plain_path(context, node, "path");
    rpa_delete_path(path);
    return rpa_node_output_from_message("已删除 " + path);
  }
  if (kind == "renameFile") return run_rename(context, node);
  if (kind == "createFolder") return run_create_folder(context, node);
  if (kind == "pathParts") return run_path_parts(context, node);
  if (kind == "pathJoin") return run_path_join(context, node);
  if (kind == "absPath") return run_abs_path(context, node);
  if (kind == "fileCreated") return run_file_created(context, node);
  if (kind == "getFileInfo") return run_file_info(context, node);
  if (kind == "fileHash") {
    std::string path = plain_path(context, node, "path");
    std::string algorithm = rpa_text_param(context, node, "algorithm");
    std::string digest = rpa_run_blocking(
        context, [path, algorithm, stop = context.node_stop_token()] {
          return rpa_hash_file(path, algorithm, stop);
        });
    return rpa_write_output(context, node, std::move(digest));
  }
  if (kind == "listFiles" || kind == "listFolders" || kind == "listOnlyFiles" ||
      kind == "fileSearch")
    return run_listing(context, node);
  if (kind == "waitFile") return run_wait_file(context, node);
  if (kind == "watchFile") return run_watch_file(context, node);
  if (kind == "armFileTrigger") return run_arm_file_trigger(context, node);
  if (kind == "listExport") return run_list_export(context, node);
  throw util::Error("不支持的文件节点：" + kind);
}

}  // namespace halcyra::rpa
