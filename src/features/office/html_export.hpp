// Office exports rendered by a headless Chromium-family browser from the editor's HTML: the
// browser's print-to-PDF, and a screenshot 794 pixels wide cut below the content. One browser
// run per export over its DevTools pipe, each with its own profile, temporaries and settings in
// a private run folder of its own (platform::ChildRunFolder), where the screenshot file lies
// too until it is read. The HTML is rendered with no access to local files
// (html_export_render.hpp).
// The back end's end stops an export under way: its browser killed, its folder removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/exit.hpp"
#include "json/record.hpp"
#include "platform/process/child_folder.hpp"

namespace halcyra::office {

// A browser run that has not ended by then is killed with its process group.
inline constexpr std::chrono::seconds kExportBrowserTimeLimit{120};

struct HtmlExportResult {
  bool success = false;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::string> base64;
  std::optional<std::string> file_path;
  std::optional<std::string> file_url;
  std::optional<std::string> error;
};

// The browser at the first of the fixed install locations that holds an executable; PATH is
// not searched.
std::optional<std::filesystem::path> find_export_browser();
std::vector<std::filesystem::path> export_browser_locations();

// The export itself; `browser` is the found browser (none: the "not installed" text).
HtmlExportResult export_html_to_pdf(const std::optional<std::filesystem::path>& browser,
                                    const std::string& html, const std::string& base_name,
                                    const std::optional<std::string>& output_path,
                                    const app::ExitStop& stop = {});

// The PNG export's screenshot run: the trimmed HTML to a screenshot file. Throws util::Error
// with the reply's text; a failure before the browser ran (blank HTML, no browser, the page
// file) is thrown the same way.
// The screenshot lies in the browser's run folder (the browser ended already), which goes with
// the last copy of `run`.
struct Screenshot {
  std::shared_ptr<const platform::ChildRunFolder> run;
  std::filesystem::path png;
};
Screenshot screenshot_html(const std::optional<std::filesystem::path>& browser,
                           const std::string& html, const app::ExitStop& stop = {});
// Reads the screenshot, lets its run's folder go and cuts away the rows of white below the
// content. Throws util::Error "读取截图文件失败: …", "解码截图失败: …", "PNG 编码失败: …".
std::string load_and_crop_screenshot(Screenshot shot);
// The rows below the last one with a pixel whose red, green or blue is under 250 cut away;
// the bytes unchanged when nothing is cut.
std::string crop_screenshot_bottom(const std::string& png_bytes);
// Writes the cropped PNG to the output path (when one is given) or answers it in base64.
HtmlExportResult finish_png_export(const std::string& png, const std::string& base_name,
                                   const std::optional<std::string>& output_path);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::HtmlExportResult, "HtmlExportResult",
               field("success", &T::success), field("fileName", &T::file_name),
               field("mimeType", &T::mime_type), field("base64", &T::base64),
               field("filePath", &T::file_path), field("fileUrl", &T::file_url),
               field("error", &T::error));
