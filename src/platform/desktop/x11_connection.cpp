#include "platform/desktop/x11_connection.hpp"

#include <cstdlib>

#include "util/error.hpp"

namespace halcyra::platform {

const LazyLibrary& x11_library() {
  static const LazyLibrary library("libX11.so.6");
  return library;
}
const LazyLibrary& xext_library() {
  static const LazyLibrary library("libXext.so.6");
  return library;
}
const LazyLibrary& xrandr_library() {
  static const LazyLibrary library("libXrandr.so.2");
  return library;
}
const LazyLibrary& xtst_library() {
  static const LazyLibrary library("libXtst.so.6");
  return library;
}
const LazyLibrary& xi_library() {
  static const LazyLibrary library("libXi.so.6");
  return library;
}

namespace {

// The handler is process-wide, so it is set around each checked request (as the global
// shortcuts do) and the code is kept per thread: the thread that waits gets its own error.
thread_local int t_x_error = 0;
int record_x_error(Display*, XErrorEvent* event) {
  if (t_x_error == 0) t_x_error = event->error_code;
  return 0;
}

void mark_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Xlib's default handler of a broken connection ends the process before the connection's exit
// handler runs; this one returns, so that mark_lost runs and only the connection is lost.
int keep_running(Display*) { return 0; }

}  // namespace

X11Connection::X11Connection() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) throw util::Error("没有图形显示 (DISPLAY 未设置)");
  auto open = HALCYRA_X(XOpenDisplay);
  if (!open) throw util::Error("找不到 X11 库 libX11.so.6");
  display_ = open(name);
  if (!display_) throw util::Error(std::string("无法连接显示 ") + name);
  HALCYRA_X(XSetIOErrorHandler)(keep_running);  // process-wide, the same for every connection
  HALCYRA_X(XSetIOErrorExitHandler)(display_, mark_lost, &lost_);
}

X11Connection::~X11Connection() {
  if (display_) HALCYRA_X(XCloseDisplay)(display_);
}

void X11Connection::checked(const std::string& what, const std::function<void()>& requests) {
  if (lost_) throw util::Error(what + ": X 连接已断开");
  t_x_error = 0;
  auto previous = HALCYRA_X(XSetErrorHandler)(record_x_error);
  requests();
  if (!lost_) HALCYRA_X(XSync)(display_, False);
  HALCYRA_X(XSetErrorHandler)(previous);
  if (lost_) throw util::Error(what + ": X 连接已断开");
  if (t_x_error != 0) {
    char text[256] = {};
    HALCYRA_X(XGetErrorText)(display_, t_x_error, text, sizeof text);
    t_x_error = 0;
    throw util::Error(what + ": " + text);
  }
}

}  // namespace halcyra::platform
