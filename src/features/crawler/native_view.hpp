// The native browser view: a web view in a window of its own over an area of the main window,
// opened, moved, shown, hidden, reloaded and closed by the front end; and the two pure helpers
// for blank addresses and window-feature texts. The windows themselves belong to the program:
// it installs a NativeViewHost while native windows are shown.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::crawler {

inline constexpr const char* kNativeHostLabel = "browser-native-active";

struct BrowserWebviewBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

struct BrowserNativeResult {
  bool success = true;
  std::optional<std::string> error;
  static BrowserNativeResult ok() { return {}; }
  static BrowserNativeResult fail(std::string text) { return {false, std::move(text)}; }
};

struct ParsedWindowFeatures {
  std::optional<std::int64_t> width, height, left, top;
  std::optional<bool> resizable;
};

bool browser_is_blank_url(std::string_view url);
ParsedWindowFeatures parse_window_features(const std::optional<std::string>& features);

// The window operations the view needs. Failures throw util::Error with the window system's
// text; positions and sizes are logical pixels.
class NativeViewHost {
 public:
  virtual ~NativeViewHost() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual double scale_factor(const std::string& label) = 0;
  // Outer top-left corner, physical pixels.
  virtual std::pair<double, double> outer_position(const std::string& label) = 0;
  // The host window: its web view keeps its data in data_dir, it belongs to the parent and
  // reports its loads and titles as the view's events; its popups get windows of their own.
  virtual void create(const std::string& label, const std::string& url, const std::string& parent,
                      double x, double y, double width, double height,
                      const std::string& title) = 0;
  virtual void set_position(const std::string& label, double x, double y) = 0;
  virtual void set_size(const std::string& label, double width, double height) = 0;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual void reload(const std::string& label) = 0;
  virtual void show(const std::string& label, bool on) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void close(const std::string& label) = 0;
};

// The host of this application's windows, none while no native window is shown.
class NativeViewSlot {
 public:
  static NativeViewSlot& of(app::App& app);
  std::shared_ptr<NativeViewHost> get();
  void install(std::shared_ptr<NativeViewHost> host);

 private:
  std::mutex mutex_;
  std::shared_ptr<NativeViewHost> host_;
};

BrowserNativeResult native_view_open(app::App& app, const std::string& url,
                                     const BrowserWebviewBounds& bounds);
BrowserNativeResult native_view_set_bounds(app::App& app, const BrowserWebviewBounds& bounds);
BrowserNativeResult native_view_show(app::App& app, bool on);
BrowserNativeResult native_view_reload(app::App& app);
BrowserNativeResult native_view_close(app::App& app);

}  // namespace halcyra::crawler

HALCYRA_RECORD(halcyra::crawler::BrowserWebviewBounds, "BrowserWebviewBounds", field("x", &T::x),
               field("y", &T::y), field("width", &T::width), field("height", &T::height));
HALCYRA_RECORD(halcyra::crawler::BrowserNativeResult, "BrowserNativeResult",
               field("success", &T::success), field("error", &T::error));
HALCYRA_RECORD(halcyra::crawler::ParsedWindowFeatures, "ParsedWindowFeatures",
               field("width", &T::width), field("height", &T::height), field("left", &T::left),
               field("top", &T::top), field("resizable", &T::resizable));
