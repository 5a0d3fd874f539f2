// The current tab as a PNG file: the viewport, the whole page, or a region.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "features/browser_cdp/session.hpp"

namespace halcyra::browser_cdp {

// Writes folder/name.png and answers its path. Failures: "无法创建截图目录：",
// "浏览器没有返回截图数据", "截图数据无法解码：", "截图保存失败：" (+ the cause), or the call's text.
std::string cdp_screenshot(CdpSession& session, const std::optional<json::Json>& clip,
                           const std::filesystem::path& folder, const std::string& name,
                           bool full_page);

}  // namespace halcyra::browser_cdp
