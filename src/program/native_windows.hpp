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

namespace halcyra::app {
class App;
struct WindowState;
}  // namespace halcyra::app

namespace halcyra::ipc {

class Invoker;

// HALCYRA_FRONTEND_URL without a trailing slash; none when unset or empty.
std::optional<std::string> frontend_url_from_environment();

// The window records' backend while the desktop entry shows windows (app::Windows::attach).
class NativeWindows {
 public:
  // Starts the window host; throws util::Error when there is no display.
  NativeWindows(app::App& app, Invoker& invoker, std::optional<std::string> frontend_url);
  ~NativeWindows();

  // Opens the record's window; throws util::Error when it cannot.
  void open(const app::WindowState& window, bool center);
  // Waits until the window's page has loaded once.
  bool wait_loaded(const std::string& label, int timeout_ms);
  // Shows the records through this host from now on (windows created later open too).
  void attach_to_records();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra::ipc
