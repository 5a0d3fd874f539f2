// WindowHost forwards to the GTK + WebKit host module (window_host_gtk.cpp), loaded the first
// time a host is made: a start that opens no window maps neither GTK nor WebKit.
#include "platform/desktop/window_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/process/child_process.hpp"
#include "platform/libraries/own_module.hpp"
#include "platform/desktop/window_host_backend.hpp"
#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text_parse.hpp"
#include "util/unique_fd.hpp"
#include "platform/serve/send_all.hpp"

namespace halcyra::platform {

namespace {

constexpr const char* kModuleFile = "libhalcyra_window_host_gtk.so";

// The module's factory, looked up once. Throws util::Error naming what is missing.
HalcyraMakeWindowHost load_factory() {
#ifdef HALCYRA_WINDOW_HOST_BUILD_DIR
  constexpr const char* build_dir = HALCYRA_WINDOW_HOST_BUILD_DIR;
#else
  constexpr const char* build_dir = nullptr;
#endif
  static const OwnModuleSymbols module(kModuleFile, build_dir, {HALCYRA_WINDOW_HOST_FACTORY_NAME},
                                       "window host", "native windows are unavailable");
  module.require();
  return reinterpret_cast<HalcyraMakeWindowHost>(module.at(0));
}

}  // namespace

struct WindowHost::Impl {
  std::unique_ptr<WindowHostBackend> backend;
};

// Asks only the environment, so it loads nothing.
bool WindowHost::display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

namespace {

// The socket DISPLAY names, connecting without waiting: ":N" (or "unix:N") the X server's local
// socket (the abstract one first, then the file), "ADDRESS:N" or "localhost:N" TCP port 6000+N.
// -1 when it cannot be reached (Xlib then says why at once) or names a host by a name that
// would have to be looked up (not probed).
int connect_to_display(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string_view host = display.substr(0, colon), rest = display.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  const auto number = util::parse_decimal_digits(rest.substr(0, dot), 65535 - 6000);
  if (!number) return -1;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(*number);
    for (const bool abstract : {true, false}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::size_t at = abstract ? 1 : 0;
      std::memcpy(address.sun_path + at, path.data(), path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return -1;
      const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 ||
          errno == EINPROGRESS || errno == EAGAIN)
        return fd;
      ::close(fd);
    }
    return -1;
  }
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage address{};
  socklen_t size = 0;
  const std::string host_text(host.starts_with('[') && host.ends_with(']')
                                  ? host.substr(1, host.size() - 2)
                                  : host);
  const auto port = htons(static_cast<std::uint16_t>(6000 + *number));
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    size = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
             ::inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    size = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 || errno == EINPROGRESS)
    return fd;
  ::close(fd);
  return -1;
}

// Waits until the socket is ready for `events` or the point has passed; false then.
bool ready_by(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, events, 0};
    const int n = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next step reports it
  }
}

}  // namespace

bool WindowHost::display_answers(std::chrono::milliseconds bound) {
  // The X protocol's opening, made on a socket of our own so that a server that never answers
  // holds nothing past the bound (a thread of Xlib's would wait in XOpenDisplay for good): any
  // first byte of the server's (its acceptance or its refusal) is an answer.
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return true;
  util::UniqueFd fd(connect_to_display(name));
  if (!fd.valid()) return true;  // nothing to wait on: Xlib says at once what is wrong
  const auto until = std::chrono::steady_clock::now() + bound;
  if (!ready_by(fd.get(), POLLOUT, until)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return true;
  // Byte order, protocol 11.0, no authorization: the server answers with its verdict.
  const char opening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!platform::send_all(fd.get(), std::string_view(opening, sizeof opening))) return true;
  return ready_by(fd.get(), POLLIN, until);
}

WindowHost::WindowHost(WindowHostOptions options) : impl_(std::make_shared<Impl>()) {
  if (!display_available()) throw util::Error("no display");
  impl_->backend.reset(load_factory()(&options));
}

