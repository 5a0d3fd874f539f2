#include "features/system_utils/computer.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/out_of_memory.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::system_utils {

namespace {

constexpr const char* kPlatform = "linux";

json::Json string_list(const std::vector<std::string>& list) {
  json::Json out = json::Json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

}  // namespace

json::Json screen_permission_status() {
  json::Json out = json::Json::object();
  out["hasPermission"] = true;
  out["status"] = "granted";
  out["platform"] = kPlatform;
  return out;
}

json::Json accessibility_permission_status() {
  json::Json out = json::Json::object();
  out["hasPermission"] = true;
  out["trusted"] = true;
  out["platform"] = kPlatform;
  return out;
}

json::Json permission_status_reply() {
  json::Json out = json::Json::object();
  out["success"] = true;
  out["screen"] = screen_permission_status();
  out["accessibility"] = accessibility_permission_status();
  return out;
}

std::filesystem::path allowlist_path(const std::filesystem::path& data_dir) {
  return data_dir / "computer-use-allowed-apps.json";
}

namespace {

// The list as stored; none when the file exists but cannot be read or is not in the format. A
// failed allocation is no such file: it goes to the command, which answers it.
std::optional<std::vector<std::string>> read_allowlist_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<std::string>{};
  std::vector<std::string> out;
  try {
    std::string text = util::read_file(path);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    json::Json document = json::parse(text);  // a key given twice fails the parse
    if (!document.is_object()) return std::nullopt;
    const json::Json* always = json::find_member(document, "always");
    if (!always || !always->is_array()) return std::nullopt;
    for (const auto& item : *always) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<std::string> load_allowlist(const std::filesystem::path& data_dir) {
  return read_allowlist_file(allowlist_path(data_dir)).value_or(std::vector<std::string>{});
}

void save_allowlist(const std::filesystem::path& data_dir, const std::vector<std::string>& always) {
  json::Json document = json::Json::object();
  document["always"] = string_list(always);
  try {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    util::replace_file_atomically(allowlist_path(data_dir), json::dump_pretty(document));
  } catch (const std::exception&) {
  }
}

json::Json allowed_apps_reply(const std::filesystem::path& data_dir) {
  auto always = load_allowlist(data_dir);
  json::Json raw = json::Json::object();
  raw["always"] = string_list(always);
  json::Json out = json::Json::object();
  out["success"] = true;
  out["always"] = string_list(always);
  out["raw"] = std::move(raw);
  return out;
}

json::Json remove_allowed_app(const std::filesystem::path& data_dir, const std::string& app_name) {
  std::string name(util::trim_unicode(app_name));
  json::Json out = json::Json::object();
  if (name.empty()) {
    out["success"] = false;
    out["error"] = "app_name 不能为空";
    return out;
  }
  auto stored = read_allowlist_file(allowlist_path(data_dir));
  std::vector<std::string> always = stored.value_or(std::vector<std::string>{});
  always.erase(std::remove(always.begin(), always.end(), name), always.end());
  // A file that exists but cannot be read is left as it is: it reads as an empty list, and
  // writing that back would throw away what the user (or another tool) put there.
  if (stored) save_allowlist(data_dir, always);
  out["success"] = true;
  out["always"] = string_list(always);
  return out;
}

}  // namespace halcyra::system_utils
