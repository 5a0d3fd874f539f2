#include "features/office/export_page.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::office {

std::string build_export_page(const OfficeFilePrepareExportRequest& request) {
  std::string_view html = util::trim_unicode(request.html);
  if (html.empty()) throw util::Error("HTML 内容为空");
  auto size = [](std::optional<std::int64_t> value, std::int64_t fallback) {
    return std::to_string(value ? std::max<std::int64_t>(*value, 1) : fallback);
  };
  const std::string w = size(request.page_width, 794);
  const std::string h = size(request.page_height, 1123);
  const std::string page_rule =
      request.paged.value_or(false)
          ? "\n        @page { size: " + w + "px " + h +
                "px; margin: 48px; }\n        body { width: " + w + "px; }\n      "
          : std::string("\n        @page { size: A4; margin: 48px; }\n      ");
  const std::string content =
      (request.single_png.value_or(false) ? "<div class=\"single-page\" id=\"__export_root__\">"
                                          : "<div id=\"__export_root__\">") +
      std::string(html) + "</div>";

  std::string page;
  page.reserve(html.size() + 1600);
  page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n";
  page += "  <meta charset=\"UTF-8\" />\n";
  page += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n";
  page += "  <title>export</title>\n  <style>\n";
  page += "    " + page_rule + "\n";
  page += "    html, body { background: #ffffff; color: #000; }\n";
  page += "    body {\n      margin: 0;\n      padding: 0;\n";
  page +=
      "      font-family: -apple-system, BlinkMacSystemFont, \"PingFang SC\", "
      "\"Microsoft YaHei\", \"Helvetica Neue\", Arial, sans-serif;\n";
  page += "      line-height: 1.6;\n    }\n";
  page += "    /* 单张 PNG：整页长图的边距（上下左右都有） */\n";
  page += "    .single-page {\n      width: " + w + "px;\n      box-sizing: border-box;\n";
  page += "      padding: 64px 48px 64px 48px;\n      background: #ffffff;\n";
  page += "      overflow: visible;\n    }\n";
  page += "    img { max-width: 100%; height: auto; }\n";
  page += "    table { border-collapse: collapse; width: 100%; }\n";
  page += "    th, td { border: 1px solid #ddd; padding: 6px 8px; }\n";
  page +=
      "    blockquote { border-left: 4px solid #3498db; margin: 1em 0; padding-left: 1em; "
      "color: #666; }\n";
  page += "    pre { background: #f6f8fa; padding: 10px; overflow-x: auto; }\n";
  page += "  </style>\n</head>\n<body>\n";
  page += content;
  page += "\n</body>\n</html>";
  return page;
}

// A base name leaves room for the extension a caller puts after it (".pptx", ".html").
constexpr std::size_t kBaseNameBytes = 240;

std::string sanitize_base_name(std::optional<std::string_view> base_name) {
  std::string_view text = util::trim_unicode(base_name.value_or("document"));
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        break;
      default:
        kept.push_back(c);
    }
  }
  std::string result(util::trim_unicode(kept));
  if (result.empty()) return "document";
  // Through the one name function (NUL and control characters replaced, invalid UTF-8 made
  // U+FFFD), and short enough to take an extension within a name's 255 bytes.
  result = util::file_name_from_data(result);
  if (result.size() > kBaseNameBytes) result = std::string(util::utf8_prefix(result, kBaseNameBytes));
  return result;
}

std::string prepare_export_temp_dir(std::string_view user_data_dir) {
  std::string base(util::trim_unicode(user_data_dir));
  if (base.empty()) throw util::Error("userDataDir 不能为空");
  std::filesystem::path folder(base);
  if (!folder.is_absolute()) throw util::Error("userDataDir 必须是绝对路径: " + base);
  folder = folder / "tmp" / "office-export";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw util::Error("创建临时目录失败: " + util::os_error_text(ec));
  return util::path_text(folder);
}

}  // namespace halcyra::office
