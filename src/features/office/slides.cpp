#include "features/office/slides.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "features/office/export_page.hpp"
#include "features/office/files.hpp"
#include "features/office/stitch.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;

// The marker each slide page of the rendered HTML carries.
constexpr std::string_view kSlidePageMarker = "class=\"slide-pdf-page";

std::uint64_t count_pages(std::string_view html) {
  std::uint64_t count = 0;
  for (std::size_t at = html.find(kSlidePageMarker); at != std::string_view::npos;
       at = html.find(kSlidePageMarker, at + kSlidePageMarker.size()))
    ++count;
  return count == 0 ? 1 : count;
}

// "--" would end the comment the source path is written in.
std::string comment_safe(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      out += "\u2014";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void create_parent(const fs::path& path, const char* prefix) {
  if (!path.has_relative_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw util::Error(prefix + util::os_error_text(ec));
}

}  // namespace

SlideInputReply prepare_slide_html(const OfficeFilePrepareSlideRequest& request,
                                   std::string_view kind) {
  try {
    std::string_view html = util::trim_unicode(request.html);
    if (html.empty()) throw util::Error("HTML 内容为空");
    std::string html_path = office_named_path(request.html_path);
    std::string output_path = office_named_path(request.output_path);
    if (!fs::path(html_path).is_absolute()) throw util::Error("htmlPath 必须是绝对路径");
    if (!fs::path(output_path).is_absolute()) throw util::Error("outputPath 必须是绝对路径");
    std::uint64_t pages = count_pages(html);
    std::string sources;
    for (std::size_t i = 0; i < request.source_paths.size(); ++i) {
      if (i) sources += '\n';
      sources += "<!-- source: " + comment_safe(request.source_paths[i]) + " -->";
    }
    std::string base = sanitize_base_name(request.base_name);
    std::string content = "<!-- Quentaro slide " + std::string(kind) + " export: " + base +
                          " -->\n" + sources + "\n" + std::string(html);
    create_parent(html_path, "创建临时目录失败: ");
    create_parent(output_path, "创建输出目录失败: ");
    try {
      util::replace_file_atomically(html_path, content);
    } catch (const util::FileError& e) {
      throw util::Error("写入临时 HTML 失败: " + util::os_error_text(e.error_number()));
    }
    return {true, html_path, output_path, pages, std::nullopt};
  } catch (const util::Error& e) {
    return {false, std::nullopt, std::nullopt, 0, std::string(e.what())};
  }
}

OfficeFileSaveReply save_slide_images(const OfficeFileSaveSlideImagesRequest& request) {
  auto failed = [](std::string text) {
    OfficeFileSaveReply reply;
    reply.error = std::move(text);
    return reply;
  };
  try {
    if (request.chunk_paths.empty()) throw util::Error("没有可保存的图片");
    const std::string base = sanitize_base_name(request.base_name);
    const bool long_png = request.mode && *request.mode == "long-png";
    fs::path path = resolve_output_file_path(request.output_path, long_png ? "png" : "zip");
    if (long_png) {
      StitchPngFileReply stitched =
          stitch_png_vertical({request.chunk_paths, util::path_text(path)});
      if (!stitched.success) throw util::Error(stitched.error.value_or("PNG 拼接失败"));
    } else {
      std::unique_ptr<platform::ZipWriter> zip;
      try {
        zip = std::make_unique<platform::ZipWriter>(platform::ZipOptions{
            true, static_cast<std::int64_t>(std::time(nullptr))});
      } catch (const util::Error& e) {
        throw util::Error(std::string("创建 ZIP 失败: ") + e.what());
      }
      for (std::size_t i = 0; i < request.chunk_paths.size(); ++i) {
        std::string bytes;
        try {
          bytes = util::read_file(request.chunk_paths[i]);
        } catch (const util::FileError& e) {
          throw util::Error("读取 PNG 分片失败: " + util::os_error_text(e.error_number()));
        }
        char number[24];
        std::snprintf(number, sizeof number, "%04zu", i + 1);
        try {
          zip->add_file(base + "_" + number + ".png", bytes, 0644);
        } catch (const util::Error& e) {
          throw util::Error(std::string("写入 ZIP 条目失败: ") + e.what());
        }
      }
      std::string archive;
      try {
        archive = zip->finish();
      } catch (const util::Error& e) {
        throw util::Error(std::string("完成 ZIP 失败: ") + e.what());
      }
      try {
        util::replace_file_atomically(path, archive);
      } catch (const util::FileError& e) {
        throw util::Error("写入 ZIP 失败: " + util::os_error_text(e.error_number()));
      }
    }
    std::string text = util::path_text(path);
    return {true, text, util::last_component(text), std::nullopt};
  } catch (const util::Error& e) {
    return failed(e.what());
  }
}

}  // namespace halcyra::office
