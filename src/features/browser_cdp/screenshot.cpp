#include "features/browser_cdp/screenshot.hpp"

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"

namespace halcyra::browser_cdp {

namespace fs = std::filesystem;

namespace {

double number_or(const json::Json& size, const char* key, double fallback) {
  auto it = size.find(key);
  return it != size.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::string cdp_screenshot(CdpSession& session, const std::optional<json::Json>& clip,
                           const fs::path& folder, const std::string& name, bool full_page) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) util::throw_os_error(ec, "无法创建截图目录：");
  json::Json params = json::Json::object();
  params["format"] = "png";
  params["captureBeyondViewport"] = full_page || clip.has_value();
  if (clip) {
    params["clip"] = *clip;
  } else if (full_page) {
    json::Json metrics = session.call("Page.getLayoutMetrics", json::Json::object());
    json::Json size;
    if (metrics.is_object()) {
      if (metrics.contains("cssContentSize")) size = metrics["cssContentSize"];
      else if (metrics.contains("contentSize")) size = metrics["contentSize"];
    }
    double width = size.is_object() ? number_or(size, "width", 1280) : 1280;
    double height = size.is_object() ? number_or(size, "height", 800) : 800;
    json::Json region = json::Json::object();
    region["x"] = 0;
    region["y"] = 0;
    region["scale"] = 1;
    region["width"] = width;
    region["height"] = height;
    params["clip"] = std::move(region);
  }
  json::Json result = session.call("Page.captureScreenshot", std::move(params));
  auto data = result.is_object() ? result.find("data") : result.end();
  if (!result.is_object() || data == result.end() || !data->is_string())
    throw util::Error("浏览器没有返回截图数据");
  std::string bytes;
  try {
    bytes = util::base64_decode(data->get_ref<const std::string&>());
  } catch (const util::Error& e) {
    throw util::Error(std::string("截图数据无法解码：") + e.what());
  }
  // The name is data (a workflow node's id): it names one file in the folder, never another.
  fs::path file = folder / util::file_name_from_data(name, ".png");
  try {
    util::replace_file_atomically(file, bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string("截图保存失败：") + e.what());
  }
  return file.string();
}

}  // namespace halcyra::browser_cdp
