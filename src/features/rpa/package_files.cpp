#include "features/rpa/package_files.hpp"

#include <filesystem>
#include <system_error>

#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

// The file as named: "t.txt " is another file than "t.txt"; white space alone is no name.
fs::path checked_path(std::string_view given) {
  std::string name = util::name_as_given(given);
  if (name.empty()) throw util::Error("流程文件路径为空");
  fs::path path{name};
  if (!path.is_absolute()) throw util::Error("流程文件路径必须是绝对路径");
  return path;
}

}  // namespace

std::string rpa_read_package_file(std::string_view raw) {
  fs::path path = checked_path(raw);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) util::throw_os_error(ec, "流程文件读取失败：");
  if (size > kMaxPackageBytes) throw util::Error("流程文件超过 32MB");
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::Error& e) {
    throw util::Error(std::string("流程文件读取失败：") + e.what());
  }
  if (text.size() > kMaxPackageBytes) throw util::Error("流程文件超过 32MB");
  if (!util::is_valid_utf8(text))
    throw util::Error("流程文件读取失败：stream did not contain valid UTF-8");
  return text;
}

void rpa_write_package_file(std::string_view raw, std::string_view body) {
  if (body.size() > kMaxPackageBytes) throw util::Error("流程文件超过 32MB");
  fs::path path = checked_path(raw);
  fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) throw util::Error("保存目录不存在");
  try {
    util::replace_file_atomically(path, body);
  } catch (const util::Error& e) {
    throw util::Error(std::string("流程文件写入失败：") + e.what());
  }
}

}  // namespace halcyra::rpa
