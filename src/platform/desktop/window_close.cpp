#include "platform/desktop/window_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <vector>

namespace halcyra::platform {

namespace {

// Windows vanish while the tree is walked; their errors are ignored, not fatal. The handler is
// process-wide and put back afterwards (the shortcut thread swaps in one of the same kind).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The values of a 32-bit property (Xlib hands them over as longs), empty when it is missing.
std::vector<unsigned long> long_property(Display* display, Window window, Atom property,
                                         Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actual_type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32 && actual_type == type) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::set<pid_t> request_window_close(const std::set<pid_t>& pids) {
  std::set<pid_t> asked;
  const char* name = std::getenv("DISPLAY");
  if (pids.empty() || name == nullptr || *name == '\0') return asked;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return asked;
  XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  // Client windows sit at most a few levels below the root (inside a window manager's frames).
  struct Pending {
    Window window;
    int depth;
  };
  std::vector<Pending> pending{{DefaultRootWindow(display), 0}};
  std::size_t visited = 0;
  while (!pending.empty() && visited < 50000) {
    Pending at = pending.back();
    pending.pop_back();
    ++visited;
    if (at.depth > 0) {
      auto owner = long_property(display, at.window, wm_pid, XA_CARDINAL);
      if (!owner.empty() && pids.count(static_cast<pid_t>(owner.front()))) {
        auto supported = long_property(display, at.window, protocols, XA_ATOM);
        for (unsigned long atom : supported) {
          if (atom != delete_window) continue;
          XEvent event{};
          event.xclient.type = ClientMessage;
          event.xclient.window = at.window;
          event.xclient.message_type = protocols;
          event.xclient.format = 32;
          event.xclient.data.l[0] = static_cast<long>(delete_window);
          event.xclient.data.l[1] = CurrentTime;
          if (XSendEvent(display, at.window, False, NoEventMask, &event))
            asked.insert(static_cast<pid_t>(owner.front()));
          break;
        }
        continue;  // an application's own child windows are not asked apart
      }
    }
    if (at.depth >= 3) continue;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, at.window, &root, &parent, &children, &count) && children) {
      for (unsigned int i = 0; i < count; ++i) pending.push_back({children[i], at.depth + 1});
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return asked;
}

}  // namespace halcyra::platform
