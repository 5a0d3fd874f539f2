#include "platform/desktop/x_selection.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <climits>

#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

std::optional<std::string> x_clipboard_utf8_text(std::chrono::milliseconds limit) {
  X11Connection connection;  // closing it destroys the window below
  Display* display = connection.display();
  Atom clipboard = HALCYRA_X(XInternAtom)(display, "CLIPBOARD", False);
  Atom utf8 = HALCYRA_X(XInternAtom)(display, "UTF8_STRING", False);
  Atom property = HALCYRA_X(XInternAtom)(display, "HALCYRA_CLIPBOARD", False);
  Atom incr = HALCYRA_X(XInternAtom)(display, "INCR", False);
  if (HALCYRA_X(XGetSelectionOwner)(display, clipboard) == None) return std::nullopt;
  // Requests go through checked(): an X error becomes util::Error, never Xlib's exit.
  Window window = None;
  connection.checked("The clipboard cannot be read", [&] {
    window = HALCYRA_X(XCreateSimpleWindow)(display, connection.root(), 0, 0, 1, 1, 0, 0, 0);
    HALCYRA_X(XConvertSelection)(display, clipboard, utf8, property, window, CurrentTime);
  });

  const auto until = std::chrono::steady_clock::now() + limit;
  XEvent event{};
  bool answered = false;
  while (!answered) {
    while (!answered && HALCYRA_X(XPending)(display) > 0) {
      HALCYRA_X(XNextEvent)(display, &event);
      answered = event.type == SelectionNotify && event.xselection.requestor == window;
    }
    if (answered) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw util::Error("The clipboard's owner did not answer in time");
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    ::poll(&wait, 1, int(left.count()));
  }
  if (event.xselection.property == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = Success;
  connection.checked("The clipboard cannot be read", [&] {
    status = HALCYRA_X(XGetWindowProperty)(display, window, property, 0, LONG_MAX / 4, True,
                                           AnyPropertyType, &type, &format, &count, &after, &data);
  });
  if (status != Success) throw util::Error("The clipboard's text could not be read");
  std::string text;
  if (data) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    HALCYRA_X(XFree)(data);
  }
  if (type == incr) throw util::Error("The clipboard's owner sends its text in pieces");
  if (type != utf8 || format != 8) return std::nullopt;
  return text;
}

}  // namespace halcyra::platform
