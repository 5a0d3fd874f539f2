#include "features/crawler/native_view.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::crawler {

namespace {

std::string trimmed_lower(std::string_view text) {
  return util::to_ascii_lower(util::trim_unicode(text));
}

std::optional<std::int64_t> feature_int(std::string_view text) {
  std::string_view t = util::trim_unicode(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated negatively so that the lowest value fits.
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

template <class Work>
BrowserNativeResult attempt(const char* prefix, Work&& work) {
  try {
    work();
    return BrowserNativeResult::ok();
  } catch (const std::exception& e) {
    return BrowserNativeResult::fail(std::string(prefix) + app::failure_text(e));
  }
}

struct Geometry {
  double x, y, width, height;
};

// Throws util::Error with the texts of an unusable area or main window.
Geometry host_geometry(NativeViewHost& host, const BrowserWebviewBounds& bounds) {
  if (!(bounds.width > 0) || !(bounds.height > 0)) throw util::Error("浏览器区域尺寸无效");
  double scale = 1;
  try {
    scale = host.scale_factor("main");
  } catch (const std::exception& e) {
    throw util::Error(std::string("获取主窗口缩放失败: ") + app::failure_text(e));
  }
  std::pair<double, double> outer;
  try {
    outer = host.outer_position("main");
  } catch (const std::exception& e) {
    throw util::Error(std::string("获取主窗口位置失败: ") + app::failure_text(e));
  }
  if (!(scale > 0)) scale = 1;
  return {outer.first / scale + std::max(bounds.x, 0.0),
          outer.second / scale + std::max(bounds.y, 0.0), std::max(bounds.width, 1.0),
          std::max(bounds.height, 1.0)};
}

}  // namespace

bool browser_is_blank_url(std::string_view url) {
  std::string text = trimmed_lower(url);
  if (text.empty() || text == "about:blank") return true;
  return text.rfind("about:blank#", 0) == 0 || text.rfind("about:blank?", 0) == 0;
}

ParsedWindowFeatures parse_window_features(const std::optional<std::string>& features) {
  ParsedWindowFeatures parsed;
  if (!features || util::trim_unicode(*features).empty()) return parsed;
  for (std::string_view item : util::split(*features, ',')) {
    item = util::trim_unicode(item);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string key = trimmed_lower(item.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : trimmed_lower(item.substr(eq + 1));
    if (key.empty()) continue;
    auto number = feature_int(value);
    if (key == "width" || key == "innerwidth") {
      if (number && *number > 0) parsed.width = number;
    } else if (key == "height" || key == "innerheight") {
      if (number && *number > 0) parsed.height = number;
    } else if (key == "left" || key == "screenx") {
      if (number) parsed.left = number;
    } else if (key == "top" || key == "screeny") {
      if (number) parsed.top = number;
    } else if (key == "resizable") {
      if (!value.empty()) parsed.resizable = !(value == "0" || value == "no" || value == "false");
    }
  }
  return parsed;
}

NativeViewSlot& NativeViewSlot::of(app::App& app) { return app.state_or_make<NativeViewSlot>(); }

std::shared_ptr<NativeViewHost> NativeViewSlot::get() {
  std::lock_guard lock(mutex_);
  return host_;
}

void NativeViewSlot::install(std::shared_ptr<NativeViewHost> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

BrowserNativeResult native_view_close(app::App& app) {
  auto host = NativeViewSlot::of(app).get();
  if (host && host->exists(kNativeHostLabel)) {
    try {
      host->close(kNativeHostLabel);
    } catch (const std::exception&) {
    }
  }
  return BrowserNativeResult::ok();
}

BrowserNativeResult native_view_open(app::App& app, const std::string& url,
                                     const BrowserWebviewBounds& bounds) {
  std::string target(util::trim_unicode(url));
  if (target.empty() || util::to_ascii_lower(target) == "about:blank")
    return native_view_close(app);
  try {
    util::parse_url(target);
  } catch (const std::exception& e) {
    return BrowserNativeResult::fail(std::string("URL 无效: ") + app::failure_text(e));
  }
  auto host = NativeViewSlot::of(app).get();
  if (!host || !host->exists("main")) return BrowserNativeResult::fail("找不到 main 窗口");
  Geometry geometry{};
  try {
    geometry = host_geometry(*host, bounds);
  } catch (const std::exception& e) {
    return BrowserNativeResult::fail(app::failure_text(e));
  }
  auto show_and_focus = [&] {
    try {
      host->show(kNativeHostLabel, true);
      host->focus(kNativeHostLabel);
    } catch (const std::exception&) {
    }
  };
  if (host->exists(kNativeHostLabel)) {
    BrowserNativeResult moved = attempt("设置浏览器窗口位置失败: ", [&] {
      host->set_position(kNativeHostLabel, geometry.x, geometry.y);
    });
    if (!moved.success) return moved;
    BrowserNativeResult sized = attempt("设置浏览器窗口尺寸失败: ", [&] {
      host->set_size(kNativeHostLabel, geometry.width, geometry.height);
    });
    if (!sized.success) return sized;
    BrowserNativeResult loaded =
        attempt("浏览器导航失败: ", [&] { host->navigate(kNativeHostLabel, target); });
    if (!loaded.success) return loaded;
    show_and_focus();
    return BrowserNativeResult::ok();
  }
  BrowserNativeResult created = attempt("创建浏览器宿主窗口失败: ", [&] {
    host->create(kNativeHostLabel, target, "main", geometry.x, geometry.y, geometry.width,
                 geometry.height, "Browser");
  });
  if (!created.success) return created;
  show_and_focus();
  return BrowserNativeResult::ok();
}

BrowserNativeResult native_view_set_bounds(app::App& app, const BrowserWebviewBounds& bounds) {
  auto host = NativeViewSlot::of(app).get();
  if (!host || !host->exists(kNativeHostLabel)) return BrowserNativeResult::ok();
  if (!host->exists("main")) return BrowserNativeResult::fail("找不到 main 窗口");
  Geometry geometry{};
  try {
    geometry = host_geometry(*host, bounds);
  } catch (const std::exception&) {
    try {
      host->show(kNativeHostLabel, false);
    } catch (const std::exception&) {
    }
    return BrowserNativeResult::ok();
  }
  BrowserNativeResult moved = attempt("设置浏览器窗口位置失败: ", [&] {
    host->set_position(kNativeHostLabel, geometry.x, geometry.y);
  });
  if (!moved.success) return moved;
  return attempt("设置浏览器窗口尺寸失败: ", [&] {
    host->set_size(kNativeHostLabel, geometry.width, geometry.height);
  });
}

BrowserNativeResult native_view_show(app::App& app, bool on) {
  auto host = NativeViewSlot::of(app).get();
  if (host && host->exists(kNativeHostLabel)) {
    try {
      host->show(kNativeHostLabel, on);
      if (on) host->focus(kNativeHostLabel);
    } catch (const std::exception&) {
    }
  }
  return BrowserNativeResult::ok();
}

BrowserNativeResult native_view_reload(app::App& app) {
  auto host = NativeViewSlot::of(app).get();
  if (!host || !host->exists(kNativeHostLabel)) return BrowserNativeResult::ok();
  return attempt("重新加载浏览器失败: ", [&] { host->reload(kNativeHostLabel); });
}

}  // namespace halcyra::crawler
