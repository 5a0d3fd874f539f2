#include "features/scrcpy_link/device_files.hpp"

#include <filesystem>
#include <limits>

#include "features/adb/adb.hpp"
#include "features/scrcpy_link/shell.hpp"
#include "features/scrcpy_link/store.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::scrcpy_link {

namespace fs = std::filesystem;

namespace {

template <class Body>
LinkReply replying(Body&& body) {
  try {
    return body();
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

bool blank(const std::string& text) { return util::trim_unicode(text).empty(); }

std::int64_t signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The magnitude of the most negative value is one more than the largest positive one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  auto v = util::parse_decimal_uint64(text, limit);
  if (!v) return 0;
  return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

bool ends_with_apk(const std::string& path) {
  if (path.size() < 4) return false;
  return util::to_ascii_lower(std::string_view(path).substr(path.size() - 4)) == ".apk";
}

// A local path handed to adb: one that begins with "-" would be read as an option.
std::string local_argument(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace

std::string device_listing_script(const std::string& folder) {
  return "p=" + adb::device_quote(folder) + "\n" +
         "if [ ! -d \"$p\" ]; then echo \"不是目录: $p\" >&2; exit 1; fi\n"
         "cd \"$p\" || exit 1\n"
         "ls -a | while IFS= read -r name; do\n"
         "  [ \"$name\" = . ] && continue\n"
         "  [ \"$name\" = .. ] && continue\n"
         "  if [ -d \"$name\" ]; then kind=directory; else kind=file; fi\n"
         "  size=$(stat -c %s \"$name\" 2>/dev/null || echo 0)\n"
         "  mtime=$(stat -c %Y \"$name\" 2>/dev/null || echo 0)\n"
         "  printf '%s\\t%s\\t%s\\t%s\\n' \"$kind\" \"$size\" \"$mtime\" \"$name\"\n"
         "done\n";
}

std::vector<DeviceFileEntry> parse_device_listing(const std::string& text,
                                                  const std::string& folder) {
  std::vector<DeviceFileEntry> entries;
  auto lines = util::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view fields[4];
    std::size_t count = 0;
    while (count < 3) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields[count++] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (count < 3) continue;
    fields[3] = line;
    if (fields[3].empty() || (fields[0] != "directory" && fields[0] != "file")) continue;
    DeviceFileEntry e;
    e.name = std::string(fields[3]);
    e.path = (folder == "/" ? "/" : folder + "/") + e.name;
    e.type = std::string(fields[0]);
    e.size = util::parse_decimal_uint64(fields[1], std::numeric_limits<std::uint64_t>::max())
                 .value_or(0);
    e.mtime = signed_number(fields[2]);
    entries.push_back(std::move(e));
  }
  return entries;
}

LinkReply list_device_folder(app::App& app, const AdbTarget& target, const std::string& serial,
                             const std::string& path) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const auto folder = adb::device_path_check(blank(path) ? std::string("/sdcard") : path);
    auto run = adb::adb_shell(app, target.host, target.port, device, device_listing_script(folder));
    const auto text = adb::adb_output_text(run);
    if (run.exit_code != 0) return link_error_reply(blank(text) ? "读取目录失败。" : text);
    return link_data_reply(json::encode(parse_device_listing(text, folder)));
  });
}

LinkReply delete_device_path(app::App& app, const AdbTarget& target, const std::string& serial,
                             const std::string& path) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const auto checked = adb::modifiable_device_path_check(path);
    return reply_from_output(adb::adb_shell(app, target.host, target.port, device,
                                            "rm -rf " + adb::device_quote(checked)),
                             "已删除。");
  });
}

LinkReply rename_device_path(app::App& app, const AdbTarget& target, const std::string& serial,
                             const std::string& path, const std::string& to) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const auto from = adb::modifiable_device_path_check(path);
    const auto dest = adb::modifiable_device_path_check(to);
    return reply_from_output(
        adb::adb_shell(app, target.host, target.port, device,
                       "mv " + adb::device_quote(from) + " " + adb::device_quote(dest)),
        "已重命名。");
  });
}

LinkReply push_to_device(app::App& app, const AdbTarget& target, const std::string& serial,
                         const std::string& local_path, const std::string& device_path) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const auto dest = adb::device_path_check(device_path);
    if (!is_regular_file(local_path)) return link_error_reply("本地文件不存在。");
    return reply_from_output(
        adb::adb_runner(app, target.host, target.port,
                        {"-s", device, "push", local_argument(local_path), dest},
                        adb::kAdbTransferLimit),
        "上传完成。");
  });
}

LinkReply pull_from_device(app::App& app, const AdbTarget& target, const std::string& serial,
                           const std::string& device_path, const std::string& local_path) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const auto source = adb::device_path_check(device_path);
    const auto parent = fs::path(local_path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec)) return link_error_reply("本地目录不存在。");
    return reply_from_output(
        adb::adb_runner(app, target.host, target.port,
                        {"-s", device, "pull", source, local_argument(local_path)},
                        adb::kAdbTransferLimit),
        "下载完成。");
  });
}

LinkReply list_device_apps(app::App& app, const AdbTarget& target, const std::string& serial) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    auto run = adb::adb_shell(app, target.host, target.port, device, "pm list packages -3");
    const auto text = adb::adb_output_text(run);
    if (run.exit_code != 0) return link_error_reply(blank(text) ? "读取应用失败。" : text);
    json::Json apps = json::Json::array();
    for (auto piece : util::split(text, '\n')) {
      auto line = util::trim_unicode(piece);
      if (line.size() <= 8 || line.substr(0, 8) != "package:") continue;
      const std::string name(line.substr(8));
      apps.push_back(json::Json{{"id", name}, {"name", name}});
    }
    return link_data_reply(std::move(apps));
  });
}

LinkReply install_apk(app::App& app, const AdbTarget& target, const std::string& serial,
                      const std::string& path) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    if (!ends_with_apk(path) || !is_regular_file(path)) return link_error_reply("请选择 APK 文件。");
    return reply_from_output(adb::adb_runner(app, target.host, target.port,
                                             {"-s", device, "install", "-r", local_argument(path)},
                                             adb::kAdbTransferLimit),
                             "安装完成。");
  });
}

LinkReply uninstall_app(app::App& app, const AdbTarget& target, const std::string& serial,
                        const std::string& package) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const std::string name(util::trim_unicode(package));
    bool ok = !name.empty();
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_'))
        ok = false;
    if (!ok) return link_error_reply("包名不合法。");
    // adb's uninstall waits for a device it does not know ("- waiting for device -") until the
    // time limit; asked first, adb answers at once.
    require_device_attached(app, target, device);
    return reply_from_output(
        adb::adb_runner(app, target.host, target.port, {"-s", device, "uninstall", name}),
        "已卸载。");
  });
}

}  // namespace halcyra::scrcpy_link
