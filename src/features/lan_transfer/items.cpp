#include "features/lan_transfer/items.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/store.hpp"
#include "platform/desktop/clipboard.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::lan_transfer {

namespace {

std::string one_decimal(double value) {
  // Nearest tenth, an exact half to the even digit.
  double tenths = std::nearbyint(value * 10.0);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", tenths / 10.0);
  return text;
}

}  // namespace

std::string mimetype_of_path(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto ends = [&](std::string_view tail) {
    return lower.size() >= tail.size() &&
           lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
  };
  static const std::pair<const char*, const char*> kTable[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"},      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"}, {".webm", "video/webm"},  {".mkv", "video/x-matroska"},
      {".pdf", "application/pdf"}, {".txt", "text/plain"},   {".md", "text/plain"},
      {".json", "text/plain"}};
  for (const auto& [ending, type] : kTable)
    if (ends(ending)) return type;
  return "application/octet-stream";
}

std::string size_label(std::uint64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  double kilo = double(size) / 1024.0;
  if (kilo < 1024.0) return one_decimal(kilo) + " KB";
  return one_decimal(double(size) / 1048576.0) + " MB";
}

SelectedTransferItem item_from_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) util::throw_os_error(errno, "读取文件信息失败: ");
  if (!S_ISREG(info.st_mode)) throw util::Error("选择的路径不是文件");
  std::string name = util::last_component(path);
  if (name.empty()) name = path;
  std::string mime = mimetype_of_path(name);
  return SelectedTransferItem{util::new_uuid_v4(),
                              name,
                              "file",
                              size_label(std::uint64_t(info.st_size)),
                              mime,
                              path,
                              std::uint64_t(info.st_size),
                              mime,
                              std::nullopt};
}

std::vector<SelectedTransferItem> items_from_folder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) util::throw_os_error(errno, "读取文件夹信息失败: ");
  if (!S_ISDIR(info.st_mode)) throw util::Error("选择的路径不是文件夹");
  std::vector<SelectedTransferItem> items;
  std::error_code code;
  std::filesystem::recursive_directory_iterator walk(
      path, std::filesystem::directory_options::skip_permission_denied, code);
  for (; !code && walk != std::filesystem::recursive_directory_iterator(); walk.increment(code)) {
    std::error_code status_code;
    auto status = walk->symlink_status(status_code);
    if (status_code || !std::filesystem::is_regular_file(status)) continue;
    std::uintmax_t size = walk->file_size(status_code);
    if (status_code) continue;
    std::string name = util::path_text(walk->path().lexically_relative(path));
    if (name.empty()) name = util::path_text(walk->path());
    std::replace(name.begin(), name.end(), '\\', '/');
    items.push_back(SelectedTransferItem{util::new_uuid_v4(), name, "folder", size_label(size),
                                         "文件夹内文件", util::path_text(walk->path()), size,
                                         mimetype_of_path(name), std::nullopt});
  }
  if (items.empty()) throw util::Error("空文件夹没有可发送的文件");
  return items;
}

SelectedTransferItem item_from_text(const std::string& text) {
  constexpr std::size_t kNameChars = 24;
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < kNameChars) {
    util::decode_utf8(text, pos);
    ++chars;
  }
  std::string name = text.substr(0, pos);
  if (pos < text.size()) name += "...";
  return SelectedTransferItem{util::new_uuid_v4(),
                              name,
                              "clipboard",
                              size_label(text.size()),
                              "text/plain",
                              std::nullopt,
                              text.size(),
                              "text/plain",
                              text};
}

std::vector<SelectedTransferItem> clipboard_items(app::App& app) {
  std::vector<SelectedTransferItem> items;
  for (const auto& path : platform::clipboard_file_list()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      for (auto& item : items_from_folder(path)) items.push_back(std::move(item));
    } else if (S_ISREG(info.st_mode)) {
      items.push_back(item_from_file(path));
    }
  }
  if (!items.empty()) return items;

  if (auto png = platform::clipboard_png()) {
    auto folder = data_dir(app) / "clipboard";
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) throw util::Error("创建剪贴板临时目录失败: " + util::os_error_text(code.value()));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    // Two images within one second get their own files rather than one replacing the other.
    auto target = free_file_name(folder / (std::string("clipboard_") + stamp + ".png"));
    try {
      util::replace_file_atomically(target, *png);
    } catch (const util::FileError& failure) {
      throw util::Error(std::string("写入剪贴板图片失败: ") + failure.what());
    }
    return {item_from_file(util::path_text(target))};
  }

  if (auto text = platform::clipboard_text(); text && !text->empty())
    return {item_from_text(*text)};
  return items;
}

}  // namespace halcyra::lan_transfer