WindowHost::~WindowHost() = default;

void WindowHost::open(const NativeWindowOptions& options) {
  impl_->backend->open(options, util::new_uuid_v4());  // 122 random bits
}

bool WindowHost::exists(const std::string& label) { return impl_->backend->exists(label); }

std::vector<std::string> WindowHost::labels() { return impl_->backend->labels(); }

bool WindowHost::close(const std::string& label) { return impl_->backend->close(label); }

bool WindowHost::evaluate(const std::string& label, const std::string& script) {
  return impl_->backend->evaluate(label, script);
}

void WindowHost::post_script(std::optional<std::string> label, std::string script) {
  impl_->backend->post_script(std::move(label), std::move(script));
}

void WindowHost::post_scripts(const std::string& label,
                              std::function<std::optional<std::string>()> next) {
  impl_->backend->post_scripts(label, std::move(next));
}

bool WindowHost::set_title(const std::string& label, const std::string& title) {
  return impl_->backend->set_title(label, title);
}

bool WindowHost::set_size(const std::string& label, int width, int height) {
  return impl_->backend->set_size(label, width, height);
}

bool WindowHost::set_decorations(const std::string& label, bool on) {
  return impl_->backend->set_decorations(label, on);
}

bool WindowHost::maximize(const std::string& label, bool on) {
  return impl_->backend->maximize(label, on);
}

bool WindowHost::minimize(const std::string& label) { return impl_->backend->minimize(label); }

bool WindowHost::unminimize(const std::string& label) { return impl_->backend->unminimize(label); }

bool WindowHost::set_fullscreen(const std::string& label, bool on) {
  return impl_->backend->set_fullscreen(label, on);
}

bool WindowHost::show(const std::string& label, bool on) { return impl_->backend->show(label, on); }

bool WindowHost::focus(const std::string& label) { return impl_->backend->focus(label); }

bool WindowHost::center(const std::string& label) { return impl_->backend->center(label); }

bool WindowHost::set_position(const std::string& label, int x, int y) {
  return impl_->backend->set_position(label, x, y);
}

std::optional<WindowStatus> WindowHost::status(const std::string& label) {
  return impl_->backend->status(label);
}

std::vector<MonitorInfo> WindowHost::monitors() { return impl_->backend->monitors(); }

std::optional<int> WindowHost::current_monitor(const std::string& label) {
  return impl_->backend->current_monitor(label);
}

std::optional<int> WindowHost::monitor_at(int x, int y) { return impl_->backend->monitor_at(x, y); }

std::optional<std::pair<int, int>> WindowHost::cursor_position() {
  return impl_->backend->cursor_position();
}

bool WindowHost::start_dragging(const std::string& label) {
  return impl_->backend->start_dragging(label);
}

std::optional<bool> WindowHost::devtools(const std::string& label, std::optional<bool> open) {
  return impl_->backend->devtools(label, open);
}

void WindowHost::tray_set(const TrayIcon& icon) { impl_->backend->tray_set(icon); }

bool WindowHost::tray_remove(const std::string& id) { return impl_->backend->tray_remove(id); }

std::optional<WindowGeometry> WindowHost::geometry(const std::string& label) {
  return impl_->backend->geometry(label);
}

std::optional<std::string> WindowHost::title(const std::string& label) {
  return impl_->backend->title(label);
}

bool WindowHost::wait_loaded(const std::string& label, int timeout_ms) {
  return impl_->backend->wait_loaded(label, timeout_ms);
}

bool WindowHost::set_menu(const std::string& label,
                          const std::optional<std::vector<MenuEntry>>& bar) {
  return impl_->backend->set_menu(label, bar);
}

bool WindowHost::popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                            std::optional<std::pair<int, int>> at) {
  return impl_->backend->popup_menu(label, entries, at);
}

}  // namespace halcyra::platform
