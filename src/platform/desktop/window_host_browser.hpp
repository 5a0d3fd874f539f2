// Browser windows on the process's window host: web views for outside pages with storage of
// their own, kept above a parent window, reporting their page loads and title changes, whose
// pages that open windows get popup windows of their own (labels "browser-popup-" + a UUID,
// titled with their address, then with their page's title). The module of the window host
// offers them beside the host; they run on its UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace halcyra::platform {

struct BrowserWindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
  std::optional<std::pair<int, int>> position;  // outer top-left corner, logical pixels
  std::string parent;    // the window it belongs to; empty: none
  std::string data_dir;  // where its web view keeps its storage; empty: nothing is kept
};

class BrowserWindows {
 public:
  virtual ~BrowserWindows() = default;
  // Throws util::Error when the label is taken, the parent is gone or no host runs.
  virtual void open(const BrowserWindowOptions& options) = 0;
  // False when the window is gone.
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  virtual bool reload(const std::string& label) = 0;
  // Called on the UI thread (must not block): a page started or finished loading (its
  // address); the document title changed.
  virtual void set_events(
      std::function<void(const std::string& label, const std::string& url)> on_page_load,
      std::function<void(const std::string& label, const std::string& title)> on_title) = 0;
};

// The browser windows of the window host module (loaded on first use); throws util::Error
// when it cannot be loaded. Use them while a WindowHost runs.
BrowserWindows& browser_windows();

}  // namespace halcyra::platform

#define HALCYRA_BROWSER_WINDOWS_NAME "halcyra_browser_windows_v1"
using HalcyraBrowserWindows = halcyra::platform::BrowserWindows* (*)();
