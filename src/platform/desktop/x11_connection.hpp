// One connection to the X server for the remote-desktop screen and input, with Xlib and the
// extensions it uses (shared memory, RandR, XTest, XInput) loaded on first use. The connection
// belongs to one thread at a time; errors of its requests are caught around each request
// instead of ending the process, and a lost server leaves the connection marked lost.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/libraries/lazy_library.hpp"

namespace halcyra::platform {

const LazyLibrary& x11_library();     // libX11
const LazyLibrary& xext_library();    // libXext: MIT-SHM
const LazyLibrary& xrandr_library();  // libXrandr: monitors
const LazyLibrary& xtst_library();    // libXtst: synthetic input
const LazyLibrary& xi_library();      // libXi: XInput2 raw input and its devices

// Xlib's function `name`, from the library loaded on first use.
#define HALCYRA_X(name) HALCYRA_LAZY_FUNCTION(::halcyra::platform::x11_library(), name)

class X11Connection {
 public:
  // Opens the display that DISPLAY names. Throws util::Error with the reason.
  X11Connection();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool lost() const { return lost_; }

  // Runs the requests and waits for the server's answer to them; throws util::Error with
  // `what` and the server's error text when one of them failed, or when the server is gone.
  void checked(const std::string& what, const std::function<void()>& requests);

 private:
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

}  // namespace halcyra::platform
