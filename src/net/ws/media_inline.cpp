#include "net/ws/media_inline.hpp"

#include <string_view>
#include <utility>

#include "net/local_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::net::ws {
namespace {

struct Kind {
  bool images_only;
  const char* empty_text;
  const char* read_prefix;
};

constexpr Kind kImage{true, "本地图片路径为空", "读取本地图片失败: "};
constexpr Kind kMedia{false, "本地素材路径为空", "读取本地素材失败: "};

// The text after the last "." of the path's last component; none when that component has no
// ".", or its only one is its first character (".png" names a file without an extension).
std::string extension_of(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return {};
  return util::to_ascii_lower(util::trim_unicode(path.substr(dot + 1)));
}

std::string mime_for(const std::string& ext, const Kind& kind) {
  static const std::pair<const char*, const char*> kImages[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},   {"tif", "image/tiff"}, {"tiff", "image/tiff"},
      {"heic", "image/heic"}, {"heif", "image/heif"}};
  static const std::pair<const char*, const char*> kOthers[] = {
      {"mp4", "video/mp4"},       {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"avi", "video/x-msvideo"}, {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},       {"aac", "audio/aac"},       {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"}};
  for (const auto& [e, m] : kImages)
    if (ext == e) return m;
  if (kind.images_only) return "image/png";
  for (const auto& [e, m] : kOthers)
    if (ext == e) return m;
  return "application/octet-stream";
}

bool is_local(std::string_view text) {
  return util::starts_with_ascii_case_insensitive(text, "file://") || text.starts_with("/") ||
         (text.size() >= 2 && text[1] == ':');
}

json::Json resolve_text(const std::string& raw, const Kind& kind) {
  std::string text(util::trim_unicode(raw));
  if (text.empty()) return json::Json("");
  const bool passes = kind.images_only
                          ? util::starts_with_ascii_case_insensitive(text, "data:image/")
                          : util::starts_with_ascii_case_insensitive(text, "data:");
  if (passes || util::starts_with_ascii_case_insensitive(text, "http://") ||
      util::starts_with_ascii_case_insensitive(text, "https://") || !is_local(text))
    return json::Json(text);
  std::string path = text;
  if (util::starts_with_ascii_case_insensitive(path, "file://")) {
    // The scheme may come doubled ("file://file:///a.jpg"): every one of them at the start goes.
    std::string_view rest = path;
    while (util::starts_with_ascii_case_insensitive(rest, "file://")) rest.remove_prefix(7);
    if (rest.size() >= 3 && rest[0] == '/' && rest[2] == ':') rest.remove_prefix(1);
    std::string decoded = util::percent_decode(rest);
    path = util::is_valid_utf8(decoded) ? std::move(decoded) : std::string(rest);
  }
  if (path.empty()) throw util::Error(kind.empty_text);
  std::string bytes = read_local_file(path, kind.read_prefix);
  return json::Json("data:" + mime_for(extension_of(path), kind) + ";base64," +
                    util::base64_encode(bytes));
}

json::Json resolve(const json::Json& value, const Kind& kind) {
  if (value.is_string()) return resolve_text(value.get_ref<const std::string&>(), kind);
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& element : value) out.push_back(resolve(element, kind));
    return out;
  }
  return value;
}

}  // namespace

json::Json media_reference_to_data(const json::Json& value) {
  return resolve(value, kImage);
}
json::Json file_to_data_url(const json::Json& value) {
  return resolve(value, kMedia);
}

}  // namespace halcyra::net::ws
