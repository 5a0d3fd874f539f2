// The desktop clipboard as the front end sees it: typed items read from it (copied files,
// paths named in its text, an image, the text), the kinds of content present, text and
// image writes, and the paths of existing files that a text names. Every function here
// blocks on xclip; commands run them as blocking work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/envelopes.hpp"
#include "json/record.hpp"
#include "platform/image/image_codec.hpp"

namespace halcyra::system_utils {

// One piece of clipboard content: a file, an image or a text.
struct ClipboardItem {
  std::string type;       // "file", "image", "text"
  std::string mime_type;
  std::string data;       // Base64 for files and images, the text itself for text
  std::int64_t size = 0;  // bytes of the file, of the PNG, of the UTF-8 text
  std::optional<std::string> file_name;
  std::optional<std::string> extension;
};

struct ClipboardReadResult {
  bool success = true;
  std::optional<ClipboardItem> data;
  std::optional<std::vector<ClipboardItem>> items;
  std::optional<std::string> error;
};

// Files read into one clipboardRead reply stop at this many bytes in all: a file that would
// take the total beyond it is skipped like an unreadable one, so copying a large folder's
// files cannot make a reply of unbounded size.
inline constexpr std::int64_t kMaxClipboardFileBytes = std::int64_t(64) << 20;

// The MIME type of a lower-cased extension with its dot (".md"); anything not in the table,
// the empty text included, is "application/octet-stream".
std::string mime_type_for_extension(std::string_view extension);

// The file item of a path (links followed). Throws util::Error "读取文件元信息失败: …",
// "不是文件" (a folder) or "读取文件失败: …".
ClipboardItem build_file_item(const std::string& path);

// The Base64 text of an 8-bit RGBA PNG of the pixels and the PNG's length. Throws util::Error
// "PNG编码失败: …".
std::pair<std::string, std::int64_t> encode_png_base64(const platform::RgbaImage& image);

// The copied files and folders of the desktop's file managers; empty when there are none or
// the clipboard cannot be read. Never throws.
std::vector<std::string> clipboard_file_drop_list();

// The clipboard text unchanged. Throws util::Error "读取剪贴板失败: …" when there is none or
// the clipboard cannot be read.
std::string read_clipboard_text();

// The bodies of the three reading commands.
ClipboardReadResult read_clipboard();
std::string read_clipboard_text_or_empty();
std::vector<std::string> clipboard_available_formats();

// The bodies of the writing commands, failures folded into the reply.
app::ErrorReply write_clipboard_text(const std::string& text);
app::ErrorReply write_clipboard_image_file(const std::string& image_path);

// The ordered paths, without repeats, of existing files that the text names: line by line,
// plain, quoted, inside other text or as file URLs.
std::vector<std::string> extract_paths_from_text(std::string_view text);
// Trimmed, with one pair of surrounding quotes (", ' or `) removed.
std::string normalize_path_line(std::string_view text);
// An absolute path ("/…" or a drive letter, ":" and a separator) of an existing non-folder.
bool is_existing_file_path(std::string_view text);

}  // namespace halcyra::system_utils

HALCYRA_RECORD(halcyra::system_utils::ClipboardItem, "ClipboardItem", field("type", &T::type),
               field("mimeType", &T::mime_type), field("data", &T::data),
               field("size", &T::size), field("fileName", &T::file_name),
               field("extension", &T::extension));
HALCYRA_RECORD(halcyra::system_utils::ClipboardReadResult, "ClipboardReadResult",
               field("success", &T::success), field("data", &T::data),
               field("items", &T::items), field("error", &T::error));
