#include "features/rpa/clipboard_files.hpp"

#include <set>

#include "features/rpa/workflow.hpp"
#include "platform/desktop/clipboard.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/files_tree.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

bool has_control_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = util::decode_utf8(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

void rpa_clipboard_files(const std::string& path) {
  try {
    platform::write_clipboard_files({fs::absolute(path).string()});
  } catch (const util::Error& e) {
    throw util::Error(std::string("复制文件到剪贴板失败：") + e.what());
  }
}

std::vector<std::string> rpa_clipboard_file_list() {
  std::vector<std::string> listed;
  try {
    listed = platform::clipboard_file_list();
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取剪贴板文件失败：") + e.what());
  }
  std::vector<std::string> paths;
  for (const std::string& entry : listed) {
    std::string text = util::to_valid_utf8(entry);
    std::string_view trimmed = util::trim_unicode(text);
    if (trimmed.empty() || rpa_char_count(trimmed) > 4000 || has_control_char(trimmed)) continue;
    paths.emplace_back(trimmed);
    if (paths.size() == 100) break;
  }
  if (paths.empty()) throw util::Error("剪贴板里没有文件");
  return paths;
}

void rpa_copy_path_recursive(const fs::path& source, const fs::path& target,
                             std::stop_token stop) {
  std::error_code ec;
  try {
    if (fs::is_directory(source, ec)) {
      // A folder not yet at the target is built aside and takes its name whole; one there
      // takes the source's entries, each folder merged and each file replaced whole. Links in
      // it are copied as links (one to its own folder would otherwise be copied without end);
      // a source that is itself a link to a folder copies that folder.
      fs::path top = source;
      if (fs::is_symlink(fs::symlink_status(source, ec))) top = fs::canonical(source, ec);
      if (ec) throw util::FileError(ec.value());
      util::copy_tree_merging(top, target);
      return;
    }
    // A named pipe nobody writes would hold the worker, a device would be copied without end:
    // refused before the open. An older file at the target is replaced whole or not at all (a
    // full disk leaves it).
    util::refuse_special_file(source);
    util::copy_file_atomically(source, target, {}, stop);
  } catch (const util::FileError& e) {
    throw util::FileError::with_text(e.error_number(),
                                     "复制 " + source.string() + " 失败：" + e.what());
  } catch (const util::SourceChangedError& e) {
    throw util::Error("复制 " + source.string() + " 失败：" + e.what());
  }
}

std::vector<std::string> rpa_paste_paths(const std::string& destination,
                                         const std::vector<std::string>& items) {
  std::vector<std::pair<fs::path, fs::path>> plan;
  std::set<fs::path> targets;
  std::error_code ec;
  fs::path canonical_destination = fs::canonical(destination, ec);
  bool destination_resolved = !ec;
  for (const std::string& item : items) {
    fs::path source(item);
    if (!fs::exists(source, ec)) throw util::Error("路径 " + item + " 不存在");
    fs::path name = source.filename();
    if (name.empty()) name = source.parent_path().filename();
    if (name.empty() || name == "." || name == "..") throw util::Error("路径 " + item + " 没有名称");
    fs::path target = fs::path(destination) / name;
    if (fs::exists(fs::symlink_status(target, ec)) || targets.count(target))
      throw util::Error("目标已存在：" + target.string());
    fs::path canonical_item = fs::canonical(source, ec);
    if (!ec && destination_resolved &&
        util::starts_with_components(canonical_destination, canonical_item))
      throw util::Error("不能把文件夹粘贴到自身里面");
    targets.insert(target);
    plan.emplace_back(source, target);
  }
  std::vector<std::string> created;
  for (const auto& [source, target] : plan) {
    rpa_copy_path_recursive(source, target);
    created.push_back(util::to_valid_utf8(target.string()));
  }
  return created;
}

std::vector<std::string> rpa_paste_clipboard_files(const std::string& destination) {
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) throw util::Error("目录 " + destination + " 不存在");
  return rpa_paste_paths(destination, rpa_clipboard_file_list());
}

}  // namespace halcyra::rpa
