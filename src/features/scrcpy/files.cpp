#include "features/scrcpy/files.hpp"

#include <filesystem>

#include "app/events.hpp"
#include "features/scrcpy/control.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/session.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

namespace fs = std::filesystem;
using json::Json;

namespace {

bool is_apk(std::string_view path) {
  return path.size() >= 4 && util::to_ascii_lower(path.substr(path.size() - 4)) == ".apk";
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The "name" of a progress event: the file name part of the path or text given (a trailing
// "/" passed over), or the whole text when it has none.
std::string progress_name(const std::string& text) {
  std::string_view rest = text;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  std::string name = fs::path(std::string(rest)).filename().string();
  return name.empty() || name == ".." || name == "/" ? text : name;
}

void emit_file_progress(app::App& app, const std::string& scid, const std::string& path_or_text,
                        std::size_t index, std::size_t total,
                        const std::optional<std::string>& error) {
  app.events().emit("scrcpy:file-progress",
                    Json{{"scid", scid}, {"name", progress_name(path_or_text)}, {"index", index},
                         {"total", total}, {"error", error ? Json(*error) : Json(nullptr)}});
}

}  // namespace

SessionPushContext session_push_context(app::App& app, const std::string& scid) {
  {
    auto guard = SessionRegistry::of(app).sessions.try_lock_value();
    if (!guard) throw util::Error(kSessionLockText);
    auto it = (**guard).find(scid);
    if (it != (**guard).end())
      return {it->second->serial, it->second->adb_server, it->second->push_target};
  }  // the refusal is thrown once the lock is released, which it would break
  throw util::Error("投屏还没开始。");
}

std::string push_files_to_session(app::App& app, const std::string& scid,
                                  const std::vector<std::string>& paths,
                                  const std::optional<std::string>& target_option) {
  if (paths.empty()) throw util::Error("没有选择文件。");
  if (!ControlRegistry::of(app).contains(scid)) throw util::Error("控制通道关闭时不能传文件。");
  auto context = session_push_context(app, scid);
  std::string target = target_option ? std::string(util::trim_unicode(*target_option)) : "";
  if (target.empty()) target = context.push_target;
  const bool folder = !target.empty() && target.back() == '/';
  std::size_t ordinary = 0;
  for (const auto& p : paths)
    if (!is_apk(p)) ++ordinary;
  if (!folder && ordinary >= 2) throw util::Error("推送目标不是目录时只能传一个文件。");
  AdbContext adb{adb::resolve_adb_path(app), context.adb_server};

  std::vector<std::string> placed, failed;
  const auto total = paths.size();
  for (std::size_t index = 0; index < total; ++index) {
    const auto& received = paths[index];
    // The file as named: " a.txt" is another file than "a.txt", never pushed in its place.
    const std::string path = util::name_as_given(received);
    std::string name = fs::path(path).filename().string();
    emit_file_progress(app, scid, received, index, total, std::nullopt);
    std::optional<std::string> failure;
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) {
      failure = received + " 不是文件，不能传文件夹。";
    } else if (!util::is_valid_utf8(name)) {
      failure = "文件名无法读取。";
    } else {
      try {
        if (is_apk(path)) {
          adb.run({"-s", context.serial, "install", "-r", path}, adb::kAdbTransferLimit);
          placed.push_back(name);
        } else {
          const auto remote = folder ? target + name : target;
          adb.run({"-s", context.serial, "push", path, remote}, adb::kAdbTransferLimit);
          if (remote.size() > 256) {
            placed.push_back(name + " 已在设备上，路径超过 256 字节，没有通知媒体库");
          } else {
            control_sender(app, text_control_request(scid, "scanFile", remote));
            placed.push_back(name);
          }
        }
      } catch (const util::Error& e) {
        failure = name + ": " + e.what();
      }
    }
    // After the file: a success names its success text (which says when the media library was
    // not told), a failure the path as given.
    emit_file_progress(app, scid, failure ? received : placed.back(), index + 1, total, failure);
    if (failure) failed.push_back(*failure);
  }
  if (failed.empty()) return join(placed, ", ");
  throw util::Error("成功: " + join(placed, ", ") + "\n失败: " + join(failed, "\n"));
}

}  // namespace halcyra::scrcpy
