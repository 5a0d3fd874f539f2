#include "features/system_utils/clipboard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>

#include "app/out_of_memory.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/x_selection.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::system_utils {

namespace {

// The target our text writes offer; the readers ask for it first.
constexpr const char* kTextTarget = "UTF8_STRING";

// What the clipboard's owner offers, read once per command; none when the clipboard cannot
// be read at all (no display, no xclip), and then every read below is skipped.
std::optional<std::vector<std::string>> try_clipboard_targets() {
  try {
    return platform::clipboard_targets();
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

std::optional<std::string> try_clipboard_text(
    const std::optional<std::vector<std::string>>& targets) {
  if (!targets) return std::nullopt;
  try {
    return platform::clipboard_text(*targets);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

std::optional<platform::RgbaImage> try_clipboard_image(
    const std::optional<std::vector<std::string>>& targets) {
  if (!targets) return std::nullopt;
  try {
    auto png = platform::clipboard_png(*targets);
    if (!png) return std::nullopt;
    return platform::decode_png(*png);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

std::vector<std::string> try_file_list(const std::optional<std::vector<std::string>>& targets) {
  if (!targets) return {};
  try {
    return platform::clipboard_file_list(*targets);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return {};
  }
}

std::string remove_nuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out.push_back(c);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decoded segment, or none when it is not UTF-8.
std::optional<std::string> decode_utf8_segment(std::string_view segment) {
  std::string decoded = util::percent_decode(segment);
  if (!util::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

// The drive-letter or UNC form of a parsed file URL, none when it has none.
std::optional<std::string> windows_path_of_file_url(const util::Url& url) {
  const bool local = !url.host || url.host->empty() || *url.host == "localhost";
  std::string out;
  std::size_t first = 0;
  if (local) {
    if (url.path.empty()) return std::nullopt;
    const std::string& drive = url.path.front();
    bool is_drive = (drive.size() == 2 && is_ascii_letter(drive[0]) && drive[1] == ':') ||
                    (drive.size() == 4 && is_ascii_letter(drive[0]) && drive[1] == '%' &&
                     drive[2] == '3' && (drive[3] == 'A' || drive[3] == 'a'));
    if (!is_drive) return std::nullopt;
    out = std::string(1, drive[0]) + ":";
    first = 1;
  } else {
    out = "\\\\" + *url.host;
  }
  for (std::size_t i = first; i < url.path.size(); ++i) {
    auto segment = decode_utf8_segment(url.path[i]);
    if (!segment) return std::nullopt;
    out += "\\" + *segment;
  }
  return out;
}

std::string file_url_to_path(const std::string& candidate) {
  if (auto url = util::try_parse_url(candidate)) {
    if (auto path = windows_path_of_file_url(*url)) return *path;
    std::string encoded = url->path_text();
    auto decoded = decode_utf8_segment(encoded);
    return decoded ? *decoded : encoded;
  }
  std::string_view rest = candidate;
  while (rest.substr(0, 7) == "file://") rest.remove_prefix(7);
  auto decoded = decode_utf8_segment(rest);
  return decoded ? *decoded : std::string(rest);
}

std::optional<std::string> extract_path_candidate(std::string_view text, const util::Regex& slash,
                                                  const util::Regex& drive) {
  std::string candidate(util::trim_unicode(remove_nuls(normalize_path_line(text))));
  if (candidate.rfind("file://", 0) == 0) candidate = file_url_to_path(candidate);
  candidate = std::string(util::trim_unicode(remove_nuls(candidate)));
  if (candidate.empty()) return std::nullopt;
  if (is_existing_file_path(candidate)) return candidate;
  for (const util::Regex* pattern : {&slash, &drive}) {
    std::optional<std::string_view> match;
    try {
      match = pattern->find_group(candidate, 1);
    } catch (const std::exception&) {
      match.reset();
    }
    if (match && is_existing_file_path(*match)) return std::string(*match);
  }
  return std::nullopt;
}

}  // namespace

std::string mime_type_for_extension(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".txt", "text/plain"},       {".md", "text/markdown"},     {".htm", "text/html"},
      {".html", "text/html"},       {".css", "text/css"},         {".js", "text/javascript"},
      {".json", "application/json"}, {".xml", "application/xml"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".bmp", "image/bmp"},        {".webp", "image/webp"},
  };
  for (const auto& [key, type] : kTable)
    if (key == extension) return std::string(type);
  return "application/octet-stream";
}

ClipboardItem build_file_item(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw util::Error("读取文件元信息失败: " + util::os_error_text(errno));
  if (S_ISDIR(info.st_mode)) throw util::Error("不是文件");
  ClipboardItem item;
  item.type = "file";
  item.size = std::int64_t(info.st_size);
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    throw util::Error(std::string("读取文件失败: ") + failure.what());
  }
  item.data = util::base64_encode(bytes);
  std::string name = util::last_component(path);
  const bool name_ok = util::is_valid_utf8(name);
  auto dot = name.rfind('.');
  if (name_ok && dot != std::string::npos && dot != 0) {
    std::string extension = util::to_ascii_lower(std::string_view(name).substr(dot + 1));
    item.mime_type = mime_type_for_extension("." + extension);
    item.extension = extension;
  } else {
    item.mime_type = mime_type_for_extension("");
  }
  item.file_name = name_ok ? name : std::string();
  return item;
}

std::pair<std::string, std::int64_t> encode_png_base64(const platform::RgbaImage& image) {
  std::string png;
  try {
    png = platform::encode_png(image);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    throw util::Error(std::string("PNG编码失败: ") + failure.what());
  }
  return {util::base64_encode(png), std::int64_t(png.size())};
}

std::vector<std::string> clipboard_file_drop_list() {
  try {
    return platform::clipboard_file_list();
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return {};
  }
}

std::string read_clipboard_text() {
  std::optional<std::string> text;
  try {
    text = platform::clipboard_text();
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    throw util::Error(std::string("读取剪贴板失败: ") + failure.what());
  }
  if (!text) throw util::Error("读取剪贴板失败: the clipboard holds no text");
  return std::move(*text);
}

ClipboardReadResult read_clipboard() {
  ClipboardReadResult result;
  const auto targets = try_clipboard_targets();
  // 1. Paths named in the text, then the copied files not named there.
  std::vector<std::string> paths;
  auto text = try_clipboard_text(targets);
  if (text) paths = extract_paths_from_text(*text);
  for (auto& path : try_file_list(targets))
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.push_back(std::move(path));
  // 2. Their items; unreadable ones, folders and those beyond the size bound are skipped.
  std::vector<ClipboardItem> items;
  std::int64_t total = 0;
  for (const auto& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
        total + std::int64_t(info.st_size) > kMaxClipboardFileBytes)
      continue;
    try {
      auto item = build_file_item(path);
      total += std::int64_t(item.size);
      items.push_back(std::move(item));
    } catch (const std::exception& failure) {
      if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    }
  }
  if (!items.empty()) {
    result.data = items.front();
    result.items = std::move(items);
    return result;
  }
  // 3. An image, handed on as an 8-bit RGBA PNG.
  if (auto image = try_clipboard_image(targets)) {
    try {
      auto [base64, size] = encode_png_base64(*image);
      result.data = ClipboardItem{"image", "image/png", std::move(base64), size, std::nullopt,
                                  std::string("png")};
    } catch (const std::exception& failure) {
      result.success = false;
      result.error = app::failure_text(failure);
    }
    return result;
  }
  // 4. The text of step 1, untrimmed (read once: a second read would only cost a round trip
  // to the owner and could see a different clipboard than the paths did).
  if (text && !text->empty()) {
    auto size = std::int64_t(text->size());
    result.data = ClipboardItem{"text", "text/plain", std::move(*text), size, std::nullopt,
                                std::nullopt};
  }
  return result;
}

std::string read_clipboard_text_or_empty() {
  // In-process first (one round trip, no xclip started); the xclip readers otherwise.
  try {
    if (auto text = platform::x_clipboard_utf8_text(std::chrono::seconds(3)))
      return std::move(*text);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
  }
  try {
    auto text = platform::clipboard_text();
    return text ? std::move(*text) : std::string();
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return {};
  }
}

std::vector<std::string> clipboard_available_formats() {
  std::vector<std::string> out;
  const auto targets = try_clipboard_targets();
  auto text = try_clipboard_text(targets);
  if ((text && !extract_paths_from_text(*text).empty()) || !try_file_list(targets).empty())
    out.emplace_back("application/octet-stream");
  if (try_clipboard_image(targets)) out.emplace_back("image/png");
  if (text && !text->empty()) out.emplace_back("text/plain");
  return out;
}

app::ErrorReply write_clipboard_text(const std::string& text) {
  try {
    platform::write_clipboard(kTextTarget, text);
  } catch (const std::exception& failure) {
    return app::ErrorReply::fail(std::string("写入文本失败: ") +
                                 app::failure_text(failure));
  }
  return app::ErrorReply::ok();
}

app::ErrorReply write_clipboard_image_file(const std::string& image_path) {
  // The image as named: "a.png " is another file than "a.png".
  std::string path = util::name_as_given(image_path);
  if (path.empty()) return app::ErrorReply::fail("图片路径不能为空");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return app::ErrorReply::fail("图片文件不存在");
  platform::RgbaImage image;
  try {
    image = platform::decode_image_file(path);
  } catch (const std::exception& failure) {
    return app::ErrorReply::fail(std::string("读取图片失败: ") +
                                 app::failure_text(failure));
  }
  try {
    platform::write_clipboard("image/png", platform::encode_png(image));
  } catch (const std::exception& failure) {
    return app::ErrorReply::fail(std::string("写入图片失败: ") +
                                 app::failure_text(failure));
  }
  return app::ErrorReply::ok();
}

std::string normalize_path_line(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() >= 2) {
    char first = trimmed.front();
    if ((first == '"' || first == '\'' || first == '`') && trimmed.back() == first)
      trimmed = util::trim_unicode(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

bool is_existing_file_path(std::string_view text) {
  if (text.empty()) return false;
  const bool rooted = text.front() == '/';
  const bool drive = text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' &&
                     (text[2] == '\\' || text[2] == '/');
  if (!rooted && !drive) return false;
  std::string path(text);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode);
}

std::vector<std::string> extract_paths_from_text(std::string_view text) {
  std::vector<std::string> out;
  std::string cleaned(util::trim_unicode(remove_nuls(text)));
  if (cleaned.empty()) return out;
  std::optional<util::Regex> slash, drive;
  try {
    slash.emplace(R"((\/[^\x00\n\r<>"'|]+))");
    drive.emplace(R"(([A-Za-z]:[\\/][^\x00\n\r<>"'|]+))");
  } catch (const std::exception&) {
    return out;
  }
  bool any_piece = false;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find_first_of("\r\n", start);
    if (end == std::string::npos) end = cleaned.size();
    std::string piece = normalize_path_line(std::string_view(cleaned).substr(start, end - start));
    if (!piece.empty()) {
      any_piece = true;
      if (auto path = extract_path_candidate(piece, *slash, *drive))
        if (std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(std::move(*path));
    }
    start = end + 1;
  }
  if (!any_piece || out.empty())
    if (auto path = extract_path_candidate(cleaned, *slash, *drive))
      out.push_back(std::move(*path));
  return out;
}

}  // namespace halcyra::system_utils
