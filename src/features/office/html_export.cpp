#include "features/office/html_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "features/browser_cdp/endpoint.hpp"
#include "features/office/files.hpp"
#include "features/office/html_export_render.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/process/child_folder.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;

HtmlExportResult failure(std::string text) {
  HtmlExportResult result;
  result.error = std::move(text);
  return result;
}

std::string system_text(const util::Error& e) {
  if (auto* file = dynamic_cast<const util::FileError*>(&e))
    return util::os_error_text(file->error_number());
  return e.what();
}

// The browser's run folders: "ex" and 8 hex digits.
constexpr const char* kRunPrefix = "ex";

const char* stopped_text() { return "程序正在退出，导出已停止"; }

std::string time_limit_text() { return "浏览器超过 120 秒未完成，已终止"; }

}  // namespace

std::vector<fs::path> export_browser_locations() {
  return {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium",
          "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge"};
}

std::optional<fs::path> find_export_browser() {
  return browser_cdp::find_browser_in({}, export_browser_locations());
}

HtmlExportResult export_html_to_pdf(const std::optional<fs::path>& browser,
                                    const std::string& raw_html, const std::string& base_name,
                                    const std::optional<std::string>& output_path,
                                    const app::ExitStop& stop) {
  std::string_view html = util::trim_unicode(raw_html);
  if (html.empty()) return failure("HTML 内容为空");
  if (!browser)
    return failure("未找到 Chrome/Chromium 浏览器，PDF 导出需要安装 Chrome 或 Chromium");
  std::optional<fs::path> target;
  if (output_path && !util::trim_unicode(*output_path).empty()) {
    try {
      target = resolve_output_file_path(*output_path, "pdf");
    } catch (const util::Error& e) {
      return failure(e.what());
    }
  }
  // Printed over DevTools into memory: a given output path is replaced only by a complete
  // PDF, so a failed print never touches the user's file. The run's folder holds the browser's
  // profile, temporaries and settings, and goes with the run (a kill's with the next start).
  std::optional<platform::ChildRunFolder> run;
  try {
    run.emplace(kRunPrefix);
  } catch (const util::FileError& e) {
    return failure(std::string("导出临时目录不可用: ") + e.what());
  }
  HtmlRender render =
      render_html(*browser, *run, html, HtmlRenderKind::Pdf, kExportBrowserTimeLimit, stop);
  if (render.start_error) return failure("启动 Chrome 失败: " + *render.start_error);
  if (render.stopped) return failure("Chrome PDF 生成失败: " + std::string(stopped_text()));
  if (!render.bytes)
    return failure("Chrome PDF 生成失败: " +
                   (render.timed_out ? time_limit_text() + render.browser_said : render.error));
  std::string bytes = std::move(*render.bytes);
  if (bytes.empty()) return failure("生成的 PDF 为空");
  HtmlExportResult result;
  result.success = true;
  result.file_name = base_name + ".pdf";
  result.mime_type = "application/pdf";
  if (target) {
    try {
      util::replace_file_atomically(*target, bytes);
    } catch (const util::Error& e) {
      return failure("写入 PDF 失败: " + system_text(e));
    }
    result.file_path = util::path_text(*target);
  } else {
    result.base64 = util::base64_encode(bytes);
  }
  return result;
}

Screenshot screenshot_html(const std::optional<fs::path>& browser, const std::string& raw_html,
                           const app::ExitStop& stop) {
  std::string_view html = util::trim_unicode(raw_html);
  if (html.empty()) throw util::Error("HTML 内容为空");
  if (!browser)
    throw util::Error("未找到 Chrome/Chromium 浏览器，PNG 导出需要安装 Chrome 或 Chromium");
  // The screenshot is kept in the browser's own run folder until it is read: no folder of a
  // fixed name in the shared temporary folder, which another user could take first.
  Screenshot shot;
  try {
    shot.run = std::make_shared<const platform::ChildRunFolder>(kRunPrefix);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("导出临时目录不可用: ") + e.what());
  }
  HtmlRender render =
      render_html(*browser, *shot.run, html, HtmlRenderKind::Png, kExportBrowserTimeLimit, stop);
  if (render.start_error) throw util::Error("启动 Chrome 失败: " + *render.start_error);
  if (!render.bytes) {
    std::string detail = render.stopped     ? std::string(stopped_text())
                         : render.timed_out ? time_limit_text() + render.browser_said
                                            : render.error;
    throw util::Error("Chrome 截图失败，错误: " + detail);
  }
  const fs::path png = shot.run->path() / "screenshot.png";
  try {
    util::write_file(png, *render.bytes, true);
  } catch (const util::Error& e) {
    throw util::Error("写入截图文件失败: " + system_text(e));
  }
  shot.png = png;
  return shot;
}

std::string crop_screenshot_bottom(const std::string& png_bytes) {
  platform::RgbaImage image;
  try {
    image = platform::decode_image_rgba(png_bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string("解码截图失败: ") + e.what());
  }
  const std::size_t row = std::size_t{image.width} * 4;
  std::uint32_t kept = image.height;
  for (std::uint32_t y = image.height; y-- > 0;) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(image.pixels.data()) + row * y;
    bool content = false;
    for (std::uint32_t x = 0; x < image.width && !content; ++x, p += 4)
      content = p[0] < 250 || p[1] < 250 || p[2] < 250;
    if (content) {
      kept = y + 1;
      break;
    }
  }
  if (kept == image.height) return png_bytes;
  image.pixels.resize(row * kept);
  image.height = kept;
  try {
    return platform::encode_png(image);
  } catch (const util::Error& e) {
    throw util::Error(std::string("PNG 编码失败: ") + e.what());
  }
}

std::string load_and_crop_screenshot(Screenshot shot) {
  std::string bytes;
  try {
    bytes = util::read_file(shot.png);
  } catch (const util::Error& e) {
    throw util::Error("读取截图文件失败: " + system_text(e));
  }
  shot.run.reset();  // the run's folder goes with its screenshot
  return crop_screenshot_bottom(bytes);
}

HtmlExportResult finish_png_export(const std::string& png, const std::string& base_name,
                                   const std::optional<std::string>& output_path) {
  HtmlExportResult result;
  result.success = true;
  result.file_name = base_name + ".png";
  result.mime_type = "image/png";
  if (output_path && !util::trim_unicode(*output_path).empty()) {
    fs::path target;
    try {
      target = resolve_output_file_path(*output_path, "png");
    } catch (const util::Error& e) {
      return failure(e.what());
    }
    try {
      util::replace_file_atomically(target, png);
    } catch (const util::Error& e) {
      return failure("写入 PNG 失败: " + system_text(e));
    }
    result.file_path = util::path_text(target);
  } else {
    result.base64 = util::base64_encode(png);
  }
  return result;
}

}  // namespace halcyra::office
