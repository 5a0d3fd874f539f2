// The desktop entry's windows: the back end's window records shown as native windows (the
// platform's window host), their pages given the page API over the web view's message channel,
// calls from them answered through the invoke handler and events delivered to them. The front
// end comes from the application's own scheme ("ferrowind://localhost/…", the embedded assets)
// or, when HALCYRA_FRONTEND_URL is set, from that address, whose origin then counts as the
// application's own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/window_host.hpp"

namespace halcyra::app {
class App;
struct WindowState;
}  // namespace halcyra::app

namespace halcyra::config {
class AssetProvider;
}  // namespace halcyra::config

namespace halcyra::ipc {
class Invoker;
}

namespace halcyra::program {

// The answer of the application's scheme to a page request: the embedded file the path names
// (or the entry page), "Not Found" when there is none; a build that packs no front end answers
// every request with a short page that says so and how to give one.
platform::SchemeReply app_scheme_reply(const config::AssetProvider& assets, const std::string& uri);

// HALCYRA_FRONTEND_URL without a trailing slash; none when unset or empty.
std::optional<std::string> frontend_url_from_environment();

// The window records' backend while the desktop entry shows windows (app::Windows::attach).
class NativeWindows {
 public:
  // Starts the window host; throws util::Error when there is no display.
  NativeWindows(app::App& app, ipc::Invoker& invoker, std::optional<std::string> frontend_url);
  ~NativeWindows();

  // Opens the record's window; throws util::Error when it cannot.
  void open(const app::WindowState& window, bool center);
  // Waits until the window's page has loaded once.
  bool wait_loaded(const std::string& label, int timeout_ms);
  // The connection to the display was lost (the exit it asked for is under way).
  bool display_lost() const;
  // Shows the records through this host from now on (windows created later open too).
  void attach_to_records();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra::program
